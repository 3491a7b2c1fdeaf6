// Branches: B, B<cond> (16- and 32-bit), BL, BX, BLX (register), CBZ,
// CBNZ, TBB, TBH, and IT, which makes the next one to four instructions
// conditional. Targets of the immediate forms are found once, at decode;
// BX and BLX write EPSR.T from bit 0 and may return from an exception.
#include <array>
#include <bit>
#include <utility>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// The target of an immediate branch: its record, imm records away, when
// it lies in the same window (kNear: Encoding::near); else its address.
template <bool kNear>
inline const Decoded* target(Cpu& cpu, const Decoded* d) {
  if constexpr (kNear) {
    return d + static_cast<std::int32_t>(d->imm);
  } else {
    return cpu.jump(d->imm);
  }
}

template <unsigned kSize, bool kNear = false>
const Decoded* branch(Cpu& cpu, const Decoded* d) {
  return target<kNear>(cpu, d);
}

template <unsigned kCond, unsigned kSize, bool kNear = false>
const Decoded* branch_if(Cpu& cpu, const Decoded* d) {
  if (condition_passed(kCond, cpu.state.apsr)) {
    return target<kNear>(cpu, d);
  }
  return next<kSize>(d);
}

template <bool kNear = false>
const Decoded* branch_with_link(Cpu& cpu, const Decoded* d) {
  cpu.state.r[14] = (d->pc + 4U) | 1U;
  return target<kNear>(cpu, d);
}

const Decoded* branch_exchange(Cpu& cpu, const Decoded* d) { return cpu.bx(d, cpu.state.r[d->m]); }

// BX PC: to the PC value, in ARM state.
const Decoded* branch_exchange_pc(Cpu& cpu, const Decoded* d) { return cpu.bx(d, d->imm); }

const Decoded* branch_link_exchange(Cpu& cpu, const Decoded* d) {
  const std::uint32_t target = cpu.state.r[d->m];
  cpu.state.r[14] = (d->pc + 2U) | 1U;
  return cpu.bx(d, target);
}

template <bool kNonZero, bool kNear = false>
const Decoded* compare_branch(Cpu& cpu, const Decoded* d) {
  if ((cpu.state.r[d->n] != 0U) == kNonZero) {
    return target<kNear>(cpu, d);
  }
  return next<2>(d);
}

// TBB, TBH: imm is the PC value; x: Rn is the PC.
template <unsigned kBytes>
const Decoded* table_branch(Cpu& cpu, const Decoded* d) {
  const State& s = cpu.state;
  const std::uint32_t base = d->x != 0U ? d->imm : s.r[d->n];
  const std::uint32_t address = base + s.r[d->m] * kBytes;
  const Loaded entry = d->x != 0U ? cpu.load_literal<kBytes>(d, address) : cpu.load<kBytes>(d, address);
  if (!entry.ok) {
    return d;
  }
  return cpu.jump(d->imm + 2U * entry.value);
}

// IT: the instructions it governs run from here, each under its condition
// (one at a time by the run loop when each is recorded). imm: their
// ITSTATEs (it_states); y: how many there are.
//
// Without a hook, while the budget covers the block, it runs in the loop
// below; EPSR's IT bits, which nothing sees in the meantime, are written
// only where the block stops early (Cpu::run_block does the rest).
const Decoded* if_then(Cpu& cpu, const Decoded* d) {
  if (cpu.recording) {
    const std::uint32_t it = d->imm & 0xFFU;
    State& s = cpu.state;
    s.epsr = (s.epsr & ~kEpsrIciItMask) | ((it & 3U) << 25U) | ((it >> 2U) << 10U);
    return next<2>(d);
  }
  std::uint32_t states = d->imm;
  const Decoded* at = next<2>(d);
  if ((cpu.hook != nullptr && cpu.hook_all != 0U) || cpu.remaining <= d->y) {
    return cpu.run_block(at, states, 1);
  }
  cpu.leaving = false;
  do {
    if (at->fn == decode_and_run || (cpu.hook != nullptr && (at->traits & kWatched) != 0U)) {
      return cpu.run_block(at, states, 1);
    }
    --cpu.remaining;
    if ((at->traits & kUnconditional) != 0U || condition_passed((states >> 4U) & 15U, cpu.state.apsr)) {
      const Decoded* after = ((at->traits & kRunsOtherwiseInIt) != 0U ? cpu.in_it_handler(at) : at->fn)(cpu, at);
      if (cpu.leaving) {
        const std::uint32_t it = cpu.exit_pending && !cpu.exit_completed ? states & 0xFFU : (states >> 8U) & 0xFFU;
        State& s = cpu.state;
        s.epsr = (s.epsr & ~kEpsrIciItMask) | ((it & 3U) << 25U) | ((it >> 2U) << 10U);
        return after;
      }
      at = after;
    } else {
      at += at->size / 2U;
    }
    states >>= 8U;
  } while ((states & 0xFFU) != 0U);
  return at;
}

