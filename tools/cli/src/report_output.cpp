/*
 * Writes a whole report or says in one line why that failed. write_report alternates
 * write_available with short polls until the text is out or the deadline passes, and then settle
 * flushes a regular file. write_report_file puts an open and a checked close around it.
 */
#include "korvel/cli/report_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "korvel/cli/output_queue.hpp"

namespace korvel::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string failure(std::string_view where, int error) { return std::string(where) + ": " + std::strerror(error); }

// Waits until the data of a regular file is on its disk; other descriptors
// (pipes, terminals, sockets) have nothing to wait for.
std::optional<std::string> settle(int fd, std::string_view where) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return failure(where, errno);
  if (!S_ISREG(status.st_mode)) return std::nullopt;
  // EINVAL and EROFS mean that the descriptor does not support syncing, not that data was lost.
  if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) return failure(where, errno);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> write_report(int fd, std::string_view where, std::string_view text,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t done = 0;
  while (done < text.size()) {
    bool broken = false;
    // Cleared so that the message below cannot name an error left over from an earlier call.
    errno = 0;
    done += write_available(fd, std::span(text.data(), text.size()).subspan(done), broken);
    if (broken) return failure(where, errno != 0 ? errno : EIO);
    if (done == text.size()) break;
    // Rounding up turns a remaining 0.4 ms into 1 ms, so the loop neither gives up early nor polls
    // with a zero timeout.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::string(where) + ": not read within " + std::to_string(timeout.count()) + " ms";
    pollfd ready{fd, POLLOUT, 0};
    if (::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 100))) < 0 &&
        errno != EINTR) {
      return failure(where, errno);
    }
  }
  return settle(fd, where);
}

std::optional<std::string> write_report_file(const std::filesystem::path& path, std::string_view text) {
  const std::string where = path.string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return failure(where, errno);
  std::optional<std::string> error = write_report(fd, where, text, std::chrono::seconds(10));
  // The file is closed after a failed write as well, but the first error is kept, since it names
  // the original cause.
  if (::close(fd) != 0 && !error) error = failure(where, errno);
  return error;
}

}  // namespace korvel::cli
