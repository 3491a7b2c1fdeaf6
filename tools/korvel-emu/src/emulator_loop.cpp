#include "emulator_loop.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "korvel/emu/hex.hpp"
#include "korvel/emu/peripherals/line_byte.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"

namespace korvel::emu_cli {

using korvel::emu::Board;
using korvel::emu::CoreReg;
using korvel::emu::LineByte;
using korvel::emu::RunResult;
using korvel::emu::StopReason;
using korvel::emu::Time;

namespace {

// Host bytes kept waiting for the line, and how many bytes the line is
// booked ahead of board time.
constexpr std::size_t kHostBuffer = 256;
constexpr std::size_t kLineAhead = 2;
// Board time per slice in --fast mode: short enough that serial and
// debugger traffic are looked at often.
constexpr Time kFastSlice = korvel::emu::milliseconds(2);
// The longest sleep of the loop when nothing happens.
constexpr auto kIdleWait = std::chrono::milliseconds(1);
// Transmitted bytes kept by the board before the history is cleared.
constexpr std::size_t kTransmittedKept = 4096;
// Replies waiting for a debugger that does not read them: far more than
// any exchange of the protocol leaves waiting, and a debugger that takes
// nothing of them for kDebuggerStall is stuck. Either ends the connection.
constexpr std::size_t kDebuggerOutputLimit = 1 << 20;
constexpr auto kDebuggerStall = std::chrono::seconds(10);
// Board time the line stays quiet after a host's end of input (both ways)
// before the host is told that everything has been answered: the firmware
// answers a line within a few main-loop passes of its terminator.
constexpr Time kAnswerWindow = korvel::emu::milliseconds(50);
// The answer a second debugger gets, as a GDB error with text, and how long
// and how many of the refused connections are held open for it to be read.
constexpr std::string_view kRefusal = "E.another debugger holds this port";
constexpr auto kRefusedHold = std::chrono::seconds(1);
constexpr std::size_t kRefusedKept = 4;
// The end of the machine's report of an access where nothing is mapped.
constexpr std::string_view kNoModel = "no memory or peripheral model at this address";

std::string board_seconds(Time t) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f s", korvel::emu::to_seconds(t));
  return text;
}

}  // namespace

EmulatorLoop::EmulatorLoop(Board& board, LoopSettings settings, SerialPort& serial, FaultPlan& faults,
                           TcpListener* gdb_listener, BoardTrace* trace, korvel::cli::Messages& log)
    : board_(board),
      settings_(settings),
      serial_(serial),
      faults_(faults),
      gdb_listener_(gdb_listener),
      trace_(trace),
      log_(log),
      pacer_(kHostBuffer, kLineAhead),
      target_(board, *this),
      gdb_output_(kDebuggerOutputLimit) {}

EmulatorLoop::~EmulatorLoop() = default;

LoopEnd EmulatorLoop::run(const volatile std::sig_atomic_t& stop) {
  wall_.anchor(board_.now());
  core_halted_ = settings_.hold_at_reset;
  for (;;) {
    if (stop != 0) return LoopEnd::Signal;
    if (settings_.time_limit && board_.now() >= *settings_.time_limit) return LoopEnd::TimeLimit;
    if (dead_ && !session_) return LoopEnd::Fault;

    serve_debugger();
    move_host_bytes();
    const Time goal = slice_goal();
    if (goal > board_.now()) advance(goal);
    forward_board_bytes();
    serial_.flush();
    serve_end_of_input();
    if (const auto notice = serial_.take_notice()) {
      log_.say(*notice);
    }
    if (trace_) trace_->flush(board_.now());
    log_.pump();

    const bool flat_out = settings_.fast && !core_halted_ && !dead_;
    auto wait = flat_out ? std::chrono::nanoseconds{0} : std::chrono::nanoseconds(kIdleWait);
    // Host bytes that wait for the line are fed when due, not a whole idle wait later.
    if (const auto feed = pacer_.next_feed(10 * board_.bit_time())) wait = std::min(wait, wall_.until(*feed));
    wait_for_io(wait);
  }
}

