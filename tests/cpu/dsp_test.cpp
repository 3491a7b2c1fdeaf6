// The DSP extension against hand-computed results and against Unicorn as
// the oracle: a table of cases per family, what is not the DSP's and what
// is UNPREDICTABLE, the table of encodings itself, and random operands for
// every encoding.
#include "cpu/dsp.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cpu/dsp_encodings.hpp"
#include "known_differences.hpp"
#include "korvel/emu/hex.hpp"
#include "oracle.hpp"

namespace korvel::emu::cpu {
namespace {

using lockstep::kFlashBase;
using lockstep::kSramBase;

// Moves four bits to APSR[19:16]. Bit 0 belongs to the lowest byte lane and bit 3 to the highest,
// so ge(0xC) is 0x000C0000, the top two lanes. The argument is not masked: a value above 0xF would
// spill into bit 20 and up.
constexpr std::uint32_t ge(std::uint32_t bits) { return bits << 16U; }

// What a DSP instruction may change: the core registers and APSR.
struct Registers {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t apsr = 0;
  // Compares all sixteen registers and the whole APSR, so a stray write to a register the
  // instruction does not name fails a test just as a wrong Rd does.
  bool operator==(const Registers&) const = default;
};

// Copies the two parts of the state that the tests compare. What else State holds is outside every
// comparison made here.
Registers registers_of(const State& s) { return {s.r, s.apsr}; }

// GoogleTest finds this by argument-dependent lookup, for failed EXPECT_EQ and for PrintToString.
// Each item starts with a space, so callers put none after their own label.
void PrintTo(const Registers& regs, std::ostream* out) {
  for (std::size_t i = 0; i < regs.r.size(); ++i) *out << " r" << i << "=" << format_hex(regs.r[i]);
  *out << " apsr=" << format_hex(regs.apsr);
}

// Registers no case names hold values of their own, so that a write to
// the wrong one shows.
State start_state(std::uint32_t apsr) {
  State s;
  // r5 becomes 0xA5A50505, for example. The largest index, 12, gives 0x0C0C, which stays inside
  // the low half, so the OR never disturbs the 0xA5A5 marker.
  for (std::size_t i = 0; i < 13; ++i) s.r[i] = 0xA5A50000U | (0x0101U * static_cast<std::uint32_t>(i));
  s.r[13] = kSramBase + 0x1000U;
  s.r[14] = 0x5A5A0E0EU;
  // The PC must point at the place where the instruction is loaded: reference() takes its load
  // address from before.r[15].
  s.r[15] = kFlashBase;
  s.apsr = apsr;
  return s;
}

// A 32-bit Thumb instruction lies in memory as two little-endian halfwords, the first one being
// the high half of `insn`. 0xFA91F002 therefore becomes 91 FA 02 F0, which is not the order of a
// plain little-endian word.
std::vector<std::uint8_t> instruction_bytes(std::uint32_t insn) {
  return {static_cast<std::uint8_t>(insn >> 16U), static_cast<std::uint8_t>(insn >> 24U),
          static_cast<std::uint8_t>(insn), static_cast<std::uint8_t>(insn >> 8U)};
}

// Unicorn's result made the architecture's by the rows of the known
// differences that apply to it (SMLAD's early overflow check is one).
Registers as_the_architecture_has_it(const State& before, std::uint32_t insn, const lockstep::OracleStep& step,
                                     const State& after) {
  const lockstep::Instruction instruction{before.r[15], static_cast<std::uint16_t>(insn >> 16U),
                                          static_cast<std::uint16_t>(insn & 0xFFFFU), true};
  const Settings settings{.unaligned_trap = false, .divide_by_zero_trap = false, .fp_access = true,
                          .fp_privileged_only = false};
  const lockstep::StepResult nothing_yet;  // (the rows a DSP instruction meets do not look at our side)
  const lockstep::StepView view{instruction, before, settings, nothing_yet};
  // Starts as the oracle's own state and exit. The rows then edit this copy in place, while `view`
  // keeps describing the instruction and the state before it.
  lockstep::StepResult theirs;
  theirs.state = after;
  theirs.exit = step.exit;
  // Each row is tested against the result as earlier rows have left it, so the order of the rows
  // can matter when more than one applies.
  for (const lockstep::KnownDifference& row : lockstep::known_differences()) {
    if (row.applies(view, theirs)) {
      row.reconcile(view, theirs);
    }
  }
  return registers_of(theirs.state);
}

// Rd = r0, Rn = r1, Rm = r2, Ra = r3.
struct Case {
  const char* assembly;
  std::uint32_t insn;
  // Values for r1, r2 and r3. run() loads all three even when the instruction has no Rm or Ra;
  // such cases give 0 for the unused one.
  std::uint32_t n, m, a;
  std::uint32_t apsr;
  std::uint32_t result;  // Rd
  // The complete APSR expected afterwards, not just the bits that change: flags the instruction
  // must preserve have to be repeated here.
  std::uint32_t apsr_after;
};

// Runs an instruction twice from one starting state, through execute_dsp and through the oracle.
// Hand-written cases pass through run() and expect_result(), which hold both sides to the same
// expected registers. The random test calls step_reference() directly, having loaded its code
// itself.
class DspTest : public ::testing::Test {
 protected:
  // `insn` run by the oracle from `before`, where the core's DSP part
  // would leave the PC alone.
  Registers reference(const State& before, std::uint32_t insn) {
    // Loading comes first because step_reference() only sets registers and steps; it relies on the
    // code already being at the PC.
    EXPECT_TRUE(oracle.load(before.r[15], instruction_bytes(insn)));
    return step_reference(before, insn);
  }
  // The same with `insn` already loaded at before.r[15].
  Registers step_reference(const State& before, std::uint32_t insn) {
    oracle.set_state(before);
    const lockstep::OracleStep step = oracle.step();
    // Exit::Limit is the expected end of a single step. Any other exit means the oracle did not
    // simply execute the instruction, and the message then gives its interrupt and error. This is
    // an EXPECT, so the registers are still compared afterwards.
    EXPECT_EQ(step.exit.exit, Exit::Limit) << format_hex(insn) << ": interrupt " << step.interrupt << ", error "
                                           << step.engine_error;
    Registers after = as_the_architecture_has_it(before, insn, step, oracle.state());
    // The oracle steps past the instruction, whereas execute_dsp is expected to leave r15 as it
    // was. Without this line every comparison would differ in the PC.
    after.r[15] = before.r[15];
    return after;
  }

  // Runs `insn` from `before` here and in the oracle; both must give
  // `expected`.
  void expect_result(const State& before, std::uint32_t insn, const Registers& expected) {
    // Works on a copy, since execute_dsp changes the state it is given and the oracle must start
    // from the same untouched `before`.
    State here = before;
    // A failed ASSERT leaves only this function: the oracle is not asked about this case, but the
    // caller's loop goes on with the next.
    ASSERT_EQ(execute_dsp(here, insn), DspOutcome::Done);
    // Both sides are compared with the written value and not with each other. A mistake in a table
    // row therefore fails twice, while an error in execute_dsp alone fails only the "here" line.
    EXPECT_EQ(registers_of(here), expected) << "here";
    EXPECT_EQ(reference(before, insn), expected) << "in the oracle";
  }

