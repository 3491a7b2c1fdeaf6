// Loads and stores of one item (word, halfword, byte, signed; immediate,
// pre- and post-indexed, register offset, literal, unprivileged), the
// preload hints, LDRD/STRD and the exclusives with the local monitor.
//
// Alignment: LDR, STR, LDRH, STRH and LDRSH (and TBH) fault on an
// unaligned address only with CCR.UNALIGN_TRP, which the memory path
// checks (Cpu::load); LDRD, STRD and the exclusives always need their
// natural alignment (word for the pairs), which the handlers check.
// The unprivileged forms (LDRT, ...) access memory as the plain ones: the
// core has no memory protection.
#include <algorithm>
#include <array>

#include "encodings.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// r13 (SP) and r15 (PC) are the registers many 32-bit forms below refuse as a target or an index.
constexpr bool sp_or_pc(unsigned r) { return r == 13U || r == 15U; }

// Where a loaded value goes: a register, SP, or the PC (LoadWritePC).
enum class Dest : std::uint8_t { Reg, Sp, Pc };

// Sign-extends a signed byte or halfword to 32 bits: a byte 0x80 becomes 0xFFFFFF80, a halfword
// 0x8000 becomes 0xFFFF8000. Words and unsigned items come back unchanged, so the caller must pass
// them with the upper bits already clear.
template <unsigned kBytes, bool kSigned>
constexpr std::uint32_t extend_loaded(std::uint32_t v) {
  if constexpr (kSigned && kBytes == 1U) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(v & 0xFFU)));
  } else if constexpr (kSigned && kBytes == 2U) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(v & 0xFFFFU)));
  } else {
    return v;
  }
}

// Puts a loaded value and returns the next record.
template <Dest kDest, unsigned kSize>
inline const Decoded* loaded(Cpu& cpu, const Decoded* d, std::uint32_t value) {
  // A load into the PC is a branch, so the next record is the one bx picks for the value, not the
  // one after d.
  if constexpr (kDest == Dest::Pc) {
    return cpu.bx(d, value);
  } else if constexpr (kDest == Dest::Sp) {
    // SP stays word-aligned: the low two bits of the value are dropped, so 0x20001003 is kept as
    // 0x20001000.
    cpu.state.r[13] = value & ~3U;
  } else {
    cpu.state.r[d->d] = value;
  }
  // kSize is the length of the instruction in bytes (2 or 4), not the size of the loaded item.
  return next<kSize>(d);
}

// How a load or store of one item forms its address: [Rn, #imm] (imm as
// added: a negative offset is stored negated), [Rn, Rm, LSL #y],
// [Rn, #imm]! and [Rn], #imm (with writeback), or a literal (imm is the
// address).
enum class Mode : std::uint8_t { Offset, Register, Pre, Post, Literal };

// The sums wrap modulo 2^32, which is what makes negated offsets work: with Rn = 0x1000 and imm =
// 0xFFFFFFFC (-4) the address is 0xFFC. Post gives the old Rn, because its offset is applied later
// by write_back.
template <Mode kMode>
inline std::uint32_t address_of(const State& s, const Decoded* d) {
  if constexpr (kMode == Mode::Offset || kMode == Mode::Pre) {
    return s.r[d->n] + d->imm;
  } else if constexpr (kMode == Mode::Register) {
    return s.r[d->n] + (s.r[d->m] << d->y);
  } else if constexpr (kMode == Mode::Post) {
    return s.r[d->n];
  } else {
    return d->imm;
  }
}

// Pre and Post change Rn by the same amount and differ only in the address used. It runs after the
// access has succeeded, so a failed access leaves Rn as it was, and after address_of, which needs
// the old Rn.
template <Mode kMode>
inline void write_back(State& s, const Decoded* d) {
  if constexpr (kMode == Mode::Pre || kMode == Mode::Post) {
    s.r[d->n] += d->imm;
  }
}