Time EmulatorLoop::slice_goal() {
  const Time now = board_.now();
  Time goal = settings_.fast && !core_halted_ ? now + kFastSlice : wall_.board_target(now);
  if (const auto feed = pacer_.next_feed(10 * board_.bit_time())) goal = std::min(goal, std::max(*feed, now + 1));
  if (settings_.time_limit) goal = std::min(goal, *settings_.time_limit);
  // The trace's window starts where the run stops for it to switch the idle skip off.
  if (trace_ && trace_->skip_off_at() > now) goal = std::min(goal, trace_->skip_off_at());
  return goal;
}

void EmulatorLoop::advance(Time goal) {
  if (dead_) return;
  if (core_halted_) {
    advance_with_core_halted(goal);
    return;
  }
  if (step_first_) {
    // Continuing from a breakpoint: its instruction runs first, else the
    // run would stop on it again at once.
    step_first_ = false;
    if (target_.is_breakpoint(board_.reg(CoreReg::PC))) {
      const RunResult r = step_without_interrupts();
      if (r.reason != StopReason::Step) {
        const gdb::Signal s = stopped(r);
        if (session_) session_->report_stop(s);
        return;
      }
    }
  }
  RunResult r = board_.run_until_time(goal);
  switch (r.reason) {
    case StopReason::TimeReached:
    case StopReason::Condition:
    case StopReason::StopRequested:
    case StopReason::Step:
      // The firmware may have stopped for good in a place that the run
      // does not end at by itself (a spin in Error_Handler).
      if (board_.halt().kind == korvel::emu::HaltKind::None) return;
      r.reason = StopReason::Halted;
      break;
    default:
      break;
  }
  const gdb::Signal s = stopped(r);
  if (session_) session_->report_stop(s);
}

// While the debugger holds the core, the peripherals and the serial line
// go on: bytes that arrive end in an overrun, interrupts that become
// pending wait for the core to run.
void EmulatorLoop::advance_with_core_halted(Time goal) { board_.advance_halted(goal); }

gdb::Signal EmulatorLoop::stopped(const RunResult& result) {
  switch (result.reason) {
    case StopReason::Breakpoint:
      if (!gdb_listener_) {
        // A BKPT instruction and no debugger to take it.
        report_fault("a breakpoint instruction at pc=" + korvel::emu::format_hex(result.pc) + " with no debugger (--gdb), at " +
                     board_seconds(result.time));
        dead_ = true;
        return gdb::Signal::Trap;
      }
      if (!session_) {
        log_.say("breakpoint at pc=" + korvel::emu::format_hex(result.pc) + " at " + board_seconds(result.time) +
                 "; the core waits for a debugger");
      }
      halt_core();
      return gdb::Signal::Trap;
    case StopReason::Halted: {
      const auto info = board_.halt();
      report_fault("the firmware halted for good (" + std::string(korvel::emu::to_string(info.kind)) + "): pc=" +
                   korvel::emu::format_hex(board_.reg(CoreReg::PC)) + " in " + (info.function.empty() ? std::string("?") : info.function) +
                   ", exception " + std::to_string(info.exception) + ", at " + board_seconds(result.time));
      dead_ = true;
      return gdb::Signal::Abort;
    }
    case StopReason::BusError:
    case StopReason::CpuError: {
      const auto& fault = board_.fault();
      // Where the access was to a peripheral without a model, say how to go on past it.
      const bool unmodelled = fault && korvel::emu::in_peripheral_region(fault->address) &&
                              board_.options().unmodelled == korvel::emu::Unmodelled::Stop &&
                              fault->message.ends_with(kNoModel);
      report_fault(std::string(korvel::emu::to_string(result.reason)) + ": " +
                   (fault ? fault->message : std::string("no report")) + " at " + board_seconds(result.time) +
                   (unmodelled ? " (--unmodelled log reads it as 0 and goes on)" : ""));
      dead_ = true;
      return gdb::Signal::Segv;
    }
    default:
      return gdb::Signal::Trap;
  }
}

