// Random Cortex-M4F programs for the lockstep: instructions drawn from
// every encoding class of the Thumb instruction set (16-bit, 32-bit data
// processing, loads and stores, multiple, exclusive, branches and IT
// blocks, the DSP extension from the core's own DSP table, FPv4-SP), with
// random registers and memory, code in flash or RAM, and register values
// biased so that most loads and stores hit mapped RAM and some the
// peripheral region.
//
//   InstructionGenerator generator(Entropy(seed));
//   const Program program = generator.program(24);
//
// Excluded, by drawing again, because the two sides cannot be compared
// sensibly:
// - UNPREDICTABLE encodings: r13/r15 where the manual forbids them, LDM/STM
//   lists of fewer than two registers or with the base written back and
//   loaded, Rt == Rt2 for LDRD, the same register twice in STREX, MSR/MRS
//   of a SYSm that does not exist, IT with AL and an else, a PC write other
//   than as the last instruction of an IT block, (0)/(1) bits not as
//   drawn. The architecture leaves their outcome open, and Unicorn and the
//   core may each pick another.
// - SP not word aligned (SP[1:0] are kept zero by the architecture).
// - Unaligned accesses to the peripheral region are allowed but rare: their
//   bus pieces are a known difference.
// - LDC/STC/MCR/MRC of coprocessors other than CP10/CP11, and exception
//   entry: neither side implements them (the machine does).
// - The divide-by-zero and unaligned traps of CCR stay off, and FPCCR.LSPACT
//   clear: Unicorn models neither; the core's own tests cover them.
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
  };
  Drawn instruction(bool inside_it, bool last_in_it);

 private:
  Drawn from_form(const Form& form);
  Drawn dsp_instruction();
  std::uint32_t register_value();
  Entropy entropy_;
};

}  // namespace korvel::emu::cpu::lockstep
