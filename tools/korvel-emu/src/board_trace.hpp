// The signal trace of a running board as a VCD file: USART1's TX (PA9) and
// RX (PA10) wire levels at bit resolution, the LED (PB6), the active
// exception (0 in thread mode), PRIMASK, and whether a debugger holds the
// core halted.
//
// The wires report their edges when they are driven, which may be up to a
// frame ahead of board time; the other signals change at board time. The
// trace keeps changes until board time has passed them and writes them in
// time order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "korvel/emu/peripheral.hpp"
#include "vcd_writer.hpp"

namespace korvel::emu {
class Board;
}

namespace korvel::emu_cli {

class BoardTrace {
 public:
  // Throws std::runtime_error when the file cannot be written.
  BoardTrace(korvel::emu::Board& board, const std::filesystem::path& path, bool starts_halted);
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

  korvel::emu::Board& board_;
  std::ofstream file_;
  vcd::Writer vcd_;
  vcd::Writer::Id tx_, rx_, led_, handler_, primask_, halted_;
  std::vector<Change> pending_;
  std::uint64_t order_ = 0;
  bool finished_ = false;
};

}  // namespace korvel::emu_cli