void EmulatorLoop::report_fault(const std::string& text) {
  log_.say("stopped: " + text);
}

// --- the debugger --------------------------------------------------------

void EmulatorLoop::resume_core() {
  if (dead_) return;  // the loop reports the stop again to a waiting debugger
  if (core_halted_ && trace_) trace_->debugger_halt(board_.now(), false);
  core_halted_ = false;
  step_first_ = true;
}

void EmulatorLoop::halt_core() {
  if (!core_halted_ && trace_) trace_->debugger_halt(board_.now(), true);
  core_halted_ = true;
  // While halted the line runs in real time, also in --fast mode.
  if (settings_.fast) wall_.anchor(board_.now());
}

// A debugger's single step executes one instruction and takes no interrupt
// (as OpenOCD's "cortex_m maskisr auto" does on a real board): time passes
// while the core is halted, so SysTick is nearly always pending, and a step
// that entered its handler would make "continue" from a breakpoint come
// back to the same breakpoint. Interrupts stay pending for the next run.
RunResult EmulatorLoop::step_without_interrupts() {
  return board_.step(korvel::emu::StepOptions{.take_interrupts = false});
}

gdb::Signal EmulatorLoop::step_core() {
  if (dead_) return gdb::Signal::Abort;
  const RunResult r = step_without_interrupts();
  if (r.reason == StopReason::Step || r.reason == StopReason::Breakpoint) return gdb::Signal::Trap;
  return stopped(r);
}

void EmulatorLoop::serve_debugger() {
  if (!gdb_listener_) return;
  serve_refused();
  for (Fd incoming = gdb_listener_->accept_client(); incoming; incoming = gdb_listener_->accept_client()) {
    if (session_) {
      refuse(std::move(incoming));  // one debugger at a time
      continue;
    }
    gdb_client_ = std::move(incoming);
    gdb_output_.clear();
    debugger_overflow_ = false;
    halt_core();
    session_ = std::make_unique<gdb::Session>(target_, [this](std::string_view bytes) {
      const auto now = PeerOutput::Clock::now();
      if (gdb_output_.push(bytes, now) < bytes.size()) debugger_overflow_ = true;
      if (!gdb_output_.send(gdb_client_.get(), now)) debugger_gone_ = true;
    });
    log_.say("debugger attached; core halted at pc=" + korvel::emu::format_hex(board_.reg(CoreReg::PC)));
  }
  if (!session_) return;
  std::uint8_t buffer[4096];
  const auto got = read_some(gdb_client_.get(), buffer);
  if (got.bytes != 0) session_->receive(std::span(buffer, got.bytes));
  const auto now = PeerOutput::Clock::now();
  if (!gdb_output_.send(gdb_client_.get(), now)) debugger_gone_ = true;
  if (debugger_overflow_ || gdb_output_.stalled(now) > kDebuggerStall) {
    // Nothing waits for a debugger that does not read: the board, the
    // serial line and the signals go on without it.
    log_.say("the debugger does not read its replies (" + std::to_string(gdb_output_.waiting()) +
             " bytes waiting); connection dropped");
    end_debug_session();
    return;
  }
  if (got.closed || debugger_gone_ || session_->finished()) {
    if (session_->finished()) gdb_output_.send(gdb_client_.get(), now);  // the last reply, if the socket takes it
    end_debug_session();
    return;
  }
  if (dead_ && session_->running()) {
    session_->report_stop(board_.fault() ? gdb::Signal::Segv : gdb::Signal::Abort);
  }
}

void EmulatorLoop::refuse(Fd client) {
  const std::string refusal = gdb::frame(kRefusal);
  bool broken = false;
  (void)write_some(client.get(), std::span(reinterpret_cast<const std::uint8_t*>(refusal.data()), refusal.size()), broken);
  ::shutdown(client.get(), SHUT_WR);
  log_.say("a second debugger was refused: one debugger at a time");
  // Held open for a moment, its bytes read and dropped, so that closing
  // does not reset the connection before the client has read the refusal.
  if (refused_.size() < kRefusedKept) refused_.push_back(Refused{std::move(client), PeerOutput::Clock::now() + kRefusedHold});
}