  // Each case from the start state with its operands in r1-r3.
  void run(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.assembly) + " with Rn " + format_hex(c.n) + ", Rm " + format_hex(c.m) + ", Ra " +
                   format_hex(c.a));
      State before = start_state(c.apsr);
      before.r[1] = c.n;
      before.r[2] = c.m;
      before.r[3] = c.a;
      // Expectations start as the registers before the instruction, and only r0 and the APSR are
      // replaced, so r1 to r15 must come out unchanged.
      Registers expected = registers_of(before);
      expected.r[0] = c.result;
      expected.apsr = c.apsr_after;
      expect_result(before, c.insn, expected);
    }
  }

  // GoogleTest builds a new fixture for each test, so tests do not share an oracle. Within one
  // test the loaded code stays between steps, which the random test depends on.
  lockstep::Oracle oracle;
};

// Adds nothing to DspTest; it gives the per-family tables a suite name of their own.
class DspFamilies : public DspTest {};

// GE starts as 0101, a pattern that halfword operations cannot produce because they set GE bits in
// pairs. Untouched GE bits can thus be told from bits that were cleared, set or written per
// halfword. Z is there to show that the condition flags survive.
constexpr std::uint32_t kFlagsZ = kApsrZ | ge(0x5);  // the APSR most parallel cases start from

TEST_F(DspFamilies, SignedAndUnsignedParallelAddSubtractSetGePerLane) {
  // Signed GE follows the exact result, before it is cut to the lane. In the first row the top
  // lane is 0x7FFF + 1 = 32768: it is stored as 0x8000, which looks negative, yet its GE bits are
  // set. The bottom lane is -32768 + 32767 = -1, so its bits are clear, giving 0xC. In the
  // exchanging forms, ASX adds in the top half and subtracts in the bottom, and SAX does the
  // reverse.
  const Case cases[] = {
      {"sadd16 r0, r1, r2", 0xFA91F002, 0x7FFF8000, 0x00017FFF, 0, kFlagsZ, 0x8000FFFF, kApsrZ | ge(0xC)},
      {"sasx r0, r1, r2", 0xFAA1F002, 0x00100020, 0x00030005, 0, kFlagsZ, 0x0015001D, kApsrZ | ge(0xF)},
      {"ssax r0, r1, r2", 0xFAE1F002, 0x00100020, 0x00300015, 0, kFlagsZ, 0xFFFB0050, kApsrZ | ge(0x3)},
      {"ssub16 r0, r1, r2", 0xFAD1F002, 0x80000005, 0x00010007, 0, kFlagsZ, 0x7FFFFFFE, kApsrZ | ge(0x0)},
      {"sadd8 r0, r1, r2", 0xFA81F002, 0x7F80FF01, 0x0180FF01, 0, kFlagsZ, 0x8000FE02, kApsrZ | ge(0x9)},
      {"ssub8 r0, r1, r2", 0xFAC1F002, 0x80017F00, 0x01FF8001, 0, kFlagsZ, 0x7F02FFFF, kApsrZ | ge(0x6)},
      // Unsigned: GE where a sum carries out of its lane, or a difference
      // does not borrow.
      {"uadd16 r0, r1, r2", 0xFA91F042, 0xFFFF0001, 0x00020002, 0, kFlagsZ, 0x00010003, kApsrZ | ge(0xC)},
      {"uasx r0, r1, r2", 0xFAA1F042, 0x00010002, 0x0003FFFF, 0, kFlagsZ, 0x0000FFFF, kApsrZ | ge(0xC)},
      {"usax r0, r1, r2", 0xFAE1F042, 0xFFFF0001, 0x0001FFFF, 0, kFlagsZ, 0x00000002, kApsrZ | ge(0xC)},
      {"usub16 r0, r1, r2", 0xFAD1F042, 0x00050007, 0x00060007, 0, kFlagsZ, 0xFFFF0000, kApsrZ | ge(0x3)},
      {"uadd8 r0, r1, r2", 0xFA81F042, 0xFF80017F, 0x01800101, 0, kFlagsZ, 0x00000280, kApsrZ | ge(0xC)},
      {"usub8 r0, r1, r2", 0xFAC1F042, 0x00FF1005, 0x01FE1006, 0, kFlagsZ, 0xFF0100FF, kApsrZ | ge(0x6)},
      // A string function's test for a zero byte: adding 0xFF to each
      // byte carries out of every byte but a zero one.
      {"uadd8 r0, r1, r2", 0xFA81F042, 0x41004243, 0xFFFFFFFF, 0, kFlagsZ, 0x40FF4142, kApsrZ | ge(0xB)},
  };
  run(cases);
}

TEST_F(DspFamilies, SaturatingAndHalvingParallelFormsLeaveGeAndQAlone) {
  // A clamped lane leaves no trace in the APSR: qadd16 limits 0x7FFF + 1 to 0x7FFF and Q stays
  // clear, unlike the 32-bit qadd. For the halving forms, the top byte of shsub8 is -128 - 127 =
  // -255, whose half, -127.5, rounds down to -128, or 0x80.
  const Case cases[] = {
      {"qadd16 r0, r1, r2", 0xFA91F012, 0x7FFF8000, 0x0001FFFF, 0, kFlagsZ, 0x7FFF8000, kFlagsZ},
      {"qasx r0, r1, r2", 0xFAA1F012, 0x7FFF8000, 0x00010001, 0, kFlagsZ, 0x7FFF8000, kFlagsZ},
      {"qsub8 r0, r1, r2", 0xFAC1F012, 0x807F0010, 0x01FF0020, 0, kFlagsZ, 0x807F00F0, kFlagsZ},
      {"uqadd8 r0, r1, r2", 0xFA81F052, 0xFF10F000, 0x0120200F, 0, kFlagsZ, 0xFF30FF0F, kFlagsZ},
      {"uqsub16 r0, r1, r2", 0xFAD1F052, 0x00050010, 0x00060001, 0, kFlagsZ, 0x0000000F, kFlagsZ},
      {"uqasx r0, r1, r2", 0xFAA1F052, 0x80000001, 0x00029000, 0, kFlagsZ, 0xFFFF0000, kFlagsZ},
      // Halving keeps the carry bit of the sum, and rounds toward minus
      // infinity.
      {"shadd16 r0, r1, r2", 0xFA91F022, 0x7FFF8000, 0x7FFF8000, 0, kFlagsZ, 0x7FFF8000, kFlagsZ},
      {"shadd16 r0, r1, r2", 0xFA91F022, 0xFFFF0003, 0xFFFE0000, 0, kFlagsZ, 0xFFFE0001, kFlagsZ},
      {"shsub8 r0, r1, r2", 0xFAC1F022, 0x807F0000, 0x7F800001, 0, kFlagsZ, 0x807F00FF, kFlagsZ},
      {"uhadd8 r0, r1, r2", 0xFA81F062, 0xFFFF0102, 0xFF010304, 0, kFlagsZ, 0xFF800203, kFlagsZ},
      {"uhsub16 r0, r1, r2", 0xFAD1F062, 0x00000001, 0x00010003, 0, kFlagsZ, 0xFFFFFFFF, kFlagsZ},
  };
  run(cases);
}

