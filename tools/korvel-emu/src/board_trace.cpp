/*
 * Records a board's signal changes into a VCD dump for one window of board time and writes viewer
 * set-ups beside it. The constructor opens the files, declares the signals with their start values
 * and hooks callbacks into the board. Wire edges wait in two queues, while other changes go
 * straight on after draining the edges due by then; both paths meet in write(), where the phase
 * decides what becomes of a change. The phase moves from Before through Tracing to Ended and never
 * back. The run loop calls flush() between runs and finish() once at the end.
 */
#include "board_trace.hpp"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/emu/system_control.hpp"
#include "trace_sessions.hpp"
#include "wall_clock.hpp"

namespace korvel::emu_cli {

using korvel::emu::Board;
using korvel::emu::ExceptionEvent;
using korvel::emu::kNever;
using korvel::emu::Level;
using korvel::emu::Time;

namespace {

// The active exception number is 0 when no handler runs.
constexpr unsigned kThreadMode = 0;
constexpr unsigned kUsart1Exception = korvel::emu::exception::irq(korvel::emu::Usart::kIrq);
constexpr const char* kGtkwaveExtension = ".gtkw";
constexpr const char* kPulseviewExtension = ".pvs";
// The signals' names in the trace and in the viewers' set-ups.
constexpr const char* kTx = "usart1_tx";
constexpr const char* kRx = "usart1_rx";
constexpr const char* kLed = "led";
constexpr const char* kThread = "thread";
constexpr const char* kSysTick = "systick";
constexpr const char* kUsart1 = "usart1";
constexpr const char* kExceptionVector = "active_exception";
constexpr unsigned kExceptionBits = 8;
constexpr const char* kPrimask = "primask";
constexpr const char* kDebugHalt = "debug_halt";
constexpr const char* kScope = "korvel";
constexpr std::string_view kComment =
    "korvel board: USART1 TX (PA9) and RX (PA10), LED (PB6), thread mode, SysTick and USART1 handlers, PRIMASK, "
    "debugger halts";

// Compares the files themselves, not the spelling of the paths, so a link to the image is caught
// too. A path that does not exist yet gives an error code and false, which lets a new trace file
// through.
void refuse_image(const std::filesystem::path& path, const std::filesystem::path& image) {
  std::error_code ec;
  if (std::filesystem::equivalent(path, image, ec)) {
    throw std::runtime_error("--vcd: " + path.string() + " is the image; it would be overwritten");
  }
}

// Opens a file of the trace, refusing the image: the file is truncated at open.
std::ofstream open_for_trace(const std::filesystem::path& path, const std::filesystem::path& image) {
  refuse_image(path, image);
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file) throw std::runtime_error("cannot write the trace file " + path.string() + ": " + std::strerror(errno));
  return file;
}

// The trace's name, unless it is the name of one of the viewers' files
// (checked before the trace is opened, which would truncate that file).
const std::filesystem::path& refuse_viewer_name(const std::filesystem::path& path) {
  for (const char* extension : {kGtkwaveExtension, kPulseviewExtension}) {
    if (beside(path, extension) == path) {
      throw std::runtime_error("--vcd: " + path.string() + " has the name of a viewer's file; name the trace .vcd");
    }
  }
  return path;
}

void write_beside(const std::filesystem::path& path, const std::filesystem::path& image, const std::string& text) {
  std::ofstream file = open_for_trace(path, image);
  file << text;
  // Pushes the buffered text out first, so that a full disk shows in the check below; the stream's
  // destructor would swallow the error.
  file.flush();
  if (!file) throw std::runtime_error("cannot write the trace file " + path.string() + ": " + std::strerror(errno));
}

std::string board_seconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", korvel::emu::to_seconds(t));
  return text;
}

}  // namespace

