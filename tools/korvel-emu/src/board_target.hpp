// The emulated board as the GDB server sees it: the Cortex-M4F register
// file in the target description's order, memory as the core sees it
// (flash, RAM and the peripheral registers), and breakpoints kept in the
// emulator, so that the flash bytes the firmware and the debugger read stay
// those of the image.
#pragma once

#include <set>

#include "gdb_target.hpp"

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

 protected:
  ~CoreControl() = default;
};

class BoardTarget final : public gdb::Target {
 public:
  BoardTarget(korvel::emu::Board& board, CoreControl& control);

  std::string_view architecture() const override { return "arm"; }
  std::span<const gdb::RegisterInfo> registers() const override;
  std::vector<std::uint8_t> read_register(unsigned n) override;
  bool write_register(unsigned n, std::span<const std::uint8_t> bytes) override;
  std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t length) override;
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override;
  bool add_breakpoint(std::uint32_t address) override;
  bool remove_breakpoint(std::uint32_t address) override;
  void resume() override { control_.resume_core(); }
  gdb::Signal step() override { return control_.step_core(); }
  void halt() override { control_.halt_core(); }
  void detach() override;
  // "monitor unmodelled": the unmodelled peripheral accesses logged so far.
  std::optional<std::string> monitor(std::string_view command) override;

  bool is_breakpoint(std::uint32_t address) const { return breakpoints_.contains(address); }

  // Whether [address, address + length) is a range the board's memory
  // calls can be handed: it ends before the last byte of the address space,
  // where nothing is mapped, so that no end address wraps past 2^32. Length
  // 0 needs no call at all.
  static bool addressable(std::uint32_t address, std::size_t length);
  static constexpr std::uint32_t kLastAddress = 0xFFFFFFFFU;

 private:
  korvel::emu::Board& board_;
  CoreControl& control_;
  std::set<std::uint32_t> breakpoints_;
};

}  // namespace korvel::emu_cli
