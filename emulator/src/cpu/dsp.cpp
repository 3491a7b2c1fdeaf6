// execute_dsp(): an instruction looked up in the table of DSP encodings,
// its UNPREDICTABLE operands refused, then run by its row's handler.
#include "dsp.hpp"

#include "dsp_encodings.hpp"

namespace korvel::emu::cpu {

namespace {

// r13 or r15 in a register field of the row, RdLo == RdHi where the row
// forbids it, or a "(0)" bit set.
bool unpredictable(const dsp::Encoding& e, std::uint32_t insn) {
  if ((insn & e.should_be_zero) != 0U) return true;
  for (const unsigned position : {0U, 8U, 12U, 16U}) {
    if (((e.register_fields >> position) & 0xFU) == 0U) continue;
    const unsigned reg = (insn >> position) & 0xFU;
    if (reg == 13U || reg == 15U) return true;
  }
  return e.distinct_lo_hi && dsp::ra(insn) == dsp::rd(insn);
}

}  // namespace

DspOutcome execute_dsp(State& state, std::uint32_t insn) {
  const dsp::Encoding* e = dsp::find_encoding(insn);
  if (e == nullptr || e->handler == nullptr) return DspOutcome::NotDsp;
  if (unpredictable(*e, insn)) return DspOutcome::Unpredictable;
  e->handler(state, insn);
  return DspOutcome::Done;
}

}  // namespace korvel::emu::cpu
