// Data processing: the arithmetic, logical, move, compare and shift
// instructions in all their Thumb forms (16-bit, modified immediate, plain
// 12- and 16-bit immediates, shifted register, register-controlled shift),
// ADR and the SP arithmetic. The rows are in the order of the ARMv7-M
// manual's decode tables (A5.2, A5.3.1, A5.3.3, A5.3.11, A5.3.12).
#include <array>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

enum class Op : std::uint8_t { And, Bic, Orr, Orn, Eor, Add, Adc, Sbc, Sub, Rsb, Mov, Mvn, Tst, Teq, Cmp, Cmn };

constexpr bool is_logical(Op op) {
  return op == Op::And || op == Op::Bic || op == Op::Orr || op == Op::Orn || op == Op::Eor || op == Op::Mov ||
         op == Op::Mvn || op == Op::Tst || op == Op::Teq;
}
constexpr bool writes_result(Op op) { return op != Op::Tst && op != Op::Teq && op != Op::Cmp && op != Op::Cmn; }

// Where a result goes: a register, or SP (bits [1:0] of SP read as zero).
enum class Dest : std::uint8_t { Reg, Sp };

template <Dest kDest>
inline void put(State& s, unsigned d, std::uint32_t value) {
  if constexpr (kDest == Dest::Sp) {
    s.r[13] = value & ~3U;
  } else {
    s.r[d] = value;
  }
}

// x op y into Rd, with the flags when kS; `shifter_carry` is the carry out
// of the second operand (the logical operations set C to it), unless
// kCarryKept: then the second operand's carry out is C itself.
template <Op kOp, bool kS, Dest kDest = Dest::Reg, bool kCarryKept = false>
inline void alu(State& s, unsigned d, std::uint32_t x, std::uint32_t y, bool shifter_carry) {
  if constexpr (is_logical(kOp)) {
    std::uint32_t result = 0;
    if constexpr (kOp == Op::And || kOp == Op::Tst) {
      result = x & y;
    } else if constexpr (kOp == Op::Bic) {
      result = x & ~y;
    } else if constexpr (kOp == Op::Orr) {
      result = x | y;
    } else if constexpr (kOp == Op::Orn) {
      result = x | ~y;
    } else if constexpr (kOp == Op::Eor || kOp == Op::Teq) {
      result = x ^ y;
    } else if constexpr (kOp == Op::Mov) {
      result = y;
    } else {
      result = ~y;
    }
    if constexpr (writes_result(kOp)) {
      put<kDest>(s, d, result);
    }
    if constexpr (kS && kCarryKept) {
      set_nz(s, result);
    } else if constexpr (kS) {
      set_nzc(s, result, shifter_carry);
    }
  } else if constexpr (kS && (kOp == Op::Add || kOp == Op::Cmn || kOp == Op::Sub || kOp == Op::Cmp ||
                                kOp == Op::Rsb)) {
    Flagged sum{};
    if constexpr (kOp == Op::Add || kOp == Op::Cmn) {
      sum = add_flagged(x, y);
    } else if constexpr (kOp == Op::Sub || kOp == Op::Cmp) {
      sum = sub_flagged(x, y);
    } else {
      sum = sub_flagged(y, x);  // Rsb
    }
    if constexpr (writes_result(kOp)) {
      put<kDest>(s, d, sum.value);
    }
    s.apsr = (s.apsr & ~kNzcvMask) | sum.nzcv;
  } else {
    AddResult sum{};
    if constexpr (kOp == Op::Add || kOp == Op::Cmn) {
      sum = add_with_carry(x, y, false);
    } else if constexpr (kOp == Op::Adc) {
      sum = add_with_carry(x, y, carry_flag(s));
    } else if constexpr (kOp == Op::Sbc) {
      sum = add_with_carry(x, ~y, carry_flag(s));
    } else if constexpr (kOp == Op::Sub || kOp == Op::Cmp) {
      sum = add_with_carry(x, ~y, true);
    } else {
      sum = add_with_carry(~x, y, true);  // Rsb
    }
    if constexpr (writes_result(kOp)) {
      put<kDest>(s, d, sum.value);
    }
    if constexpr (kS) {
      set_nzcv(s, sum.value, sum.carry, sum.overflow);
    }
  }
}

