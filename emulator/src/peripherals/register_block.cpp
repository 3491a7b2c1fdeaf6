/*
 * Provides the table-driven register window that the peripherals build on. An access is looked up
 * by word offset in slot_, checked against the register's table row and only then handed to the
 * derived class through read_register() or write_register(). Refusals are returned as an
 * AccessError that names the block and, where one was found, the register. last_read_ keeps the
 * last value returned for each register, which the write checks use to tolerate read-modify-write
 * sequences.
 */
#include "korvel/emu/peripherals/register_block.hpp"

#include "korvel/emu/hex.hpp"

#include <cstdio>
#include <stdexcept>

namespace korvel::emu {

namespace {

// A width of 32 is handled apart because shifting a 32-bit value by 32 is undefined; lane_mask()
// does the same for four bytes.
std::uint32_t field_mask(const BitField& f) {
  const std::uint32_t ones = f.width >= 32U ? 0xFFFFFFFFU : ((1U << f.width) - 1U);
  return ones << f.lsb;
}

std::uint32_t lane_mask(unsigned width) {
  return width >= 4U ? 0xFFFFFFFFU : ((1U << (8U * width)) - 1U);
}

}  // namespace

// Names each field the mask touches, once, even if only part of it is hit. Bits that belong to no
// listed field follow as "bit 20" and so on.
std::string describe_bits(std::span<const BitField> fields, std::uint32_t mask) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ", ";
    out += part;
  };
  std::uint32_t left = mask;
  for (const BitField& f : fields) {
    if ((left & field_mask(f)) != 0U) {
      add(f.name);
      left &= ~field_mask(f);
    }
  }
  for (unsigned bit = 0; bit < 32U; ++bit) {
    if ((left & (1U << bit)) != 0U) add("bit " + std::to_string(bit));
  }
  return out;
}

RegisterBlock::RegisterBlock(std::string name, std::uint32_t base, std::uint32_t size,
                             std::span<const RegisterInfo> registers)
    : name_(std::move(name)), base_(base), size_(size), registers_(registers),
      last_read_(registers.size(), 0U) {
  std::uint32_t top = 0;
  for (const RegisterInfo& r : registers_) top = r.offset > top ? r.offset : top;
  slot_.assign(top / 4U + 1U, -1);
  // The row index is stored in a signed byte, with -1 marking a word without a register.
  if (registers_.size() > 127U) throw std::logic_error("register table too large");
  for (std::size_t i = 0; i < registers_.size(); ++i) {
    const RegisterInfo& r = registers_[i];
    // Offsets must be word-aligned, inside the block and used once. A breach is a mistake in the
    // table, so it throws rather than returning an access error.
    if ((r.offset & 3U) != 0U || r.offset >= size_ || slot_[r.offset / 4U] != -1) {
      throw std::logic_error(name_ + " " + std::string(r.name) + ": bad register offset");
    }
    slot_[r.offset / 4U] = static_cast<std::int8_t>(i);
  }
}

int RegisterBlock::index_of(std::uint32_t offset) const {
  const std::uint32_t word = offset / 4U;
  return word < slot_.size() ? slot_[word] : -1;
}

AccessError RegisterBlock::refuse(unsigned index, std::string_view text) const {
  return AccessError{name_ + " " + std::string(registers_[index].name) + ": " + std::string(text)};
}

AccessError RegisterBlock::refuse_bits(unsigned index, std::string_view what, std::uint32_t mask) const {
  // "reserved bit 20", "read-only bits HSERDY, PLLRDY"
  std::string bits = describe_bits(registers_[index].fields, mask);
  // Drops the "bit " before unnamed bits, since the caller's text already says it: "bit 20, bit
  // 21" becomes "20, 21". A comma left in the list means there are several, which selects the
  // plural.
  for (std::size_t at = bits.find("bit "); at != std::string::npos; at = bits.find("bit ", at)) {
    bits.erase(at, 4);
  }
  const bool several = bits.find(',') != std::string::npos;
  return refuse(index, std::string(what) + (several ? " bits " : " bit ") + bits);
}