// --- Field extraction -----------------------------------------------------

constexpr std::uint32_t sign_extend(std::uint32_t value, unsigned bits_wide) {
  const std::uint32_t sign = 1U << (bits_wide - 1U);
  return (value ^ sign) - sign;
}

bool cond_branch16_fields(Decoded& d, std::uint32_t insn) {
  d.imm = pc_value(d.pc) + sign_extend(bits(insn, 7, 0) << 1U, 9);
  return true;
}

bool branch16_fields(Decoded& d, std::uint32_t insn) {
  d.imm = pc_value(d.pc) + sign_extend(bits(insn, 10, 0) << 1U, 12);
  return true;
}

// T3: S:J2:J1:imm6:imm11:0.
bool cond_branch32_fields(Decoded& d, std::uint32_t insn) {
  const std::uint32_t offset = (bits(insn, 26, 26) << 20U) | (bits(insn, 11, 11) << 19U) | (bits(insn, 13, 13) << 18U) |
                               (bits(insn, 21, 16) << 12U) | (bits(insn, 10, 0) << 1U);
  d.imm = pc_value(d.pc) + sign_extend(offset, 21);
  return true;
}

// T4 and BL: S:I1:I2:imm10:imm11:0 with I = NOT(J XOR S).
bool branch32_fields(Decoded& d, std::uint32_t insn) {
  const std::uint32_t s = bits(insn, 26, 26);
  const std::uint32_t i1 = (~(bits(insn, 13, 13) ^ s)) & 1U;
  const std::uint32_t i2 = (~(bits(insn, 11, 11) ^ s)) & 1U;
  const std::uint32_t offset =
      (s << 24U) | (i1 << 23U) | (i2 << 22U) | (bits(insn, 25, 16) << 12U) | (bits(insn, 10, 0) << 1U);
  d.imm = pc_value(d.pc) + sign_extend(offset, 25);
  return true;
}

bool bx_fields(Decoded& d, std::uint32_t insn) {
  d.m = reg(insn, 3);
  if (d.m == 15U) {
    d.imm = pc_value(d.pc);
    d.fn = branch_exchange_pc;
  }
  return true;
}

bool blx_fields(Decoded& d, std::uint32_t insn) {
  d.m = reg(insn, 3);
  return d.m != 15U;
}

bool compare_branch_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg3(insn, 0);
  d.imm = pc_value(d.pc) + ((bits(insn, 9, 9) << 6U) | (bits(insn, 7, 3) << 1U));
  return true;
}

bool table_branch_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.m = reg(insn, 0);
  d.imm = pc_value(d.pc);
  d.x = d.n == 15U ? 1U : 0U;
  return d.n != 13U && d.m != 13U && d.m != 15U;
}

bool if_then_fields(Decoded& d, std::uint32_t insn) {
  const unsigned firstcond = bits(insn, 7, 4);
  const unsigned mask = bits(insn, 3, 0);
  d.imm = it_states(bits(insn, 7, 0));
  d.x = static_cast<std::uint8_t>(firstcond);
  d.y = static_cast<std::uint8_t>(4 - std::countr_zero(mask));
  if (firstcond == 15U) {
    return false;
  }
  return firstcond != 14U || std::popcount(mask) == 1;
}

// UNPREDICTABLE inside an IT block: executes as UNDEFINSTR there.
constexpr Encoding outside_it(Encoding e) {
  e.in_it = undefined_instruction;
  return e;
}

constexpr Encoding with_near(Encoding e, Handler near) {
  e.near = near;
  return e;
}