// Rd = Rn op imm. For a modified immediate x says whether it sets C (to y);
// the 16-bit immediate (MOVS) leaves C as it is.
template <Op kOp, bool kS, unsigned kBytes, Dest kDest = Dest::Reg>
const Decoded* op_imm(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  if constexpr (kS && is_logical(kOp) && kBytes == 4U) {
    if (d->x != 0U) {
      alu<kOp, kS, kDest>(s, d->d, s.r[d->n], d->imm, d->y != 0U);
      return next<kBytes>(d);
    }
  }
  alu<kOp, kS, kDest, true>(s, d->d, s.r[d->n], d->imm, false);
  return next<kBytes>(d);
}

// Rd = Rn op Rm (a logical operation leaves C as it is).
template <Op kOp, bool kS, unsigned kBytes, Dest kDest = Dest::Reg>
const Decoded* op_reg(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  alu<kOp, kS, kDest, true>(s, d->d, s.r[d->n], s.r[d->m], false);
  return next<kBytes>(d);
}

// Rd = Rn op (Rm shifted by an immediate: type x, amount y).
template <Op kOp, bool kS, Dest kDest = Dest::Reg>
const Decoded* op_shifted(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const ShiftResult operand = shift_c(s.r[d->m], static_cast<Shift>(d->x), d->y, carry_flag(s));
  alu<kOp, kS, kDest>(s, d->d, s.r[d->n], operand.value, operand.carry);
  return next<4>(d);
}

// Rd = Rm shifted by the immediate y.
template <Shift kType, bool kS, unsigned kBytes>
const Decoded* shift_imm(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const ShiftResult r = shift_c(s.r[d->m], kType, d->y, carry_flag(s));
  s.r[d->d] = r.value;
  if constexpr (kS) {
    set_nzc(s, r.value, r.carry);
  }
  return next<kBytes>(d);
}

// Rd = Rn shifted by Rm[7:0].
template <Shift kType, bool kS, unsigned kBytes>
const Decoded* shift_reg(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const ShiftResult r = shift_c(s.r[d->n], kType, s.r[d->m] & 0xFFU, carry_flag(s));
  s.r[d->d] = r.value;
  if constexpr (kS) {
    set_nzc(s, r.value, r.carry);
  }
  return next<kBytes>(d);
}

// ADD PC, Rm and MOV PC, Rm (imm: the PC value added, 0 for MOV).
const Decoded* add_to_pc(Cpu& cpu, const Decoded* d) {
  return cpu.jump((d->imm + cpu.state.r[d->m]) & ~1U);
}

const Decoded* movt(Cpu& cpu, const Decoded* d) {
  std::uint32_t& rd = cpu.state.r[d->d];
  rd = (rd & 0xFFFFU) | (d->imm << 16U);
  return next<4>(d);
}

// --- Field extraction -----------------------------------------------------

constexpr bool sp_or_pc(unsigned r) { return r == 13U || r == 15U; }

template <unsigned kBytes>
constexpr Handler kMovConst = op_imm<Op::Mov, false, kBytes>;

// 16-bit: Rd [2:0], Rm [5:3], imm5 [10:6] (LSL; LSR and ASR take 0 as 32).
template <bool kLsl>
bool shift_imm16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.m = reg3(insn, 3);
  const unsigned imm5 = bits(insn, 10, 6);
  d.y = static_cast<std::uint8_t>(kLsl || imm5 != 0U ? imm5 : 32U);
  d.imm = d.y;
  return true;
}

bool rd_rn_rm16(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.n = reg3(insn, 3);
  d.m = reg3(insn, 6);
  return true;
}

bool rd_rn_imm3(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.n = reg3(insn, 3);
  d.imm = bits(insn, 8, 6);
  return true;
}

// Rd (or Rdn, Rn) [10:8], imm8.
bool rdn_imm8(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 8);
  d.n = d.d;
  d.imm = bits(insn, 7, 0);
  return true;
}

// The two-register data processing: Rdn [2:0], Rm [5:3].
bool rdn_rm16(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.n = d.d;
  d.m = reg3(insn, 3);
  return true;
}

// NEG (RSBS Rd, Rn, #0): Rd [2:0], Rn [5:3].
bool negate_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.n = reg3(insn, 3);
  d.imm = 0;
  return true;
}