TEST_F(DspFamilies, EachParallelAddSubtractOnTheSameOperands) {
  // Rn bytes 01 7F FF 80, Rm bytes 80 FF 01 7F (lowest first): every lane
  // meets an edge of its range.
  constexpr std::uint32_t n = 0x80FF7F01;
  constexpr std::uint32_t m = 0x7F01FF80;
  // The same lanes show how the prefixes differ. The top halves 0x80FF + 0x7F01 make 0x10000
  // unsigned and 0 signed: sadd16 and shadd16 give 0x0000, uqadd16 clamps to 0xFFFF, and uhadd16
  // keeps the carry and gives 0x8000. For usax neither half meets its GE condition: 0x80FF -
  // 0xFF80 borrows and 0x7F01 + 0x7F01 does not carry.
  const Case cases[] = {
      {"sadd16 r0, r1, r2", 0xFA91F002, n, m, 0, kFlagsZ, 0x00007E81, kApsrZ | ge(0xF)},
      {"sasx r0, r1, r2", 0xFAA1F002, n, m, 0, kFlagsZ, 0x807F0000, kApsrZ | ge(0x3)},
      {"ssax r0, r1, r2", 0xFAE1F002, n, m, 0, kFlagsZ, 0x817FFE02, kApsrZ | ge(0x3)},
      {"ssub16 r0, r1, r2", 0xFAD1F002, n, m, 0, kFlagsZ, 0x01FE7F81, kApsrZ | ge(0x3)},
      {"sadd8 r0, r1, r2", 0xFA81F002, n, m, 0, kFlagsZ, 0xFF007E81, kApsrZ | ge(0x6)},
      {"ssub8 r0, r1, r2", 0xFAC1F002, n, m, 0, kFlagsZ, 0x01FE8081, kApsrZ | ge(0x3)},
      {"qadd16 r0, r1, r2", 0xFA91F012, n, m, 0, kFlagsZ, 0x00007E81, kFlagsZ},
      {"qasx r0, r1, r2", 0xFAA1F012, n, m, 0, kFlagsZ, 0x807F0000, kFlagsZ},
      {"qsax r0, r1, r2", 0xFAE1F012, n, m, 0, kFlagsZ, 0x817F7FFF, kFlagsZ},
      {"qsub16 r0, r1, r2", 0xFAD1F012, n, m, 0, kFlagsZ, 0x80007F81, kFlagsZ},
      {"qadd8 r0, r1, r2", 0xFA81F012, n, m, 0, kFlagsZ, 0xFF007E81, kFlagsZ},
      {"qsub8 r0, r1, r2", 0xFAC1F012, n, m, 0, kFlagsZ, 0x80FE7F7F, kFlagsZ},
      {"shadd16 r0, r1, r2", 0xFA91F022, n, m, 0, kFlagsZ, 0x00003F40, kFlagsZ},
      {"shasx r0, r1, r2", 0xFAA1F022, n, m, 0, kFlagsZ, 0xC03F0000, kFlagsZ},
      {"shsax r0, r1, r2", 0xFAE1F022, n, m, 0, kFlagsZ, 0xC0BF7F01, kFlagsZ},
      {"shsub16 r0, r1, r2", 0xFAD1F022, n, m, 0, kFlagsZ, 0x80FF3FC0, kFlagsZ},
      {"shadd8 r0, r1, r2", 0xFA81F022, n, m, 0, kFlagsZ, 0xFF003FC0, kFlagsZ},
      {"shsub8 r0, r1, r2", 0xFAC1F022, n, m, 0, kFlagsZ, 0x80FF4040, kFlagsZ},
      {"uadd16 r0, r1, r2", 0xFA91F042, n, m, 0, kFlagsZ, 0x00007E81, kApsrZ | ge(0xF)},
      {"uasx r0, r1, r2", 0xFAA1F042, n, m, 0, kFlagsZ, 0x807F0000, kApsrZ | ge(0xF)},
      {"usax r0, r1, r2", 0xFAE1F042, n, m, 0, kFlagsZ, 0x817FFE02, kApsrZ | ge(0x0)},
      {"usub16 r0, r1, r2", 0xFAD1F042, n, m, 0, kFlagsZ, 0x01FE7F81, kApsrZ | ge(0xC)},
      {"uadd8 r0, r1, r2", 0xFA81F042, n, m, 0, kFlagsZ, 0xFF007E81, kApsrZ | ge(0x6)},
      {"usub8 r0, r1, r2", 0xFAC1F042, n, m, 0, kFlagsZ, 0x01FE8081, kApsrZ | ge(0xC)},
      {"uqadd16 r0, r1, r2", 0xFA91F052, n, m, 0, kFlagsZ, 0xFFFFFFFF, kFlagsZ},
      {"uqasx r0, r1, r2", 0xFAA1F052, n, m, 0, kFlagsZ, 0xFFFF0000, kFlagsZ},
      {"uqsax r0, r1, r2", 0xFAE1F052, n, m, 0, kFlagsZ, 0x0000FE02, kFlagsZ},
      {"uqsub16 r0, r1, r2", 0xFAD1F052, n, m, 0, kFlagsZ, 0x01FE0000, kFlagsZ},
      {"uqadd8 r0, r1, r2", 0xFA81F052, n, m, 0, kFlagsZ, 0xFFFFFF81, kFlagsZ},
      {"uqsub8 r0, r1, r2", 0xFAC1F052, n, m, 0, kFlagsZ, 0x01FE0000, kFlagsZ},
      {"uhadd16 r0, r1, r2", 0xFA91F062, n, m, 0, kFlagsZ, 0x8000BF40, kFlagsZ},
      {"uhasx r0, r1, r2", 0xFAA1F062, n, m, 0, kFlagsZ, 0xC03F0000, kFlagsZ},
      {"uhsax r0, r1, r2", 0xFAE1F062, n, m, 0, kFlagsZ, 0xC0BF7F01, kFlagsZ},
      {"uhsub16 r0, r1, r2", 0xFAD1F062, n, m, 0, kFlagsZ, 0x00FFBFC0, kFlagsZ},
      {"uhadd8 r0, r1, r2", 0xFA81F062, n, m, 0, kFlagsZ, 0x7F80BF40, kFlagsZ},
      {"uhsub8 r0, r1, r2", 0xFAC1F062, n, m, 0, kFlagsZ, 0x007FC0C0, kFlagsZ},
  };
  run(cases);
}

TEST_F(DspFamilies, SelTakesEachByteFromRnWhereItsGeBitIsSet) {
  // Every byte of the two operands is different, so the result tells which register and which lane
  // it came from. With GE 0101, bytes 2 and 0 come from Rn and bytes 3 and 1 from Rm: 0xAA22CC44.
  // SEL reads GE and must leave it unchanged.
  const Case cases[] = {
      {"sel r0, r1, r2", 0xFAA1F082, 0x11223344, 0xAABBCCDD, 0, kApsrN | ge(0x5), 0xAA22CC44, kApsrN | ge(0x5)},
      {"sel r0, r1, r2", 0xFAA1F082, 0x11223344, 0xAABBCCDD, 0, ge(0xF), 0x11223344, ge(0xF)},
      {"sel r0, r1, r2", 0xFAA1F082, 0x11223344, 0xAABBCCDD, 0, ge(0x0), 0xAABBCCDD, ge(0x0)},
      {"sel r0, r1, r2", 0xFAA1F082, 0x11223344, 0xAABBCCDD, 0, ge(0x8), 0x11BBCCDD, ge(0x8)},
  };
  run(cases);
}

