// Multiplies and divides of ARMv7-M: MUL (16- and 32-bit), MLA, MLS,
// SMULL, UMULL, SMLAL, UMLAL, SDIV and UDIV (a zero divisor gives 0, or a
// DIVBYZERO UsageFault with CCR.DIV_0_TRP). The DSP multiplies go to the
// DSP extension.
#include <array>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// The field functions of the 32-bit forms refuse these two registers as operands. mul16_fields
// needs no such test, because its three-bit fields reach no further than r7.
constexpr bool sp_or_pc(unsigned r) { return r == 13U || r == 15U; }

// MULS Rdm, Rn, Rdm: N and Z (C and V are kept on ARMv7-M).
template <bool kS>
const Decoded* mul16(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  // The low 32 bits of a product are the same for signed and unsigned operands, so one wrapping
  // multiply serves both: 0xFFFFFFFF * 2 gives 0xFFFFFFFE, which is also -1 * 2.
  const std::uint32_t result = s.r[d->n] * s.r[d->m];
  s.r[d->d] = result;
  // Inside an IT block the 16-bit multiply must leave the flags alone; kRows installs the kS =
  // false instance for that case.
  if constexpr (kS) {
    set_nz(s, result);
  }
  return next<2>(d);
}

enum class Accumulate : std::uint8_t { None, Add, Subtract };

template <Accumulate kAcc>
const Decoded* mul32(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t product = s.r[d->n] * s.r[d->m];
  std::uint32_t result = product;
  // Ra is the minuend in the subtracting form: with Ra = 10, Rn = 3 and Rm = 4 the result is 10 -
  // 12, stored as 0xFFFFFFFE.
  if constexpr (kAcc == Accumulate::Add) {
    result = s.r[d->a] + product;
  } else if constexpr (kAcc == Accumulate::Subtract) {
    result = s.r[d->a] - product;
  }
  s.r[d->d] = result;
  return next<4>(d);
}

// RdHi:RdLo (a:d) = Rn * Rm (+ RdHi:RdLo).
template <bool kSigned, bool kAccumulate>
const Decoded* mul_long(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  std::uint64_t result = 0;
  if constexpr (kSigned) {
    // Going through int32_t sign-extends the operands, and a product of at most 2^62 in magnitude
    // cannot overflow. 0xFFFFFFFF * 2 gives a = 0xFFFFFFFF here and a = 1 in the unsigned branch;
    // d is 0xFFFFFFFE in both.
    const std::int64_t product = std::int64_t{static_cast<std::int32_t>(s.r[d->n])} *
                                 std::int64_t{static_cast<std::int32_t>(s.r[d->m])};
    result = static_cast<std::uint64_t>(product);
  } else {
    result = std::uint64_t{s.r[d->n]} * s.r[d->m];
  }
  if constexpr (kAccumulate) {
    // The old accumulator must be read before either half is overwritten below. The unsigned sum
    // wraps modulo 2^64, which gives the right bits for signed values too.
    result += (std::uint64_t{s.r[d->a]} << 32U) | s.r[d->d];
  }
  s.r[d->d] = static_cast<std::uint32_t>(result);
  s.r[d->a] = static_cast<std::uint32_t>(result >> 32U);
  return next<4>(d);
}

template <bool kSigned>
const Decoded* divide(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t dividend = s.r[d->n];
  const std::uint32_t divisor = s.r[d->m];
  std::uint32_t quotient = 0;
  // Zero is settled before either division because dividing by it is undefined in C++. Without the
  // trap the quotient stays 0 and still reaches Rd; with it the handler returns before Rd is
  // written.
  if (divisor == 0U) {
    if (cpu.settings->divide_by_zero_trap) {
      return cpu.fault(d, Fault::DivideByZero);
    }
  } else if constexpr (kSigned) {
    // The 64-bit dividend leaves room for 0x80000000 / -1, whose quotient 2^31 does not fit in
    // int32_t. Division truncates toward zero, so -7 / 2 gives -3.
    const std::int64_t q = std::int64_t{static_cast<std::int32_t>(dividend)} / static_cast<std::int32_t>(divisor);
    quotient = static_cast<std::uint32_t>(static_cast<std::uint64_t>(q));  // INT_MIN / -1 wraps to INT_MIN
  } else {
    quotient = dividend / divisor;
  }
  s.r[d->d] = quotient;
  return next<4>(d);
}

