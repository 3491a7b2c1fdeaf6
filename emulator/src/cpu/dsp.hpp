// The DSP extension of ARMv7E-M, for the core: the instructions the
// Cortex-M4 has beyond ARMv7-M, all register to register: parallel add
// and subtract (signed, unsigned, saturating, halving; with GE flags), SEL,
// QADD/QSUB/QDADD/QDSUB, SSAT16/USAT16, the extends with add and the
// 16-bit extends (SXTAB, SXTAH, UXTAB, UXTAH, SXTB16, SXTAB16, UXTB16,
// UXTAB16), PKHBT/PKHTB, USAD8/USADA8, and the DSP multiplies (SMULxy,
// SMLAxy, SMULWy, SMLAWy, SMUAD, SMUSD, SMLAD, SMLSD, SMMUL, SMMLA,
// SMMLS and their X and R forms, SMLALxy, SMLALD, SMLSLD, UMAAL).
#pragma once

#include <cstdint>

#include "core.hpp"

namespace korvel::emu::cpu {

enum class DspOutcome : std::uint8_t {
  NotDsp,        // not one of the encodings above: the caller decodes it
  Done,          // executed
  Unpredictable, // a DSP encoding with r13 or r15 where the architecture makes it UNPREDICTABLE:
                 // nothing changed; the core treats it as UNDEFINSTR, as the Cortex-M4 does
};

// Executes `insn` (first halfword in bits [31:16], second in [15:0]), an
// instruction whose condition passed, on the core registers and APSR (Q
// and GE) of `state`. It never touches memory or the PC.
DspOutcome execute_dsp(State& state, std::uint32_t insn);

// execute_dsp() in two halves, for a caller that decodes once and runs
// many times: decode_dsp() finds the row of `insn` and checks its operands
// (outcome Done: `row` names it), run_dsp() executes it.
struct DspDecode {
  DspOutcome outcome = DspOutcome::NotDsp;
  std::uint8_t row = 0;
};
DspDecode decode_dsp(std::uint32_t insn);
// `row` and `insn` as a decode_dsp() with outcome Done gave them.
void run_dsp(State& state, std::uint8_t row, std::uint32_t insn);

}  // namespace korvel::emu::cpu