// The two instructions share one State, because the GE bits left by USUB8 are the input of SEL.
// Bytes 0x10 and 0x20 borrow, so GE bit 3 is clear and Rm's 0x20 is chosen; the three lower lanes
// do not borrow, equal bytes included, and take Rn. SEL then overwrites the differences USUB8 left
// in r0.
TEST_F(DspTest, UsubEightThenSelGiveTheBytewiseMaximum) {
  State s = start_state(0);
  s.r[1] = 0x10F00380;
  s.r[2] = 0x20E0037F;
  ASSERT_EQ(execute_dsp(s, 0xFAC1F042), DspOutcome::Done);  // usub8 r0, r1, r2
  ASSERT_EQ(execute_dsp(s, 0xFAA1F082), DspOutcome::Done);  // sel r0, r1, r2
  EXPECT_EQ(format_hex(s.r[0]), format_hex(0x20F00380));
}

// Q is sticky: the third row starts with Q set, does not saturate and must still end with it set.
// The doubling and the final sum saturate separately. For qdadd with 0x40000000, twice that is
// 2^31, clamped to 0x7FFFFFFF, and adding -1 gives 0x7FFFFFFE with Q. For qdsub, twice 0xC0000000
// is exactly -2^31, which fits and sets nothing.
TEST_F(DspFamilies, QaddFamilySaturatesTo32BitsAndSetsQ) {
  // qadd Rd, Rm, Rn: Rm is r2, Rn (the one doubled) r1.
  const Case cases[] = {
      {"qadd r0, r2, r1", 0xFA81F082, 0x00000001, 0x7FFFFFFF, 0, kApsrC, 0x7FFFFFFF, kApsrC | kApsrQ},
      {"qadd r0, r2, r1", 0xFA81F082, 0xFFFFFFFF, 0x00000005, 0, kApsrC, 0x00000004, kApsrC},
      {"qadd r0, r2, r1", 0xFA81F082, 0xFFFFFFFF, 0x00000005, 0, kApsrC | kApsrQ, 0x00000004, kApsrC | kApsrQ},
      {"qsub r0, r2, r1", 0xFA81F0A2, 0x00000001, 0x80000000, 0, kApsrC, 0x80000000, kApsrC | kApsrQ},
      {"qsub r0, r2, r1", 0xFA81F0A2, 0x00000007, 0x00000005, 0, kApsrC, 0xFFFFFFFE, kApsrC},
      // The doubling saturates though the sum would not.
      {"qdadd r0, r2, r1", 0xFA81F092, 0x40000000, 0xFFFFFFFF, 0, kApsrC, 0x7FFFFFFE, kApsrC | kApsrQ},
      {"qdadd r0, r2, r1", 0xFA81F092, 0x00000010, 0x00000001, 0, kApsrC, 0x00000021, kApsrC},
      {"qdsub r0, r2, r1", 0xFA81F0B2, 0xC0000000, 0x00000000, 0, kApsrC, 0x7FFFFFFF, kApsrC | kApsrQ},
      {"qdsub r0, r2, r1", 0xFA81F0B2, 0xC0000000, 0x80000000, 0, kApsrC, 0x00000000, kApsrC},
  };
  run(cases);
}

TEST_F(DspFamilies, SaturateSixteenClampsEachHalfAndSetsQ) {
  // The signed form encodes its width minus one and the unsigned form the width itself: #8 is 7 in
  // SSAT16 and 8 in USAT16. To 8 signed bits, 0x0080 (128) becomes 127 and 0xFF7F (-129) becomes
  // -128. A USAT16 to 0 bits allows only zero, so a half of 1 is clamped and sets Q, while an
  // operand of zero does not.
  const Case cases[] = {
      {"ssat16 r0, #8, r1", 0xF3210007, 0x0080FF7F, 0, 0, kApsrV, 0x007FFF80, kApsrV | kApsrQ},
      {"ssat16 r0, #8, r1", 0xF3210007, 0x007FFF80, 0, 0, kApsrV, 0x007FFF80, kApsrV},
      {"ssat16 r0, #16, r1", 0xF321000F, 0x80007FFF, 0, 0, kApsrV, 0x80007FFF, kApsrV},
      {"usat16 r0, #8, r1", 0xF3A10008, 0xFFFF0100, 0, 0, kApsrV, 0x000000FF, kApsrV | kApsrQ},
      {"usat16 r0, #0, r1", 0xF3A10000, 0x00010000, 0, 0, kApsrV, 0x00000000, kApsrV | kApsrQ},
      {"usat16 r0, #0, r1", 0xF3A10000, 0x00000000, 0, 0, kApsrV, 0x00000000, kApsrV},
      {"usat16 r0, #15, r1", 0xF3A1000F, 0x7FFF8000, 0, 0, kApsrV, 0x7FFF0000, kApsrV | kApsrQ},
  };
  run(cases);
}

TEST_F(DspFamilies, ExtendsRotateRmThenExtendAndAdd) {
  // The rotation comes before the byte or halfword is picked: 0x0000FF00 rotated by 8 has 0xFF at
  // the bottom, which is -1, and 0x100 - 1 = 0xFF. In the sxtab16 row a single 32-bit addition
  // would give 0x80010000; separate halves give 0x80000000. Overflow here sets no flags.
  const Case cases[] = {
      {"sxtab r0, r1, r2, ror #8", 0xFA41F092, 0x00000100, 0x0000FF00, 0, 0, 0x000000FF, 0},
      {"sxtah r0, r1, r2, ror #16", 0xFA01F0A2, 0x00010000, 0x80001234, 0, 0, 0x00008000, 0},
      {"uxtab r0, r1, r2, ror #24", 0xFA51F0B2, 0xFFFFFFFF, 0x80000000, 0, 0, 0x0000007F, 0},
      {"uxtah r0, r1, r2", 0xFA11F082, 0x00000001, 0xFFFFFFFF, 0, 0, 0x00010000, 0},
      {"sxtb16 r0, r2, ror #8", 0xFA2FF092, 0, 0x80FF7F01, 0, 0, 0xFF80007F, 0},
      // Each half adds on its own: no carry from the bottom into the top.
      {"sxtab16 r0, r1, r2", 0xFA21F082, 0x7FFFFFFF, 0x00010001, 0, 0, 0x80000000, 0},
      {"uxtb16 r0, r2, ror #16", 0xFA3FF0A2, 0, 0x11223344, 0, 0, 0x00440022, 0},
      {"uxtab16 r0, r1, r2", 0xFA31F082, 0x0001FFFF, 0x00FF0002, 0, 0, 0x01000001, 0},
  };
  run(cases);
}

