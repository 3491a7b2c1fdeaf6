// The timing classes of Thumb encodings taken from the assembler
// (arm-none-eabi-as -mcpu=cortex-m4 -mfpu=fpv4-sp-d16).
#include "korvel/emu_private/thumb_timing.hpp"

#include <gtest/gtest.h>

namespace korvel::emu {
namespace {

TEST(ThumbTiming, ClassesCarryWhatTheirCostDependsOn) {
  // The count includes PC: pop {r4, r5, r6, pc} moves 4 words and also sets writes_pc, while the
  // matching push of lr leaves it false.
  auto words = [](TimingClass kind, unsigned n, bool pc = false) {
    ThumbTiming t{kind};
    t.words = static_cast<std::uint8_t>(n);
    t.writes_pc = pc;
    return t;
  };
  ThumbTiming literal = words(TimingClass::Load, 1);
  literal.pc_relative = true;
  // The table entry counts as one item read relative to PC. writes_pc stays false here although
  // the instruction branches, so the class itself has to stand for the jump.
  ThumbTiming table = words(TimingClass::TableBranch, 1);
  table.pc_relative = table.wide = true;
  ThumbTiming pop_w = words(TimingClass::LoadMultiple, 9, true);
  pop_w.wide = true;
  // A divide takes a time that depends on its operands, so the result names the registers that
  // hold them, here r1 and r2.
  ThumbTiming sdiv{TimingClass::Divide, true};
  sdiv.dividend_register = 1;
  sdiv.divisor_register = 2;
  sdiv.signed_divide = true;
  ThumbTiming vpush = words(TimingClass::FpStoreMultiple, 4);
  vpush.wide = true;
  const struct {
    const char* text;
    std::uint16_t first, second;
    ThumbTiming expected;
  } kCases[] = {
      {"pop {r4, r5, r6, pc}", 0xBD70, 0, words(TimingClass::LoadMultiple, 4, true)},
      {"push {r4, r5, r6, lr}", 0xB570, 0, words(TimingClass::StoreMultiple, 4)},
      {"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, pop_w},
      {"ldr r0, [pc, #8]", 0x4802, 0, literal},
      {"tbb [pc, r1]", 0xE8DF, 0xF001, table},
      {"sdiv r0, r1, r2", 0xFB91, 0xF0F2, sdiv},
      {"vpush {s16-s19}", 0xED2D, 0x8A04, vpush},
      {"mov pc, r3", 0x469F, 0, ThumbTiming{TimingClass::DataProcessing, false, true}},
      {"mov r12, r1", 0x468C, 0, ThumbTiming{TimingClass::DataProcessing}},
      {"cmp r10, r11", 0x45DA, 0, ThumbTiming{TimingClass::DataProcessing}},
      {"str r0, [r1, #4]", 0x6048, 0, words(TimingClass::Store, 1)},
      {"ldrsb r0, [r1, r2]", 0x5688, 0, words(TimingClass::Load, 1)},
      {"strb r0, [r1, r2]", 0x5488, 0, words(TimingClass::Store, 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The whole struct is compared, so a stray field fails too. ldrsb (0x5688) and strb (0x5488)
    // differ only in bit 9, yet one is a load and the other a store.
    EXPECT_EQ(thumb_timing(c.first, c.second), c.expected);
  }
}

}  // namespace
}  // namespace korvel::emu
