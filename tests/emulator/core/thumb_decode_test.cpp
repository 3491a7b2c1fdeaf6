// The Thumb decoding the idle skip and the bus rely on, on encodings taken
// from the assembler (arm-none-eabi-as -mcpu=cortex-m4).
#include "korvel/emu_private/thumb_decode.hpp"

#include <gtest/gtest.h>

#include <initializer_list>

namespace korvel::emu {
namespace {

// Builds the mask that register_use reports, with bit n for register n: regs({1, 2}) is 0x0006,
// and 13 and 14 stand for SP and LR. An empty list gives 0, and a register named twice counts
// once.
std::uint16_t regs(std::initializer_list<unsigned> list) {
  std::uint16_t m = 0;
  for (unsigned r : list) {
    // The OR is computed as unsigned int, so the cast is needed to narrow it back to 16 bits.
    m = static_cast<std::uint16_t>(m | (1U << r));
  }
  return m;
}

// One encoding with its expected register masks. A 16-bit instruction has 0 as its second
// halfword; the text only labels a failure.
struct UseCase {
  const char* text;
  std::uint16_t first, second;
  std::uint16_t reads, writes;
};

// Every register an instruction reads and exactly those it writes; PC is
// never listed.
const UseCase kDecoded[] = {
    {"movs r1, r2", 0x0011, 0, regs({2}), regs({1})},
    {"lsls r3, r4, #2", 0x00A3, 0, regs({4}), regs({3})},
    {"adds r0, r1, r2", 0x1888, 0, regs({1, 2}), regs({0})},
    {"subs r5, r6, #3", 0x1EF5, 0, regs({6}), regs({5})},
    {"movs r7, #200", 0x27C8, 0, 0, regs({7})},
    {"cmp r2, #5", 0x2A05, 0, regs({2}), 0},
    {"adds r3, #1", 0x3301, 0, regs({3}), regs({3})},
    {"ands r0, r1", 0x4008, 0, regs({0, 1}), regs({0})},
    {"tst r2, r3", 0x421A, 0, regs({2, 3}), 0},
    {"muls r4, r5", 0x436C, 0, regs({4, 5}), regs({4})},
    {"add r8, r9", 0x44C8, 0, regs({8, 9}), regs({8})},
    {"cmp r10, r11", 0x45DA, 0, regs({10, 11}), 0},
    {"mov r12, r1", 0x468C, 0, regs({1}), regs({12})},
    {"bx lr", 0x4770, 0, regs({14}), 0},
    {"blx r3", 0x4798, 0, regs({3}), regs({14})},
    {"ldr r2, [pc, #8]", 0x4A02, 0, 0, regs({2})},
    {"str r1, [r2, r3]", 0x50D1, 0, regs({1, 2, 3}), 0},
    {"ldrb r4, [r5, r6]", 0x5DAC, 0, regs({5, 6}), regs({4})},
    {"str r0, [r1, #4]", 0x6048, 0, regs({0, 1}), 0},
    {"ldrh r2, [r3, #2]", 0x885A, 0, regs({3}), regs({2})},
    {"ldr r7, [sp, #8]", 0x9F02, 0, regs({13}), regs({7})},
    {"str r6, [sp, #4]", 0x9601, 0, regs({6, 13}), 0},
    {"add r1, sp, #16", 0xA904, 0, regs({13}), regs({1})},
    {"sub sp, #8", 0xB082, 0, regs({13}), regs({13})},
    {"cbz r3, ...", 0xB153, 0, regs({3}), 0},
    {"uxtb r1, r2", 0xB2D1, 0, regs({2}), regs({1})},
    {"push {r4, r5, lr}", 0xB530, 0, regs({4, 5, 13, 14}), regs({13})},
    {"cpsid i", 0xB672, 0, 0, 0},
    {"rev r0, r1", 0xBA08, 0, regs({1}), regs({0})},
    {"pop {r4, pc}", 0xBD10, 0, regs({13}), regs({4, 13})},
    {"nop", 0xBF00, 0, 0, 0},
    {"stmia r0!, {r1, r2}", 0xC006, 0, regs({0, 1, 2}), regs({0})},
    {"ldmia r3!, {r4, r5}", 0xCB30, 0, regs({3}), regs({3, 4, 5})},
    {"ldmia r3, {r3, r4}", 0xCB18, 0, regs({3}), regs({3, 4})},
    {"beq ...", 0xD0FE, 0, 0, 0},
    {"b ...", 0xE7FD, 0, 0, 0},
    {"subw r2, pc, #47", 0xF2AF, 0x022F, 0, regs({2})},
    {"bl ...", 0xF7FF, 0xFFD6, 0, regs({14})},
    {"mrs r7, PRIMASK", 0xF3EF, 0x8710, 0, regs({7})},
    {"msr PRIMASK, r7", 0xF387, 0x8810, regs({7}), 0},
    {"dmb sy", 0xF3BF, 0x8F5F, 0, 0},
    {"ldr.w r9, [pc, #648]", 0xF8DF, 0x9288, 0, regs({9})},
    {"ldr.w r3, [r8]", 0xF8D8, 0x3000, regs({8}), regs({3})},
    {"ldr.w r2, [r1, #-4]", 0xF851, 0x2C04, regs({1}), regs({2})},
    {"ldr.w r2, [r1], #4", 0xF851, 0x2B04, regs({1}), regs({1, 2})},
    {"ldr.w r2, [r1, #4]!", 0xF851, 0x2F04, regs({1}), regs({1, 2})},
    {"str.w r2, [r1, r3, lsl #2]", 0xF841, 0x2023, regs({1, 2, 3}), 0},
    {"ldrsh.w r0, [r1, #2]", 0xF9B1, 0x0002, regs({1}), regs({0})},
    {"strb.w r0, [r1, #100]", 0xF881, 0x0064, regs({0, 1}), 0},
    {"push.w {r4-r8, lr}", 0xE92D, 0x41F0, regs({4, 5, 6, 7, 8, 13, 14}), regs({13})},
    {"pop.w {r4-r8, pc}", 0xE8BD, 0x81F0, regs({13}), regs({4, 5, 6, 7, 8, 13})},
    {"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102, regs({2}), regs({0, 1})},
    {"strd r0, r1, [r2, #-8]!", 0xE962, 0x0102, regs({0, 1, 2}), regs({2})},
    {"add.w r0, r1, r2, lsl #3", 0xEB01, 0x00C2, regs({1, 2}), regs({0})},
    {"cmp.w r1, r2", 0xEBB1, 0x0F02, regs({1, 2}), 0},
    {"mov.w r0, #4096", 0xF44F, 0x5080, 0, regs({0})},
    {"cmp.w r3, #256", 0xF5B3, 0x7F80, regs({3}), 0},
    {"movw r0, #0x1234", 0xF241, 0x2034, 0, regs({0})},
    {"movt r0, #0x5678 (keeps the low half)", 0xF2C5, 0x6078, regs({0}), regs({0})},
    {"ubfx r1, r2, #3, #4", 0xF3C2, 0x01C3, regs({2}), regs({1})},
    {"bfi r1, r2, #3, #4", 0xF362, 0x01C6, regs({1, 2}), regs({1})},
    {"lsl.w r0, r1, r2", 0xFA01, 0xF002, regs({1, 2}), regs({0})},
    {"mul.w r0, r1, r2", 0xFB01, 0xF002, regs({1, 2}), regs({0})},
    {"umull r0, r1, r2, r3", 0xFBA2, 0x0103, regs({0, 1, 2, 3}), regs({0, 1})},
    {"udiv r0, r1, r2", 0xFBB1, 0xF0F2, regs({0, 1, 2}), regs({0})},
};

TEST(RegisterUse, DecodedInstructionsListTheirRegisters) {
  for (const UseCase& c : kDecoded) {
    SCOPED_TRACE(c.text);
    // Both halfwords are passed for narrow instructions too, so the decoder must tell the length
    // from the first one alone.
    const RegisterUse u = register_use(c.first, c.second);
    EXPECT_FALSE(u.unknown);
    // The read mask may hold more than the true inputs: umull r0, r1, r2, r3 and udiv r0, r1, r2
    // are expected to list their destinations as read too. A spare read is only cautious, whereas
    // a missing one would hide a dependency.
    EXPECT_EQ(u.reads, c.reads);
    // Base registers count as written when they are updated. ldmia r3!, {r4, r5} writes r3 to r5,
    // and post- and pre-indexed ldr.w write r1 besides r2. pop {r4, pc} gives only r4 and SP,
    // because PC is left out.
    EXPECT_EQ(u.writes, c.writes);
    // nop (0xBF00) shares its upper byte with IT and differs by a zero low nibble, so it must not
    // be counted as an IT block.
    EXPECT_EQ(u.it_count, 0U);
    // A first halfword from 0xE800 up starts a 32-bit instruction. The rows for b (0xE7FD) and
    // pop.w (0xE8BD) lie on either side of that limit.
    EXPECT_EQ(u.wide, c.second != 0U || c.first >= 0xE800U);
  }
}

// What the decoder does not cover must still get a usable answer, so it claims the widest set of
// reads. Several rows sit next to decoded ones: wfi shares 0xBFxx with nop, and svc and udf share
// 0xDxxx with the conditional branches.
TEST(RegisterUse, AnythingElseIsUnknownAndReadsEveryRegister) {
  const struct {
    const char* text;
    std::uint16_t first, second;
  } kUnknown[] = {
      {"tbb [pc, r1]", 0xE8DF, 0xF001}, {"vmov s0, r1", 0xEE00, 0x1A10}, {"wfi", 0xBF30, 0},
      {"svc #1", 0xDF01, 0},            {"udf #0", 0xDE00, 0},          {"ldrex r0, [r1]", 0xE851, 0x0F00},
      {"bkpt #0", 0xBE00, 0},
  };
  for (const auto& c : kUnknown) {
    SCOPED_TRACE(c.text);
    const RegisterUse u = register_use(c.first, c.second);
    EXPECT_TRUE(u.unknown);
    // Bits 0 to 14 are r0 to r12, SP and LR. Bit 15 stays clear because PC is not listed, even for
    // an unknown instruction.
    EXPECT_EQ(u.reads, 0x7FFFU);
  }
}

// The lowest set bit of the low nibble ends the block, so the count is 4 minus the zeros below
// that bit: 0xBF08 has three and gives 1, 0xBF02 has one and gives 3.
TEST(RegisterUse, AnItInstructionCountsTheInstructionsItMakesConditional) {
  EXPECT_EQ(register_use(0xBF08, 0).it_count, 1U);  // it eq
  EXPECT_EQ(register_use(0xBF04, 0).it_count, 2U);  // itt eq
  // Bits above the end marker choose between then and else. They do not change the length, so ite
  // counts 2 just as itt does.
  EXPECT_EQ(register_use(0xBF14, 0).it_count, 2U);  // ite ne
  EXPECT_EQ(register_use(0xBF02, 0).it_count, 3U);  // ittt eq
  EXPECT_EQ(register_use(0xBF01, 0).it_count, 4U);  // itttt eq
}

// Whether an instruction may read the condition flags, and whether it
// sets all of N, Z, C and V; one that sets only some does neither.
TEST(RegisterUse, TellsWhoReadsTheFlagsAndWhoSetsThemAll) {
  // The two answers are independent. adcs uses the old carry and then replaces all four flags, so
  // both are true; adc.w without the S suffix uses the carry and sets nothing.
  const struct {
    const char* text;
    std::uint16_t first, second;
    bool reads, sets;
  } kFlags[] = {
      {"cmp r2, #5", 0x2A05, 0, false, true},
      {"cmp r10, r11", 0x45DA, 0, false, true},
      {"cmn r0, r1", 0x42C8, 0, false, true},
      {"adds r0, r1, r2", 0x1888, 0, false, true},
      {"subs r5, r6, #3", 0x1EF5, 0, false, true},
      {"adds r3, #1", 0x3301, 0, false, true},
      {"negs r0, r1", 0x4248, 0, false, true},
      {"adcs r0, r1", 0x4148, 0, true, true},
      {"sbcs r0, r1", 0x4188, 0, true, true},
      {"cmp.w r1, r2", 0xEBB1, 0x0F02, false, true},
      {"cmp.w r3, #256", 0xF5B3, 0x7F80, false, true},
      {"subs.w r0, r1, #1", 0xF1B1, 0x0001, false, true},
      {"adc.w r0, r1, #1", 0xF141, 0x0001, true, false},
      {"rrx r0, r1", 0xEA4F, 0x0031, true, false},
      {"movs r1, r2", 0x0011, 0, false, false},
      {"movs r7, #200", 0x27C8, 0, false, false},
      {"ands r0, r1", 0x4008, 0, false, false},
      {"tst r2, r3", 0x421A, 0, false, false},
      {"lsls r3, r4, #2", 0x00A3, 0, false, false},
      {"ands.w r0, r1, #1", 0xF011, 0x0001, false, false},
      {"add.w r0, r1, r2, lsl #3", 0xEB01, 0x00C2, false, false},
      {"ldr r2, [pc, #8]", 0x4A02, 0, false, false},
      {"beq ...", 0xD0FE, 0, true, false},
      {"bne.w ...", 0xF47F, 0xAFFE, true, false},
      {"b ...", 0xE7FD, 0, false, false},
      {"it eq", 0xBF08, 0, true, false},
      {"mrs r0, APSR", 0xF3EF, 0x8000, true, false},
      {"mrs r7, PRIMASK", 0xF3EF, 0x8710, false, false},
      {"vmov s0, r1", 0xEE00, 0x1A10, true, false},
  };
  for (const auto& c : kFlags) {
    SCOPED_TRACE(c.text);
    // The second halfword can decide: both mrs rows start with 0xF3EF, and only 0x8000, which
    // names APSR, reads the flags; 0x8710 names PRIMASK.
    const RegisterUse u = register_use(c.first, c.second);
    // vmov is one of the unknown encodings above, and it is expected to read the flags and not to
    // set them. Both answers are the cautious ones, since they keep earlier flag values alive.
    EXPECT_EQ(u.flags_read, c.reads);
    // movs and ands leave V alone, so they count as not setting the flags. Reporting them as
    // setters would let a caller treat an old V as overwritten when it is still visible.
    EXPECT_EQ(u.flags_set, c.sets);
  }
}

TEST(SingleTransfer, GivesTheSizeAndTheAddressOfOneItem) {
  // Builds the register-offset form: the address is the base plus the index register shifted left,
  // with no immediate. str.w r2, [r1, r3, lsl #2] becomes indexed(4, 1, 3, 2), that is r1 + (r3 <<
  // 2).
  auto indexed = [](unsigned size, unsigned base, int index, unsigned shift) {
    SingleTransfer t{size, base, 0};
    t.index = index;
    t.shift = shift;
    return t;
  };
  // A negative offset is kept as a magnitude with add cleared, so [r1, #-4] has offset 4 and not
  // -4.
  SingleTransfer minus{4, 1, 4};
  minus.add = false;
  // With post-indexing the access uses the bare base and the offset is added afterwards. The
  // offset is still reported, so a caller has to look at post before adding it.
  SingleTransfer post{4, 1, 4};
  post.post = true;
  const struct {
    const char* text;
    std::uint16_t first, second;
    SingleTransfer expected;
  } kCases[] = {
      {"ldr r2, [pc, #8]", 0x4A02, 0, {4, 15, 8}},
      {"str r1, [r2, r3]", 0x50D1, 0, indexed(4, 2, 3, 0)},
      {"ldrb r4, [r5, r6]", 0x5DAC, 0, indexed(1, 5, 6, 0)},
      {"str r0, [r1, #4]", 0x6048, 0, {4, 1, 4}},
      {"ldrh r2, [r3, #2]", 0x885A, 0, {2, 3, 2}},
      {"ldr r7, [sp, #8]", 0x9F02, 0, {4, 13, 8}},
      {"ldr.w r9, [pc, #648]", 0xF8DF, 0x9288, {4, 15, 648}},
      {"ldr.w r2, [r1, #-4]", 0xF851, 0x2C04, minus},
      {"ldr.w r2, [r1], #4", 0xF851, 0x2B04, post},
      {"ldr.w r2, [r1, #4]!", 0xF851, 0x2F04, {4, 1, 4}},
      {"str.w r2, [r1, r3, lsl #2]", 0xF841, 0x2023, indexed(4, 1, 3, 2)},
      {"ldrsh.w r0, [r1, #2]", 0xF9B1, 0x0002, {2, 1, 2}},
      {"strb.w r0, [r1, #100]", 0xF881, 0x0064, {1, 1, 100}},
      {"ldrd r0, r1, [r2, #8]: not one item", 0xE9D2, 0x0102, {}},
      {"ldmia r3!, {r4, r5}: not one item", 0xCB30, 0, {}},
      {"adds r0, r1, r2: no transfer", 0x1888, 0, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // A default SingleTransfer means that there is no single item to describe. The pre-indexed
    // [r1, #4]! expects the same value as a plain [r1, #4]: the address is equal, and the base
    // update shows only in register_use.
    EXPECT_EQ(single_transfer(c.first, c.second), c.expected);
  }
}

}  // namespace
}  // namespace korvel::emu
