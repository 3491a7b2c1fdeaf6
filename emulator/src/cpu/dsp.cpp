// execute_dsp(): an instruction looked up in the table of DSP encodings,
// its UNPREDICTABLE operands refused (decode_dsp), then run by its row's
// handler (run_dsp).
#include "dsp.hpp"

#include "dsp_encodings.hpp"

namespace korvel::emu::cpu {

namespace {

// Whether a register field (a nibble set in `fields`) of `insn` holds 13
// or 15, all fields at once: those are the values with bits 0, 2 and 3
// set (0b11x1), so after XOR with 0b1101 their nibble is zero.
bool names_sp_or_pc(std::uint32_t insn, std::uint32_t fields) {
  const std::uint32_t pattern = fields & 0xDDDDDDDDU;
  std::uint32_t differs = (insn & pattern) ^ pattern;
  differs |= differs >> 2U;  // bit 0 of each nibble: any of its bits set
  differs |= differs >> 1U;
  return (~differs & fields & 0x11111111U) != 0U;
}

// r13 or r15 in a register field of the row, RdLo == RdHi where the row
// forbids it, or a "(0)" bit set.
bool unpredictable(const dsp::Encoding& e, std::uint32_t insn) {
  return (insn & e.should_be_zero) != 0U || names_sp_or_pc(insn, e.register_fields) ||
         (e.distinct_lo_hi && dsp::ra(insn) == dsp::rd(insn));
}

}  // namespace

DspDecode decode_dsp(std::uint32_t insn) {
  const dsp::Encoding* e = dsp::find_encoding(insn);
  if (e == nullptr || e->handler == nullptr) return {DspOutcome::NotDsp, 0};
  if (unpredictable(*e, insn)) return {DspOutcome::Unpredictable, 0};
  return {DspOutcome::Done, static_cast<std::uint8_t>(e - dsp::encodings().data())};
}

void run_dsp(State& state, std::uint8_t row, std::uint32_t insn) { dsp::handler_of(row)(state, insn); }

DspOutcome execute_dsp(State& state, std::uint32_t insn) {
  const DspDecode decoded = decode_dsp(insn);
  if (decoded.outcome == DspOutcome::Done) run_dsp(state, decoded.row, insn);
  return decoded.outcome;
}

}  // namespace korvel::emu::cpu
