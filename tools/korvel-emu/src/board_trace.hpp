// The signal trace of a running board as a VCD file: USART1's TX (PA9) and
// RX (PA10) wire levels at bit resolution, the LED (PB6), which code runs
// (one bit each for thread mode, the SysTick handler and the USART1
// handler), PRIMASK, and whether a debugger holds the core halted. The
// active exception number as an 8-bit vector is there only when asked for:
// GTKWave shows it, but the VCD importer of Debian's libsigrok stops at the
// first change of a vector, so PulseView and sigrok-cli would see only the
// start of the trace.
//
// The wires report their edges when they are driven, which may be up to a
// frame ahead of board time; the other signals change at board time. The
// trace keeps changes until board time has passed them and writes them in
// time order.
//
// A failed write (a full disk) is an error: flush() and finish() throw
// std::runtime_error naming the file, so the run ends with a message and a
// failure instead of a cut file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "korvel/emu/peripheral.hpp"
#include "vcd_writer.hpp"

namespace korvel::emu {
class Board;
}

namespace korvel::emu_cli {

struct TraceSignals {
  bool starts_halted = false;     // the core waits at reset for the debugger
  bool exception_vector = false;  // also the 8-bit active exception number
};

class BoardTrace {
 public:
  // Throws std::runtime_error when the file cannot be written, or when it
  // is the image itself (opening it would overwrite the image).
  BoardTrace(korvel::emu::Board& board, const std::filesystem::path& path, const std::filesystem::path& image,
             TraceSignals signals);
  ~BoardTrace();
  BoardTrace(const BoardTrace&) = delete;
  BoardTrace& operator=(const BoardTrace&) = delete;

  // Writes every change before `now`.
  void flush(korvel::emu::Time now);
  // Writes everything and ends the dump at `now`.
  void finish(korvel::emu::Time now);

  void debugger_halt(korvel::emu::Time now, bool halted);

 private:
  struct Change {
    korvel::emu::Time time;
    std::uint64_t order;
    vcd::Writer::Id id;
    std::uint64_t value;
  };
  void record(korvel::emu::Time time, vcd::Writer::Id id, std::uint64_t value);
  void record_exception(korvel::emu::Time time, unsigned active);
  void check_written();

  korvel::emu::Board& board_;
  std::filesystem::path path_;
  std::ofstream file_;
  vcd::Writer vcd_;
  vcd::Writer::Id tx_, rx_, led_, thread_, systick_, usart1_, primask_, halted_;
  std::optional<vcd::Writer::Id> exception_;
  std::vector<Change> pending_;
  std::uint64_t order_ = 0;
  bool finished_ = false;
};

}  // namespace korvel::emu_cli