// The high-register forms: Rdn D:[2:0], Rm [6:3].
void high_fields(Decoded& d, std::uint32_t insn) {
  d.d = static_cast<std::uint8_t>((bits(insn, 7, 7) << 3U) | bits(insn, 2, 0));
  d.n = d.d;
  d.m = reg(insn, 3);
}

bool add_high_fields(Decoded& d, std::uint32_t insn) {
  high_fields(d, insn);
  if (d.d == 15U && d.m == 15U) {
    return false;
  }
  if (d.d == 15U) {
    d.imm = pc_value(d.pc);
    d.fn = add_to_pc;
  } else if (d.m == 15U) {
    d.imm = pc_value(d.pc);
    d.fn = d.d == 13U ? op_imm<Op::Add, false, 2, Dest::Sp> : op_imm<Op::Add, false, 2>;
  } else if (d.d == 13U) {
    d.fn = op_reg<Op::Add, false, 2, Dest::Sp>;
  }
  return true;
}

bool cmp_high_fields(Decoded& d, std::uint32_t insn) {
  high_fields(d, insn);
  return !(d.n < 8U && d.m < 8U) && d.n != 15U && d.m != 15U;
}

bool mov_high_fields(Decoded& d, std::uint32_t insn) {
  high_fields(d, insn);
  d.n = 0;
  if (d.d == 15U) {
    if (d.m == 15U) {
      return false;
    }
    d.imm = 0;
    d.fn = add_to_pc;
  } else if (d.m == 15U) {
    d.imm = pc_value(d.pc);
    d.fn = d.d == 13U ? op_imm<Op::Mov, false, 2, Dest::Sp> : kMovConst<2>;
  } else if (d.d == 13U) {
    d.fn = op_reg<Op::Mov, false, 2, Dest::Sp>;
  }
  return true;
}

// ADR: Rd [10:8], Align(PC, 4) + imm8 * 4.
bool adr16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 8);
  d.imm = pc_aligned(d.pc) + bits(insn, 7, 0) * 4U;
  return true;
}

// ADD Rd, SP, #imm8 * 4.
bool add_sp16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 8);
  d.n = 13;
  d.imm = bits(insn, 7, 0) * 4U;
  return true;
}

// ADD/SUB SP, SP, #imm7 * 4.
bool adjust_sp_fields(Decoded& d, std::uint32_t insn) {
  d.d = 13;
  d.n = 13;
  d.imm = bits(insn, 6, 0) * 4U;
  return true;
}

// --- 32-bit fields --------------------------------------------------------

constexpr unsigned imm12_of(std::uint32_t insn) { return (bits(insn, 26, 26) << 11U) | (bits(insn, 14, 12) << 8U) | bits(insn, 7, 0); }

// What a 32-bit form allows of its registers.
enum class Regs : std::uint8_t {
  Plain,    // no SP, no PC anywhere
  Test,     // flag-only forms (TST, TEQ): Rn and Rm not SP or PC
  Compare,  // CMP, CMN: Rn not PC (SP allowed), Rm not SP or PC
  Move,     // MOV, MVN: no Rn
  AddSub,   // ADD, SUB: Rn SP allowed, and then Rd SP
};

// Modified immediate: 11110 i 0 op S Rn | 0 imm3 Rd imm8.
template <Regs kRegs>
bool modified_imm_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  const ExpandedImm e = thumb_expand_imm(imm12_of(insn));
  d.imm = e.value;
  d.x = e.sets_carry ? 1U : 0U;
  d.y = e.carry ? 1U : 0U;
  if (!e.valid) {
    return false;
  }
  switch (kRegs) {
    case Regs::Plain: return !sp_or_pc(d.d) && !sp_or_pc(d.n);
    case Regs::Test: return !sp_or_pc(d.n);
    case Regs::Compare: return d.n != 15U;
    case Regs::Move: d.n = 0; return !sp_or_pc(d.d);
    case Regs::AddSub: break;
  }
  return true;
}

template <Op kOp, bool kS>
bool add_sub_imm_fields(Decoded& d, std::uint32_t insn) {
  if (!modified_imm_fields<Regs::AddSub>(d, insn) || d.n == 15U || d.d == 15U) {
    return false;
  }
  if (d.d == 13U) {
    if (d.n != 13U) {
      return false;
    }
    d.fn = op_imm<kOp, kS, 4, Dest::Sp>;
  }
  return true;
}

