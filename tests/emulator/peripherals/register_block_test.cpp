// The access rules every model inherits, on a small block of its own.
#include "korvel/emu/peripherals/register_block.hpp"

#include <gtest/gtest.h>

#include "fake_board.hpp"

namespace korvel::emu::testing {
namespace {

// Each entry is a name, a lowest bit and, where given, a width: MODE covers bits 5:4 and TRIM bits
// 15:12. Together with the table, EN and MODE are writable (0x31), READY is read-only (0x100) and
// TRIM is fixed at its reset value (0xF000).
constexpr BitField kCtrlFields[] = {{"EN", 0}, {"MODE", 4, 2}, {"READY", 8}, {"TRIM", 12, 4}};
// clang-format off
constexpr RegisterInfo kTable[] = {
  // name    offset reset        writable     read-only    fixed
  {"CTRL",   0x00, 0x00008000U, 0x00000031U, 0x00000100U, 0x0000F000U, kCtrlFields, RegisterKind::ReadWrite, kAnyWidth},
  {"STAT",   0x04, 0x00000000U, 0x00000000U, 0x000000FFU, 0x00000000U, {},          RegisterKind::ReadOnly,  kWordOnly},
  {"CLEAR",  0x08, 0x00000000U, 0x000000FFU, 0x00000000U, 0x00000000U, {},          RegisterKind::WriteOnly, kHalfOrWord},
  {"SPARE",  0x10, 0x00000000U, 0x00000000U, 0x00000000U, 0x00000000U, {},          RegisterKind::Unmodelled},
};
// clang-format on

// CTRL with a READY status bit the test raises and drops; CLEAR records writes.
class Block final : public RegisterBlock {
 public:
  // The member initialisers run before the constructor body, so reset() has the last word and ctrl
  // starts at 0x8000, not 0.
  Block() : RegisterBlock("BLK", 0x40000000U, 0x400U, kTable) { reset(); }
  void reset() override {
    ctrl = kTable[0].reset;
    // Drops the record of bits seen as 1, which is what permits writing a read-only bit back.
    clear_last_reads();
  }
  std::uint32_t ctrl = 0;
  std::uint32_t cleared = 0;
  unsigned clear_lanes = 0;

 protected:
  std::uint32_t read_register(unsigned index) override { return peek_register(index); }
  // The index is the row in kTable. Rows other than CTRL give 0x5A, so a write-only register that
  // reads 0 shows the base class supplying the 0 itself.
  std::uint32_t peek_register(unsigned index) const override { return index == 0 ? ctrl : 0x5AU; }
  WriteResult write_register(unsigned index, std::uint32_t value, std::uint32_t lanes) override {
    // READY keeps its current state whatever is written, so only the test, acting as the hardware,
    // can change it.
    if (index == 0) ctrl = (ctrl & 0x100U) | (value & ~0x100U);
    if (index == 2) {
      cleared = value;
      clear_lanes = lanes;
    }
    return std::nullopt;
  }
};

TEST(RegisterBlock, NarrowWritesKeepOrZeroTheOtherBytesByKind) {
  Block b;
  ASSERT_FALSE(b.write(0x00, 1, 0x31U));
  EXPECT_EQ(b.ctrl, 0x00008031U) << "a byte write to a read-write register keeps its other bytes";
  ASSERT_FALSE(b.write(0x08, 2, 0x00A5U));
  EXPECT_EQ(b.cleared, 0x000000A5U) << "a halfword write to a write-only register writes zeros elsewhere";
  EXPECT_EQ(b.clear_lanes, 0x0000FFFFU);
  // A halfword at offset 0x0A is the upper half of CLEAR, so its bit 0 is register bit 16, outside
  // the writable 0xFF.
  EXPECT_EQ(refusal(b.write(0x0A, 2, 0x0001U)), "BLK CLEAR: write of 1 to reserved bit 16");
  EXPECT_EQ(std::get<std::uint32_t>(b.read(0x01, 1)), 0x80U) << "byte 1 of CTRL";
  EXPECT_EQ(std::get<std::uint32_t>(b.read(0x08, 4)), 0U) << "a write-only register reads 0";
}

TEST(RegisterBlock, ReadOnlyBitsMayBeWrittenBackAsLastRead) {
  Block b;
  EXPECT_EQ(refusal(b.write(0x00, 4, 0x00008101U)), "BLK CTRL: write of 1 to read-only bit READY")
      << "READY has never read 1";
  b.ctrl |= 0x100U;  // the hardware raises READY
  const std::uint32_t seen = std::get<std::uint32_t>(b.read(0x00, 4));
  b.ctrl &= ~0x100U;  // and drops it before the write-back
  // seen is 0x8100, so READY is written as 1 although it is now 0. That passes only because the
  // last read returned it as 1; an empty string means no refusal.
  EXPECT_EQ(refusal(b.write(0x00, 4, seen | 1U)), "") << "a read-modify-write carries back what it read";
}

TEST(RegisterBlock, RefusalsNameTheRegisterAndTheRule) {
  Block b;
  // The cases cover a hole between registers (0x0C), an offset past the table but inside the 0x400
  // block (0x40), and widths a register does not take. Writing 0 to CTRL is refused too, because
  // it would change TRIM.
  const struct {
    std::uint32_t offset;
    unsigned width;
    std::uint32_t value;
    bool write;
    const char* reason;
  } cases[] = {
      {0x00, 4, 0x00008002U, true, "BLK CTRL: write of 1 to reserved bit 1"},
      {0x00, 4, 0x00008006U, true, "BLK CTRL: write of 1 to reserved bits 1, 2"},
      {0x00, 4, 0x00000000U, true, "BLK CTRL: TRIM is not modelled here; only its reset value 0x8000 is accepted"},
      {0x04, 4, 0x00000000U, true, "BLK STAT: write to a read-only register"},
      {0x04, 2, 0, false, "BLK STAT: read of 2 bytes at offset 0x4 is not an access this register takes"},
      {0x09, 2, 0, true, "BLK CLEAR: write of 2 bytes at offset 0x9 is not an access this register takes"},
      {0x08, 1, 0, true, "BLK CLEAR: write of 1 bytes at offset 0x8 is not an access this register takes"},
      {0x0C, 4, 0, false, "BLK: no register at offset 0xC"},
      {0x40, 4, 0, true, "BLK: no register at offset 0x40"},
      {0x10, 4, 0, false, "BLK SPARE: read of a register that is not modelled"},
      {0x10, 4, 0, true, "BLK SPARE: write to a register that is not modelled"},
  };
  for (const auto& c : cases) {
    const std::string got = c.write ? refusal(b.write(c.offset, c.width, c.value)) : refusal(b.read(c.offset, c.width));
    EXPECT_EQ(got, c.reason);
  }
  EXPECT_EQ(b.ctrl, 0x00008000U) << "refused writes change nothing";
}

TEST(RegisterBlock, DescribeBitsNamesFieldsThenLooseBits) {
  // 0x131 has bits 0, 4, 5 and 8 set; MODE is named once for its two bits. Below, one set bit is
  // enough to name MODE, and bit 31, in no field, is given by number.
  EXPECT_EQ(describe_bits(kCtrlFields, 0x00000131U), "EN, MODE, READY");
  EXPECT_EQ(describe_bits(kCtrlFields, 0x80000010U), "MODE, bit 31");
}

}  // namespace
}  // namespace korvel::emu::testing
