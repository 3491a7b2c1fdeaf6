// The exit statuses every korvel host tool returns, and the text of the
// table that each --help and the README show.
#pragma once

#include <string_view>

namespace korvel::cli {

enum class ExitCode : int {
  success = 0,        // the run completed and everything it checked held
  did_not_hold = 1,   // the run completed (or was cut short) and something it checked did not hold
  bad_arguments = 2,  // the command line is wrong; nothing was run
  cannot_run = 3,     // a device, file or network peer failed, or the output could not be written
};

// The status for main() to return.
constexpr int status(ExitCode code) { return static_cast<int>(code); }

// The table as --help ends with it, several lines, the last one ending in '\n'.
inline constexpr std::string_view kExitCodeTable =
    "Exit status:\n"
    "  0  success\n"
    "  1  the run completed and what it checked did not hold (loss, finding, firmware fault)\n"
    "  2  bad arguments\n"
    "  3  could not run (device, file, network, writing its output)\n";

}  // namespace korvel::cli