// ADDW, SUBW: 11110 i 1 0x0 0 0 Rn | 0 imm3 Rd imm8 with a plain imm12.
template <Op kOp>
bool wide_imm_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  d.imm = imm12_of(insn);
  if (d.d == 15U) {
    return false;
  }
  if (d.d == 13U) {
    if (d.n != 13U) {
      return false;
    }
    d.fn = op_imm<kOp, false, 4, Dest::Sp>;
  }
  return true;
}

// ADR (ADDW or SUBW of the PC).
template <bool kAdd>
bool adr32_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  const std::uint32_t offset = imm12_of(insn);
  d.imm = kAdd ? pc_aligned(d.pc) + offset : pc_aligned(d.pc) - offset;
  return !sp_or_pc(d.d);
}

// MOVW, MOVT: imm16 = imm4:i:imm3:imm8.
bool imm16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.imm = (bits(insn, 19, 16) << 12U) | imm12_of(insn);
  return !sp_or_pc(d.d);
}

// Shifted register: 1110 101 op S Rn | (0) imm3 Rd imm2 type Rm.
void shifted_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  d.m = reg(insn, 0);
  const ImmShift sh = decode_imm_shift(bits(insn, 5, 4), (bits(insn, 14, 12) << 2U) | bits(insn, 7, 6));
  d.x = static_cast<std::uint8_t>(sh.type);
  d.y = static_cast<std::uint8_t>(sh.amount);
}

template <Regs kRegs>
bool shifted_reg_fields(Decoded& d, std::uint32_t insn) {
  shifted_fields(d, insn);
  switch (kRegs) {
    case Regs::Plain: return !sp_or_pc(d.d) && !sp_or_pc(d.n) && !sp_or_pc(d.m);
    case Regs::Test: return !sp_or_pc(d.n) && !sp_or_pc(d.m);
    case Regs::Compare: return d.n != 15U && !sp_or_pc(d.m);
    case Regs::Move: d.n = 0; return !sp_or_pc(d.d) && !sp_or_pc(d.m);
    case Regs::AddSub: break;
  }
  return true;
}

template <Op kOp, bool kS>
bool add_sub_shifted_fields(Decoded& d, std::uint32_t insn) {
  shifted_fields(d, insn);
  if (d.d == 15U || sp_or_pc(d.m) || d.n == 15U) {
    return false;
  }
  if (d.d == 13U) {
    if (d.n != 13U || static_cast<Shift>(d.x) != Shift::Lsl || d.y > 3U) {
      return false;
    }
    d.fn = op_shifted<kOp, kS, Dest::Sp>;
  }
  return true;
}

// MOV (register) as ORR with Rn = PC: without S and without a shift it may
// write SP or read it.
template <bool kS>
bool mov_shifted_fields(Decoded& d, std::uint32_t insn) {
  shifted_fields(d, insn);
  d.n = 0;
  const bool plain = static_cast<Shift>(d.x) == Shift::Lsl && d.y == 0U;
  if (kS || !plain) {
    return !sp_or_pc(d.d) && !sp_or_pc(d.m);
  }
  if (d.d == 15U || d.m == 15U || (d.d == 13U && d.m == 13U)) {
    return false;
  }
  if (d.d == 13U) {
    d.fn = op_shifted<Op::Mov, false, Dest::Sp>;
  }
  return true;
}

// Shift by register: 1111 1010 0 type S Rn | 1111 Rd 0000 Rm.
bool shift_reg32_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 8);
  d.n = reg(insn, 16);
  d.m = reg(insn, 0);
  return !sp_or_pc(d.d) && !sp_or_pc(d.n) && !sp_or_pc(d.m);
}

// --- Rows -----------------------------------------------------------------

constexpr Encoding t16(std::string_view name, std::uint32_t mask, std::uint32_t value, Extract extract, Handler handler,
                       Handler in_it, std::string_view operands) {
  Encoding e = row(name, 16, mask, value, extract, handler, TimingClass::DataProcessing, operands);
  e.in_it = in_it;
  return e;
}

