// Random Cortex-M4F programs for the lockstep: instructions drawn from
// every encoding class of the Thumb instruction set (16-bit, 32-bit data
// processing, loads and stores, multiple, exclusive, branches and IT
// blocks, the DSP extension from the core's own DSP table, FPv4-SP, and a
// few encodings ARMv7-M makes UNDEFINED), with random registers and
// memory, code in flash or RAM, and register values biased so that most
// loads and stores hit mapped RAM and some the peripheral region.
//
//   InstructionGenerator generator(Entropy(seed));
//   const Program program = generator.program(24);
//
// The program lists its instructions (Program::code), and a branch offset
// is drawn among the instructions of the program (or its end), so that no
// branch lands inside a 32-bit instruction; the lockstep compares only the
// program's own instructions, for the bytes beyond (random RAM, erased
// flash, the second halfword of an instruction) may hold anything.
//
// Excluded, by drawing again, because the architecture leaves the outcome
// open (UNPREDICTABLE) and Unicorn and the core may each pick another:
// - r13/r15 where the manual forbids them (REV, REV16, RBIT, REVSH and CLZ
//   with SP or PC, BFI from SP, ...), CMP of high registers with both low
//   or either the PC, LDM/STM lists of fewer than two registers or with the
//   base written back and loaded, Rt == Rt2 for LDRD, the same register
//   twice in STREX, VLDM/VSTM with the PC as base;
// - MSR/MRS of a SYSm that does not exist, MSR with mask 00, or with a mask
//   other than 10 for any SYSm but the APSR forms 0 to 3;
// - a modified immediate whose repeated byte is zero (ThumbExpandImm);
// - IT with AL and an else, a PC write other than as the last instruction
//   of an IT block, a branch in an IT block other than its last;
// - a write of SP with bits [1:0] set (LDR/STR writeback of SP by an
//   offset not a multiple of 4, and at run time an MSR MSP or PSP of such a
//   value: unpredictable_for_operands() below, which also stops a run
//   before a store-exclusive to the peripheral region);
// - exclusives of different sizes in one program (a store-exclusive of
//   another size than its load-exclusive);
// - (0)/(1) bits not as drawn.
// Also excluded:
// - UNDEFINED encodings inside IT blocks, where whether a failed condition
//   still refuses them is left to the implementation;
// - unaligned accesses to the peripheral region are allowed but rare:
//   their bus pieces are a known difference;
// - LDC/STC/MCR/MRC of coprocessors other than CP10/CP11, and exception
//   entry: neither side implements them (the machine does);
// - the divide-by-zero and unaligned traps of CCR stay off, and
//   FPCCR.LSPACT clear: Unicorn models neither; the core's own tests cover
//   them.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "lockstep.hpp"

namespace korvel::emu::cpu::lockstep {

// Where random choices come from: a byte string (a fuzzer's input) and,
// once it is used up, a generator seeded from it; or a seed alone.
class Entropy {
 public:
  explicit Entropy(std::uint64_t seed) : state_(seed) {}
  explicit Entropy(std::span<const std::uint8_t> bytes);
  std::uint32_t next();
  // A value in [0, bound) (bound > 0).
  std::uint32_t below(std::uint32_t bound) { return static_cast<std::uint32_t>((std::uint64_t{next()} * bound) >> 32U); }
  bool chance(std::uint32_t percent) { return below(100U) < percent; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t used_ = 0;
  std::uint64_t state_;
};

// The encoding classes the generator draws from (for counts and tests).
enum class EncodingClass : std::uint8_t {
  Thumb16,
  DataProcessing32,
  LoadStore,
  Multiple,
  Exclusive,
  Branch,
  It,
  Dsp,
  Fp,
  System,
  Undefined,  // encodings ARMv7-M makes UNDEFINED, which both sides must refuse
};

struct Form {
  std::string_view name;
  std::string_view pattern;  // 16 or 32 bits, first halfword first: 0, 1, or a field letter
  EncodingClass kind;
  std::string_view no_sp_pc;  // 4-bit register fields that may hold neither r13 nor r15
  bool writes_pc = false;     // may branch: only last in an IT block
  bool in_it = true;          // allowed inside an IT block
  bool (*valid)(std::uint32_t insn) = nullptr;  // further UNPREDICTABLE cases, or nullptr
  unsigned weight = 1;
};

// The generator's own table of forms (the DSP ones come from
// dsp::encodings()).
std::span<const Form> forms();

// The cases no choice of encoding avoids, for Program::unpredictable: MSR
// MSP or MSR PSP of a value with bits [1:0] set (UNPREDICTABLE), and a
// store-exclusive to the peripheral region, whose outcome is the memory
// system's (a global monitor, or none) rather than the core's, and which
// Unicorn decides by comparing the value read before, which the scripted
// peripherals change from step to step.
bool unpredictable_for_operands(const Instruction& insn, const State& before);

class InstructionGenerator {
 public:
  explicit InstructionGenerator(Entropy entropy) : entropy_(entropy) {}
  // A program of about `instructions` instructions and a state to run it
  // from.
  Program program(unsigned instructions);
  // One instruction (bits() layout of Instruction: a 16-bit one in [15:0]).
  struct Drawn {
    std::uint32_t bits = 0;
    bool wide = false;
    EncodingClass kind = EncodingClass::Thumb16;
    const Form* form = nullptr;  // nullptr: an IT instruction or a DSP encoding
  };
  Drawn instruction(bool inside_it, bool last_in_it);

 private:
  Drawn from_form(const Form& form);
  Drawn dsp_instruction();
  std::uint32_t register_value();
  Entropy entropy_;
  unsigned exclusive_bytes_ = 0;  // the size of every exclusive access program() draws (0: any size)
};

}  // namespace korvel::emu::cpu::lockstep
