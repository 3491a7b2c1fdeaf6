// korvel's core held to the Unicorn oracle while a machine runs a real
// firmware image: a shadow told of every instruction the machine completes,
// which steps the oracle through the same instruction and compares.
//
//   Board board(BoardOptions{.idle_skip = false});
//   board.load_elf(image);
//   ImageLockstep shadow(board.machine());
//   board.run_for(milliseconds(10));     // every instruction compared as it completes
//   board.hold(microseconds(300));
//   shadow.resync();                     // the machine acted between instructions
//   std::puts(shadow.report().summary().c_str());
//
// Contract:
// - The machine runs without the idle skip (a skipped pass executes
//   nothing to compare); the constructor throws std::invalid_argument
//   otherwise. While the shadow lives it is the machine's instruction
//   observer and its exception observer (Machine::on_exception and
//   Board::on_exception are taken), and it sets the core's pass log, which
//   the machine leaves alone without the idle skip.
// - The oracle starts from the machine's state, flash and RAM. At each
//   instruction the core completes it executes that instruction, its
//   peripheral reads served with the values the machine's reads of that
//   instruction returned. Compared as Lockstep compares (lockstep.hpp):
//   the registers and flags, what ended the step, the bytes each side
//   stored to RAM (ours from the pass log; both RAMs at every byte either
//   wrote) and the peripheral accesses (address, size, value, direction)
//   in order. An instruction that faulted on the core is stepped on the
//   oracle too, and must fault there the same way; a peripheral access
//   the board refused (no model, or the model's refusal) is the board's
//   business and not compared.
// - At every exception entry and return the oracle takes the machine's
//   state and RAM again (a resync). Before, the two RAMs must agree but in
//   the frame an entry stacks above its new SP: another byte that differs
//   is a store one side made and the other did not. After anything else the machine does
//   between instructions without telling its observers (a reset, a hold, a
//   debugger write of registers or memory) the caller calls resync(). An
//   instruction that does not start where the oracle stands is not
//   compared but counted (lost_sync), and the oracle resynced.
// - A difference is accepted only by a row of known_differences(); any
//   other is counted by the first field that differs, the first few kept
//   with their instruction, and the oracle resynced so that the run goes on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cpu/core.hpp"
#include "korvel/emu/machine.hpp"
#include "korvel/emu_private/machine_observer.hpp"
#include "korvel/emu_private/pass_log.hpp"
#include "lockstep.hpp"
#include "oracle.hpp"

namespace korvel::emu::cpu::lockstep {

// The STM32F303's map as the oracle needs it: the peripherals at
// 0x40000000-0x5FFFFFFF, the system control space at 0xE000E000-0xE000EFFF,
// and flash also at its boot alias 0.
OracleLayout board_layout();

struct ImageLockstepReport {
  std::uint64_t instructions = 0;      // compared: completed on both sides, or faulted on ours
  std::uint64_t exception_entries = 0;  // resyncs at an entry
  std::uint64_t exception_returns = 0;  // resyncs at a return
  std::uint64_t resyncs = 0;            // resync() calls
  std::uint64_t lost_sync = 0;          // instructions not started where the oracle stood: not compared
  std::uint64_t board_refusals = 0;     // faults of a peripheral access the board refused: not compared
  // Outside the table, by the first field that differed (or the RAM
  // checked at an exception entry or return).
  std::map<std::string, std::uint64_t> differences;
  std::map<std::string, std::uint64_t> accepted;     // by known-difference row, one per instruction and row
  std::vector<Mismatch> examples;                    // the first few differences
  // Coverage: the distinct instructions (by address) compared, and how many
  // of them have each mnemonic as the disassembly writes it.
  std::uint64_t distinct_instructions = 0;
  std::map<std::string, std::uint64_t> mnemonics;

  std::uint64_t mismatches() const;
  // The figures, one per line, then the examples.
  std::string summary() const;
};

class ImageLockstep final : public InstructionObserver {
 public:
  // `examples_kept`: how many differences the report keeps in full.
  explicit ImageLockstep(Machine& machine, std::size_t examples_kept = 20);
  ~ImageLockstep() override;
  ImageLockstep(const ImageLockstep&) = delete;
  ImageLockstep& operator=(const ImageLockstep&) = delete;

  // The oracle takes the machine's state, flash and RAM.
  void resync();
  const ImageLockstepReport& report() const { return report_; }
  Oracle& oracle() { return oracle_; }

  // InstructionObserver
  void retired(std::uint32_t pc, const ExitInfo& exit) override;
  void faulted(std::uint32_t pc, const ExitInfo& exit) override;
  void peripheral_access(std::uint32_t address, unsigned size, std::uint32_t value, bool write, bool ok) override;

 private:
  // The values of the machine's peripheral reads of one instruction, by
  // byte address (a read the oracle splits gets the same bytes).
  class ReplayedReads final : public PeripheralReads {
   public:
    void take(const std::vector<BusAccess>& accesses);
    std::uint32_t read(std::uint64_t step, std::uint32_t address, unsigned size) const override;

   private:
    std::vector<std::pair<std::uint32_t, std::uint8_t>> bytes_;
  };

  void on_exception(const ExceptionEvent& event);
  void read_our_ram();
  // A byte outside `may_differ` in which our RAM (as read) and the
  // oracle's differ is a difference named `field` and its address.
  void check_ram(const AddressRange& may_differ, const std::string& field);
  // The oracle takes the state and RAM (and with `flash`, flash too).
  void take_machine(bool flash);
  // Counts a difference outside the table and keeps it if there is room.
  void record(const Instruction& insn, const FieldDifference& d);
  void copy_differing(std::uint32_t base, std::span<const std::uint8_t> ours, std::span<const std::uint8_t> theirs);
  // Whether the instruction at `pc` starts where the oracle stands; if not,
  // it is counted and the oracle resynced.
  bool starts_in_sync(std::uint32_t pc);
  StepResult our_result(const ExitInfo& exit);
  void compare(std::uint32_t pc, const StepResult& ours);
  void next_instruction();
  // Our RAM byte at `address` (SRAM or CCM RAM).
  std::uint8_t our_byte(std::uint32_t address) const;
  Instruction fetch(std::uint32_t address) const;
  void count_coverage(std::uint32_t pc);

  Machine& machine_;
  Core& core_;
  std::size_t examples_kept_;
  Oracle oracle_;
  ReplayedReads replayed_;
  std::vector<std::uint8_t> ram_;  // our RAM as the pass log indexes it (SRAM, then CCM RAM), at a resync
  PassLog log_;
  std::vector<BusAccess> bus_;  // the instruction under way
  State before_;                // the state the next instruction starts from
  std::vector<bool> compared_at_;  // per halfword of flash and RAM: an instruction there was compared
  ImageLockstepReport report_;
};

}  // namespace korvel::emu::cpu::lockstep
