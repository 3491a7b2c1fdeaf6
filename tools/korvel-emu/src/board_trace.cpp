#include "board_trace.hpp"

#include <algorithm>
#include <stdexcept>

#include "korvel/emu/board.hpp"
#include "wall_clock.hpp"

namespace korvel::emu_cli {

using korvel::emu::Board;
using korvel::emu::ExceptionEvent;
using korvel::emu::Level;
using korvel::emu::Time;

BoardTrace::BoardTrace(Board& board, const std::filesystem::path& path, bool starts_halted)
    : board_(board), file_(path, std::ios::out | std::ios::trunc), vcd_(file_, "korvel") {
  if (!file_) throw std::runtime_error("cannot write the trace file " + path.string());
  tx_ = vcd_.add_wire("usart1_tx", 1, 1);
  rx_ = vcd_.add_wire("usart1_rx", 1, 1);
  led_ = vcd_.add_wire("led", 1, board.led() ? 1 : 0);
  handler_ = vcd_.add_wire("active_exception", 8, 0);
  primask_ = vcd_.add_wire("primask", 1, board.reg(korvel::emu::CoreReg::PRIMASK) & 1U);
  halted_ = vcd_.add_wire("debug_halt", 1, starts_halted ? 1 : 0);
  vcd_.start("korvel board: USART1 TX (PA9) and RX (PA10), LED (PB6), active exception, PRIMASK");

  board.on_tx_wire([this](const Level& l) { record(l.time, tx_, l.high ? 1 : 0); });
  board.on_rx_wire([this](const Level& l) { record(l.time, rx_, l.high ? 1 : 0); });
  board.on_led([this](const Level& l) { record(l.time, led_, l.high ? 1 : 0); });
  board.on_primask([this](const Level& l) { record(l.time, primask_, l.high ? 1 : 0); });
  board.on_exception([this](const ExceptionEvent& e) { record(e.time, handler_, e.active_after); });
}

BoardTrace::~BoardTrace() {
  board_.on_tx_wire({});
  board_.on_rx_wire({});
  board_.on_led({});
  board_.on_primask({});
  board_.on_exception({});
}

void BoardTrace::record(Time time, vcd::Writer::Id id, std::uint64_t value) {
  pending_.push_back(Change{time, order_++, id, value});
}

void BoardTrace::debugger_halt(Time now, bool halted) { record(now, halted_, halted ? 1 : 0); }

void BoardTrace::flush(Time now) {
  if (finished_ || pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(),
            [](const Change& a, const Change& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; });
  std::size_t written = 0;
  for (; written < pending_.size() && pending_[written].time < now; ++written) {
    const Change& c = pending_[written];
    vcd_.change(to_nanoseconds(c.time), c.id, c.value);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written));
}

void BoardTrace::finish(Time now) {
  if (finished_) return;
  flush(~Time{0});
  vcd_.finish(to_nanoseconds(now));
  finished_ = true;
}

}  // namespace korvel::emu_cli
