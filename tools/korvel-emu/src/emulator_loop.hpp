// The emulator's one loop: runs the board in slices, paced to the wall
// clock (or as fast as it can), moves serial bytes between the host and
// the board's line at the line's rate, serves one debugger at a time (and
// tells a second one so), and writes the trace. Everything happens on this
// one thread.
#pragma once

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_target.hpp"
#include "board_trace.hpp"
#include "fault_plan.hpp"
#include "gdb_session.hpp"
#include "line_pacer.hpp"
#include "peer_output.hpp"
#include "posix_io.hpp"
#include "serial_port.hpp"
#include "wall_clock.hpp"

#include "korvel/cli/message.hpp"
#include "korvel/emu/board.hpp"

namespace korvel::emu_cli {

struct LoopSettings {
  bool fast = false;
  std::optional<korvel::emu::Time> time_limit;
  bool hold_at_reset = false;  // the core waits for the debugger's first continue
};

// How a run of the loop ended.
enum class LoopEnd {
  TimeLimit,  // the board's clock reached the limit
  Signal,     // SIGINT or SIGTERM
  Fault,      // the board stopped on a fault or the firmware halted for good
};

class EmulatorLoop final : private CoreControl {
 public:
  EmulatorLoop(korvel::emu::Board& board, LoopSettings settings, SerialPort& serial, FaultPlan& faults,
               TcpListener* gdb_listener, BoardTrace* trace, korvel::cli::Messages& log);
  ~EmulatorLoop();
  EmulatorLoop(const EmulatorLoop&) = delete;
  EmulatorLoop& operator=(const EmulatorLoop&) = delete;

  LoopEnd run(const volatile std::sig_atomic_t& stop);

 private:
  // CoreControl, for the debugger
  void resume_core() override;
  void halt_core() override;
  gdb::Signal step_core() override;
  void reset_core(bool run) override;
  korvel::emu::RunResult step_without_interrupts();

  bool board_receiving();
  void serve_debugger();
  void end_debug_session();
  // A debugger that comes while another is attached: told so and closed.
  void refuse(Fd client);
  void serve_refused();
  void move_host_bytes();
  void forward_board_bytes();
  // Tells the serial port when a host's ended input has been answered.
  void serve_end_of_input();
  void advance(korvel::emu::Time goal);
  void advance_with_core_halted(korvel::emu::Time goal);
  // Handles a run that stopped for a reason other than reaching its goal.
  // Returns the signal to report to a debugger.
  gdb::Signal stopped(const korvel::emu::RunResult& result);
  void report_fault(const std::string& text);
  korvel::emu::Time slice_goal();
  void wait_for_io(std::chrono::nanoseconds timeout);

  korvel::emu::Board& board_;
  LoopSettings settings_;
  SerialPort& serial_;
  FaultPlan& faults_;
  TcpListener* gdb_listener_;
  BoardTrace* trace_;
  korvel::cli::Messages& log_;

  LinePacer pacer_;
  WallClock wall_;
  std::size_t forwarded_ = 0;   // board.transmitted() entries already sent to the host
  Time last_tx_end_ = 0;        // when the last of them left the TX wire
  Time last_rx_end_ = 0;        // when the last host byte handed to the line has crossed it

  BoardTarget target_;
  Fd gdb_client_;
  PeerOutput gdb_output_;          // replies the debugger has not taken yet
  bool debugger_overflow_ = false; // its replies passed the limit
  bool debugger_gone_ = false;     // a write found the connection closed
  std::unique_ptr<gdb::Session> session_;
  struct Refused {
    Fd client;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Refused> refused_;   // refused debuggers, held open until they close or `until`

  bool core_halted_ = false;       // held by the debugger
  bool step_first_ = false;        // resume from a breakpoint: execute it before running
  bool dead_ = false;              // a fault or a halt for good: the core never runs again
  bool receiving_ = false;         // the firmware has enabled USART1's receiver since reset
};

}  // namespace korvel::emu_cli
