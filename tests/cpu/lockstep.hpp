// The lockstep runner: korvel's core and the Unicorn oracle from the same
// state and memory, one instruction at a time, compared after each.
//
//   Lockstep lockstep;
//   lockstep.load(program);
//   const RunSummary summary = lockstep.run(1000);
//   if (summary.mismatch) { std::puts(summary.mismatch->message().c_str()); }
//
// Compared after every instruction: r0-r15, MSP and PSP, APSR (NZCVQ and
// GE), the IT bits, IPSR, PRIMASK, BASEPRI, FAULTMASK, CONTROL, S0-S31,
// FPSCR, what ended the step (and its value or faulting address), the bytes
// each stored to RAM (the core reports stores to its windows through the
// idle skip's log, which keeps bytes; the memory behind both is compared at
// every byte either wrote), and every peripheral access (address, size,
// value, direction) in order. At the end of a run the whole of RAM is
// compared too. Not compared: EPSR.T (the engine's xPSR has no T bit; a
// clear T shows as the fault it causes), FPCCR, FPCAR, FPDSCR, the event
// register and the exclusive monitor (Unicorn holds none of them; their
// effects show in the instructions that use them).
//
// A difference is accepted only when a row of known_differences() says
// when it happens and what the architecture makes of the oracle's result;
// anything else is a Mismatch.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cpu/core.hpp"
#include "korvel/emu_private/pass_log.hpp"
#include "oracle.hpp"

namespace korvel::emu::cpu::lockstep {

struct KnownDifference;
struct ExclusiveAccess;

// The instruction at an address, as both sides fetch it.
struct Instruction {
  std::uint32_t address = 0;
  std::uint16_t first = 0;
  std::uint16_t second = 0;  // 0 for a 16-bit instruction
  bool wide = false;
  // First halfword in bits [31:16], the second in [15:0] (a 16-bit
  // instruction: in [15:0]).
  std::uint32_t bits() const { return wide ? (std::uint32_t{first} << 16U) | second : first; }
  bool operator==(const Instruction&) const = default;
};

// Memory contents and the state to start from.
struct Program {
  struct Segment {
    std::uint32_t address = 0;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Segment> memory;  // flash, SRAM or CCM RAM; the rest is zero (flash: 0xFF)
  State initial;
  Settings settings{.unaligned_trap = false, .divide_by_zero_trap = false, .fp_access = true,
                    .fp_privileged_only = false};
  std::uint64_t peripheral_seed = 0;
  // The instructions the program is made of, ascending by address. When
  // given, a run compares only these (and steps that fault before any
  // encoding matters: a fetch where no code is, or EPSR.T clear); it ends
  // where execution reaches any other code, or one of these overwritten,
  // since bytes nobody chose may hold UNPREDICTABLE encodings.
  std::vector<Instruction> code;
  // The cases whose outcome the architecture leaves open and that depend
  // on register values rather than on the encoding (an MSR to MSP of a
  // value with bits [1:0] set): a run ends before an instruction this holds
  // for. nullptr: none.
  bool (*unpredictable)(const Instruction& insn, const State& before) = nullptr;
};

// A byte stored to RAM, and the value it holds after the step.
struct ByteWrite {
  std::uint32_t address = 0;
  std::uint8_t value = 0;
  bool operator==(const ByteWrite&) const = default;
};

// What one side did in one step.
struct StepResult {
  State state;                   // after the step
  ExitInfo exit;                 // Exit::Limit: the instruction retired
  std::vector<ByteWrite> writes;  // ascending address, each once
  std::vector<BusAccess> bus;     // in order
};

// A difference no row accepts.
struct Mismatch {
  Instruction instruction;
  std::string disassembly;  // from Core::disassemble; may be empty
  std::string field;
  std::string ours;
  std::string oracle;
  std::uint64_t step = 0;  // 0: the first instruction of the run
  // "step 3, 0x08000006 e9d1 2300 (ldrd r2, r3, [r1]): r3: ours 0x00000000, oracle 0x33333333"
  std::string message() const;
};

// One field both sides disagree on, as the harness names it.
struct FieldDifference {
  std::string field;
  std::string ours;
  std::string oracle;
};

// Every field in which two results differ, in the order of the header
// comment above (empty: they agree).
std::vector<FieldDifference> differences(const StepResult& ours, const StepResult& oracle);

// The bytes an oracle step stored to RAM, ascending and each once, with the
// values the oracle's memory holds after it.
std::vector<ByteWrite> stored_bytes(const Oracle& oracle, const std::vector<MemoryWrite>& writes);

// What a step of both came to.
struct StepOutcome {
  std::optional<Mismatch> mismatch;
  std::vector<const KnownDifference*> accepted;  // the rows that made the results agree
  ExitInfo exit;                                 // ours
  bool ends_run = false;  // an exit after which neither side goes on (a fault, a breakpoint, ...)
  // The oracle cannot go on from the architecture's result: its step made
  // a branch to where nothing is fetched, which it keeps as a fetch fault
  // for its next step whatever state it is given. The run ends here.
  bool oracle_lost = false;
};

struct RunSummary {
  std::uint64_t instructions = 0;  // compared, the one that mismatched included
  bool left_code = false;          // ended where execution left Program::code
  bool unpredictable = false;      // ended before an instruction Program::unpredictable holds for
  std::optional<Mismatch> mismatch;
  std::vector<const KnownDifference*> accepted;  // one entry per accepted step and row
  std::vector<ExitInfo> exits;                   // every exit other than Exit::Limit, in order
  ExitInfo last_exit;
};

class Lockstep {
 public:
  Lockstep();
  Lockstep(const Lockstep&) = delete;
  Lockstep& operator=(const Lockstep&) = delete;