TEST_F(DspFamilies, PackHalfwordsTakesTheShiftedRmHalf) {
  // The shift amount is split in the second halfword, its upper three bits in [14:12] and its
  // lower two in [7:6], so LSL #8 appears as 0x2000 and ASR #16 as 0x4000. For PKHBT the shifted
  // Rm supplies the top half: 0x00334455 << 8 is 0x33445500, hence 0x3344 above Rn's 0x2222. ASR
  // #32 leaves only copies of the sign bit.
  const Case cases[] = {
      {"pkhbt r0, r1, r2, lsl #8", 0xEAC12002, 0x11112222, 0x00334455, 0, 0, 0x33442222, 0},
      {"pkhbt r0, r1, r2", 0xEAC10002, 0x11112222, 0x33334444, 0, 0, 0x33332222, 0},
      {"pkhtb r0, r1, r2, asr #16", 0xEAC14022, 0x11112222, 0x8000FFFF, 0, 0, 0x11118000, 0},
      // A zero shift field of PKHTB is ASR #32.
      {"pkhtb r0, r1, r2, asr #32", 0xEAC10022, 0x11112222, 0x80000000, 0, 0, 0x1111FFFF, 0},
      {"pkhtb r0, r1, r2, asr #32", 0xEAC10022, 0x11112222, 0x7FFFFFFF, 0, 0, 0x11110000, 0},
  };
  run(cases);
}

// Q is clear at the start so that an overflow shows, while N and the GE bits are set so that a
// multiply which clears them shows as well.
constexpr std::uint32_t kFlagsN = kApsrN | ge(0x3);  // the APSR the multiply cases start from

TEST_F(DspFamilies, HalfwordMultipliesPickHalvesAndAccumulateWithQ) {
  // The first letter of a suffix picks the half of Rn and the second that of Rm: smultb takes 5 *
  // 13 = 0x41, smulbt 7 * 11 = 0x4D. Even the largest product, 0x8000 squared, is 0x40000000 and
  // fits, so Q can come only from adding Ra. The accumulation wraps and does not clamp: 0x40000000
  // + 0x40000000 is stored as 0x80000000 with Q set.
  const Case cases[] = {
      {"smulbb r0, r1, r2", 0xFB11F002, 0x0002FFFF, 0x00038000, 0, kFlagsN, 0x00008000, kFlagsN},
      {"smultt r0, r1, r2", 0xFB11F032, 0x80000000, 0x80000000, 0, kFlagsN, 0x40000000, kFlagsN},
      {"smulbt r0, r1, r2", 0xFB11F012, 0x00050007, 0x000B000D, 0, kFlagsN, 0x0000004D, kFlagsN},
      {"smultb r0, r1, r2", 0xFB11F022, 0x00050007, 0x000B000D, 0, kFlagsN, 0x00000041, kFlagsN},
      {"smlabb r0, r1, r2, r3", 0xFB113002, 0x00008000, 0x00008000, 0x40000000, kFlagsN, 0x80000000,
       kFlagsN | kApsrQ},
      {"smlatt r0, r1, r2, r3", 0xFB113032, 0xFFFF0000, 0x00020000, 0x80000001, kFlagsN, 0x7FFFFFFF,
       kFlagsN | kApsrQ},
      {"smlabt r0, r1, r2, r3", 0xFB113012, 0x00000003, 0x00040000, 0xFFFFFFF0, kFlagsN, 0xFFFFFFFC, kFlagsN},
      {"smlatb r0, r1, r2, r3", 0xFB113022, 0x00050007, 0x000B000D, 0x00000001, kFlagsN, 0x00000042, kFlagsN},
      // SMULW and SMLAW keep bits [47:16] of the 48-bit product.
      {"smulwb r0, r1, r2", 0xFB31F002, 0x80000000, 0x00008000, 0, kFlagsN, 0x40000000, kFlagsN},
      {"smulwt r0, r1, r2", 0xFB31F012, 0x12345678, 0x00010000, 0, kFlagsN, 0x00001234, kFlagsN},
      {"smulwt r0, r1, r2", 0xFB31F012, 0x00010000, 0xFFFF0000, 0, kFlagsN, 0xFFFFFFFF, kFlagsN},
      {"smlawb r0, r1, r2, r3", 0xFB313002, 0x00020000, 0x00000003, 0x7FFFFFFF, kFlagsN, 0x80000005,
       kFlagsN | kApsrQ},
      {"smlawt r0, r1, r2, r3", 0xFB313012, 0x0000FFFF, 0x00030000, 0x00000001, kFlagsN, 0x00000003, kFlagsN},
  };
  run(cases);
}

TEST_F(DspFamilies, DualMultipliesSumOrSubtractBothProducts) {
  // The X forms swap the halves of Rm first: smuad gives 3 * 7 + 2 * 5 = 31, smuadx 3 * 5 + 2 * 7
  // = 29. Subtraction is bottom product minus top, so smusd gives 21 - 10 = 11. The widest
  // difference is 0x7FFF8000, as in the second smusd row, which still fits; for SMLSD only Ra can
  // push the result out of range and set Q.
  const Case cases[] = {
      {"smuad r0, r1, r2", 0xFB21F002, 0x00020003, 0x00050007, 0, kFlagsN, 0x0000001F, kFlagsN},
      {"smuad r0, r1, r2", 0xFB21F002, 0x80008000, 0x80008000, 0, kFlagsN, 0x80000000, kFlagsN | kApsrQ},
      {"smuadx r0, r1, r2", 0xFB21F012, 0x00020003, 0x00050007, 0, kFlagsN, 0x0000001D, kFlagsN},
      {"smlad r0, r1, r2, r3", 0xFB213002, 0x7FFF7FFF, 0x7FFF7FFF, 0x00020000, kFlagsN, 0x80000002,
       kFlagsN | kApsrQ},
      // The products sum to 2^31 but Ra brings the whole back into range:
      // no Q (Unicorn sets it: the known difference "SMLAD overflow of the products").
      {"smlad r0, r1, r2, r3", 0xFB213002, 0x80008000, 0x80008000, 0x80000000, kFlagsN, 0x00000000, kFlagsN},
      {"smladx r0, r1, r2, r3", 0xFB213012, 0x00020003, 0x00050007, 0xFFFFFFFF, kFlagsN, 0x0000001C, kFlagsN},
      {"smusd r0, r1, r2", 0xFB41F002, 0x00020003, 0x00050007, 0, kFlagsN, 0x0000000B, kFlagsN},
      {"smusd r0, r1, r2", 0xFB41F002, 0x7FFF8000, 0x80008000, 0, kFlagsN, 0x7FFF8000, kFlagsN},
      {"smusdx r0, r1, r2", 0xFB41F012, 0x00020003, 0x00050007, 0, kFlagsN, 0x00000001, kFlagsN},
      {"smlsd r0, r1, r2, r3", 0xFB413002, 0x7FFF8000, 0x80008000, 0x00010000, kFlagsN, 0x80008000,
       kFlagsN | kApsrQ},
      {"smlsdx r0, r1, r2, r3", 0xFB413012, 0x00020003, 0x00050007, 0x00000064, kFlagsN, 0x00000065, kFlagsN},
  };
  run(cases);
}

