// The signal trace of a running board as a VCD file: USART1's TX (PA9) and
// RX (PA10) wire levels at bit resolution, the LED (PB6), which code runs
// (one bit each for thread mode, the SysTick handler and the USART1
// handler), PRIMASK, and whether a debugger holds the core halted. The
// active exception number as an 8-bit vector is there only when asked for:
// GTKWave shows it, but the VCD importer of Debian's libsigrok stops at the
// first change of a vector, so PulseView and sigrok-cli would see only the
// start of the trace. Beside a trace in a regular file go a GTKWave save
// file and a PulseView session set-up (trace_sessions.hpp).
//
// The trace covers a window of board time, [from, until): it starts with
// every signal's value at `from` and ends with a last time stamp at
// `until` (or where the run ends first), so a window's file is the same
// whatever the run does after it. A byte limit bounds the file: a trace
// that reaches it ends there, complete, with a message, and the run goes
// on.
//
// The trace is complete: inside the window the idle skip is off (it would
// repeat main-loop passes in bulk without reporting their PRIMASK pulses),
// outside it the skip is on. A run must stop at skip_off_at() and call
// flush() there, so that no instruction of the window is skipped.
//
// The wires report their edges when they are driven, which may be up to a
// frame ahead of board time; the other signals change at board time. The
// trace keeps the wires' edges until board time has passed them and writes
// every change in time order.
//
// A failed write (a full disk) is an error: flush() and finish() throw
// std::runtime_error naming the file, so the run ends with a message and a
// failure instead of a cut file.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>

#include "korvel/cli/message.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/time.hpp"
#include "vcd_writer.hpp"

namespace korvel::emu {
class Board;
}

namespace korvel::emu_cli {

struct TraceSettings {
  bool starts_halted = false;     // the core waits at reset for the debugger
  bool exception_vector = false;  // also the 8-bit active exception number
  korvel::emu::Time from = 0;     // the window of board time traced
  korvel::emu::Time until = korvel::emu::kNever;
  std::uint64_t byte_limit = vcd::Writer::kUnlimited;  // of the VCD file
};

class BoardTrace {
 public:
  // Throws std::runtime_error when a file cannot be written, or when one of
  // them is the image itself (opening it would overwrite the image).
  // Messages (the limit reached, what the trace holds) go to `messages`.
  BoardTrace(korvel::emu::Board& board, const std::filesystem::path& path, const std::filesystem::path& image,
             TraceSettings settings, korvel::cli::Messages& messages);
  ~BoardTrace();
  BoardTrace(const BoardTrace&) = delete;
  BoardTrace& operator=(const BoardTrace&) = delete;

  // Writes every change before `now`, and switches the idle skip off where
  // the window starts and on again where the trace ends.
  void flush(korvel::emu::Time now);
  // Writes everything and ends the dump at `now` (or earlier, at the end
  // of the window), with a message saying what the trace holds.
  void finish(korvel::emu::Time now);
  // The board time a run must stop at and flush(), while the idle skip is
  // still on ahead of the window; kNever when there is none.
  korvel::emu::Time skip_off_at() const;

  void debugger_halt(korvel::emu::Time now, bool halted);

 private:
  enum class Phase { Before, Tracing, Ended };
  struct Change {
    korvel::emu::Time time;
    std::uint64_t order;  // of recording, for edges of the two wires at one time
    vcd::Writer::Id id;
    std::uint64_t value;
  };
  void record(korvel::emu::Time time, vcd::Writer::Id id, std::uint64_t value);
  void record_wire(std::deque<Change>& wire, korvel::emu::Time time, vcd::Writer::Id id, bool high);
  void record_exception(korvel::emu::Time time, unsigned active);
  // Writes the wires' edges at or before `through` (before, when not
  // `inclusive`), in time order.
  void write_wires(korvel::emu::Time through, bool inclusive);
  void write(const Change& change);
  void begin_window();
  void end_trace(korvel::emu::Time at);
  void set_idle_skip(bool on);
  void check_written();

  korvel::emu::Board& board_;
  std::filesystem::path path_;
  TraceSettings settings_;
  korvel::cli::Messages& messages_;
  std::ofstream file_;
  vcd::Writer vcd_;
  vcd::Writer::Id tx_, rx_, led_, thread_, systick_, usart1_, primask_, halted_;
  std::optional<vcd::Writer::Id> exception_;
  std::deque<Change> tx_edges_, rx_edges_;  // ahead of board time, each in time order
  std::uint64_t order_ = 0;
  Phase phase_ = Phase::Before;
  bool skip_on_ = true;
  bool limit_reached_ = false;
  bool broken_ = false;  // a write failed: nothing more is written
};

}  // namespace korvel::emu_cli