  // Clears memory in both, loads the program and sets its state and
  // settings. false: a segment lies outside flash, SRAM and CCM RAM.
  bool load(const Program& program);
  StepOutcome step();
  // Steps until a mismatch, an exit that ends the run, or `limit`
  // instructions; then compares all of RAM. With `past_faults`, a fault
  // both sides agree on (other than a fetch fault or INVSTATE) does not end
  // the run: both go on after the faulting instruction, as if it had been
  // a NOP, so that random programs get far; the exclusive monitor is
  // closed, as the entry to the fault's handler closes it.
  RunSummary run(std::uint64_t limit, bool past_faults = false);
  // Called by run() after each step with the instruction, the state before
  // it and what the step came to (to trace a run); empty: none.
  using StepObserver = std::function<void(const Instruction&, const State& before, const StepOutcome&)>;
  void set_step_observer(StepObserver observer) { observer_ = std::move(observer); }

  Core& core() { return core_; }
  Oracle& oracle() { return oracle_; }
  Instruction fetch(std::uint32_t address) const;

 private:
  class PeripheralBus : public Bus {
   public:
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;
    PeripheralSource source;
    std::uint64_t step = 0;
    std::vector<BusAccess> log;
  };
  std::uint8_t* ram_byte(std::uint32_t address);
  std::optional<Mismatch> compare_ram() const;
  Mismatch mismatch_at(const Instruction& insn, const FieldDifference& d);
  void skip(const Instruction& insn);
  bool in_code(std::uint32_t pc) const;
  // Unicorn keeps its exclusive monitor in the engine, out of set_state()'s
  // reach: a CLREX run on the oracle (at the end of flash, its bytes put
  // back after) closes it where `state`, which the oracle is left in, has
  // the monitor closed.
  void close_oracle_monitor(const State& state);
  // Whether the bytes a store-exclusive would write now differ from the
  // value our last load-exclusive read (which Unicorn compares them with).
  bool changed_since_load_exclusive(const ExclusiveAccess& store);

  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> ram_;  // SRAM, then CCM RAM (the index the pass log uses)
  PassLog log_;
  PeripheralBus bus_;
  Core core_;
  Oracle oracle_;
  std::uint64_t steps_ = 0;
  std::optional<std::uint32_t> exclusive_value_;  // read by our last load-exclusive of the run
  std::vector<Instruction> code_;  // Program::code of the program loaded
  bool (*unpredictable_)(const Instruction&, const State&) = nullptr;
  StepObserver observer_;
};

}  // namespace korvel::emu::cpu::lockstep