constexpr Encoding t32(std::string_view name, std::uint32_t mask, std::uint32_t value, Extract extract, Handler handler,
                       std::string_view operands) {
  return row(name, 32, mask, value, extract, handler, TimingClass::DataProcessing, operands);
}

constexpr Encoding with_rule(Encoding e, TimingRule rule) {
  e.rule = rule;
  return e;
}

// The 16-bit two-register data processing (010000 op Rm Rdn).
template <Op kOp>
constexpr Encoding alu16(std::string_view name, unsigned op) {
  return t16(name, 0xFFC0U, 0x4000U | (op << 6U), rdn_rm16, op_reg<kOp, true, 2>, op_reg<kOp, false, 2>, "{d}, {m}");
}
template <Shift kType>
constexpr Encoding shift16(std::string_view name, unsigned op) {
  return t16(name, 0xFFC0U, 0x4000U | (op << 6U), rdn_rm16, shift_reg<kType, true, 2>, shift_reg<kType, false, 2>,
             "{d}, {m}");
}
template <Op kOp>
constexpr Encoding compare16(std::string_view name, unsigned op) {
  return t16(name, 0xFFC0U, 0x4000U | (op << 6U), rdn_rm16, op_reg<kOp, true, 2>, nullptr, "{n}, {m}");
}

// Modified immediate rows: op at [24:21], S at [20].
constexpr std::uint32_t kModImmMask = 0xFBF08000U;
constexpr std::uint32_t mod_imm(unsigned op, unsigned s) { return 0xF0000000U | (op << 21U) | (s << 20U); }

template <Op kOp, bool kS, Regs kRegs>
constexpr Encoding imm32(std::string_view name, unsigned op, std::string_view operands) {
  return t32(name, kModImmMask, mod_imm(op, kS ? 1U : 0U), modified_imm_fields<kRegs>, op_imm<kOp, kS, 4>, operands);
}
template <Op kOp, bool kS>
constexpr Encoding add_sub_imm32(std::string_view name, unsigned op) {
  return t32(name, kModImmMask, mod_imm(op, kS ? 1U : 0U), add_sub_imm_fields<kOp, kS>, op_imm<kOp, kS, 4>,
             "{d}, {n}, {i}");
}
// The flag-only forms, Rd = 1111.
template <Op kOp, Regs kRegs>
constexpr Encoding test_imm32(std::string_view name, unsigned op) {
  return t32(name, kModImmMask | 0x0F00U, mod_imm(op, 1U) | 0x0F00U, modified_imm_fields<kRegs>,
             op_imm<kOp, true, 4>, "{n}, {i}");
}
// The move forms, Rn = 1111.
template <Op kOp, bool kS>
constexpr Encoding move_imm32(std::string_view name, unsigned op) {
  return t32(name, kModImmMask | 0x000F0000U, mod_imm(op, kS ? 1U : 0U) | 0x000F0000U, modified_imm_fields<Regs::Move>,
             op_imm<kOp, kS, 4>, "{d}, {i}");
}

// Shifted register rows.
constexpr std::uint32_t kShiftedMask = 0xFFF08000U;
constexpr std::uint32_t shifted(unsigned op, unsigned s) { return 0xEA000000U | (op << 21U) | (s << 20U); }

template <Op kOp, bool kS, Regs kRegs>
constexpr Encoding reg32(std::string_view name, unsigned op) {
  return t32(name, kShiftedMask, shifted(op, kS ? 1U : 0U), shifted_reg_fields<kRegs>, op_shifted<kOp, kS>,
             "{d}, {n}, {m}{s}");
}
template <Op kOp, bool kS>
constexpr Encoding add_sub_reg32(std::string_view name, unsigned op) {
  return t32(name, kShiftedMask, shifted(op, kS ? 1U : 0U), add_sub_shifted_fields<kOp, kS>, op_shifted<kOp, kS>,
             "{d}, {n}, {m}{s}");
}
template <Op kOp, Regs kRegs>
constexpr Encoding test_reg32(std::string_view name, unsigned op) {
  return t32(name, kShiftedMask | 0x0F00U, shifted(op, 1U) | 0x0F00U, shifted_reg_fields<kRegs>, op_shifted<kOp, true>,
             "{n}, {m}{s}");
}
template <Op kOp, bool kS>
constexpr Encoding move_reg32(std::string_view name, unsigned op, Extract extract) {
  return t32(name, kShiftedMask | 0x000F0000U, shifted(op, kS ? 1U : 0U) | 0x000F0000U, extract, op_shifted<kOp, kS>,
             "{d}, {m}{s}");
}