// The direct path serves the data window in use (the code window for a
// literal) in place; anything else runs the instruction again as kSlow,
// through the memory path's slow side (a call the direct path never pays
// for: it is a tail call, and kept out of line so that the direct path
// needs no frame).
template <unsigned kBytes, bool kSigned, Mode kMode, unsigned kSize, Dest kDest = Dest::Reg, bool kSlow = false>
[[gnu::noinline]] const Decoded* load_single(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t address = address_of<kMode>(s, d);
  std::uint32_t value = 0;
  if constexpr (!kSlow) {
    const bool literal = kMode == Mode::Literal;
    // Subtracting the base turns the two-sided range test into one compare: an address below the
    // base wraps to a large offset and fails the limit. With a base of 0x20000000, address
    // 0x1FFFFFFC gives 0xFFFFFFFC. The compare covers the first byte of the item, so the limit
    // itself has to leave room for the rest.
    const std::uint32_t offset = address - (literal ? cpu.code_base : cpu.data_base);
    if (offset >= (literal ? cpu.code_load_limit : cpu.data_load_limit)) [[unlikely]] {
      // No register has been changed yet, so the slow version can work out the same address again
      // from the start.
      return load_single<kBytes, kSigned, kMode, kSize, kDest, true>(cpu, d);
    }
    value = load_le<kBytes>((literal ? cpu.code_host : cpu.data_host) + offset);
  } else {
    // The slow side gets the full address, not the window offset. On failure d itself is returned,
    // with neither the target nor Rn written.
    const Loaded loaded_value = cpu.load_slow(d, address, kBytes);
    if (!loaded_value.ok) {
      return d;
    }
    value = loaded_value.value;
  }
  // Rn is written before the value is put away, because loaded ends the handler and, for the PC,
  // goes through bx. indexed_fields refuses Rt = Rn, so the two register writes cannot collide.
  write_back<kMode>(s, d);
  return loaded<kDest, kSize>(cpu, d, extend_loaded<kBytes, kSigned>(value));
}

template <unsigned kBytes, Mode kMode, unsigned kSize, bool kSlow = false>
[[gnu::noinline]] const Decoded* store_single(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t address = address_of<kMode>(s, d);
  // Read as a full register; kBytes tells the store how much of it to write.
  const std::uint32_t value = s.r[d->d];
  if constexpr (!kSlow) {
    const std::uint32_t offset = address - cpu.data_base;
    // Stores have a limit of their own, apart from data_load_limit, so an address that loads
    // directly may still have to take the slow side when stored to.
    if (offset >= cpu.data_store_limit) [[unlikely]] {
      return store_single<kBytes, kMode, kSize, true>(cpu, d);
    }
    store_le<kBytes>(cpu.data_host + offset, value);
  } else if (!cpu.store_slow(d, address, kBytes, value)) {
    return d;
  }
  // Reached after a completed store only; a failed slow store has returned d above with Rn
  // unchanged.
  write_back<kMode>(s, d);
  return next<kSize>(d);
}

// LDRD, STRD: Rt (d) and Rt2 (a) at a word-aligned address; both words
// from the data window in use directly when it holds them.
template <bool kLoad, bool kIndex, bool kWriteback, bool kSlow = false>
[[gnu::noinline]] const Decoded* dual(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  // The base is read once, up front. Without writeback Rt or Rt2 may be Rn, and the address must
  // not change when the first loaded word overwrites it.
  const std::uint32_t base = s.r[d->n];
  const std::uint32_t offset_address = base + d->imm;
  const std::uint32_t address = kIndex ? offset_address : base;
  const std::uint32_t offset = address - cpu.data_base;
  if constexpr (!kSlow) {
    // For a load, the second word must start below the limit too. With a limit of 0x100, offset
    // 0xF8 passes (8 > 4) and 0xFC does not (4 > 4 fails). The first compare must come first, as
    // it keeps the subtraction from wrapping. For a store, direct_store_block is asked about the 8
    // bytes and just its null result is used; the writes go through data_host, so a non-null
    // result has to mean the data window.
    const bool direct = kLoad ? offset < cpu.data_load_limit && cpu.data_load_limit - offset > 4U
                              : cpu.direct_store_block(address, 8) != nullptr;
    // A misaligned address also goes to the slow version, which raises the fault, so the direct
    // path has no fault call of its own.
    if (!direct || (address & 3U) != 0U) [[unlikely]] {
      return dual<kLoad, kIndex, kWriteback, true>(cpu, d);
    }
    if constexpr (kLoad) {
      s.r[d->d] = load_le<4>(cpu.data_host + offset);
      s.r[d->a] = load_le<4>(cpu.data_host + offset + 4U);
    } else {
      store_le<4>(cpu.data_host + offset, s.r[d->d]);
      store_le<4>(cpu.data_host + offset + 4U, s.r[d->a]);
    }
  } else if ((address & 3U) != 0U) {
    // The fault is raised before either word is accessed; the last argument marks a store.
    return cpu.fault(d, Fault::Unaligned, address, 4, !kLoad);
  } else if constexpr (kLoad) {
    // Both words are read before a register is written. If the second read fails, Rt still has its
    // old value, which matters when Rt is also the base and the instruction is run again.
    const Loaded first = cpu.load_slow(d, address, 4);
    if (!first.ok) {
      return d;
    }
    const Loaded second = cpu.load_slow(d, address + 4U, 4);
    if (!second.ok) {
      return d;
    }
    s.r[d->d] = first.value;
    s.r[d->a] = second.value;
  } else if (!cpu.store_slow(d, address, 4, s.r[d->d]) || !cpu.store_slow(d, address + 4U, 4, s.r[d->a])) {
    // The second store is tried only after the first succeeded, so a failure here can come with
    // the first word already in memory. Rn is not written back in either case.
    return d;
  }
  if constexpr (kWriteback) {
    // Pre- and post-indexed forms both end with base + imm; kIndex only chose which address was
    // accessed.
    s.r[d->n] = offset_address;
  }
  return next<4>(d);
}

