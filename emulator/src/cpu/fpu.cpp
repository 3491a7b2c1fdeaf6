// execute_fp: the architecture's checks around every FP instruction, then
// the instruction from the encoding table (fpu_instructions.hpp).
//
// ExecuteFPCheck, in order:
//   1. CheckVFPEnabled: CPACR.CP10/CP11 must grant full access, or
//      privileged access to privileged code (handler mode, or thread mode
//      with CONTROL.nPRIV clear). Otherwise UsageFault NOCP, for every
//      encoding of the CP10/CP11 space, and nothing changes.
//   2. (The encoding's own checks come before the operation: an UNDEFINED
//      or UNPREDICTABLE encoding gives UNDEFINSTR and changes nothing.)
//   3. if FPCCR.LSPACT == 1: PreserveFPState.
//   4. if FPCCR.ASPEN == 1 && CONTROL.FPCA == 0: a new FP context, so
//      FPSCR's AHP, DN, FZ and RMode are loaded from FPDSCR, and
//      CONTROL.FPCA = 1.
//
// PreserveFPState, the deferred half of an exception entry that reserved
// an extended frame while FPCCR.LSPEN was set: S0-S15 are stored to FPCAR,
// FPCAR + 4, ..., FPCAR + 0x3C and FPSCR to FPCAR + 0x40 (the reserved
// word at FPCAR + 0x44 is left alone), then FPCCR.LSPACT = 0. The stores
// go through FpMemory in that order; the first one refused ends it with
// LSPACT still set and the instruction not executed (a LazyStackingFault,
// which the machine turns into the MemManage or BusFault of the
// stacking). The privilege FPCCR.USER recorded for these stores is the
// memory system's business.
//
// Once the checks have passed, an instruction whose memory access is
// refused leaves its registers unchanged, but LSPACT and FPCA keep what
// the checks made of them, as on silicon: the instruction's retry does not
// stack again.
#include "fpu.hpp"

#include "fpu_instructions.hpp"

namespace korvel::emu::cpu {
namespace {

constexpr std::uint32_t kFpcarFpscrOffset = 0x40U;

bool access_granted(const State& state, const Settings& settings) {
  const bool privileged = state.handler_mode() || (state.control & kControlNpriv) == 0U;
  return settings.fp_access || (settings.fp_privileged_only && privileged);
}

bool preserve_fp_state(State& state, FpMemory& memory) {
  for (std::uint32_t i = 0; i < 16U; ++i) {
    if (!memory.store_word(state.fpcar + 4U * i, state.s[i])) {
      return false;
    }
  }
  if (!memory.store_word(state.fpcar + kFpcarFpscrOffset, state.fpscr)) {
    return false;
  }
  state.fpccr &= ~kFpccrLspact;
  return true;
}

}  // namespace

FpOutcome execute_fp(State& state, const Settings& settings, std::uint32_t insn, std::uint32_t pc, FpMemory& memory) {
  return execute_fp(state, settings, find_fp_encoding(insn), insn, pc, memory);
}

FpOutcome execute_fp(State& state, const Settings& settings, const FpEncoding* encoding, std::uint32_t insn,
                     std::uint32_t pc, FpMemory& memory) {
  if (!access_granted(state, settings)) {
    return FpOutcome::NoCoprocessor;
  }
  if (encoding == nullptr) {
    return FpOutcome::Undefined;
  }
  if ((state.fpccr & kFpccrLspact) != 0U && !preserve_fp_state(state, memory)) {
    return FpOutcome::LazyStackingFault;
  }
  if ((state.fpccr & kFpccrAspen) != 0U && (state.control & kControlFpca) == 0U) {
    state.fpscr = (state.fpscr & ~kFpscrContextDefaults) | (state.fpdscr & kFpscrContextDefaults);
    state.control |= kControlFpca;
  }
  FpContext context{state, memory, pc};
  return encoding->execute(context, insn);
}

}  // namespace korvel::emu::cpu
