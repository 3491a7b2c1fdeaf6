// One debugger connection speaking the GDB remote serial protocol, in
// all-stop mode with a single thread: registers, memory, breakpoints (Z0,
// Z1) and watchpoints (Z2-Z4, stopping with a watch, rwatch or awatch stop
// reply), continue, single step, Ctrl-C, detach and kill, the target
// description (qXfer:features:read), the memory map
// (qXfer:memory-map:read) and monitor commands (qRcmd, their output as
// console packets).
//
// The session only sees bytes: the front end hands it what arrives on the
// socket and sends what it writes to `output`. When the core stops while
// running (breakpoint, fault), the front end calls report_stop().
//
// Hostile packets are answered, never followed blindly: a memory range
// that passes the end of the 32-bit address space gets E14 without reaching
// the target, a zero-length read an empty result and a zero-length write
// OK, a breakpoint or watchpoint the target refuses E01 (a watchpoint on no
// byte or past 2^32 gets E16 without reaching it), a monitor command that
// is not hex E16, and a std::exception thrown by
// the target while it serves a packet becomes the reply E01.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/gdbrsp/hex.hpp"
#include "korvel/gdbrsp/packet.hpp"
#include "gdb_target.hpp"

namespace korvel::gdb {

// The target description (XML) of `target`'s register list.
std::string target_description(const Target& target);

class Session {
 public:
  using Output = std::function<void(std::string_view bytes)>;

  // The core is expected to be halted when the debugger connects.
  Session(Target& target, Output output);

  void receive(std::span<const std::uint8_t> bytes);
  void receive(std::string_view bytes);

  // The core stopped by itself while the debugger waited for it.
  void report_stop(Signal signal);

  // A continue is outstanding: the core runs and the debugger waits.
  bool running() const { return running_; }
  // The debugger detached or killed: the connection can be closed.
  bool finished() const { return finished_; }

  static constexpr std::size_t kPacketSize = 0x4000;  // advertised PacketSize, payload bytes
  // Bytes of a monitor command's output per console packet.
  static constexpr std::size_t kConsoleChunk = 256;

 private:
  void handle(const std::string& payload);
  void reply(std::string_view payload);
  void send_stop(Signal signal);

  std::string query(std::string_view payload);
  std::string read_all_registers();
  std::string write_all_registers(std::string_view hex);
  std::string read_one_register(std::string_view args);
  std::string write_one_register(std::string_view args);
  std::string read_memory(std::string_view args);
  std::string write_memory_hex(std::string_view args);
  std::string write_memory_binary(std::string_view args);
  std::string breakpoint(std::string_view args, bool insert);
  std::string features_read(std::string_view args);
  std::string monitor(std::string_view hex_command);
  void resume(std::string_view address);
  void step(std::string_view address);
  void v_packet(std::string_view payload);
  bool set_pc(std::string_view address);

  Target& target_;
  Output output_;
  PacketReader reader_;
  std::string last_reply_;    // framed, for a '-' from the debugger
  bool no_ack_ = false;
  bool running_ = false;
  bool finished_ = false;
  Signal last_signal_ = Signal::Trap;
};

}  // namespace korvel::gdb
