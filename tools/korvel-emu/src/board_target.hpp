// The emulated board as the GDB server sees it, with what a debug probe
// gives on the STM32F303xC: the Cortex-M4F register file in the target
// description's order; memory as the core sees it (flash, RAM and the
// peripheral registers, read and written as the core's own accesses, side
// effects included); breakpoints kept in the emulator, so that the flash
// bytes the firmware and the debugger read stay those of the image, the
// hardware ones within the FPB's six comparators; watchpoints within the
// DWT's four; the memory map; and the monitor commands (reset, help,
// unmodelled).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gdb_target.hpp"
#include "korvel/emu/machine.hpp"

namespace korvel::emu {
class Board;
}

namespace korvel::emu_cli {

// How the emulator's loop runs and stops the core for the debugger.
class CoreControl {
 public:
  virtual void resume_core() = 0;
  virtual void halt_core() = 0;
  virtual gdb::Signal step_core() = 0;
  // A system reset (Board::system_reset); the core then waits for the
  // debugger (`run` false) or runs.
  virtual void reset_core(bool run) = 0;

 protected:
  ~CoreControl() = default;
};

class BoardTarget final : public gdb::Target {
 public:
  // The Cortex-M4's debug comparators: the FPB's for instruction addresses
  // in the code region (below 0x20000000), the DWT's for data addresses,
  // each matching an aligned range of a power of two bytes up to 32 KiB.
  static constexpr std::size_t kHardwareBreakpoints = 6;
  static constexpr std::uint32_t kCodeRegionEnd = 0x20000000U;
  static constexpr std::size_t kWatchpoints = 4;
  static constexpr std::uint32_t kLongestWatch = 0x8000U;

  BoardTarget(korvel::emu::Board& board, CoreControl& control);

  std::string_view architecture() const override { return "arm"; }
  std::span<const gdb::RegisterInfo> registers() const override;
  std::vector<std::uint8_t> read_register(unsigned n) override;
  bool write_register(unsigned n, std::span<const std::uint8_t> bytes) override;
  // Plain memory in one piece; the peripheral registers one aligned access
  // of up to 4 bytes at a time, as a debug probe's reads and writes reach
  // them. nullopt or false: some byte is unmapped or its model refused.
  std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t length) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
  bool add_breakpoint(std::uint32_t address, gdb::BreakKind kind) override;
  bool remove_breakpoint(std::uint32_t address, gdb::BreakKind kind) override;
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, gdb::WatchKind kind) override;
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, gdb::WatchKind kind) override;
  std::optional<gdb::WatchHit> watch_hit() const override { return watch_hit_; }
  std::string memory_map() const override;
  // reset [run|halt|init], help, unmodelled (the accesses without a model
  // logged so far); any other command is answered with what there is.
  std::optional<std::string> monitor(std::string_view command) override;
  void resume() override;
  gdb::Signal step() override;
  void halt() override { control_.halt_core(); }
  void detach() override;

  // The loop tells the target that the run it reports stopped at a
  // watchpoint: after the accessing instruction, as the DWT stops. gdb
  // takes an ARM watchpoint to stop before the access and steps over the
  // accessing instruction before it shows the old and new value; that
  // step, the first request after the stop, is answered without executing
  // anything, so that gdb shows the instruction after the access and not
  // one more.
  void stopped_at_watchpoint(const korvel::emu::Watchpoint& watchpoint);

  bool is_breakpoint(std::uint32_t address) const;

  // Whether [address, address + length) is a range the board's memory
  // calls can be handed: it ends before the last byte of the address space,
  // where nothing is mapped, so that no end address wraps past 2^32. Length
  // 0 needs no call at all.
  static bool addressable(std::uint32_t address, std::size_t length);
  static constexpr std::uint32_t kLastAddress = 0xFFFFFFFFU;

 private:
  bool access_in_pieces(std::uint32_t address, std::span<std::uint8_t> bytes, bool write);
  std::string unmodelled_accesses() const;

  korvel::emu::Board& board_;
  CoreControl& control_;
  std::set<std::uint32_t> software_breakpoints_;
  std::set<std::uint32_t> hardware_breakpoints_;
  std::vector<korvel::emu::Watchpoint> watchpoints_;
  std::optional<gdb::WatchHit> watch_hit_;
  bool stepped_over_access_ = false;  // the next step has been made by the watchpoint's stop
};

}  // namespace korvel::emu_cli
