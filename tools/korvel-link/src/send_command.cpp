/*
 * Writes each configured line to the serial device, waits for what comes back and prints both with
 * a verdict. The protocol functions settle beforehand which reply is due, and that also decides
 * how reading ends: at a CR LF when a reply is due, at the end of the quiet time when silence is.
 * A wrong answer is noted and the next line still goes out, whereas a write time-out ends the run
 * with an exception.
 */
#include "send_command.hpp"

#include <array>
#include <optional>
#include <span>

#include "bytes_text.hpp"
#include "korvel/hostio/error.hpp"
#include "korvel/hostio/serial_device.hpp"
#include "korvel/hostio/stop_signal.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::link {
namespace {

using hostio::Clock;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Reads until a CR LF ends a line or `deadline`; everything read.
std::string read_answer(hostio::SerialDevice& line, Clock::time_point deadline, bool until_line) {
  std::string got;
  std::array<std::uint8_t, 256> buffer{};
  // Searching all of the text gathered so far finds a CR LF split between two reads. Bytes that
  // arrive behind it in the same read are kept, so they make the exact comparison in run_send
  // fail.
  while (!(until_line && got.find("\r\n") != std::string::npos)) {
    const auto r = line.read_some(buffer, deadline);
    if (r.timed_out) break;
    got.append(reinterpret_cast<const char*>(buffer.data()), r.bytes);
  }
  return got;
}

}  // namespace

int run_send(const SendSettings& settings, std::ostream& out) {
  hostio::SerialDevice line = hostio::SerialDevice::open(settings.port);
  bool all_prescribed = true;
  for (const std::string& text : settings.lines) {
    if (hostio::stop_requested()) break;
    const std::string sent = text + "\r\n";
    const protocol::FrameCheck check = protocol::check_line(text);
    const std::optional<std::string> expected = protocol::expected_reply(text);
    if (!line.write_all(as_bytes(sent), Clock::now() + settings.ack_timeout)) {
      throw hostio::IoError(settings.port + ": the line takes no bytes (write time-out)");
    }
    // The time allowed starts after the write returns, and bytes that arrive do not extend it.
    const std::string answer =
        expected ? read_answer(line, Clock::now() + settings.ack_timeout, true)
                 : read_answer(line, Clock::now() + settings.quiet, false);
    const bool prescribed = expected ? answer == *expected : answer.empty();
    all_prescribed = all_prescribed && prescribed;
    out << "sent      " << readable(sent) << "   ["
        << (expected ? "a valid frame" : "rejected: " + std::string(protocol::rule_name(check.rule))) << "]\n";
    if (answer.empty()) {
      out << "answered  nothing";
    } else {
      out << "answered  " << readable(answer) << "   [" << hex_bytes(answer) << "]";
    }
    if (prescribed) {
      out << "   as prescribed\n";
    } else {
      out << "   NOT AS PRESCRIBED: expected " << (expected ? readable(*expected) : std::string("no answer")) << '\n';
    }
    out.flush();
  }
  return all_prescribed && !hostio::stop_requested() ? 0 : 1;
}

}  // namespace korvel::link
