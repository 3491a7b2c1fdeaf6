// korvel's version, one for the whole project (CMake's project(VERSION)),
// and the --version option every host tool offers with it.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::cli {

// The project's version, "MAJOR.MINOR.PATCH".
std::string_view version();

// "<tool> <version>": the line --version prints.
std::string version_line(std::string_view tool);

// Adds --version to `app` (listed in its --help): parsing it throws
// CLI::CallForVersion with version_line(tool), which parse_command_line
// prints to standard output before it returns status 0.
void add_version_flag(CLI::App& app, std::string_view tool);

// For a tool that parses its arguments without parse_command_line: when
// `args` (the arguments without the program name) hold --version before any
// "--", prints version_line(tool) to standard output and gives main()'s exit
// status: 0, or 3 after a message when standard output did not take it.
// Otherwise nullopt.
std::optional<int> answer_version(std::span<const std::string_view> args, std::string_view tool);

}  // namespace korvel::cli