constexpr Encoding tables(Encoding e) {
  e.rule = TimingRule::Table;
  return e;
}

constexpr std::array<std::string_view, 14> kCondNames = {"beq", "bne", "bcs", "bcc", "bmi", "bpl", "bvs",
                                                         "bvc", "bhi", "bls", "bge", "blt", "bgt", "ble"};

template <std::size_t... kCond>
constexpr std::array<Encoding, 14> conditional16(std::index_sequence<kCond...>) {
  return {with_near(outside_it(row(kCondNames[kCond], 16, 0xFF00U, 0xD000U | (kCond << 8U), cond_branch16_fields,
                                   branch_if<kCond, 2>, C::Branch, "{t}")),
                    branch_if<kCond, 2, true>)...};
}
template <std::size_t... kCond>
constexpr std::array<Encoding, 14> conditional32(std::index_sequence<kCond...>) {
  return {with_near(row(kCondNames[kCond], 32, 0xFBC0D000U, 0xF0008000U | (kCond << 22U), cond_branch32_fields,
                        branch_if<kCond, 4>, C::Branch, "{t}"),
                    branch_if<kCond, 4, true>)...};
}

constexpr auto kOther = std::to_array<Encoding>({
    row("bx", 16, 0xFF87U, 0x4700U, bx_fields, branch_exchange, C::Branch, "{m}"),
    row("blx", 16, 0xFF87U, 0x4780U, blx_fields, branch_link_exchange, C::Branch, "{m}"),
    with_near(outside_it(row("cbz", 16, 0xFD00U, 0xB100U, compare_branch_fields, compare_branch<false>,
                             C::CompareBranch, "{n}, {t}")),
              compare_branch<false, true>),
    with_near(outside_it(row("cbnz", 16, 0xFD00U, 0xB900U, compare_branch_fields, compare_branch<true>,
                             C::CompareBranch, "{n}, {t}")),
              compare_branch<true, true>),
    // IT, by the lowest set bit of its mask (a zero mask is a hint).
    outside_it(row("it", 16, 0xFF01U, 0xBF01U, if_then_fields, if_then, C::IfThen, "{i}")),
    outside_it(row("it", 16, 0xFF03U, 0xBF02U, if_then_fields, if_then, C::IfThen, "{i}")),
    outside_it(row("it", 16, 0xFF07U, 0xBF04U, if_then_fields, if_then, C::IfThen, "{i}")),
    outside_it(row("it", 16, 0xFF0FU, 0xBF08U, if_then_fields, if_then, C::IfThen, "{i}")),
    with_near(row("b", 16, 0xF800U, 0xE000U, branch16_fields, branch<2>, C::Branch, "{t}"), branch<2, true>),
    with_near(row("b", 32, 0xF800D000U, 0xF0009000U, branch32_fields, branch<4>, C::Branch, "{t}"), branch<4, true>),
    with_near(row("bl", 32, 0xF800D000U, 0xF000D000U, branch32_fields, branch_with_link<>, C::Branch, "{t}"),
              branch_with_link<true>),
    tables(row("tbb", 32, 0xFFF0FFF0U, 0xE8D0F000U, table_branch_fields, table_branch<1>, C::TableBranch,
               "[{n}, {m}]")),
    tables(row("tbh", 32, 0xFFF0FFF0U, 0xE8D0F010U, table_branch_fields, table_branch<2>, C::TableBranch,
               "[{n}, {m}, lsl #1]")),
});

template <std::size_t kA, std::size_t kB, std::size_t kC>
constexpr std::array<Encoding, kA + kB + kC> join(const std::array<Encoding, kA>& a, const std::array<Encoding, kB>& b,
                                                  const std::array<Encoding, kC>& c) {
  std::array<Encoding, kA + kB + kC> all{};
  std::size_t at = 0;
  for (const Encoding& e : a) {
    all[at++] = e;
  }
  for (const Encoding& e : b) {
    all[at++] = e;
  }
  for (const Encoding& e : c) {
    all[at++] = e;
  }
  return all;
}

constexpr auto kRows =
    join(conditional16(std::make_index_sequence<14>{}), kOther, conditional32(std::make_index_sequence<14>{}));

}  // namespace

std::span<const Encoding> branch_encodings() { return kRows; }
}  // namespace korvel::emu::cpu