template <Shift kType, bool kS>
constexpr Encoding shift_reg32(std::string_view name, unsigned type) {
  return t32(name, 0xFFF0F0F0U, 0xFA00F000U | (type << 21U) | ((kS ? 1U : 0U) << 20U), shift_reg32_fields,
             shift_reg<kType, kS, 4>, "{d}, {n}, {m}");
}

constexpr auto kRows = std::to_array<Encoding>({
    // 16-bit: shift (immediate), add, subtract, move and compare.
    t16("lsls", 0xF800U, 0x0000U, shift_imm16_fields<true>, shift_imm<Shift::Lsl, true, 2>,
        shift_imm<Shift::Lsl, false, 2>, "{d}, {m}, {i}"),
    t16("lsrs", 0xF800U, 0x0800U, shift_imm16_fields<false>, shift_imm<Shift::Lsr, true, 2>,
        shift_imm<Shift::Lsr, false, 2>, "{d}, {m}, {i}"),
    t16("asrs", 0xF800U, 0x1000U, shift_imm16_fields<false>, shift_imm<Shift::Asr, true, 2>,
        shift_imm<Shift::Asr, false, 2>, "{d}, {m}, {i}"),
    t16("adds", 0xFE00U, 0x1800U, rd_rn_rm16, op_reg<Op::Add, true, 2>, op_reg<Op::Add, false, 2>, "{d}, {n}, {m}"),
    t16("subs", 0xFE00U, 0x1A00U, rd_rn_rm16, op_reg<Op::Sub, true, 2>, op_reg<Op::Sub, false, 2>, "{d}, {n}, {m}"),
    t16("adds", 0xFE00U, 0x1C00U, rd_rn_imm3, op_imm<Op::Add, true, 2>, op_imm<Op::Add, false, 2>, "{d}, {n}, {i}"),
    t16("subs", 0xFE00U, 0x1E00U, rd_rn_imm3, op_imm<Op::Sub, true, 2>, op_imm<Op::Sub, false, 2>, "{d}, {n}, {i}"),
    t16("movs", 0xF800U, 0x2000U, rdn_imm8, op_imm<Op::Mov, true, 2>, op_imm<Op::Mov, false, 2>, "{d}, {i}"),
    t16("cmp", 0xF800U, 0x2800U, rdn_imm8, op_imm<Op::Cmp, true, 2>, nullptr, "{n}, {i}"),
    t16("adds", 0xF800U, 0x3000U, rdn_imm8, op_imm<Op::Add, true, 2>, op_imm<Op::Add, false, 2>, "{d}, {i}"),
    t16("subs", 0xF800U, 0x3800U, rdn_imm8, op_imm<Op::Sub, true, 2>, op_imm<Op::Sub, false, 2>, "{d}, {i}"),
    // 16-bit: data processing on two registers (MUL is a multiply).
    alu16<Op::And>("ands", 0x0U),
    alu16<Op::Eor>("eors", 0x1U),
    shift16<Shift::Lsl>("lsls", 0x2U),
    shift16<Shift::Lsr>("lsrs", 0x3U),
    shift16<Shift::Asr>("asrs", 0x4U),
    alu16<Op::Adc>("adcs", 0x5U),
    alu16<Op::Sbc>("sbcs", 0x6U),
    shift16<Shift::Ror>("rors", 0x7U),
    compare16<Op::Tst>("tst", 0x8U),
    t16("negs", 0xFFC0U, 0x4240U, negate_fields, op_imm<Op::Rsb, true, 2>, op_imm<Op::Rsb, false, 2>, "{d}, {n}"),
    compare16<Op::Cmp>("cmp", 0xAU),
    compare16<Op::Cmn>("cmn", 0xBU),
    alu16<Op::Orr>("orrs", 0xCU),
    alu16<Op::Bic>("bics", 0xEU),
    t16("mvns", 0xFFC0U, 0x43C0U, rdn_rm16, op_reg<Op::Mvn, true, 2>, op_reg<Op::Mvn, false, 2>, "{d}, {m}"),
    // 16-bit: special data processing on high registers.
    with_rule(t16("add", 0xFF00U, 0x4400U, add_high_fields, op_reg<Op::Add, false, 2>, nullptr, "{d}, {m}"),
              TimingRule::HighToPc),
    t16("cmp", 0xFF00U, 0x4500U, cmp_high_fields, op_reg<Op::Cmp, true, 2>, nullptr, "{n}, {m}"),
    with_rule(t16("mov", 0xFF00U, 0x4600U, mov_high_fields, op_reg<Op::Mov, false, 2>, nullptr, "{d}, {m}"),
              TimingRule::HighToPc),
    // 16-bit: PC- and SP-relative addresses, SP adjustment.
    t16("adr", 0xF800U, 0xA000U, adr16_fields, kMovConst<2>, nullptr, "{d}, {t}"),
    t16("add", 0xF800U, 0xA800U, add_sp16_fields, op_imm<Op::Add, false, 2>, nullptr, "{d}, sp, {i}"),
    t16("add", 0xFF80U, 0xB000U, adjust_sp_fields, op_imm<Op::Add, false, 2>, nullptr, "sp, {i}"),
    t16("sub", 0xFF80U, 0xB080U, adjust_sp_fields, op_imm<Op::Sub, false, 2>, nullptr, "sp, {i}"),

    // 32-bit: data processing (modified immediate).
    test_imm32<Op::Tst, Regs::Test>("tst", 0x0U),
    imm32<Op::And, false, Regs::Plain>("and", 0x0U, "{d}, {n}, {i}"),
    imm32<Op::And, true, Regs::Plain>("ands", 0x0U, "{d}, {n}, {i}"),
    imm32<Op::Bic, false, Regs::Plain>("bic", 0x1U, "{d}, {n}, {i}"),
    imm32<Op::Bic, true, Regs::Plain>("bics", 0x1U, "{d}, {n}, {i}"),
    move_imm32<Op::Mov, false>("mov", 0x2U),
    move_imm32<Op::Mov, true>("movs", 0x2U),
    imm32<Op::Orr, false, Regs::Plain>("orr", 0x2U, "{d}, {n}, {i}"),
    imm32<Op::Orr, true, Regs::Plain>("orrs", 0x2U, "{d}, {n}, {i}"),
    move_imm32<Op::Mvn, false>("mvn", 0x3U),
    move_imm32<Op::Mvn, true>("mvns", 0x3U),
    imm32<Op::Orn, false, Regs::Plain>("orn", 0x3U, "{d}, {n}, {i}"),
    imm32<Op::Orn, true, Regs::Plain>("orns", 0x3U, "{d}, {n}, {i}"),
    test_imm32<Op::Teq, Regs::Test>("teq", 0x4U),
    imm32<Op::Eor, false, Regs::Plain>("eor", 0x4U, "{d}, {n}, {i}"),
    imm32<Op::Eor, true, Regs::Plain>("eors", 0x4U, "{d}, {n}, {i}"),
    test_imm32<Op::Cmn, Regs::Compare>("cmn", 0x8U),
    add_sub_imm32<Op::Add, false>("add", 0x8U),
    add_sub_imm32<Op::Add, true>("adds", 0x8U),
    imm32<Op::Adc, false, Regs::Plain>("adc", 0xAU, "{d}, {n}, {i}"),
    imm32<Op::Adc, true, Regs::Plain>("adcs", 0xAU, "{d}, {n}, {i}"),
    imm32<Op::Sbc, false, Regs::Plain>("sbc", 0xBU, "{d}, {n}, {i}"),
    imm32<Op::Sbc, true, Regs::Plain>("sbcs", 0xBU, "{d}, {n}, {i}"),
    test_imm32<Op::Cmp, Regs::Compare>("cmp", 0xDU),
    add_sub_imm32<Op::Sub, false>("sub", 0xDU),
    add_sub_imm32<Op::Sub, true>("subs", 0xDU),
    imm32<Op::Rsb, false, Regs::Plain>("rsb", 0xEU, "{d}, {n}, {i}"),
    imm32<Op::Rsb, true, Regs::Plain>("rsbs", 0xEU, "{d}, {n}, {i}"),

    // 32-bit: data processing (plain binary immediate), the add, subtract
    // and move forms (the saturating and bit-field ones are bit operations).
    t32("adr", 0xFBFF8000U, 0xF20F0000U, adr32_fields<true>, kMovConst<4>, "{d}, {t}"),
    t32("addw", 0xFBF08000U, 0xF2000000U, wide_imm_fields<Op::Add>, op_imm<Op::Add, false, 4>, "{d}, {n}, {i}"),
    t32("movw", 0xFBF08000U, 0xF2400000U, imm16_fields, kMovConst<4>, "{d}, {i}"),
    t32("adr", 0xFBFF8000U, 0xF2AF0000U, adr32_fields<false>, kMovConst<4>, "{d}, {t}"),
    t32("subw", 0xFBF08000U, 0xF2A00000U, wide_imm_fields<Op::Sub>, op_imm<Op::Sub, false, 4>, "{d}, {n}, {i}"),
    t32("movt", 0xFBF08000U, 0xF2C00000U, imm16_fields, movt, "{d}, {i}"),

    // 32-bit: data processing (shifted register); PKHBT/PKHTB (op 0110)
    // belong to the DSP extension.
    test_reg32<Op::Tst, Regs::Test>("tst", 0x0U),
    reg32<Op::And, false, Regs::Plain>("and", 0x0U),
    reg32<Op::And, true, Regs::Plain>("ands", 0x0U),
    reg32<Op::Bic, false, Regs::Plain>("bic", 0x1U),
    reg32<Op::Bic, true, Regs::Plain>("bics", 0x1U),
    move_reg32<Op::Mov, false>("mov", 0x2U, mov_shifted_fields<false>),
    move_reg32<Op::Mov, true>("movs", 0x2U, mov_shifted_fields<true>),
    reg32<Op::Orr, false, Regs::Plain>("orr", 0x2U),
    reg32<Op::Orr, true, Regs::Plain>("orrs", 0x2U),
    move_reg32<Op::Mvn, false>("mvn", 0x3U, shifted_reg_fields<Regs::Move>),
    move_reg32<Op::Mvn, true>("mvns", 0x3U, shifted_reg_fields<Regs::Move>),
    reg32<Op::Orn, false, Regs::Plain>("orn", 0x3U),
    reg32<Op::Orn, true, Regs::Plain>("orns", 0x3U),
    test_reg32<Op::Teq, Regs::Test>("teq", 0x4U),
    reg32<Op::Eor, false, Regs::Plain>("eor", 0x4U),
    reg32<Op::Eor, true, Regs::Plain>("eors", 0x4U),
    test_reg32<Op::Cmn, Regs::Compare>("cmn", 0x8U),
    add_sub_reg32<Op::Add, false>("add", 0x8U),
    add_sub_reg32<Op::Add, true>("adds", 0x8U),
    reg32<Op::Adc, false, Regs::Plain>("adc", 0xAU),
    reg32<Op::Adc, true, Regs::Plain>("adcs", 0xAU),
    reg32<Op::Sbc, false, Regs::Plain>("sbc", 0xBU),
    reg32<Op::Sbc, true, Regs::Plain>("sbcs", 0xBU),
    test_reg32<Op::Cmp, Regs::Compare>("cmp", 0xDU),
    add_sub_reg32<Op::Sub, false>("sub", 0xDU),
    add_sub_reg32<Op::Sub, true>("subs", 0xDU),
    reg32<Op::Rsb, false, Regs::Plain>("rsb", 0xEU),
    reg32<Op::Rsb, true, Regs::Plain>("rsbs", 0xEU),

    // 32-bit: shifts by a register.
    shift_reg32<Shift::Lsl, false>("lsl", 0U),
    shift_reg32<Shift::Lsl, true>("lsls", 0U),
    shift_reg32<Shift::Lsr, false>("lsr", 1U),
    shift_reg32<Shift::Lsr, true>("lsrs", 1U),
    shift_reg32<Shift::Asr, false>("asr", 2U),
    shift_reg32<Shift::Asr, true>("asrs", 2U),
    shift_reg32<Shift::Ror, false>("ror", 3U),
    shift_reg32<Shift::Ror, true>("rors", 3U),
});

}  // namespace

std::span<const Encoding> data_processing_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
