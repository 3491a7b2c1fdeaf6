// Loads and stores of several registers: LDM and STM (increment after,
// decrement before), PUSH and POP, 16- and 32-bit. The address must be word
// aligned (UNALIGNED otherwise, whatever CCR.UNALIGN_TRP says). A load
// changes no register unless all its words were read; a store may have
// written some words before it faults. Rn is written back after the
// registers; a PC in a load's list is written last (LoadWritePC).
#include <array>
#include <bit>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// imm: the register list; x: Rn is written back; y: the number of registers.
template <bool kIncrement, unsigned kSize>
const Decoded* load_multiple(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t bytes = 4U * d->y;
  const std::uint32_t start = kIncrement ? s.r[d->n] : s.r[d->n] - bytes;
  if ((start & 3U) != 0U) {
    return cpu.fault(d, Fault::Unaligned, start, 4);
  }
  std::array<std::uint32_t, 16> values{};
  if (const std::uint8_t* direct = cpu.direct_load_block(start, bytes); direct != nullptr) {
    for (std::uint32_t i = 0; i < d->y; ++i) {
      values[i] = load_le<4>(direct + 4U * i);
    }
  } else {
    for (std::uint32_t i = 0; i < d->y; ++i) {
      const Loaded value = cpu.load<4>(d, start + 4U * i);
      if (!value.ok) {
        return d;
      }
      values[i] = value.value;
    }
  }
  const std::uint32_t list = d->imm;
  const std::uint32_t written_back = kIncrement ? start + bytes : start;
  unsigned i = 0;
  for (std::uint32_t rest = list & 0x7FFFU; rest != 0U; rest &= rest - 1U) {
    s.r[static_cast<unsigned>(std::countr_zero(rest))] = values[i++];
  }
  if (d->x != 0U) {
    s.r[d->n] = written_back;
  }
  if ((list & 0x8000U) != 0U) {
    return cpu.bx(d, values[i]);
  }
  return next<kSize>(d);
}

template <bool kIncrement, unsigned kSize>
const Decoded* store_multiple(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t bytes = 4U * d->y;
  const std::uint32_t start = kIncrement ? s.r[d->n] : s.r[d->n] - bytes;
  if ((start & 3U) != 0U) {
    return cpu.fault(d, Fault::Unaligned, start, 4, true);
  }
  const std::uint32_t list = d->imm;
  if (std::uint8_t* direct = cpu.direct_store_block(start, bytes); direct != nullptr) {
    for (std::uint32_t rest = list; rest != 0U; rest &= rest - 1U) {
      store_le<4>(direct, s.r[static_cast<unsigned>(std::countr_zero(rest))]);
      direct += 4;
    }
  } else {
    std::uint32_t address = start;
    for (std::uint32_t rest = list; rest != 0U; rest &= rest - 1U) {
      if (!cpu.store<4>(d, address, s.r[static_cast<unsigned>(std::countr_zero(rest))])) {
        return d;
      }
      address += 4U;
    }
  }
  if (d->x != 0U) {
    s.r[d->n] = kIncrement ? start + bytes : start;
  }
  return next<kSize>(d);
}

void set_list(Decoded& d, std::uint32_t list) {
  d.imm = list;
  d.y = static_cast<std::uint8_t>(std::popcount(list));
}

// 16-bit: Rn [10:8], list [7:0]; LDM writes Rn back unless it is listed.
template <bool kLoad>
bool list8_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg3(insn, 8);
  set_list(d, bits(insn, 7, 0));
  d.x = kLoad && ((d.imm >> d.n) & 1U) != 0U ? 0U : 1U;
  return d.imm != 0U;
}

// PUSH {list, LR}, POP {list, PC}: bit 8 is the extra register.
template <unsigned kExtra>
bool stack16_fields(Decoded& d, std::uint32_t insn) {
  d.n = 13;
  d.x = 1;
  set_list(d, bits(insn, 7, 0) | (bits(insn, 8, 8) << kExtra));
  return d.imm != 0U;
}

// 32-bit: W at [21], Rn [19:16], list in the second halfword (SP never;
// PC only in a load, and then not with LR).
template <bool kLoad>
bool list16_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.x = bit(insn, 21) ? 1U : 0U;
  set_list(d, bits(insn, 15, 0));
  if (d.n == 15U || d.y < 2U || (d.x != 0U && ((d.imm >> d.n) & 1U) != 0U)) {
    return false;
  }
  return !kLoad || (d.imm & 0xC000U) != 0xC000U;
}

constexpr auto kRows = std::to_array<Encoding>({
    row("push", 16, 0xFE00U, 0xB400U, stack16_fields<14>, store_multiple<false, 2>, C::StoreMultiple, TimingRule::Push,
        "{l}"),
    row("pop", 16, 0xFE00U, 0xBC00U, stack16_fields<15>, load_multiple<true, 2>, C::LoadMultiple, TimingRule::Pop,
        "{l}"),
    row("stm", 16, 0xF800U, 0xC000U, list8_fields<false>, store_multiple<true, 2>, C::StoreMultiple, TimingRule::List8,
        "{n}!, {l}"),
    row("ldm", 16, 0xF800U, 0xC800U, list8_fields<true>, load_multiple<true, 2>, C::LoadMultiple, TimingRule::List8,
        "{n}, {l}"),
    row("stm", 32, 0xFFD0A000U, 0xE8800000U, list16_fields<false>, store_multiple<true, 4>, C::StoreMultiple,
        TimingRule::List16, "{n}, {l}"),
    row("pop", 32, 0xFFFF2000U, 0xE8BD0000U, list16_fields<true>, load_multiple<true, 4>, C::LoadMultiple,
        TimingRule::List16, "{l}"),
    row("ldm", 32, 0xFFD02000U, 0xE8900000U, list16_fields<true>, load_multiple<true, 4>, C::LoadMultiple,
        TimingRule::List16, "{n}, {l}"),
    row("push", 32, 0xFFFFA000U, 0xE92D0000U, list16_fields<false>, store_multiple<false, 4>, C::StoreMultiple,
        TimingRule::List16, "{l}"),
    row("stmdb", 32, 0xFFD0A000U, 0xE9000000U, list16_fields<false>, store_multiple<false, 4>, C::StoreMultiple,
        TimingRule::List16, "{n}, {l}"),
    row("ldmdb", 32, 0xFFD02000U, 0xE9100000U, list16_fields<true>, load_multiple<false, 4>, C::LoadMultiple,
        TimingRule::List16, "{n}, {l}"),
});

}  // namespace

std::span<const Encoding> load_store_multiple_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