// LDRD from a literal. dual_literal_fields has already worked out the address in imm from the
// aligned PC and a multiple of 4, so no alignment check is made here. As in dual, both words are
// read before either register is written.
const Decoded* load_dual_literal(Cpu& cpu, const Decoded* d) {
  const Loaded first = cpu.load_literal<4>(d, d->imm);
  if (!first.ok) {
    return d;
  }
  const Loaded second = cpu.load_literal<4>(d, d->imm + 4U);
  if (!second.ok) {
    return d;
  }
  cpu.state.r[d->d] = first.value;
  cpu.state.r[d->a] = second.value;
  return next<4>(d);
}

// LDREX, LDREXB and LDREXH: a load that also opens the local monitor for the address it read.
template <unsigned kBytes>
const Decoded* load_exclusive(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t address = s.r[d->n] + d->imm;
  // The mask is 3 for a word, 1 for a halfword and 0 for a byte, so the byte form cannot fault
  // here.
  if ((address & (kBytes - 1U)) != 0U) {
    return cpu.fault(d, Fault::Unaligned, address, kBytes);
  }
  const Loaded value = cpu.load<kBytes>(d, address);
  if (!value.ok) {
    return d;
  }
  s.r[d->d] = value.value;
  // The monitor opens only once the load has succeeded; a failed one leaves the earlier monitor
  // state alone. A later load_exclusive replaces the address, so a single reservation is held at a
  // time.
  s.monitor_open = true;
  s.monitor_address = address;
  return next<4>(d);
}

// STREX Rd (a), Rt (d), [Rn, #imm].
template <unsigned kBytes>
const Decoded* store_exclusive(Cpu& cpu, const Decoded* d) {
  State& s = cpu.state;
  const std::uint32_t address = s.r[d->n] + d->imm;
  // Alignment is checked ahead of the monitor, so a misaligned address faults even when the store
  // would not have been done.
  if ((address & (kBytes - 1U)) != 0U) {
    return cpu.fault(d, Fault::Unaligned, address, kBytes, true);
  }
  // 1 reports that nothing was stored, 0 that the store was done. The program sees this in Rd and
  // usually retries from LDREX on 1.
  std::uint32_t status = 1;
  if (s.monitor_open && s.monitor_address == address) {
    if (!cpu.store<kBytes>(d, address, s.r[d->d])) {
      // A failed store returns with the monitor still open and Rd unwritten, so the instruction
      // can run again with the same outcome open to it.
      return d;
    }
    status = 0;
  }
  s.r[d->a] = status;
  // The monitor closes whether or not the store was done: a second STREX to the same address
  // without a new LDREX gets status 1.
  s.monitor_open = false;
  return next<4>(d);
}

// --- Field extraction -----------------------------------------------------

// 16-bit: Rt [2:0], Rn [5:3], imm5 [10:6] scaled to the item.
template <unsigned kScale>
bool imm5_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.n = reg3(insn, 3);
  // kScale must equal the item size of the handler in the same row. An imm5 of 3 means offset 3
  // for a byte, 6 for a halfword and 12 for a word.
  d.imm = bits(insn, 10, 6) * kScale;
  return true;
}

// 16-bit register offset: Rt [2:0], Rn [5:3], Rm [8:6].
bool register16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 0);
  d.n = reg3(insn, 3);
  // These forms have no shift, and d.y is not set here, so it must already be 0 when address_of
  // shifts Rm by it.
  d.m = reg3(insn, 6);
  return true;
}

// [SP, #imm8 * 4]: Rt [10:8].
bool sp_relative_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 8);
  // With SP put in as an ordinary base register, the plain Mode::Offset handlers serve these forms
  // too.
  d.n = 13;
  d.imm = bits(insn, 7, 0) * 4U;
  return true;
}

// LDR Rt, [PC, #imm8 * 4]: the PC is known at decode time, so the final address is stored in imm
// and the handler does no arithmetic. d.pc must be set before this runs. The offset is only added:
// an imm8 of 2 gives the aligned PC + 8.
bool literal16_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg3(insn, 8);
  d.imm = pc_aligned(d.pc) + bits(insn, 7, 0) * 4U;
  return true;
}

