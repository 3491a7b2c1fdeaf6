/*
 * Turns a CLI11 parse into either nullopt, meaning the tool goes on, or a status for main(). CLI11
 * reports a request for help or for the version as an exception, just like a bad argument, so the
 * catch clauses sort them: requested text goes to standard output through print_help, complaints
 * go to standard error through say_now.
 */
#include "korvel/cli/command_line.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"

namespace korvel::cli {

namespace {

// Written straight to standard error: the program ends right after it.
void say_now(std::string_view tool, std::string_view text) {
  const std::string line = message_line(tool, text);
  (void)write_report(STDERR_FILENO, "standard error", line, std::chrono::seconds(1));
}

int print_help(const std::string& text, std::string_view tool) {
  if (const auto error = write_report(STDOUT_FILENO, "standard output", text, std::chrono::seconds(10))) {
    say_now(tool, "cannot print the help: " + *error);
    return status(ExitCode::cannot_run);
  }
  return status(ExitCode::success);
}

}  // namespace

void describe_exit_codes(CLI::App& app) {
  app.footer(std::string("\n") + std::string(kExitCodeTable));
  // The filter that accepts everything matters: without one, get_subcommands lists only the
  // subcommands already parsed, which is none before parsing.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) describe_exit_codes(*sub);
}

std::optional<int> parse_command_line(CLI::App& app, int argc, const char* const* argv, std::string_view tool) {
  try {
    app.parse(argc, argv);
    return std::nullopt;
  } catch (const CLI::CallForAllHelp&) {
    return print_help(app.help("", CLI::AppFormatMode::All), tool);
  } catch (const CLI::CallForHelp&) {
    // The help of the subcommand it was asked of: App::help delegates to the
    // last subcommand given.
    return print_help(app.help(), tool);
  } catch (const CLI::CallForVersion& e) {
    return print_help(std::string(e.what()) + "\n", tool);
  } catch (const CLI::ParseError& e) {
    // CLI11's help and version exceptions derive from ParseError too, so this clause must stay
    // last, or --help would end with status 2.
    say_now(tool, std::string(e.what()) + " (see " + std::string(tool) + " --help)");
    return status(ExitCode::bad_arguments);
  }
}

}  // namespace korvel::cli