void RegisterBlock::clear_last_reads() {
  for (std::uint32_t& v : last_read_) v = 0U;
}

bool RegisterBlock::read_is_pure(std::uint32_t offset) const {
  const int found = index_of(offset & ~3U);
  return found >= 0 && registers_[static_cast<unsigned>(found)].pure_read;
}

ReadResult RegisterBlock::read(std::uint32_t offset, unsigned width) {
  if (const char* off = clock_off_reason()) return AccessError{off};
  const int found = index_of(offset & ~3U);
  if (found < 0) return AccessError{name_ + ": no register at offset " + format_hex_short(offset)};
  const auto index = static_cast<unsigned>(found);
  const RegisterInfo& r = registers_[index];
  if (r.kind == RegisterKind::Unmodelled) return refuse(index, "read of a register that is not modelled");
  // Bit n of widths permits accesses of n bytes. The test for more than 4 keeps the shift in
  // range, and bit 0 must stay clear in the tables, or a width of 0 would reach the modulo.
  if (width > 4U || (r.widths & (1U << width)) == 0U || (offset % width) != 0U) {
    return refuse(index, "read of " + std::to_string(width) + " bytes at offset " + format_hex_short(offset) +
                             " is not an access this register takes");
  }
  if (r.kind == RegisterKind::WriteOnly) return std::uint32_t{0};
  const std::uint32_t value = read_register(index);
  // The full register is remembered even for a narrow read.
  last_read_[index] = value;
  const unsigned shift = 8U * (offset & 3U);
  // A byte read at offset 0x15 shifts the register at 0x14 right by 8, so 0x1234 yields 0x12.
  return (value >> shift) & lane_mask(width);
}

WriteResult RegisterBlock::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (const char* off = clock_off_reason()) return AccessError{off};
  const int found = index_of(offset & ~3U);
  if (found < 0) return AccessError{name_ + ": no register at offset " + format_hex_short(offset)};
  const auto index = static_cast<unsigned>(found);
  const RegisterInfo& r = registers_[index];
  if (r.kind == RegisterKind::Unmodelled) return refuse(index, "write to a register that is not modelled");
  if (width > 4U || (r.widths & (1U << width)) == 0U || (offset % width) != 0U) {
    return refuse(index, "write of " + std::to_string(width) + " bytes at offset " + format_hex_short(offset) +
                             " is not an access this register takes");
  }
  if (r.kind == RegisterKind::ReadOnly) return refuse(index, "write to a read-only register");
  const unsigned shift = 8U * (offset & 3U);
  const std::uint32_t lanes = lane_mask(width) << shift;
  std::uint32_t full = (value << shift) & lanes;
  const std::uint32_t current = r.kind == RegisterKind::ReadWrite ? peek_register(index) : 0U;
  // Bytes outside the access keep their current value, taken with peek_register() so that no read
  // is recorded. For a write-only register they are 0, so a byte write to a set or clear register
  // acts on its own bits alone.
  if (r.kind == RegisterKind::ReadWrite) full |= current & ~lanes;

  if (const std::uint32_t bad = full & lanes & r.reserved(); bad != 0U) {
    return refuse_bits(index, "write of 1 to reserved", bad);
  }
  // A 1 in a read-only bit passes if the bit is set now or was set at the last read. Software can
  // thus write back a flag it saw even if the flag has dropped since.
  if (const std::uint32_t bad = full & lanes & r.read_only & ~(current | last_read_[index]); bad != 0U) {
    return refuse_bits(index, "write of 1 to read-only", bad);
  }
  // Fixed bits must equal their reset value, whether that is 0 or 1: clearing HSION in the RCC's
  // CR is refused, because it resets to 1.
  if (const std::uint32_t bad = (full ^ r.reset) & lanes & r.fixed; bad != 0U) {
    return refuse(index, describe_bits(r.fields, bad) +
                             " is not modelled here; only its reset value " + format_hex_short(r.reset & r.fixed & bad) +
                             " is accepted");
  }
  // The value can still carry read-only bits that passed the check, so write_register() has to
  // mask what it stores.
  return write_register(index, full, lanes);
}

}  // namespace korvel::emu