// What a 32-bit load or store may have as Rt: a word load may write SP or
// the PC (another handler); bytes and halves neither; stores of a word SP.
enum class Item : std::uint8_t { Word, Narrow };

// Returns false for a target the form may not have. For a word load it may also replace d.fn, so
// the row's own handler must not be put back over it after extraction. This keeps the test for SP
// and PC out of the handlers at run time.
template <Item kItem, bool kLoad>
bool target_allowed(Decoded& d, Handler to_sp, Handler to_pc) {
  if (kItem == Item::Narrow) {
    return !sp_or_pc(d.d);
  }
  if (!kLoad) {
    return d.d != 15U;
  }
  // With no SP handler given, r13 passes with the plain handler, so a caller that passes null has
  // to deal with SP itself, as indexed_fields does.
  if (d.d == 13U && to_sp != nullptr) {
    d.fn = to_sp;
  } else if (d.d == 15U) {
    // Without a PC handler the form is refused; the plain one would write r[15] as a number
    // instead of branching.
    if (to_pc == nullptr) {
      return false;
    }
    d.fn = to_pc;
  }
  return true;
}

// Rt [15:12], Rn [19:16], imm12.
template <Item kItem, bool kLoad, Handler kToSp = nullptr, Handler kToPc = nullptr>
bool imm12_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.n = reg(insn, 16);
  d.imm = bits(insn, 11, 0);
  // For loads, Rn = 15 is the literal form, which has a row of its own in loads32.
  return d.n != 15U && target_allowed<kItem, kLoad>(d, kToSp, kToPc);
}

// Rt 1 P U W imm8: U at [9]; negative offsets and the unprivileged forms.
template <Item kItem, bool kLoad, Handler kToSp = nullptr, Handler kToPc = nullptr>
bool imm8_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.n = reg(insn, 16);
  const std::uint32_t imm8 = bits(insn, 7, 0);
  // Stored so that the handler can add it in both directions: imm8 = 4 with U clear becomes
  // 0xFFFFFFFC.
  d.imm = bit(insn, 9) ? imm8 : 0U - imm8;
  return d.n != 15U && target_allowed<kItem, kLoad>(d, kToSp, kToPc);
}

// The unprivileged forms: no PC or SP as Rt.
bool unprivileged_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.n = reg(insn, 16);
  // U is fixed to 1 by the row's mask and value, so the offset is only added and needs no sign
  // handling.
  d.imm = bits(insn, 7, 0);
  return d.n != 15U && !sp_or_pc(d.d);
}

// Pre- and post-indexed: Rn written back, so Rn is neither PC nor Rt.
template <Item kItem, bool kLoad, Handler kToPc = nullptr>
bool indexed_fields(Decoded& d, std::uint32_t insn) {
  if (!imm8_fields<kItem, kLoad, nullptr, kToPc>(d, insn)) {
    return false;
  }
  // With Rt = Rn the loaded or stored value and the written-back address would compete for one
  // register. The last part refuses a word load to SP: imm8_fields was given no SP handler and
  // lets it through, and the plain handler would not clear the low two bits. Storing SP with
  // writeback stays allowed.
  return d.n != d.d && !(kLoad && kItem == Item::Word && d.d == 13U);
}

// Rt 0 00000 imm2 Rm.
template <Item kItem, bool kLoad, Handler kToSp = nullptr, Handler kToPc = nullptr>
bool register32_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.n = reg(insn, 16);
  d.m = reg(insn, 0);
  // Two bits, so the index is shifted by 0 to 3: y = 2 with Rm = 5 adds 20 to Rn.
  d.y = static_cast<std::uint8_t>(bits(insn, 5, 4));
  return d.n != 15U && !sp_or_pc(d.m) && target_allowed<kItem, kLoad>(d, kToSp, kToPc);
}

// 1111 100S U sz 1 1111 | Rt imm12.
template <Item kItem, Handler kToSp = nullptr, Handler kToPc = nullptr>
bool literal32_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  const std::uint32_t imm12 = bits(insn, 11, 0);
  // Unlike the 16-bit form this one reaches both ways: from an aligned PC of 0x1004, an imm12 of 8
  // gives 0x100C with U set and 0xFFC with U clear.
  d.imm = bit(insn, 23) ? pc_aligned(d.pc) + imm12 : pc_aligned(d.pc) - imm12;
  return target_allowed<kItem, true>(d, kToSp, kToPc);
}

