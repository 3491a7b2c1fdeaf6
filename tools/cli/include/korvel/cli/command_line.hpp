// The command line of every korvel host tool, parsed by CLI11 the same way:
// --help ends with the exit-code table, help goes to standard output
// (checked like a report), and a bad command line is one message on
// standard error and exit 2.
//
//   CLI::App app{"korvel-link: the host side of korvel's serial link"};
//   ...options...
//   describe_exit_codes(app);
//   if (const auto status = parse_command_line(app, argc, argv, "korvel-link")) return *status;
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string_view>

namespace korvel::cli {

// Ends the help of `app` and of every subcommand it has now with the
// exit-code table; call it after the subcommands are added.
void describe_exit_codes(CLI::App& app);

// Parses the arguments. nullopt: go on with the options set. Otherwise the
// status for main() to return at once: 0 after printing the help asked for
// (3 when standard output did not take it), 2 after the one-line message
// "tool: what is wrong (see tool --help)" on standard error.
std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv, std::string_view tool);

}  // namespace korvel::cli