BoardTrace::BoardTrace(Board& board, const std::filesystem::path& path, const std::filesystem::path& image,
                       TraceSettings settings, korvel::cli::Messages& messages)
    : board_(board),
      path_(path),
      settings_(settings),
      messages_(messages),
      file_(open_for_trace(refuse_viewer_name(path), image)),
      vcd_(file_, kScope, settings.byte_limit) {
  // Both wires start high, the idle level of a serial line, and the core starts in thread mode
  // with no handler active. The LED and PRIMASK are read from the board.
  tx_ = vcd_.add_wire(kTx, 1, 1);
  rx_ = vcd_.add_wire(kRx, 1, 1);
  led_ = vcd_.add_wire(kLed, 1, board.led() ? 1 : 0);
  thread_ = vcd_.add_wire(kThread, 1, 1);
  systick_ = vcd_.add_wire(kSysTick, 1, 0);
  usart1_ = vcd_.add_wire(kUsart1, 1, 0);
  if (settings.exception_vector) exception_ = vcd_.add_wire(kExceptionVector, kExceptionBits, 0);
  primask_ = vcd_.add_wire(kPrimask, 1, board.reg(korvel::emu::CoreReg::PRIMASK) & 1U);
  halted_ = vcd_.add_wire(kDebugHalt, 1, settings.starts_halted ? 1 : 0);

  // The viewers' set-ups, for a trace in a file (not a device or a pipe).
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    TraceLayout layout;
    layout.vcd = std::filesystem::absolute(path, ec);
    layout.scope = kScope;
    layout.uart_rx = kRx;
    layout.uart_tx = kTx;
    // Ticks per second divided by ticks per bit: a bit lasting 1/9600 of a second gives 9600. The
    // cast drops any fraction.
    layout.baud = static_cast<std::uint32_t>(korvel::emu::kTicksPerSecond / board.bit_time());
    TraceGroup handlers{"handlers", {{kThread}, {kSysTick}, {kUsart1}}};
    if (exception_) handlers.signals.push_back({kExceptionVector, kExceptionBits});
    layout.groups = {{"USART1", {{kTx}, {kRx}}}, handlers, {"core", {{kPrimask}, {kDebugHalt}}}, {"board", {{kLed}}}};
    write_beside(beside(path, kGtkwaveExtension), image, gtkwave_save(layout));
    write_beside(beside(path, kPulseviewExtension), image, pulseview_session(layout));
  }

  if (settings_.from <= board.now()) set_idle_skip(false);
  if (settings_.from == 0) begin_window();
  // Checked before the callbacks are hooked in: a throwing constructor runs no destructor, so
  // callbacks holding this would stay behind in the board.
  check_written();

  board.on_tx_wire([this](const Level& l) { record_wire(tx_edges_, l.time, tx_, l.high); });
  board.on_rx_wire([this](const Level& l) { record_wire(rx_edges_, l.time, rx_, l.high); });
  board.on_led([this](const Level& l) { record(l.time, led_, l.high ? 1 : 0); });
  board.on_primask([this](const Level& l) { record(l.time, primask_, l.high ? 1 : 0); });
  board.on_exception([this](const ExceptionEvent& e) { record_exception(e.time, e.active_after); });
}

// The callbacks capture this, so they are replaced by empty ones here. The board must therefore
// outlive the trace.
BoardTrace::~BoardTrace() {
  board_.on_tx_wire({});
  board_.on_rx_wire({});
  board_.on_led({});
  board_.on_primask({});
  board_.on_exception({});
}

// Only queues the edge. Each queue must be filled in time order, because write_wires() looks at
// nothing but its front.
void BoardTrace::record_wire(std::deque<Change>& wire, Time time, vcd::Writer::Id id, bool high) {
  if (phase_ == Phase::Ended) return;
  wire.push_back(Change{time, order_++, id, high ? 1U : 0U});
}

// Wire edges up to and including this time go out first, so time in the dump does not run
// backwards.
void BoardTrace::record(Time time, vcd::Writer::Id id, std::uint64_t value) {
  if (phase_ == Phase::Ended) return;
  write_wires(time, true);
  write(Change{time, order_++, id, value});
}

// One event becomes a change for each signal at the same time. With SysTick active the three bits
// are 0, 1, 0; any handler other than the two named leaves all three at 0.
void BoardTrace::record_exception(Time time, unsigned active) {
  record(time, thread_, active == kThreadMode ? 1 : 0);
  record(time, systick_, active == korvel::emu::exception::kSysTick ? 1 : 0);
  record(time, usart1_, active == kUsart1Exception ? 1 : 0);
  if (exception_) record(time, *exception_, active);
}

void BoardTrace::debugger_halt(Time now, bool halted) { record(now, halted_, halted ? 1 : 0); }

void BoardTrace::write_wires(Time through, bool inclusive) {
  const auto due = [&](const std::deque<Change>& wire) {
    return !wire.empty() && (wire.front().time < through || (inclusive && wire.front().time == through));
  };
  for (;;) {
    const bool tx = due(tx_edges_);
    const bool rx = due(rx_edges_);
    if (!tx && !rx) return;
    // Merges the two queues by time, then by order of recording: with TX at time 100, order 7, and
    // RX at time 100, order 5, RX goes first.
    const bool tx_first = tx && (!rx || tx_edges_.front().time < rx_edges_.front().time ||
                                 (tx_edges_.front().time == rx_edges_.front().time &&
                                  tx_edges_.front().order < rx_edges_.front().order));
    std::deque<Change>& wire = tx_first ? tx_edges_ : rx_edges_;
    // Copied and removed before write(), which may end the trace and clear both queues; the loop
    // then finds nothing due and returns.
    const Change change = wire.front();
    wire.pop_front();
    write(change);
  }
}