// The preload hints: only the registers, for the disassembly.
bool hint_fields(Decoded& d, std::uint32_t insn) {
  // Rm and the immediate overlap in the instruction, and both are taken whatever the form; each
  // row's operand text picks the one to show.
  d.n = reg(insn, 16);
  d.m = reg(insn, 0);
  d.imm = bits(insn, 11, 0);
  return true;
}

// LDRD, STRD: Rt Rt2 imm8, U at [23].
template <bool kWriteback>
bool dual_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.d = reg(insn, 12);
  d.a = reg(insn, 8);
  const std::uint32_t offset = bits(insn, 7, 0) * 4U;
  // Scaled by 4 and negated if U is clear: an imm8 of 2 becomes 8 or 0xFFFFFFF8. Rn itself may be
  // misaligned, which is why dual still checks the address.
  d.imm = bit(insn, 23) ? offset : 0U - offset;
  if (sp_or_pc(d.d) || sp_or_pc(d.a) || d.n == 15U) {
    return false;
  }
  // The written-back address would overwrite a loaded word, or clash with a register being stored.
  // Without writeback the overlap is allowed, as dual reads the base first.
  if (kWriteback && (d.n == d.d || d.n == d.a)) {
    return false;
  }
  // Bit 20 marks a load. Two words cannot both end up in one register, but a store may write the
  // same register twice.
  return !(bit(insn, 20) && d.d == d.a);
}

// LDRD Rt, Rt2, [PC, #+/-imm8 * 4]: imm becomes the final address, as in literal32_fields. No Rn
// is kept, and the pair must be two different registers because this is a load.
bool dual_literal_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.a = reg(insn, 8);
  const std::uint32_t offset = bits(insn, 7, 0) * 4U;
  d.imm = bit(insn, 23) ? pc_aligned(d.pc) + offset : pc_aligned(d.pc) - offset;
  return !sp_or_pc(d.d) && !sp_or_pc(d.a) && d.d != d.a;
}

// LDREX Rt, [Rn, #imm8 * 4]; LDREXB/H Rt, [Rn].
template <bool kWordOffset>
bool load_exclusive_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.n = reg(insn, 16);
  // The byte and halfword forms have no offset, and a zero imm lets them share the handler with
  // the word form.
  d.imm = kWordOffset ? bits(insn, 7, 0) * 4U : 0U;
  return !sp_or_pc(d.d) && d.n != 15U;
}

// STREX Rd, Rt, [Rn, #imm8 * 4] (Rd [11:8]); STREXB/H Rd [3:0].
template <bool kWordOffset>
bool store_exclusive_fields(Decoded& d, std::uint32_t insn) {
  d.d = reg(insn, 12);
  d.n = reg(insn, 16);
  // The word form uses the low byte for its offset, so Rd sits at [11:8]; in the other two those
  // bits are fixed and Rd moves to [3:0].
  d.a = kWordOffset ? reg(insn, 8) : reg(insn, 0);
  d.imm = kWordOffset ? bits(insn, 7, 0) * 4U : 0U;
  // Rd receives the status, so it may be neither the base nor the stored register.
  return !sp_or_pc(d.d) && !sp_or_pc(d.a) && d.n != 15U && d.a != d.n && d.a != d.d;
}

// --- Rows -----------------------------------------------------------------

constexpr TimingRule kSingle = TimingRule::Single;

// Fills in what the 16-bit loads share: width, class and the Single timing rule. The literal LDR
// calls row directly, because it has a timing rule of its own.
template <unsigned kBytes, bool kSigned>
constexpr Encoding load16(std::string_view name, std::uint32_t mask, std::uint32_t value, Extract extract,
                          Handler handler, std::string_view operands) {
  return row(name, 16, mask, value, extract, handler, C::Load, kSingle, operands);
}
constexpr Encoding store16(std::string_view name, std::uint32_t mask, std::uint32_t value, Extract extract,
                           Handler handler, std::string_view operands) {
  return row(name, 16, mask, value, extract, handler, C::Store, kSingle, operands);
}

// The 32-bit single loads and stores, by size (sz at [22:21]) and sign
// ([24]); the second halfword's [11:8] tells the immediate forms apart.
constexpr std::uint32_t single(unsigned sz, bool load, bool sign) {
  // A word load, single(2, true, false), gives 0xF8500000; the imm12 form of it, with kImm12
  // added, is 0xF8D00000.
  return 0xF8000000U | (sign ? 0x01000000U : 0U) | (sz << 21U) | (load ? 0x00100000U : 0U);
}
// Bit 23: set, the low 12 bits are one positive offset; clear, [11:8] selects the form. A literal
// load is the exception, where the same bit is U.
constexpr std::uint32_t kImm12 = 0x00800000U;

