// korvel-host: a host on korvel's serial line. Sends request lines to a
// board (a real one on /dev/ttyUSB0, or korvel-emu's pseudo-terminal) and
// shows what it answered, byte for byte.
//
//   korvel-host /dev/pts/5 S,7,0A1B,C6 S,1,0A,4D 'S,1,0A,4E'
//   korvel-host --frame 3:0A0B /dev/pts/5        # a request made with the right checksum
//
// Each line is sent with CR LF. For a valid request the reply is awaited
// (up to --timeout seconds); for an invalid one the board must stay silent,
// which is watched for --quiet seconds. The exit status is 0 when every
// answer was the one the line protocol prescribes, 1 otherwise.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/protocol/frame.hpp"
#include "posix_io.hpp"

namespace {

using korvel::emu_cli::Fd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUsage =
    "Usage: korvel-host [--timeout S] [--quiet S] DEVICE [LINE | --frame SEQ:PAYLOAD]...\n"
    "Sends each LINE (with CR LF) to the board on the serial DEVICE at 115200 8N1\n"
    "and shows its answer byte for byte. --frame SEQ:PAYLOAD sends a request made\n"
    "with the right checksum. --timeout: how long to wait for an acknowledgement\n"
    "(default 5 s); --quiet: how long an invalid line must get no answer (0.3 s).\n";

// CR and LF become \r and \n, bytes 0x20 to 0x7E stay as they are, and the rest turn into \x with
// two hex digits, so 0x07 prints as \x07.
std::string readable(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative and widen to a value with more
    // than two hex digits.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u >= 0x20 && u < 0x7F) {
      out.push_back(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", u);
      out += hex;
    }
  }
  return out;
}

// Bytes are separated by one space, with none before the first: CR LF gives "0D 0A".
std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%s%02X", out.empty() ? "" : " ", static_cast<unsigned char>(c));
    out += hex;
  }
  return out;
}

// O_NOCTTY keeps the device from becoming this process's controlling terminal. A failed open ends
// in throw_errno, which main reports with exit status 1.
Fd open_line(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!fd) korvel::emu_cli::throw_errno("cannot open " + path);
  termios t{};
  // A path that is no terminal fails here and is used without line settings. For a terminal, input
  // that arrived earlier is flushed, so that old bytes are not taken for the first answer.
  if (::tcgetattr(fd.get(), &t) == 0) {  // a terminal: raw 115200 8N1
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver.
    t.c_cflag |= CLOCAL | CREAD;
    // One stop bit, no parity and no RTS/CTS flow control; cfmakeraw has already chosen 8 data
    // bits.
    t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd.get(), TCSANOW, &t);
    ::tcflush(fd.get(), TCIFLUSH);
  }
  korvel::emu_cli::set_nonblocking(fd.get());
  return fd;
}

// Reads until `done(received)` or the deadline.
std::string receive(int fd, Clock::time_point deadline, const auto& done) {
  std::string received;
  while (!done(received)) {
    // The time left is computed anew on each pass, so bytes trickling in never extend the
    // deadline. Less than a whole millisecond rounds down to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that timed out or was interrupted goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // One read may bring more than `done` asked for. The surplus is kept, so an answer that is too
    // long shows up in the comparison.
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::optional<double> seconds_of(std::string_view text) {
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The number must fill the whole text: "0.3" passes, while "5s", an empty text and "-1" are
  // refused.
  if (ec != std::errc{} || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

// "SEQ:PAYLOAD" as a request with the right checksum.
std::optional<std::string> make_frame(std::string_view request_text) {
  // Only the first colon splits, so the payload may contain others: "3:0A0B" gives sequence 3 and
  // payload "0A0B".
  const auto colon = request_text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::uint32_t seq = 0;
  const std::string_view seq_text = request_text.substr(0, colon);
  const auto [end, ec] = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  // Refuses an empty sequence, trailing characters as in "3x", and values that do not fit 32 bits.
  if (ec != std::errc{} || end != seq_text.data() + seq_text.size()) return std::nullopt;
  return korvel::protocol::request(seq, request_text.substr(colon + 1));
}

}  // namespace

int main(int argc, char** argv) {
  double timeout = 5.0;
  double quiet = 0.3;
  std::optional<std::string> device;
  std::vector<std::string> lines;
  // The whole command line is checked before the device is opened, so a bad option (status 2)
  // sends nothing.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // When the value is missing, the option falls through to the unknown option branch below.
    if ((arg == "--timeout" || arg == "--quiet") && has_value) {
      const auto v = seconds_of(argv[++i]);
      if (!v) {
        std::cerr << "korvel-host: bad number of seconds for " << arg << '\n';
        return 2;
      }
      (arg == "--timeout" ? timeout : quiet) = *v;
    } else if (arg == "--frame" && has_value) {
      const auto line = make_frame(argv[++i]);
      if (!line) {
        std::cerr << "korvel-host: --frame needs SEQ:PAYLOAD, e.g. 3:0A0B\n";
        return 2;
      }
      // Made frames and literal lines share one list and go out in command line order.
      lines.push_back(*line);
    } else if (arg.starts_with("--")) {
      std::cerr << "korvel-host: unknown option '" << arg << "'\n" << kUsage;
      return 2;
    } else if (!device) {
      device = std::string(arg);
    } else {
      lines.emplace_back(arg);
    }
  }
  if (!device) {
    std::cerr << kUsage;
    return 2;
  }

  Fd line_fd;
  try {
    line_fd = open_line(*device);
  } catch (const std::exception& e) {
    std::cerr << "korvel-host: " << e.what() << '\n';
    return 1;
  }

  bool all_as_prescribed = true;
  for (const std::string& text : lines) {
    const std::string sent = text + "\r\n";
    // The reply is worked out from the line without its CR LF; no value means that the board must
    // stay silent.
    const auto expected = korvel::protocol::expected_reply(text);
    if (!korvel::emu_cli::write_all(line_fd.get(), std::span(reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size()))) {
      std::cerr << "korvel-host: the line broke while sending\n";
      return 1;
    }
    std::string answer;
    if (expected) {
      // Waiting ends as soon as enough bytes are there, so the timeout is spent in full only when
      // the answer is short or missing.
      answer = receive(line_fd.get(), Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout)),
                       [&](const std::string& r) { return r.size() >= expected->size(); });
    } else {
      // The predicate is never true, so each invalid line takes the whole quiet time, even if
      // bytes arrive early.
      answer = receive(line_fd.get(), Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(quiet)),
                       [](const std::string&) { return false; });
    }
    // The match is exact: a cut-off answer, a wrong byte or an extra one fails.
    const bool as_prescribed = expected ? answer == *expected : answer.empty();
    // One mismatch settles the exit status, but the remaining lines are still sent.
    all_as_prescribed = all_as_prescribed && as_prescribed;
    std::cout << "sent      " << readable(sent) << "   (" << (expected ? "a valid frame" : "not a valid frame") << ")\n";
    if (answer.empty()) {
      std::cout << "answered  nothing";
    } else {
      std::cout << "answered  " << readable(answer) << "   [" << hex_bytes(answer) << "]";
    }
    std::cout << (as_prescribed ? "   as prescribed\n" : "   NOT AS PRESCRIBED: expected ") ;
    if (!as_prescribed) std::cout << (expected ? readable(*expected) : std::string("no answer")) << '\n';
    std::cout << '\n';
  }
  std::cout.flush();
  return all_as_prescribed ? 0 : 1;
}
