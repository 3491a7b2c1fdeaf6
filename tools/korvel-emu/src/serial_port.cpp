#include "serial_port.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <utility>

namespace korvel::emu_cli {

// --- output kept for a slow reader ---------------------------------------

void SerialPort::write(std::span<const std::uint8_t> bytes) {
  if (output_fd() < 0) {
    dropped_ += bytes.size();  // nobody attached: the bytes go nowhere, as on an unplugged line
    return;
  }
  const std::size_t kept = output_.push(bytes, PeerOutput::Clock::now());
  if (kept < bytes.size()) drop(bytes.size() - kept);
  flush();
}

void SerialPort::flush() {
  const int fd = output_fd();
  if (fd < 0) {
    dropped_ += output_.waiting();
    output_.clear();
    return;
  }
  if (!output_.send(fd, PeerOutput::Clock::now())) {
    // The reader has gone: what it did not take is lost with it.
    output_broken();
    dropped_ += output_.waiting();
    output_.clear();
  }
  if (output_.empty()) dropping_ = false;
}

void SerialPort::drop(std::size_t bytes) {
  dropped_ += bytes;
  if (dropping_) return;
  dropping_ = true;
  notice_ = "the host does not read the serial line on " + where() + ": with " + std::to_string(kOutputLimit) +
            " bytes waiting, the board's further bytes are dropped until it reads again";
}

std::optional<std::string> SerialPort::take_notice() { return std::exchange(notice_, std::nullopt); }

// --- pseudo-terminal -------------------------------------------------------

namespace {

void make_raw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) < 0) throw_errno("tcgetattr");
  ::cfmakeraw(&t);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B115200);
  ::cfsetospeed(&t, B115200);
  if (::tcsetattr(fd, TCSANOW, &t) < 0) throw_errno("tcsetattr");
}

}  // namespace

PtySerial::PtySerial() {
  master_ = Fd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master_) throw_errno("posix_openpt");
  if (::grantpt(master_.get()) < 0 || ::unlockpt(master_.get()) < 0) throw_errno("grantpt");
  char name[128];
  if (::ptsname_r(master_.get(), name, sizeof name) != 0) throw_errno("ptsname");
  path_ = name;
  slave_ = Fd(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave_) throw_errno("cannot open " + path_);
  make_raw(slave_.get());
  set_nonblocking(master_.get());
}

void PtySerial::wake_on(std::vector<pollfd>& fds, bool want_input) const {
  if (want_input) fds.push_back(pollfd{master_.get(), POLLIN, 0});
}

std::size_t PtySerial::read(std::span<std::uint8_t> out) {
  // The slave stays open here, so the master never sees a hang-up.
  return read_some(master_.get(), out).bytes;
}

// --- standard input and output -------------------------------------------

struct StdioSerial::TermiosSave {
  termios saved{};
};

StdioSerial::StdioSerial() : saved_(std::make_unique<TermiosSave>()) {
  if (::isatty(0) && ::tcgetattr(0, &saved_->saved) == 0) {
    termios raw = saved_->saved;
    // Byte by byte to the board, as a terminal program with local echo:
    // Enter sends LF (a line terminator), Ctrl-C still stops the emulator,
    // and output keeps its line ends.
    ::cfmakeraw(&raw);
    raw.c_lflag |= ISIG | ECHO;
    raw.c_iflag |= ICRNL;
    raw.c_oflag |= OPOST;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    restore_terminal_ = ::tcsetattr(0, TCSANOW, &raw) == 0;
  }
}

StdioSerial::~StdioSerial() {
  if (restore_terminal_) ::tcsetattr(0, TCSANOW, &saved_->saved);
}

void StdioSerial::wake_on(std::vector<pollfd>& fds, bool want_input) const {
  if (want_input && input_open_) fds.push_back(pollfd{0, POLLIN, 0});
}

std::size_t StdioSerial::read(std::span<std::uint8_t> out) {
  if (!input_open_ || out.empty()) return 0;
  // Standard input is shared with the parent and stays blocking; read
  // only what poll says is there.
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return 0;
  const ssize_t n = ::read(0, out.data(), out.size());
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) input_open_ = false;
  return 0;
}

// --- TCP -------------------------------------------------------------------

TcpSerial::TcpSerial(std::uint16_t port) : listener_(port) {}

std::string TcpSerial::where() const { return "tcp 127.0.0.1:" + std::to_string(listener_.port()); }

void TcpSerial::wake_on(std::vector<pollfd>& fds, bool want_input) const {
  fds.push_back(pollfd{listener_.fd(), POLLIN, 0});
  // A client whose input has ended is always readable (end of file): it is
  // not watched for input any more.
  if (want_input && client_ && input_open_) fds.push_back(pollfd{client_.get(), POLLIN, 0});
}

bool TcpSerial::client_closing() const {
  if (!input_open_) return true;
  pollfd p{client_.get(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TcpSerial::accept_waiting() {
  if (!client_ && next_) {
    client_ = std::move(next_);
    input_open_ = true;
  }
  for (;;) {
    Fd waiting = listener_.accept_client();
    if (!waiting) return;
    if (!client_) {
      client_ = std::move(waiting);
      input_open_ = true;
    } else if (!next_ && client_closing()) {
      next_ = std::move(waiting);
    }
    // else: one client at a time; the newcomer is closed at once.
  }
}

std::size_t TcpSerial::read(std::span<std::uint8_t> out) {
  accept_waiting();
  if (!client_ || !input_open_) return 0;
  const auto result = read_some(client_.get(), out);
  // End of input: the client may still read the answers (a half-close).
  // A connection that is gone for good shows when a write fails.
  if (result.closed) input_open_ = false;
  return result.bytes;
}

void TcpSerial::input_served() {
  flush();
  if (waiting() != 0) return;  // the answers are still on their way
  client_.reset();
  accept_waiting();
}

// ---------------------------------------------------------------------------

std::unique_ptr<SerialPort> open_serial(const SerialChoice& choice) {
  switch (choice.kind) {
    case SerialChoice::Kind::Pty:
      return std::make_unique<PtySerial>();
    case SerialChoice::Kind::Stdio:
      return std::make_unique<StdioSerial>();
    case SerialChoice::Kind::Tcp:
      return std::make_unique<TcpSerial>(choice.port);
    case SerialChoice::Kind::None:
      break;
  }
  return std::make_unique<NoSerial>();
}

}  // namespace korvel::emu_cli