// kSz is the encoded size and must agree with kBytes: 0 for 1, 1 for 2, 2 for 4. With bit 23 clear
// the forms are told apart by [11:8]: 0xE unprivileged, 0xC negative offset, 9 or 0xB
// post-indexed, 0xD or 0xF pre-indexed, and [11:6] = 0 for a register offset. Their masks do not
// overlap, so the order within this table is free.
template <unsigned kBytes, unsigned kSz>
constexpr std::array<Encoding, 6> stores32(std::string_view name, std::string_view unprivileged) {
  constexpr Item kItem = kBytes == 4U ? Item::Word : Item::Narrow;
  constexpr std::uint32_t base = single(kSz, false, false);
  return {
      row(name, 32, 0xFFF00000U, base | kImm12, imm12_fields<kItem, false>, store_single<kBytes, Mode::Offset, 4>, C::Store, kSingle,
          "{d}, [{n}, {i}]"),
      row(unprivileged, 32, 0xFFF00F00U, base | 0x0E00U, unprivileged_fields, store_single<kBytes, Mode::Offset, 4>, C::Store,
          kSingle, "{d}, [{n}, {i}]"),
      row(name, 32, 0xFFF00F00U, base | 0x0C00U, imm8_fields<kItem, false>, store_single<kBytes, Mode::Offset, 4>, C::Store, kSingle,
          "{d}, [{n}, {o}]"),
      row(name, 32, 0xFFF00D00U, base | 0x0900U, indexed_fields<kItem, false>, store_single<kBytes, Mode::Post, 4>, C::Store,
          kSingle, "{d}, [{n}], {o}"),
      row(name, 32, 0xFFF00D00U, base | 0x0D00U, indexed_fields<kItem, false>, store_single<kBytes, Mode::Pre, 4>, C::Store,
          kSingle, "{d}, [{n}, {o}]!"),
      row(name, 32, 0xFFF00FC0U, base, register32_fields<kItem, false>, store_single<kBytes, Mode::Register, 4>, C::Store, kSingle,
          "{d}, [{n}, {m}{s}]"),
  };
}

// The preload and memory hints a byte or halfword load with Rt = PC is.
constexpr std::array<Encoding, 4> hints32(std::string_view name, std::uint32_t base) {
  return {
      row(name, 32, 0xFF7FF000U, base | 0x000FF000U, hint_fields, no_operation<4>, C::DataProcessing, TimingRule::None,
          "{t}"),
      row(name, 32, 0xFFF0F000U, base | kImm12 | 0xF000U, hint_fields, no_operation<4>, C::DataProcessing,
          TimingRule::None, "[{n}, {i}]"),
      row(name, 32, 0xFFF0FF00U, base | 0xFC00U, hint_fields, no_operation<4>, C::DataProcessing, TimingRule::None,
          "[{n}]"),
      row(name, 32, 0xFFF0FFC0U, base | 0xF000U, hint_fields, no_operation<4>, C::DataProcessing, TimingRule::None,
          "[{n}, {m}]"),
  };
}

