/*
 * Sends request lines to a board over a serial port, one at a time, and judges each answer before
 * the next line goes out. The protocol module says what reply a line earns; run_send hands
 * read_answer a deadline and a stopping rule to match, then compares the collected Answer with
 * that reply or with silence. A wrong answer does not end the loop, it only settles the exit code.
 */
#include "send_command.hpp"

#include <algorithm>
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
using korvel::cli::ExitCode;

std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Reads until a CR LF ends a line (when `until_line`) or `deadline`,
// keeping at most kAnswerBytesKept bytes and counting the rest.
Answer read_answer(hostio::SerialDevice& line, Clock::time_point deadline, bool until_line) {
  Answer got;
  std::array<std::uint8_t, 256> buffer{};
  while (!(until_line && got.whole() && got.kept.find("\r\n") != std::string::npos)) {
    const auto r = line.read_some(buffer, deadline);
    if (r.timed_out) break;
    // With 250 bytes kept and 10 read, 6 are kept and total becomes 260. From then on keep is 0
    // and whole() stays false, so the loop runs until a read times out.
    const std::size_t keep = std::min(r.bytes, kAnswerBytesKept - got.kept.size());
    got.kept.append(reinterpret_cast<const char*>(buffer.data()), keep);
    got.total = got.total + r.bytes;
  }
  return got;
}

}  // namespace

ExitCode run_send(const SendSettings& settings, const std::function<void(std::string_view)>& print) {
  hostio::SerialDevice line = hostio::SerialDevice::open(settings.port);
  bool all_prescribed = true;
  for (const std::string& text : settings.lines) {
    if (hostio::stop_requested()) break;
    const std::string sent = text + "\r\n";
    const protocol::FrameCheck check = protocol::check_line(text);
    const std::optional<std::string> expected = protocol::expected_reply(text);
    if (!line.write_all(as_bytes(sent), Clock::now() + settings.ack_timeout)) {
      // A failed write is reported as a time-out only when no stop was requested.
      if (hostio::stop_requested()) break;
      throw hostio::IoError(settings.port + ": the line takes no bytes (write time-out)");
    }
    // A reply ends at its CR LF, but silence can only be shown by listening for the whole quiet
    // time.
    const Answer answer = expected ? read_answer(line, Clock::now() + settings.ack_timeout, true)
                                   : read_answer(line, Clock::now() + settings.quiet, false);
    // Bytes that came in behind the CR LF stay in kept, so a right reply with extra bytes after it
    // does not match.
    const bool prescribed = answer.whole() && (expected ? answer.kept == *expected : answer.kept.empty());
    all_prescribed = all_prescribed && prescribed;
    std::string out = "sent      " + readable(sent) + "   [" +
                      (expected ? "a valid frame" : "rejected: " + std::string(protocol::rule_name(check.rule))) + "]\n";
    if (answer.total == 0) {
      out += "answered  nothing";
    } else {
      out += "answered  " + readable(answer.kept) + "   [" + hex_bytes(answer.kept) + "]";
      if (!answer.whole()) out += "   and " + std::to_string(answer.total - answer.kept.size()) + " more bytes, not kept";
    }
    if (prescribed) {
      out += "   as prescribed\n";
    } else {
      out += "   NOT AS PRESCRIBED: expected " + (expected ? readable(*expected) : std::string("no answer")) + "\n";
    }
    print(out);
  }
  return all_prescribed && !hostio::stop_requested() ? ExitCode::success : ExitCode::did_not_hold;
}

}  // namespace korvel::link
