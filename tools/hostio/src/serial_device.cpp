#include "korvel/hostio/serial_device.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "korvel/hostio/error.hpp"
#include "korvel/hostio/stop_signal.hpp"

namespace korvel::hostio {
namespace {

constexpr auto kDrainAtClose = std::chrono::seconds(1);

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw IoError(path + ": " + why); }

}  // namespace

SerialDevice SerialDevice::open(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    fail(path, errno == ENOENT ? "no such device" : errno_text(errno));
  }
  // Checked before opening: a regular file or a FIFO is never opened, so
  // never written.
  if (!S_ISCHR(info.st_mode)) fail(path, "not a terminal (not a character device)");
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == EBUSY) fail(path, "in use by another program");
    fail(path, "cannot open: " + errno_text(errno));
  }
  if (::isatty(fd.get()) == 0) fail(path, "not a terminal");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) fail(path, "in use by another program");
    fail(path, "cannot lock: " + errno_text(errno));
  }
  termios saved{};
  if (::tcgetattr(fd.get(), &saved) != 0) fail(path, "not a terminal: " + errno_text(errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  ::cfsetispeed(&raw, B115200);
  ::cfsetospeed(&raw, B115200);
  raw.c_cflag |= CLOCAL | CREAD | CS8;
  raw.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd.get(), TCSANOW, &raw) != 0) fail(path, "cannot set 115200 8N1 raw: " + errno_text(errno));
  SerialDevice device(path, std::move(fd), saved);
  // Exclusive from here on; root passes TIOCEXCL, the lock above holds it off.
  ::ioctl(device.fd_.get(), TIOCEXCL);
  ::tcflush(device.fd_.get(), TCIOFLUSH);
  return device;
}

SerialDevice::SerialDevice(std::string path, Fd fd, const termios& saved)
    : path_(std::move(path)), fd_(std::move(fd)), saved_(saved), restore_(true) {}

SerialDevice::SerialDevice(SerialDevice&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), saved_(other.saved_), restore_(other.restore_) {
  other.restore_ = false;
}

SerialDevice::~SerialDevice() {
  if (!restore_ || !fd_) return;
  ::ioctl(fd_.get(), TIOCNXCL);
  // Lets what was written leave, for a bounded time: a line cut in the
  // middle would leave the board a partial line that spoils the next
  // client's first frame. What is left after that is thrown away, so that
  // closing never blocks on a peer that does not read.
  const Clock::time_point deadline = Clock::now() + kDrainAtClose;
  int queued = 0;
  while (::ioctl(fd_.get(), TIOCOUTQ, &queued) == 0 && queued > 0 && Clock::now() < deadline) {
    ::poll(nullptr, 0, 5);
  }
  ::tcflush(fd_.get(), TCOFLUSH);
  ::tcsetattr(fd_.get(), TCSANOW, &saved_);
}

SerialDevice::Read SerialDevice::read_some(std::span<std::uint8_t> out, Clock::time_point deadline) {
  // A terminal in raw mode reads 0 bytes when nothing is there, so a read
  // follows only a poll that reported input: 0 bytes then is an end of file.
  for (;;) {
    if (stop_requested()) return Read{0, true};
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_milliseconds(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      fail(path_, "poll failed: " + errno_text(errno));
    }
    if (ready == 0) {
      if (poll_milliseconds(deadline) == 0) return Read{0, true};
      continue;
    }
    if ((p.revents & POLLIN) == 0) fail(path_, "the device hung up");
    const ssize_t n = ::read(fd_.get(), out.data(), out.size());
    if (n > 0) return Read{static_cast<std::size_t>(n), false};
    if (n == 0) fail(path_, "the device closed (end of file)");
    if (errno == EIO) fail(path_, "the device went away");
    if (errno != EAGAIN && errno != EINTR) fail(path_, "read failed: " + errno_text(errno));
  }
}

bool SerialDevice::write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      if (errno == EIO || errno == EPIPE) fail(path_, "the device went away");
      fail(path_, "write failed: " + errno_text(errno));
    }
    if (stop_requested()) return false;
    const int wait = poll_milliseconds(deadline);
    if (wait == 0) return false;
    pollfd p{fd_.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno != EINTR) fail(path_, "poll failed: " + errno_text(errno));
    if (ready > 0 && (p.revents & POLLOUT) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      fail(path_, "the device hung up");
    }
  }
  return true;
}

void SerialDevice::discard_input() { ::tcflush(fd_.get(), TCIFLUSH); }

}  // namespace korvel::hostio