// The load counterpart of stores32, with a literal row in front. That row matches Rn = 15 with bit
// 23 either way, so the rows after it match some of the same instructions by mask; their
// extractors refuse Rn = 15.
template <unsigned kBytes, bool kSigned, unsigned kSz>
constexpr std::array<Encoding, 7> loads32(std::string_view name, std::string_view unprivileged) {
  constexpr bool kWord = kBytes == 4U;
  constexpr Item kItem = kWord ? Item::Word : Item::Narrow;
  constexpr std::uint32_t base = single(kSz, true, kSigned);
  // Shared by the imm12 and the negative imm8 rows, since both run as Mode::Offset. For bytes and
  // halfwords they are null, as target_allowed refuses SP and PC there before it looks at them.
  constexpr Handler kOffsetSp = kWord ? load_single<kBytes, kSigned, Mode::Offset, 4, Dest::Sp> : nullptr;
  constexpr Handler kOffsetPc = kWord ? load_single<kBytes, kSigned, Mode::Offset, 4, Dest::Pc> : nullptr;
  return {
      row(name, 32, 0xFF7F0000U, base | 0x000F0000U,
          literal32_fields<kItem, kWord ? load_single<kBytes, kSigned, Mode::Literal, 4, Dest::Sp> : nullptr,
                           kWord ? load_single<kBytes, kSigned, Mode::Literal, 4, Dest::Pc> : nullptr>,
          load_single<kBytes, kSigned, Mode::Literal, 4>, C::Load, kSingle, "{d}, {t}"),
      row(name, 32, 0xFFF00000U, base | kImm12, imm12_fields<kItem, true, kOffsetSp, kOffsetPc>,
          load_single<kBytes, kSigned, Mode::Offset, 4>, C::Load, kSingle, "{d}, [{n}, {i}]"),
      row(unprivileged, 32, 0xFFF00F00U, base | 0x0E00U, unprivileged_fields, load_single<kBytes, kSigned, Mode::Offset, 4>, C::Load,
          kSingle, "{d}, [{n}, {i}]"),
      row(name, 32, 0xFFF00F00U, base | 0x0C00U, imm8_fields<kItem, true, kOffsetSp, kOffsetPc>,
          load_single<kBytes, kSigned, Mode::Offset, 4>, C::Load, kSingle, "{d}, [{n}, {o}]"),
      row(name, 32, 0xFFF00D00U, base | 0x0900U,
          indexed_fields<kItem, true, kWord ? load_single<kBytes, kSigned, Mode::Post, 4, Dest::Pc> : nullptr>,
          load_single<kBytes, kSigned, Mode::Post, 4>, C::Load, kSingle, "{d}, [{n}], {o}"),
      row(name, 32, 0xFFF00D00U, base | 0x0D00U,
          indexed_fields<kItem, true, kWord ? load_single<kBytes, kSigned, Mode::Pre, 4, Dest::Pc> : nullptr>,
          load_single<kBytes, kSigned, Mode::Pre, 4>, C::Load, kSingle, "{d}, [{n}, {o}]!"),
      row(name, 32, 0xFFF00FC0U, base,
          register32_fields<kItem, true, kWord ? load_single<kBytes, kSigned, Mode::Register, 4, Dest::Sp> : nullptr,
                            kWord ? load_single<kBytes, kSigned, Mode::Register, 4, Dest::Pc> : nullptr>,
          load_single<kBytes, kSigned, Mode::Register, 4>, C::Load, kSingle, "{d}, [{n}, {m}{s}]"),
  };
}

// Joins tables of different lengths into one array at compile time, keeping the order of the
// arguments.
template <std::size_t... kSizes>
constexpr auto join(const std::array<Encoding, kSizes>&... parts) {
  std::array<Encoding, (kSizes + ...)> all{};
  // Index of the next free row, moved on after each copy: the 17 rows of kNarrow fill 0 to 16, so
  // the table after it starts at 17.
  std::size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), all.begin() + static_cast<std::ptrdiff_t>(at)), at += parts.size()), ...);
  return all;
}

