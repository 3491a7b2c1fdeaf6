// The host end of the board's serial line: a UART at its own exact baud
// rate (115200 by default) that drives the board's RX wire and decodes its
// TX wire.
//
//   korvel::emu::SerialLine host(scheduler, usart.rx_wire(), usart.tx_wire());
//   host.send("S,7,0A1B,C6\r\n");                       // back to back at line rate
//   host.send(bytes, host.bit_clock().bits(20));        // two idle characters before each byte
//   host.fault_on_byte(host.bytes_queued() + 3, korvel::emu::ByteFault::Framing);
//   ... run the board ...
//   host.received_text();                               // what the host decoded from TX
//
// Sending. Bytes are queued in order; each starts `gap_before` ticks after
// the later of the end of the byte before it and the time it was queued
// (gap 0: back to back). A frame is start bit, 8 data bits LSB first, stop
// bit, each of the host's exact bit time; its edges are driven onto the
// wire when its start bit begins. Faults on a byte:
// - Framing: the stop bit is driven low and the line returns high at the
//   end of the frame; the next byte starts one bit time later at the
//   earliest, so that its start bit has a falling edge.
// - Noise: a glitch of 1/16 bit (inverted level) at the middle of data bit
//   4. A receiver at the host's rate takes that bit's middle sample from it,
//   keeps the right value by majority and flags noise (NF).
// - Both: the glitch and the low stop bit.
// fault_on_byte(k, ...) names a byte by its index among all bytes queued
// since reset (0 is the first); it applies when that byte is queued or, if
// it is queued already and has not started, at once.
//
// Receiving. A UartReceiver at the host's bit time decodes the TX wire
// (frames from a USART at another rate come out wrong, as on a real line);
// received() keeps the decoded frames with their times and flags.
//
// reset() empties the queue, forgets faults and histories (their drop
// counts too), and puts the RX wire back to idle high.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/emu/history.hpp"
#include "korvel/emu/peripherals/line_byte.hpp"
#include "korvel/emu/peripherals/serial_wire.hpp"

namespace korvel::emu {

// Former names of the line's byte and its faults (line_byte.hpp).
using InjectedFault = ByteFault;
using SerialByte = LineByte;   // a byte to send: value, fault, gap_before
using SentFrame = LineByte;    // a byte the host put on the wire, with its index and times

struct SerialLineOptions {
  std::uint32_t baud = 115200;
  // Entries each of sent() and received() keeps (history.hpp).
  std::size_t history_limit = kDefaultHistoryLimit;

  friend bool operator==(const SerialLineOptions&, const SerialLineOptions&) = default;
};

class SerialLine final : private UartReceiver::Client {
 public:
  SerialLine(Scheduler& scheduler, Wire& to_board, Wire& from_board, SerialLineOptions options = {});
  ~SerialLine();
  SerialLine(const SerialLine&) = delete;
  SerialLine& operator=(const SerialLine&) = delete;

  void reset();
  std::uint32_t baud() const { return options_.baud; }
  BitClock bit_clock() const override { return BitClock::from_baud(options_.baud); }
  Time bit_time() const { return bit_clock().bits(1); }      // rounded down when not whole
  Time frame_time() const { return bit_clock().bits(10); }

  void send(std::span<const std::uint8_t> bytes, Time gap_before_each = 0);
  void send(std::string_view text, Time gap_before_each = 0);
  void send(std::span<const LineByte> bytes);  // value, fault and gap_before of each
  void fault_on_byte(std::uint64_t index, ByteFault fault);

  std::uint64_t bytes_queued() const { return next_index_; }
  // Every queued byte has been sent to its stop bit's end.
  bool idle() const { return queue_.empty() && scheduler_.now() >= tail_end_; }
  Time busy_until() const { return tail_end_; }

  // Whether the board's end of the line takes what the host sends now: a
  // receiver listens on the wire (on a real line, the host learns it from
  // the board's answers). Bytes sent while it does not are lost.
  bool board_listening() const { return to_board_.listened(); }

  // The bytes put on the wire (from their start bit on) and those decoded
  // from the board, each with its index, fault and times: the most recent
  // ones, up to the history limit (history.hpp), since reset() or
  // clear_history().
  const std::vector<LineByte>& sent() const { return sent_.items(); }
  const std::vector<LineByte>& received() const { return received_.items(); }
  // Entries dropped from them since reset() to stay under the limit.
  std::uint64_t sent_dropped() const { return sent_.dropped(); }
  std::uint64_t received_dropped() const { return received_.dropped(); }
  std::uint64_t bytes_received() const { return next_received_; }  // since reset
  std::string received_text() const;
  void clear_history();
  // Called with each byte as it is sent (at its start bit) and received (at
  // its stop bit), whatever the histories keep; an empty function removes it.
  void on_sent(std::function<void(const LineByte&)> observer) { on_sent_ = std::move(observer); }
  void on_received(std::function<void(const LineByte&)> observer) { on_received_ = std::move(observer); }

 private:
  // UartReceiver::Client
  bool connected() const override { return true; }
  bool wants_idle() const override { return false; }
  void frame(const LineByte& f) override;

  void queue(std::uint8_t value, ByteFault fault, Time gap);
  void schedule_next();
  void start_frame();

  Scheduler& scheduler_;
  Wire& to_board_;
  SerialLineOptions options_;
  UartReceiver receiver_;
  std::deque<LineByte> queue_;  // with their planned times
  std::map<std::uint64_t, ByteFault> faults_;
  std::uint64_t next_index_ = 0;
  std::uint64_t next_received_ = 0;
  Time tail_end_ = 0;      // when the line is free after the last queued byte
  std::optional<Scheduler::Id> event_;
  History<LineByte> sent_;
  History<LineByte> received_;
  std::function<void(const LineByte&)> on_sent_;
  std::function<void(const LineByte&)> on_received_;
};

}  // namespace korvel::emu