TEST_F(DspFamilies, MostSignificantWordMultipliesRoundOnlyInTheirRForms) {
  // 0x40000000 * 6 is 0x1_80000000: the plain form keeps 1, and rounding carries it to 2. SMMLS
  // must subtract the full 64-bit product from Ra placed in the high word: 0x1_00000000 -
  // 0x1_80000000 is negative, so the high word is 0xFFFFFFFF. Subtracting only the high words
  // would give 1 - 1 = 0.
  const Case cases[] = {
      {"smmul r0, r1, r2", 0xFB51F002, 0x40000000, 0x00000006, 0, kFlagsN, 0x00000001, kFlagsN},
      {"smmul r0, r1, r2", 0xFB51F002, 0xFFFFFFFF, 0x00000001, 0, kFlagsN, 0xFFFFFFFF, kFlagsN},
      {"smmulr r0, r1, r2", 0xFB51F012, 0x40000000, 0x00000006, 0, kFlagsN, 0x00000002, kFlagsN},
      {"smmulr r0, r1, r2", 0xFB51F012, 0xFFFFFFFF, 0x00000001, 0, kFlagsN, 0x00000000, kFlagsN},
      // The rounding constant is 2^31: a low word of 0x7FFFFFFF stays below the carry.
      {"smmulr r0, r1, r2", 0xFB51F012, 0x7FFFFFFF, 0x00000001, 0, kFlagsN, 0x00000000, kFlagsN},
      {"smmulr r0, r1, r2", 0xFB51F012, 0x80000000, 0xFFFFFFFF, 0, kFlagsN, 0x00000001, kFlagsN},
      // The accumulation wraps and never sets Q.
      {"smmla r0, r1, r2, r3", 0xFB513002, 0x40000000, 0x00000006, 0x7FFFFFFF, kFlagsN, 0x80000000, kFlagsN},
      {"smmlar r0, r1, r2, r3", 0xFB513012, 0x40000000, 0x00000005, 0, kFlagsN, 0x00000001, kFlagsN},
      {"smmlar r0, r1, r2, r3", 0xFB513012, 0x40000000, 0x00000007, 0, kFlagsN, 0x00000002, kFlagsN},
      {"smmls r0, r1, r2, r3", 0xFB613002, 0x40000000, 0x00000006, 0x00000001, kFlagsN, 0xFFFFFFFF, kFlagsN},
      {"smmlsr r0, r1, r2, r3", 0xFB613012, 0x40000000, 0x00000006, 0x00000001, kFlagsN, 0x00000000, kFlagsN},
  };
  run(cases);
}

TEST_F(DspFamilies, SumOfAbsoluteDifferencesAddsFourBytes) {
  // The differences are of unsigned bytes: 254 + 254 + 0 + 16 = 524, or 0x20C. Adding an Ra of
  // 0xFFFFFFFF wraps to 0x20B without setting Q.
  const Case cases[] = {
      {"usad8 r0, r1, r2", 0xFB71F002, 0x01FF0010, 0xFF010020, 0, kFlagsN, 0x0000020C, kFlagsN},
      {"usada8 r0, r1, r2, r3", 0xFB713002, 0x01FF0010, 0xFF010020, 0xFFFFFFFF, kFlagsN, 0x0000020B, kFlagsN},
  };
  run(cases);
}

// RdLo = r3, RdHi = r4, Rn = r1, Rm = r2.
struct LongCase {
  const char* assembly;
  std::uint32_t insn;
  // `lo` and `hi` are read as the accumulator and then overwritten with the result, so these
  // instructions have two destinations and cannot use Case and run().
  std::uint32_t n, m, lo, hi;
  std::uint32_t lo_after, hi_after;
};