// In each row the mask, the field extractor, the handler's item size and its instruction length (2
// here) have to agree. The register-offset forms differ in bits [11:9], so their values go up in
// steps of 0x200.
constexpr auto kNarrow = std::to_array<Encoding>({
    row("ldr", 16, 0xF800U, 0x4800U, literal16_fields, load_single<4, false, Mode::Literal, 2>, C::Load, TimingRule::Literal,
        "{d}, {t}"),
    store16("str", 0xFE00U, 0x5000U, register16_fields, store_single<4, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    store16("strh", 0xFE00U, 0x5200U, register16_fields, store_single<2, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    store16("strb", 0xFE00U, 0x5400U, register16_fields, store_single<1, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    load16<1, true>("ldrsb", 0xFE00U, 0x5600U, register16_fields, load_single<1, true, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    load16<4, false>("ldr", 0xFE00U, 0x5800U, register16_fields, load_single<4, false, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    load16<2, false>("ldrh", 0xFE00U, 0x5A00U, register16_fields, load_single<2, false, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    load16<1, false>("ldrb", 0xFE00U, 0x5C00U, register16_fields, load_single<1, false, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    load16<2, true>("ldrsh", 0xFE00U, 0x5E00U, register16_fields, load_single<2, true, Mode::Register, 2>, "{d}, [{n}, {m}]"),
    store16("str", 0xF800U, 0x6000U, imm5_fields<4>, store_single<4, Mode::Offset, 2>, "{d}, [{n}, {i}]"),
    load16<4, false>("ldr", 0xF800U, 0x6800U, imm5_fields<4>, load_single<4, false, Mode::Offset, 2>, "{d}, [{n}, {i}]"),
    store16("strb", 0xF800U, 0x7000U, imm5_fields<1>, store_single<1, Mode::Offset, 2>, "{d}, [{n}, {i}]"),
    load16<1, false>("ldrb", 0xF800U, 0x7800U, imm5_fields<1>, load_single<1, false, Mode::Offset, 2>, "{d}, [{n}, {i}]"),
    store16("strh", 0xF800U, 0x8000U, imm5_fields<2>, store_single<2, Mode::Offset, 2>, "{d}, [{n}, {i}]"),
    load16<2, false>("ldrh", 0xF800U, 0x8800U, imm5_fields<2>, load_single<2, false, Mode::Offset, 2>, "{d}, [{n}, {i}]"),
    store16("str", 0xF800U, 0x9000U, sp_relative_fields, store_single<4, Mode::Offset, 2>, "{d}, [sp, {i}]"),
    load16<4, false>("ldr", 0xF800U, 0x9800U, sp_relative_fields, load_single<4, false, Mode::Offset, 2>, "{d}, [sp, {i}]"),
});

// The flags of dual are load, indexed and writeback, and dual_fields must get the same writeback
// flag or its overlap checks will not fit the handler. The literal LDRD stands before the offset
// form, whose mask also matches Rn = 15 but whose extractor refuses it.
constexpr auto kDualAndExclusive = std::to_array<Encoding>({
    row("strex", 32, 0xFFF00000U, 0xE8400000U, store_exclusive_fields<true>, store_exclusive<4>, C::Store,
        TimingRule::Exclusive, "{a}, {d}, [{n}, {i}]"),
    row("ldrex", 32, 0xFFF00F00U, 0xE8500F00U, load_exclusive_fields<true>, load_exclusive<4>, C::Load,
        TimingRule::Exclusive, "{d}, [{n}, {i}]"),
    row("strexb", 32, 0xFFF00FF0U, 0xE8C00F40U, store_exclusive_fields<false>, store_exclusive<1>, C::Store,
        TimingRule::Exclusive, "{a}, {d}, [{n}]"),
    row("strexh", 32, 0xFFF00FF0U, 0xE8C00F50U, store_exclusive_fields<false>, store_exclusive<2>, C::Store,
        TimingRule::Exclusive, "{a}, {d}, [{n}]"),
    row("ldrexb", 32, 0xFFF00FFFU, 0xE8D00F4FU, load_exclusive_fields<false>, load_exclusive<1>, C::Load,
        TimingRule::Exclusive, "{d}, [{n}]"),
    row("ldrexh", 32, 0xFFF00FFFU, 0xE8D00F5FU, load_exclusive_fields<false>, load_exclusive<2>, C::Load,
        TimingRule::Exclusive, "{d}, [{n}]"),
    row("strd", 32, 0xFF700000U, 0xE8600000U, dual_fields<true>, dual<false, false, true>, C::StorePair,
        TimingRule::Pair, "{d}, {a}, [{n}], {o}"),
    row("ldrd", 32, 0xFF700000U, 0xE8700000U, dual_fields<true>, dual<true, false, true>, C::LoadPair,
        TimingRule::Pair, "{d}, {a}, [{n}], {o}"),
    row("strd", 32, 0xFF700000U, 0xE9400000U, dual_fields<false>, dual<false, true, false>, C::StorePair,
        TimingRule::Pair, "{d}, {a}, [{n}, {o}]"),
    row("ldrd", 32, 0xFF7F0000U, 0xE95F0000U, dual_literal_fields, load_dual_literal, C::LoadPair, TimingRule::Pair,
        "{d}, {a}, {t}"),
    row("ldrd", 32, 0xFF700000U, 0xE9500000U, dual_fields<false>, dual<true, true, false>, C::LoadPair,
        TimingRule::Pair, "{d}, {a}, [{n}, {o}]"),
    row("strd", 32, 0xFF700000U, 0xE9600000U, dual_fields<true>, dual<false, true, true>, C::StorePair,
        TimingRule::Pair, "{d}, {a}, [{n}, {o}]!"),
    row("ldrd", 32, 0xFF700000U, 0xE9700000U, dual_fields<true>, dual<true, true, true>, C::LoadPair,
        TimingRule::Pair, "{d}, {a}, [{n}, {o}]!"),
});

// Each hints32 table stands before the loads with the same base bits. The load rows also match Rt
// = PC by mask, but for bytes and halfwords their extractors refuse it. Word loads have no hint
// table, because there Rt = PC is a real branch.
constexpr auto kRows = join(kNarrow, kDualAndExclusive,
                            stores32<1, 0>("strb", "strbt"), stores32<2, 1>("strh", "strht"),
                            stores32<4, 2>("str", "strt"),
                            hints32("pld", single(0, true, false)), loads32<1, false, 0>("ldrb", "ldrbt"),
                            hints32("nop", single(1, true, false)), loads32<2, false, 1>("ldrh", "ldrht"),
                            loads32<4, false, 2>("ldr", "ldrt"),
                            hints32("pli", single(0, true, true)), loads32<1, true, 0>("ldrsb", "ldrsbt"),
                            hints32("nop", single(1, true, true)), loads32<2, true, 1>("ldrsh", "ldrsht"));

}  // namespace

// kRows has static storage, so the span stays valid for the whole run and callers need no copy.
std::span<const Encoding> load_store_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
