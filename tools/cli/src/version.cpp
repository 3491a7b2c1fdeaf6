// The project's version (KORVEL_VERSION, defined by the build from CMake's
// project(VERSION)) and the --version option of the host tools.
#include "korvel/cli/version.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"

#ifndef KORVEL_VERSION
#error "the build defines KORVEL_VERSION"
#endif

namespace korvel::cli {

namespace {
constexpr std::string_view kHelp = "Print the tool's name and korvel's version, then exit";
// How long answer_version waits for a reader that takes nothing before it gives up with status 3.
constexpr auto kOutputTimeout = std::chrono::seconds(10);
}  // namespace

std::string_view version() { return KORVEL_VERSION; }

std::string version_line(std::string_view tool) {
  std::string line(tool);
  line += ' ';
  line += version();
  return line;
}

void add_version_flag(CLI::App& app, std::string_view tool) {
  // The line is composed here as a string of its own, so `tool` need not outlive this call.
  app.set_version_flag("--version", version_line(tool), std::string(kHelp));
}

std::optional<int> answer_version(std::span<const std::string_view> args, std::string_view tool) {
  // Without a "--" this is args.end() and all arguments are searched. For {"--", "--version"} it
  // is the first element, so the search below covers an empty range and gives nullopt.
  const auto end = std::find(args.begin(), args.end(), std::string_view("--"));
  if (std::find(args.begin(), end, std::string_view("--version")) == end) return std::nullopt;
  if (const auto error = write_report(STDOUT_FILENO, "standard output", version_line(tool) + "\n", kOutputTimeout)) {
    // Standard output has just failed, so standard error is the place left to say why.
    const std::string line = message_line(tool, "cannot print the version: " + *error);
    (void)write_report(STDERR_FILENO, "standard error", line, std::chrono::seconds(1));
    return status(ExitCode::cannot_run);
  }
  return status(ExitCode::success);
}

}  // namespace korvel::cli