// With a window from 1000 to 2000, a change at 999 only updates a start value, one at 1000 opens
// the window and is recorded in it, and one at 2000 ends the trace unrecorded.
void BoardTrace::write(const Change& change) {
  if (phase_ == Phase::Before) {
    if (change.time < settings_.from) {
      vcd_.change(to_nanoseconds(change.time), change.id, change.value);  // the value the window starts with
      return;
    }
    begin_window();
  }
  if (phase_ != Phase::Tracing) return;
  if (change.time >= settings_.until) {
    end_trace(settings_.until);
    return;
  }
  if (!vcd_.change(to_nanoseconds(change.time), change.id, change.value)) {
    // Set before end_trace(), which reads it to decide whether to report the limit.
    limit_reached_ = true;
    end_trace(change.time);
  }
}

// The dump starts at the window's own start time, even when a later change or flush() triggers it.
// If the header does not fit, the phase goes directly to Ended and later changes are dropped.
void BoardTrace::begin_window() {
  if (phase_ != Phase::Before) return;
  if (!vcd_.start(to_nanoseconds(settings_.from), kComment)) {
    limit_reached_ = true;
    phase_ = Phase::Ended;
    messages_.say("trace " + path_.string() + ": its header alone passes the limit of " +
                  std::to_string(settings_.byte_limit) + " bytes (--vcd-limit); nothing is traced");
    return;
  }
  phase_ = Phase::Tracing;
}

// Does nothing outside Tracing, so finish() may call it after the trace has already ended. The
// idle skip is left for flush() to restore, since this can run inside a board callback.
void BoardTrace::end_trace(Time at) {
  if (phase_ != Phase::Tracing) return;
  vcd_.finish(to_nanoseconds(at));
  phase_ = Phase::Ended;
  tx_edges_.clear();
  rx_edges_.clear();
  if (limit_reached_) {
    messages_.say("trace " + path_.string() + " reached its limit of " + std::to_string(settings_.byte_limit) +
                  " bytes (--vcd-limit) at " + board_seconds(at) + " of board time; it ends there, the run goes on");
  }
}

// skip_on_ starts as true without asking the machine, so it is right only while the skip is
// changed through here.
void BoardTrace::set_idle_skip(bool on) {
  board_.machine().set_idle_skip(on);
  skip_on_ = on;
}

// The phase test matters after the trace has ended: the skip is on again then, but the run needs
// no further stop.
Time BoardTrace::skip_off_at() const { return skip_on_ && phase_ != Phase::Ended ? settings_.from : kNever; }

void BoardTrace::check_written() {
  if (broken_ || !file_.fail()) return;
  // Saved first, because building the message may change errno.
  const int error = errno;
  broken_ = true;
  phase_ = Phase::Ended;  // nothing more is written to a broken file
  throw std::runtime_error("cannot write the trace file " + path_.string() + ": " +
                           (error != 0 ? std::strerror(error) : "write failed"));
}

void BoardTrace::flush(Time now) {
  if (broken_) return;
  write_wires(now, false);
  // A quiet board reports no change to open or close the window, so time alone does it here.
  // Opening comes first: if one call passes both ends, the dump still gets its start values before
  // it is closed.
  if (phase_ == Phase::Before && now >= settings_.from) begin_window();
  if (phase_ == Phase::Tracing && now >= settings_.until) end_trace(settings_.until);
  // The skip changes only here, between runs of the board.
  if (phase_ != Phase::Ended && skip_on_ && now >= settings_.from) set_idle_skip(false);
  if (phase_ == Phase::Ended && !skip_on_) set_idle_skip(true);
  check_written();
}

void BoardTrace::finish(Time now) {
  if (broken_) return;
  write_wires(kNever, true);
  // Remembered now, because starting the dump below changes the phase.
  const bool empty = phase_ == Phase::Before;
  if (empty) {
    messages_.say("trace " + path_.string() + ": the run ended at " + board_seconds(now) +
                  " of board time, before --vcd-from " + board_seconds(settings_.from) + "; the trace is empty");
    // Starts at the run's end instead of the window's start, so the file still holds a header and
    // the signals' values. Tracing is set so that end_trace() will close it.
    if (vcd_.start(to_nanoseconds(now), kComment)) phase_ = Phase::Tracing;
  }
  end_trace(std::min(now, settings_.until));
  // Has to come before the check, so that a failure in the last buffered bytes is noticed.
  vcd_.flush();
  check_written();
  // When the header did not fit, the dump never started and there is no range to report.
  if (!empty && vcd_.started()) {
    char last[32];
    // The writer counts in nanoseconds: 1500000000 prints as 1.500000 s.
    std::snprintf(last, sizeof last, "%.6f s", static_cast<double>(vcd_.last_time()) * 1e-9);
    messages_.say("trace " + path_.string() + ": " + board_seconds(settings_.from) + " to " + last +
                  " of board time, " + std::to_string(vcd_.bytes()) + " bytes");
  }
}

}  // namespace korvel::emu_cli