void EmulatorLoop::serve_refused() {
  const auto now = PeerOutput::Clock::now();
  std::erase_if(refused_, [now](Refused& r) {
    std::uint8_t dropped[512];
    const ReadResult got = read_some(r.client.get(), dropped);
    return got.closed || now >= r.until;
  });
}

void EmulatorLoop::end_debug_session() {
  if (!session_->finished()) target_.detach();  // the connection dropped
  session_.reset();
  gdb_client_.reset();
  gdb_output_.clear();
  debugger_overflow_ = false;
  debugger_gone_ = false;
  log_.say(dead_ ? "debugger detached" : "debugger detached; core running");
}

// --- the serial line -------------------------------------------------------

// Host bytes wait until the line shows that the board takes them (USART1's
// receiver listens) after reset: a host that starts sending at once (a pipe
// on standard input, a test) loses nothing to the board's start-up.
bool EmulatorLoop::board_receiving() {
  if (receiving_) return true;
  if (!board_.receiving()) return false;
  receiving_ = true;
  log_.say("board ready: USART1 receiving at " + board_seconds(board_.now()));
  return true;
}

void EmulatorLoop::move_host_bytes() {
  if (dead_ || !board_receiving()) return;
  std::uint8_t buffer[kHostBuffer];
  const std::size_t room = std::min(pacer_.room(), sizeof buffer);
  if (room != 0) pacer_.take(std::span(buffer, serial_.read(std::span(buffer, room))));
  std::vector<LineByte> line;
  pacer_.feed(board_.now(), 10 * board_.bit_time(), [&](std::uint8_t b) {
    line.push_back(LineByte{.value = b, .fault = faults_.next()});
  });
  if (!line.empty()) {
    board_.send(std::span<const LineByte>(line));
    last_rx_end_ = pacer_.line_free_at();
  }
}

void EmulatorLoop::forward_board_bytes() {
  const auto& tx = board_.transmitted();
  const Time now = board_.now();
  std::vector<std::uint8_t> out;
  while (forwarded_ < tx.size() && tx[forwarded_].end <= now) {
    last_tx_end_ = tx[forwarded_].end;
    out.push_back(tx[forwarded_++].value);
  }
  if (!out.empty()) serial_.write(out);
  if (forwarded_ == tx.size() && forwarded_ >= kTransmittedKept) {
    board_.clear_transmitted();
    forwarded_ = 0;
  }
  // Nothing here reads the host line's or the LED's history: keep them short.
  if (board_.host().sent().size() >= kTransmittedKept || board_.led_history().size() >= kTransmittedKept) {
    board_.host().clear_history();
    board_.clear_led_history();
  }
}

void EmulatorLoop::serve_end_of_input() {
  if (!serial_.input_ended() || core_halted_) return;
  const Time now = board_.now();
  const Time quiet_since = std::max(last_rx_end_, last_tx_end_);
  if (pacer_.waiting() != 0 || forwarded_ < board_.transmitted().size()) return;
  if (!dead_ && now < quiet_since + kAnswerWindow) return;
  serial_.input_served();
}

void EmulatorLoop::wait_for_io(std::chrono::nanoseconds timeout) {
  std::vector<pollfd> fds;
  serial_.wake_on(fds, pacer_.room() != 0 && !dead_ && receiving_);
  if (gdb_listener_) fds.push_back(pollfd{gdb_listener_->fd(), POLLIN, 0});
  if (gdb_client_) {
    const auto events = static_cast<short>(POLLIN | (gdb_output_.empty() ? 0 : POLLOUT));
    fds.push_back(pollfd{gdb_client_.get(), events, 0});
  }
  const timespec ts{static_cast<time_t>(timeout.count() / 1'000'000'000),
                    static_cast<long>(timeout.count() % 1'000'000'000)};
  ::ppoll(fds.data(), fds.size(), &ts, nullptr);  // EINTR: the loop looks at the stop flag
}

}  // namespace korvel::emu_cli
