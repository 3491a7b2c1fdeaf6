// What the GDB server needs of the thing it debugs. The board adapter
// implements it for the emulated korvel board; the server's tests use a
// small fake.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::gdb {

// Signals as GDB numbers them in stop replies.
enum class Signal : unsigned {
  Interrupt = 2,     // SIGINT: halted at the debugger's request (Ctrl-C)
  Trap = 5,          // SIGTRAP: breakpoint or completed step
  Abort = 6,         // SIGABRT: the firmware stopped for good (Error_Handler, fault handler, lockup)
  Segv = 11,         // SIGSEGV: an access the board refused
};

// Breakpoints as the Z packets number them.
enum class BreakKind : unsigned {
  Software = 0,  // Z0
  Hardware = 1,  // Z1
};

// Watchpoints as the Z packets number them, and the stop reply's name.
enum class WatchKind : unsigned {
  Write = 2,   // Z2, "watch"
  Read = 3,    // Z3, "rwatch"
  Access = 4,  // Z4, "awatch"
};

struct WatchHit {
  WatchKind kind = WatchKind::Write;
  std::uint32_t address = 0;
  bool operator==(const WatchHit&) const = default;
};

// One register of the target description, in the order of the g packet.
struct RegisterInfo {
  std::string_view name;
  unsigned bits;            // 32 or 64
  std::string_view type;    // "int", "data_ptr", "code_ptr", "ieee_double", ...
  std::string_view feature; // e.g. "org.gnu.gdb.arm.m-profile"
};

class Target {
 public:
  virtual ~Target() = default;

  virtual std::string_view architecture() const = 0;  // "arm"
  virtual std::span<const RegisterInfo> registers() const = 0;
  // Register `n` (index into registers()) as little-endian bytes.
  virtual std::vector<std::uint8_t> read_register(unsigned n) = 0;
  virtual bool write_register(unsigned n, std::span<const std::uint8_t> bytes) = 0;

  // nullopt: some byte of the range is not readable (nothing is returned).
  virtual std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t length) = 0;
  virtual bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;

  // Z0 and Z1. false: the target cannot put one there (or has no
  // comparator left for a hardware one); gdb then says it cannot insert it.
  virtual bool add_breakpoint(std::uint32_t address, BreakKind kind) = 0;
  virtual bool remove_breakpoint(std::uint32_t address, BreakKind kind) = 0;
  // Z2, Z3 and Z4 on [address, address + length). false: refused (no
  // comparator left, or a range the comparators cannot match).
  virtual bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;
  virtual bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) = 0;
  // The watchpoint that ended the last run or step, if one did: its kind
  // and the start of its range.
  virtual std::optional<WatchHit> watch_hit() const = 0;

  // The memory map document (qXfer:memory-map:read); empty: none.
  virtual std::string memory_map() const = 0;

  // The core starts running; the front end reports the next stop through
  // Session::report_stop.
  virtual void resume() = 0;
  // Executes one instruction with the core otherwise halted; returns the
  // signal to report (Trap, or the fault that stopped it).
  virtual Signal step() = 0;
  // The core halts at the next instruction boundary, at once.
  virtual void halt() = 0;
  // The debugger goes away: breakpoints are removed and the core runs on.
  virtual void detach() = 0;

  // A "monitor COMMAND" of the debugger (qRcmd): the text to show (the
  // session sends it as console output), or nullopt for a command the
  // target does not know (gdb then says the target does not support it).
  virtual std::optional<std::string> monitor(std::string_view command) {
    (void)command;
    return std::nullopt;
  }
};

}  // namespace korvel::gdb