TEST_F(DspTest, LongMultipliesAccumulateInto64BitsWithoutFlags) {
  // The first row carries between the words: 0x40000000 + 0xC0000000 leaves 0 in RdLo and 1 in
  // RdHi. The smlald row overflows the signed 64-bit range and just wraps, with no Q. UMAAL adds
  // RdLo and RdHi as two separate 32-bit values, 2 * 3 + 4 + 5 = 15, and its largest case is
  // exactly 2^64 - 1, so it cannot overflow.
  const LongCase cases[] = {
      {"smlalbb r3, r4, r1, r2", 0xFBC13482, 0x00008000, 0x00008000, 0xC0000000, 0x00000000, 0x00000000, 0x00000001},
      {"smlaltb r3, r4, r1, r2", 0xFBC134A2, 0xFFFF0000, 0x00000001, 0x00000000, 0x00000000, 0xFFFFFFFF, 0xFFFFFFFF},
      {"smlalbt r3, r4, r1, r2", 0xFBC13492, 0x00000005, 0x00070000, 0x00000001, 0x00000002, 0x00000024, 0x00000002},
      {"smlaltt r3, r4, r1, r2", 0xFBC134B2, 0x80000000, 0x80000000, 0x00000000, 0x00000000, 0x40000000, 0x00000000},
      {"smlald r3, r4, r1, r2", 0xFBC134C2, 0x80008000, 0x80008000, 0xFFFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x80000000},
      {"smlaldx r3, r4, r1, r2", 0xFBC134D2, 0x00020003, 0x00050007, 0x00000000, 0x00000000, 0x0000001D, 0x00000000},
      {"smlsld r3, r4, r1, r2", 0xFBD134C2, 0x00020003, 0x00050007, 0xFFFFFFF5, 0xFFFFFFFF, 0x00000000, 0x00000000},
      {"smlsldx r3, r4, r1, r2", 0xFBD134D2, 0x00020003, 0x00050007, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000001},
      {"umaal r3, r4, r1, r2", 0xFBE13462, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
      {"umaal r3, r4, r1, r2", 0xFBE13462, 0x00000002, 0x00000003, 0x00000004, 0x00000005, 0x0000000F, 0x00000000},
  };
  for (const LongCase& c : cases) {
    SCOPED_TRACE(c.assembly);
    // V and a GE pattern of 1001 are set beforehand. `expected` takes its APSR from here
    // unchanged, which is how the absence of flag effects is checked.
    State before = start_state(kApsrV | ge(0x9));
    before.r[1] = c.n;
    before.r[2] = c.m;
    before.r[3] = c.lo;
    before.r[4] = c.hi;
    Registers expected = registers_of(before);
    expected.r[3] = c.lo_after;
    expected.r[4] = c.hi_after;
    expect_result(before, c.insn, expected);
  }
}

TEST_F(DspTest, AnRaOrRnOfFifteenSelectsTheFormWithoutIt) {
  // smlad r0, r1, r2, pc is smuad; sxtab16 r0, pc, r2 is sxtb16; and so on:
  // the encodings with the field 1111 neither read r15 nor refuse it.
  struct Alias {
    const char* assembly;
    std::uint32_t insn;
    std::uint32_t result;
  };
  // Results follow from the halves set below: smuad is (-1)(-1) + 2 * 3 = 7 and smusd 6 - 1 = 5.
  // smulwb takes -65534 * 3 = -196602 and drops 16 bits, which rounds down to -3, or 0xFFFFFFFD.
  // The smmul product is just under 2^32, so its high word is 0.
  const Alias aliases[] = {
      {"smuad r0, r1, r2", 0xFB21F002, 0x00000007},
      {"smmul r0, r1, r2", 0xFB51F002, 0x00000000},
      {"smulbb r0, r1, r2", 0xFB11F002, 0x00000006},
      {"smulwb r0, r1, r2", 0xFB31F002, 0xFFFFFFFD},
      {"smusd r0, r1, r2", 0xFB41F002, 0x00000005},
      {"usad8 r0, r1, r2", 0xFB71F002, 0x00000001},
      {"sxtb16 r0, r2", 0xFA2FF082, 0xFFFF0003},
      {"uxtb16 r0, r2", 0xFA3FF082, 0x00FF0003},
  };
  for (const Alias& a : aliases) {
    SCOPED_TRACE(a.assembly);
    State before = start_state(0);
    before.r[1] = 0xFFFF0002;  // halves -1 and 2
    before.r[2] = 0xFFFF0003;  // halves -1 and 3
    Registers expected = registers_of(before);
    expected.r[0] = a.result;
    expect_result(before, a.insn, expected);
  }
}

// ---------------------------------------------------------------------------
// What execute_dsp refuses.

TEST(DspDecode, BaseInstructionsAndUndefinedEncodingsBesideTheDspAreNotDsp) {
  struct NotDsp {
    const char* what;
    std::uint32_t insn;
  };
  // Many of these differ from a DSP encoding in only a few bits. SSAT with ASR #2 is 0xF3210087,
  // while 0xF3210007, the same word with a zero shift field, is SSAT16. NotDsp has to be the
  // answer for each, so that the instruction is not claimed by the DSP part.
  const NotDsp cases[] = {
      {"sxtb.w r0, r2", 0xFA4FF082},
      {"uxth.w r0, r2, ror #8", 0xFA1FF092},
      {"rev.w r0, r2", 0xFA92F082},
      {"rbit r0, r2", 0xFA92F0A2},
      {"clz r0, r2", 0xFAB2F082},
      {"mul.w r0, r1, r2", 0xFB01F002},
      {"mla r0, r1, r2, r3", 0xFB013002},
      {"mls r0, r1, r2, r3", 0xFB013012},
      {"smull r3, r4, r1, r2", 0xFB813402},
      {"smlal r3, r4, r1, r2", 0xFBC13402},
      {"umlal r3, r4, r1, r2", 0xFBE13402},
      {"udiv r0, r1, r2", 0xFBB1F0F2},
      {"ssat r0, #8, r1", 0xF3010007},
      {"ssat r0, #8, r1, asr #2", 0xF3210087},
      {"usat r0, #8, r1, lsl #4", 0xF3811008},
      {"and.w r4, r0, fp, lsl #13", 0xEA00344B},
      {"parallel add/subtract with op1 011", 0xFAB1F002},
      {"parallel add/subtract with op2 11", 0xFA91F032},
      {"data processing (register) with hw2[15:12] not 1111", 0xFA910002},
      {"miscellaneous operations op1 10 op2 01", 0xFAA1F092},
      {"pkhbt with S set", 0xEAD10002},
      {"pkhbt with T set", 0xEAC10012},
      {"long multiply op1 100 op2 1110", 0xFBC134E2},
      {"multiply with hw2[7:6] not 00", 0xFB2130C2},
      {"adds r0, r1, r2 in the first halfword", 0x18880000},
  };
  for (const NotDsp& c : cases) {
    State s = start_state(0);
    const Registers before = registers_of(s);
    EXPECT_EQ(execute_dsp(s, c.insn), DspOutcome::NotDsp) << c.what;
    // The refusal must come before any register or flag is written, since the same state is still
    // needed to execute the instruction elsewhere.
    EXPECT_EQ(registers_of(s), before) << c.what;
  }
}

TEST(DspDecode, SpOrPcOperandsAndSetShouldBeZeroBitsAreUnpredictableAndChangeNothing) {
  struct Refused {
    const char* what;
    std::uint32_t insn;
  };
  // These match the pattern of a DSP instruction, which is why the outcome is Unpredictable and
  // not NotDsp. What rules them out is an operand field of 13 or 15, equal RdLo and RdHi, or a set
  // bit in a should-be-zero position, such as bit 26 in 0xF7210007.
  const Refused cases[] = {
      {"sadd16 sp, r1, r2", 0xFA91FD02},
      {"sadd16 r0, pc, r2", 0xFA9FF002},
      {"uadd8 r0, r1, sp", 0xFA81F04D},
      {"sel r0, r1, pc", 0xFAA1F08F},
      {"qadd r0, r2, sp", 0xFA8DF082},
      {"smlabb r0, r1, r2, sp", 0xFB11D002},
      {"smuad r0, r1, sp", 0xFB21F00D},
      {"smmls r0, r1, r2, pc (SMMLS has no form without Ra)", 0xFB61F002},
      {"smlald r3, r3, r1, r2 (RdLo = RdHi)", 0xFBC133C2},
      {"umaal r3, pc, r1, r2", 0xFBE13F62},
      {"smlalbb sp, r4, r1, r2", 0xFBC1D482},
      {"sxtab r0, sp, r2", 0xFA4DF082},
      {"sxtab r0, r1, r2 with hw2 bit 6 set", 0xFA41F0C2},
      {"sxtb16 pc, r2", 0xFA2FFF82},
      {"ssat16 r0, #8, r1 with hw1 bit 10 set", 0xF7210007},
      {"ssat16 r0, #8, r1 with hw2 bit 4 set", 0xF3210017},
      {"usat16 sp, #8, r1", 0xF3A10D08},
      {"pkhbt r0, r1, r2, lsl #8 with hw2 bit 15 set", 0xEAC1A002},
      {"pkhtb r0, r1, pc", 0xEAC1002F},
  };
  for (const Refused& c : cases) {
    // All GE bits start set, so an instruction that cleared some of them before being refused
    // would be noticed.
    State s = start_state(kApsrGeMask);
    const Registers before = registers_of(s);
    EXPECT_EQ(execute_dsp(s, c.insn), DspOutcome::Unpredictable) << c.what;
    EXPECT_EQ(registers_of(s), before) << c.what;
  }
}

// ---------------------------------------------------------------------------
// The table of encodings.

bool overlap(const dsp::Encoding& a, const dsp::Encoding& b) {
  // Two rows share an instruction exactly when they agree on each bit that both fix, as the
  // remaining bits can be chosen to suit both. With masks 1111 and 1100 and values 1010 and 1000,
  // the common bits are 10 in both, so 1010 matches each row.
  const std::uint32_t common = a.fixed_mask & b.fixed_mask;
  return ((a.fixed_value ^ b.fixed_value) & common) == 0U;
}

// Every instruction `narrow` matches, `wide` matches too.
bool within(const dsp::Encoding& narrow, const dsp::Encoding& wide) {
  // Two conditions: `narrow` fixes at least the bits that `wide` fixes, and with the same values.
  // The first alone would accept rows that exclude each other.
  return (narrow.fixed_mask & wide.fixed_mask) == wide.fixed_mask &&
         ((narrow.fixed_value ^ wide.fixed_value) & wide.fixed_mask) == 0U;
}

TEST(DspEncodings, RowsOverlapOnlyWhereAnEarlierRowIsASpecialCaseOfALaterOne) {
  const auto rows = dsp::encodings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      if (overlap(rows[i], rows[j])) {
        // The direction matters. A row with Ra fixed at 1111, like SMUAD, has to stand before the
        // row with a free Ra, like SMLAD; the other way round, a search that stops at the first
        // match would never reach the special case.
        EXPECT_TRUE(within(rows[i], rows[j])) << rows[i].mnemonic << " before " << rows[j].mnemonic;
      }
    }
  }
}