// --- Field extraction -----------------------------------------------------

bool mul16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  // Rdm is both a factor and the destination, so the two fields share one register number.
  d.m = d.d;
  d.n = reg3(insn, 3);
  return true;
}

// 1111 1011 0xxx Rn | Ra Rd xxxx Rm.
bool mul32_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.a = reg(insn, 12);
  d.d = reg(insn, 8);
  d.m = reg(insn, 0);
  // Ra may be 15 because the mul row has 1111 in that field and is decoded by this same function.
  return !sp_or_pc(d.d) && !sp_or_pc(d.n) && !sp_or_pc(d.m) && d.a != 13U;
}

// 1111 1011 1xxx Rn | RdLo RdHi xxxx Rm.
bool long_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.d = reg(insn, 12);
  d.a = reg(insn, 8);
  d.m = reg(insn, 0);
  // RdLo and RdHi must differ, or the second half written by mul_long would replace the first.
  return !sp_or_pc(d.d) && !sp_or_pc(d.a) && !sp_or_pc(d.n) && !sp_or_pc(d.m) && d.d != d.a;
}

// 1111 1011 1x11 Rn | (1111) Rd 1111 Rm.
bool divide_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.d = reg(insn, 8);
  d.m = reg(insn, 0);
  return !sp_or_pc(d.d) && !sp_or_pc(d.n) && !sp_or_pc(d.m);
}

constexpr Encoding in_it(Encoding e, Handler handler) {
  e.in_it = handler;
  return e;
}
constexpr Encoding divides(Encoding e) {
  e.rule = TimingRule::Divide;
  return e;
}

// A word with 1111 in the Ra field matches both the mul and the mla pattern; mul is listed ahead
// of mla.
constexpr auto kRows = std::to_array<Encoding>({
    in_it(row("muls", 16, 0xFFC0U, 0x4340U, mul16_fields, mul16<true>, C::Multiply, "{d}, {n}, {m}"), mul16<false>),
    row("mul", 32, 0xFFF0F0F0U, 0xFB00F000U, mul32_fields, mul32<Accumulate::None>, C::Multiply, "{d}, {n}, {m}"),
    row("mla", 32, 0xFFF000F0U, 0xFB000000U, mul32_fields, mul32<Accumulate::Add>, C::Multiply, "{d}, {n}, {m}, {a}"),
    row("mls", 32, 0xFFF000F0U, 0xFB000010U, mul32_fields, mul32<Accumulate::Subtract>, C::Multiply,
        "{d}, {n}, {m}, {a}"),
    row("smull", 32, 0xFFF000F0U, 0xFB800000U, long_fields, mul_long<true, false>, C::Multiply, "{d}, {a}, {n}, {m}"),
    divides(row("sdiv", 32, 0xFFF0F0F0U, 0xFB90F0F0U, divide_fields, divide<true>, C::Divide, "{d}, {n}, {m}")),
    row("umull", 32, 0xFFF000F0U, 0xFBA00000U, long_fields, mul_long<false, false>, C::Multiply, "{d}, {a}, {n}, {m}"),
    divides(row("udiv", 32, 0xFFF0F0F0U, 0xFBB0F0F0U, divide_fields, divide<false>, C::Divide, "{d}, {n}, {m}")),
    row("smlal", 32, 0xFFF000F0U, 0xFBC00000U, long_fields, mul_long<true, true>, C::Multiply, "{d}, {a}, {n}, {m}"),
    row("umlal", 32, 0xFFF000F0U, 0xFBE00000U, long_fields, mul_long<false, true>, C::Multiply, "{d}, {a}, {n}, {m}"),
});

}  // namespace

std::span<const Encoding> multiply_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
