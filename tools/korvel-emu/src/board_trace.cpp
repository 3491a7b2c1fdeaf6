/*
 * Records signal changes of the board into a VCD file in two stages. Callbacks set on the board
 * only queue changes; flush() sorts the queue and writes the part that lies before the given time,
 * and finish() writes the rest and ends the dump. Write errors surface in those calls and in the
 * constructor, not in the callbacks.
 */
#include "board_trace.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/emu/system_control.hpp"
#include "wall_clock.hpp"

namespace korvel::emu_cli {

using korvel::emu::Board;
using korvel::emu::ExceptionEvent;
using korvel::emu::Level;
using korvel::emu::Time;

namespace {

constexpr unsigned kThreadMode = 0;
constexpr unsigned kUsart1Exception = korvel::emu::exception::irq(korvel::emu::Usart::kIrq);

// Opens the trace file, refusing the image: the file is truncated at open.
std::ofstream open_trace(const std::filesystem::path& path, const std::filesystem::path& image) {
  std::error_code ec;
  // Compares file identity, not spelling, so a link to the image is caught too. With the error
  // code overload a trace file that does not exist yet gives false instead of an exception.
  if (std::filesystem::equivalent(path, image, ec)) {
    throw std::runtime_error("--vcd: " + path.string() + " is the image; it would be overwritten");
  }
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  if (!file) throw std::runtime_error("cannot write the trace file " + path.string() + ": " + std::strerror(errno));
  return file;
}

}  // namespace

// file_ must stay declared before vcd_, which is built on the opened stream.
BoardTrace::BoardTrace(Board& board, const std::filesystem::path& path, const std::filesystem::path& image,
                       TraceSignals signals)
    : board_(board), path_(path), file_(open_trace(path, image)), vcd_(file_, "korvel") {
  // An idle UART line is high, so both wires start at 1.
  tx_ = vcd_.add_wire("usart1_tx", 1, 1);
  rx_ = vcd_.add_wire("usart1_rx", 1, 1);
  led_ = vcd_.add_wire("led", 1, board.led() ? 1 : 0);
  thread_ = vcd_.add_wire("thread", 1, 1);
  systick_ = vcd_.add_wire("systick", 1, 0);
  usart1_ = vcd_.add_wire("usart1", 1, 0);
  if (signals.exception_vector) exception_ = vcd_.add_wire("active_exception", 8, 0);
  primask_ = vcd_.add_wire("primask", 1, board.reg(korvel::emu::CoreReg::PRIMASK) & 1U);
  halted_ = vcd_.add_wire("debug_halt", 1, signals.starts_halted ? 1 : 0);
  vcd_.start("korvel board: USART1 TX (PA9) and RX (PA10), LED (PB6), thread mode, SysTick and USART1 handlers, "
             "PRIMASK, debugger halts");
  // Has to come before the callbacks are set: if a constructor throws, the destructor does not
  // run, and the board would be left with callbacks to a dead object.
  check_written();

  board.on_tx_wire([this](const Level& l) { record(l.time, tx_, l.high ? 1 : 0); });
  board.on_rx_wire([this](const Level& l) { record(l.time, rx_, l.high ? 1 : 0); });
  board.on_led([this](const Level& l) { record(l.time, led_, l.high ? 1 : 0); });
  board.on_primask([this](const Level& l) { record(l.time, primask_, l.high ? 1 : 0); });
  board.on_exception([this](const ExceptionEvent& e) { record_exception(e.time, e.active_after); });
}

// The callbacks capture this, so they are cleared here, and the board must outlive the trace.
// Changes still queued are not written; that takes a call to finish().
BoardTrace::~BoardTrace() {
  board_.on_tx_wire({});
  board_.on_rx_wire({});
  board_.on_led({});
  board_.on_primask({});
  board_.on_exception({});
}

void BoardTrace::record(Time time, vcd::Writer::Id id, std::uint64_t value) {
  // The running number keeps changes with equal times in the order they arrived, which std::sort
  // alone does not promise.
  pending_.push_back(Change{time, order_++, id, value});
}

// With SysTick active this records thread 0, systick 1 and usart1 0. Any handler other than the
// two traced ones leaves all three at 0.
void BoardTrace::record_exception(Time time, unsigned active) {
  record(time, thread_, active == kThreadMode ? 1 : 0);
  record(time, systick_, active == korvel::emu::exception::kSysTick ? 1 : 0);
  record(time, usart1_, active == kUsart1Exception ? 1 : 0);
  if (exception_) record(time, *exception_, active);
}

void BoardTrace::debugger_halt(Time now, bool halted) { record(now, halted_, halted ? 1 : 0); }

void BoardTrace::check_written() {
  if (!file_.fail()) return;
  // Copied at once, before a later library call can overwrite errno.
  const int error = errno;
  finished_ = true;  // nothing more is written to a broken file
  throw std::runtime_error("cannot write the trace file " + path_.string() + ": " +
                           (error != 0 ? std::strerror(error) : "write failed"));
}

void BoardTrace::flush(Time now) {
  if (finished_ || pending_.empty()) return;
  std::sort(pending_.begin(), pending_.end(),
            [](const Change& a, const Change& b) { return a.time != b.time ? a.time < b.time : a.order < b.order; });
  std::size_t written = 0;
  // The comparison is strict because more changes may still arrive for now itself. With changes at
  // 5, 9 and 12 and now at 9, only the first is written.
  for (; written < pending_.size() && pending_[written].time < now; ++written) {
    const Change& c = pending_[written];
    vcd_.change(to_nanoseconds(c.time), c.id, c.value);
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(written));
  check_written();
}

void BoardTrace::finish(Time now) {
  if (finished_) return;
  // The bound is all ones instead of now, so that wire edges queued ahead of board time are
  // written too.
  flush(~Time{0});
  vcd_.finish(to_nanoseconds(now));
  check_written();
  finished_ = true;
}

}  // namespace korvel::emu_cli