TEST(DspEncodings, RegisterFieldsAreWholeNibblesAtRnRdRmOrRa) {
  for (const dsp::Encoding& e : dsp::encodings()) {
    for (unsigned position = 0; position < 32U; position += 4U) {
      // A partial nibble would break the code that reads and replaces register numbers four bits
      // at a time.
      const std::uint32_t nibble = (e.register_fields >> position) & 0xFU;
      EXPECT_TRUE(nibble == 0U || nibble == 0xFU) << e.mnemonic;
      if (nibble != 0U) {
        EXPECT_TRUE(position == 0U || position == 8U || position == 12U || position == 16U) << e.mnemonic;
      }
    }
    // random_instance() overwrites whole register nibbles. If one shared bits with the fixed or
    // should-be-zero masks, the generated instruction could leave its row or become UNPREDICTABLE.
    EXPECT_EQ(e.register_fields & (e.fixed_mask | e.should_be_zero), 0U) << e.mnemonic;
  }
}

TEST(DspEncodings, EveryInstanceOfARowDecodesToItOrToAnEarlierSpecialCase) {
  std::mt19937 random(2027);
  const auto rows = dsp::encodings();
  // Taken by reference because the address of the row is compared with the pointer find_encoding
  // returns; a copy would never be equal to it.
  for (const dsp::Encoding& e : rows) {
    for (int k = 0; k < 200; ++k) {
      // All bits that are not fixed are random, including should-be-zero bits and registers 13 and
      // 15. Finding the row must not depend on the operands being acceptable; refusing them is a
      // separate matter.
      const std::uint32_t insn = e.fixed_value | (static_cast<std::uint32_t>(random()) & ~e.fixed_mask);
      const dsp::Encoding* found = dsp::find_encoding(insn);
      // An ASSERT, since the following lines dereference `found`.
      ASSERT_NE(found, nullptr) << e.mnemonic << " " << format_hex(insn);
      EXPECT_TRUE(found == &e || (found < &e && within(*found, e)))
          << e.mnemonic << " " << format_hex(insn) << " found " << found->mnemonic;
    }
  }
}

// ---------------------------------------------------------------------------
// Random operands for every encoding, against the oracle.

// Register values that meet the edges of byte and halfword lanes often.
std::uint32_t edgy_value(std::mt19937& random) {
  constexpr std::array<std::uint32_t, 8> kHalves = {0x0000, 0x0001, 0x7FFF, 0x8000, 0xFFFF, 0x7F80, 0x807F, 0x00FF};
  std::uint32_t value = 0;
  for (unsigned half = 0; half < 2U; ++half) {
    const std::uint32_t pick = random() % 4U;
    // One half in four comes from the table of edge values and the others are plain random 16-bit
    // numbers. The two halves are drawn separately, so an edge can meet an ordinary value within
    // one register.
    const std::uint32_t bits = pick == 0U ? kHalves[random() % kHalves.size()] : random() & 0xFFFFU;
    value |= bits << (16U * half);
  }
  return value;
}

// An instance of row `e` with random operand fields, its registers drawn
// from r0-r12 and r14.
std::uint32_t random_instance(const dsp::Encoding& e, std::mt19937& random) {
  // r13 and r15 are left out because execute_dsp refuses them as operands. Leaving out 15 also
  // keeps a row with a free Ra or Rn from turning into its special case with that field at 1111.
  constexpr std::array<std::uint32_t, 14> kUsable = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14};
  // Should-be-zero bits are cleared here, as a set one would make the instruction UNPREDICTABLE
  // and the caller expects Done.
  std::uint32_t insn = e.fixed_value | (static_cast<std::uint32_t>(random()) & ~e.fixed_mask & ~e.should_be_zero);
  for (const unsigned position : {0U, 8U, 12U, 16U}) {
    // A nibble that is not a register in this row keeps its fixed bits, or its random ones where
    // it holds another operand such as a rotation or a shift.
    if (((e.register_fields >> position) & 0xFU) == 0U) continue;
    insn = (insn & ~(0xFU << position)) | (kUsable[random() % kUsable.size()] << position);
  }
  if (e.distinct_lo_hi && dsp::ra(insn) == dsp::rd(insn)) {
    insn ^= 1U << 8U;  // RdHi to its neighbour, still neither r13 nor r15
    // Flipping the lowest bit turns 12 into 13 and 14 into 15, both unusable. Flipping the low two
    // bits then turns 13 into 14 and 15 into 12, so RdHi ends usable and still different from
    // RdLo.
    if (dsp::rd(insn) == 13U || dsp::rd(insn) == 15U) insn ^= 3U << 8U;
  }
  return insn;
}

TEST_F(DspTest, EveryEncodingAgreesWithTheOracleOnRandomOperands) {
  constexpr std::size_t kCasesPerEncoding = 10000;
  const auto rows = dsp::encodings();
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const dsp::Encoding& e = rows[row];
    // Rows without a handler are not executed here; the table tests above still cover them.
    if (e.handler == nullptr) continue;
    // The seed is fixed per row, so a failure can be repeated and the draws of one row do not
    // depend on those of the rows before it. Moving a row in the table changes its operands.
    std::mt19937 random(static_cast<std::uint32_t>(0xD5Bu + row));
    // The instructions side by side in flash, loaded once.
    std::vector<std::uint32_t> insns(kCasesPerEncoding);
    std::vector<std::uint8_t> code;
    for (std::uint32_t& insn : insns) {
      insn = random_instance(e, random);
      const std::vector<std::uint8_t> bytes = instruction_bytes(insn);
      code.insert(code.end(), bytes.begin(), bytes.end());
    }
    // Loading once per row avoids a load for each case. It is why the loop below calls
    // step_reference() and not reference(), and why each case needs its own PC.
    ASSERT_TRUE(oracle.load(kFlashBase, code));
    int mismatches = 0;
    for (std::size_t k = 0; k < insns.size(); ++k) {
      // Random flags give SEL varied GE bits and let Q be already set, so both its setting and its
      // stickiness are exercised.
      State before = start_state(static_cast<std::uint32_t>(random()) & kApsrMask);
      for (std::size_t i = 0; i < 15; ++i) {
        // r13 keeps its start value because it is never drawn as an operand, and r15 is set just
        // below.
        if (i != 13) before.r[i] = edgy_value(random);
      }
      // Each instruction takes four bytes, so case k lies at offset 4k: case 3 runs at kFlashBase
      // + 12.
      before.r[15] = kFlashBase + 4U * static_cast<std::uint32_t>(k);
      State here = before;
      ASSERT_EQ(execute_dsp(here, insns[k]), DspOutcome::Done) << e.mnemonic << " " << format_hex(insns[k]);
      const Registers expected = step_reference(before, insns[k]);
      // The counter rises only on a mismatch, as && skips the increment otherwise. The first three
      // are printed in full, and later ones are only counted, so that a broken handler does not
      // flood the log with up to 10000 reports.
      if (registers_of(here) != expected && ++mismatches <= 3) {
        ADD_FAILURE() << e.mnemonic << " " << format_hex(insns[k])
                      << " from" << ::testing::PrintToString(registers_of(before))
                      << "\n here:  " << ::testing::PrintToString(registers_of(here))
                      << "\n oracle:" << ::testing::PrintToString(expected);
      }
    }
    // Gives the total per row, and fails the test for that row while the loop goes on with the
    // next encoding.
    EXPECT_EQ(mismatches, 0) << e.mnemonic;
  }
}

}  // namespace
}  // namespace korvel::emu::cpu
