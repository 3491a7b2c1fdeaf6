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

  virtual bool add_breakpoint(std::uint32_t address) = 0;
  virtual bool remove_breakpoint(std::uint32_t address) = 0;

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

  // A "monitor COMMAND" of the debugger (qRcmd): the text to show, or
  // nullopt for a command the target does not know.
  virtual std::optional<std::string> monitor(std::string_view command) {
    (void)command;
    return std::nullopt;
  }
};

}  // namespace korvel::gdb
