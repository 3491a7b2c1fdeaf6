// Reports (a summary, a JSON object, a counters table) written so that a
// report that did not reach its reader is never taken for one that did:
// every write and the close are checked, and a failure is an error the
// tool turns into exit 3 (ExitCode::cannot_run).
//
//   if (const auto error = write_report(STDOUT_FILENO, "standard output", text, 10s)) {
//     std::fputs(message_line("korvel-link", *error).c_str(), stderr);
//     return status(ExitCode::cannot_run);
//   }
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

// Writes `text` whole to `fd`, waiting at most `timeout` in all for a reader
// that takes nothing; then, when `fd` is a regular file, waits for it to
// reach the disk (so that a full disk shows now, not after exit). Returns
// nullopt when all of it was written, else one line naming `where` and
// the reason ("standard output: No space left on device").
std::optional<std::string> write_report(int fd, std::string_view where, std::string_view text,
                                        std::chrono::milliseconds timeout);

// Writes `text` into a new or truncated file at `path` and closes it, every
// step checked; nullopt on success, else one line naming the file.
std::optional<std::string> write_report_file(const std::filesystem::path& path, std::string_view text);

}  // namespace korvel::cli
