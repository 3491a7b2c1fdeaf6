// The cycle model of the Cortex-M4 on encodings taken from the assembler
// (arm-none-eabi-as -mcpu=cortex-m4 -mfpu=fpv4-sp-d16): the cost of each
// instruction class, the pipelining of loads, the flash wait states with
// the prefetch buffer, the peripheral buses, exception entry and return,
// and the repeatable state an idle pass relies on.
#include "korvel/emu_private/cycle_model.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "korvel/emu/machine.hpp"

namespace korvel::emu {
namespace {

constexpr std::uint32_t kCode = kSramBase + 0x100U;  // code with no wait states
// A multiple of 8, so it is the start of an 8-byte flash line. The offsets used below count on
// that: +6 is still in this line, +8 is the next one, and -8 the one before.
constexpr std::uint32_t kFlashCode = kFlashBase + 0x100U;
// No peripheral stands behind these four addresses. The model gets the bare number and picks the
// bus from it, which is why the tests can both read and write the same one.
constexpr std::uint32_t kUsart1Isr = 0x4001381CU;  // APB2
constexpr std::uint32_t kPwrCr = 0x40007000U;      // APB1
constexpr std::uint32_t kGpiobOdr = 0x48000414U;   // AHB
constexpr std::uint32_t kNvicIser = 0xE000E100U;   // inside the core

// The first value is the core's clock, the second APB1's and the third APB2's. Here APB1 runs at
// half the core's speed and APB2 at full speed, so the same access costs more on APB1.
constexpr BusClocks k72MHz{72'000'000, 36'000'000, 72'000'000};

// One instruction as its halfwords; `second` stays 0 for a 16-bit encoding. `wrote_pc` has to be
// given because the encoding of a conditional branch does not tell whether it was taken: 0xD0FE
// appears in the table below both ways, at 1 and at 2 cycles.
struct Step {
  const char* text;
  std::uint16_t first, second;
  bool wrote_pc = false;
};

// Fills in what the encoding and its place determine. The data address and the divide operands
// keep their defaults, and a test that depends on them sets them on the result before handing it
// to the model.
ExecutedInstruction at(std::uint32_t address, const Step& s) {
  ExecutedInstruction e;
  e.address = address;
  e.first = s.first;
  e.second = s.second;
  e.wrote_pc = s.wrote_pc;
  return e;
}

// Thumb marks a 32-bit instruction by the top five bits of its first halfword: 0x1D, 0x1E or 0x1F.
// 0xF44F gives 0x1E and is wide; the branch 0xE000 gives 0x1C and is a single halfword.
constexpr bool wide(std::uint16_t first) { return (first >> 11U) >= 0x1DU; }

// Runs the steps one after another from `address` and gives each one's cost.
std::vector<std::uint32_t> run(CycleModel& model, std::uint32_t address, const std::vector<Step>& steps) {
  std::vector<std::uint32_t> costs;
  for (const Step& s : steps) {
    costs.push_back(model.instruction(at(address, s)));
    // The address moves on by the instruction's size even after a taken branch, so a branch
    // belongs last in `steps`; the caller then gives the target to the model itself.
    address += wide(s.first) ? 4U : 2U;
  }
  return costs;
}

// An instruction and the address of its data access.
using Access = std::pair<Step, std::optional<std::uint32_t>>;

// The registers matter for pipelining: kLdr loads r0 through r1, so a following access that uses
// r0 as its base depends on it, while one based on r1 or r3 does not.
const Step kNop{"nop", 0xBF00, 0};
const Step kMovW{"mov.w r0, #4096", 0xF44F, 0x5080};
const Step kLdr{"ldr r0, [r1]", 0x6808, 0};
const Step kStr{"str r0, [r1]", 0x6008, 0};
const Step kAdds{"adds r1, #1", 0x3101, 0};

// A step and its cost alone. For register lists the cost is 1 plus one per register, and 2 more
// when PC is loaded: pop {r4, r5, r6, pc} is 1 + 4 + 2 = 7, and the nine registers of the STMDB
// make 10.
struct ClassCase {
  Step step;
  std::uint32_t cycles;
};

// At zero wait states, from SRAM, with nothing before.
const ClassCase kClasses[] = {
    {{"adds r0, r1, r2", 0x1888, 0}, 1},
    {{"lsl.w r0, r1, r2", 0xFA01, 0xF002}, 1},
    {{"sxth r0, r1", 0xB208, 0}, 1},
    {{"mov pc, r3", 0x469F, 0, true}, 2},
    {{"add pc, r2", 0x4497, 0, true}, 2},
    {{"muls r4, r5", 0x436C, 0}, 1},
    {{"mla r0, r1, r2, r3", 0xFB01, 0x3002}, 1},
    {{"umull r0, r1, r2, r3", 0xFBA2, 0x0103}, 1},
    {{"smlal r0, r1, r2, r3", 0xFBC2, 0x0103}, 1},
    {{"ldr r0, [r1, #4]", 0x6848, 0}, 2},
    {{"str r0, [r1, #4]", 0x6048, 0}, 2},
    {{"ldrb r0, [r1, r2]", 0x5C88, 0}, 2},
    {{"ldr r0, [pc, #8]", 0x4802, 0}, 2},
    {{"ldrex r0, [r1]", 0xE851, 0x0F00}, 2},
    {{"strex r2, r0, [r1]", 0xE841, 0x0200}, 2},
    {{"ldr.w pc, [r1, #4]", 0xF8D1, 0xF004, true}, 4},
    {{"ldr.w pc, [sp], #4", 0xF85D, 0xFB04, true}, 4},
    {{"ldrd r0, r1, [r2, #8]", 0xE9D2, 0x0102}, 3},
    {{"strd r0, r1, [r2]", 0xE9C2, 0x0100}, 3},
    {{"push {r4, r5, r6, lr}", 0xB570, 0}, 5},
    {{"pop {r4, r5}", 0xBC30, 0}, 3},
    {{"pop {r4, r5, r6, pc}", 0xBD70, 0, true}, 7},
    {{"ldmia r0!, {r1, r2, r3}", 0xC80E, 0}, 4},
    {{"stmdb sp!, {r4-r11, lr}", 0xE92D, 0x4FF0}, 10},
    {{"pop.w {r4-r11, pc}", 0xE8BD, 0x8FF0, true}, 12},
    {{"b . (taken)", 0xE7FE, 0, true}, 2},
    {{"beq . (not taken)", 0xD0FE, 0, false}, 1},
    {{"beq . (taken)", 0xD0FE, 0, true}, 2},
    {{"beq.w . (not taken)", 0xF43F, 0xAFFE, false}, 1},
    {{"b.w .", 0xF7FF, 0xBFFE, true}, 2},
    {{"bl .", 0xF7FF, 0xFFFE, true}, 2},
    {{"bx lr", 0x4770, 0, true}, 2},
    {{"blx r3", 0x4798, 0, true}, 2},
    {{"cbz r0, ... (not taken)", 0xB100, 0, false}, 1},
    {{"cbz r0, ... (taken)", 0xB100, 0, true}, 2},
    {{"tbb [pc, r1]", 0xE8DF, 0xF001, true}, 3},
    {{"tbh [pc, r1, lsl #1]", 0xE8DF, 0xF011, true}, 3},
    {{"it eq", 0xBF08, 0}, 1},
    {{"mrs r0, PRIMASK", 0xF3EF, 0x8010}, 1},
    {{"msr PRIMASK, r0", 0xF380, 0x8810}, 2},
    {{"cpsid i", 0xB672, 0}, 2},
    {{"cpsie i", 0xB662, 0}, 2},
    {{"dmb sy", 0xF3BF, 0x8F5F}, 1},
    {{"dsb sy", 0xF3BF, 0x8F4F}, 1},
    {{"isb sy", 0xF3BF, 0x8F6F}, 2},
    {{"nop", 0xBF00, 0}, 1},
    {{"nop.w", 0xF3AF, 0x8000}, 1},
    {{"wfi", 0xBF30, 0}, 1},
    {{"svc #1", 0xDF01, 0}, 1},
    {{"bkpt #0", 0xBE00, 0}, 1},
    {{"vadd.f32 s0, s1, s2", 0xEE30, 0x0A81}, 1},
    {{"vmul.f32 s0, s1, s2", 0xEE20, 0x0A81}, 1},
    {{"vmov s0, r1", 0xEE00, 0x1A10}, 1},
    {{"vmov r1, s0", 0xEE10, 0x1A10}, 1},
    {{"vmov.f32 s0, s1", 0xEEB0, 0x0A60}, 1},
    {{"vcmp.f32 s0, s1", 0xEEB4, 0x0A60}, 1},
    {{"vmrs APSR_nzcv, fpscr", 0xEEF1, 0xFA10}, 1},
    {{"vcvt.s32.f32 s0, s0", 0xEEBD, 0x0AC0}, 1},
    {{"vmla.f32 s0, s1, s2", 0xEE00, 0x0A81}, 3},
    {{"vfma.f32 s0, s1, s2", 0xEEA0, 0x0A81}, 3},
    {{"vdiv.f32 s0, s1, s2", 0xEE80, 0x0A81}, 14},
    {{"vsqrt.f32 s0, s1", 0xEEB1, 0x0AE0}, 14},
    {{"vldr s0, [r0, #4]", 0xED90, 0x0A01}, 2},
    {{"vstr s0, [r0]", 0xED80, 0x0A00}, 2},
    {{"vldr d0, [r0]", 0xED90, 0x0B00}, 3},
    {{"vpush {s16-s19}", 0xED2D, 0x8A04}, 5},
    {{"vpop {s16-s19}", 0xECBD, 0x8A04}, 5},
    {{"vldmia r0!, {s0-s7}", 0xECB0, 0x0A08}, 9},
    {{"vstmdb r0!, {s0-s1}", 0xED20, 0x0A02}, 3},
    {{"vmov r0, r1, d0", 0xEC51, 0x0B10}, 2},
    {{"vmov s0, s1, r0, r1", 0xEC41, 0x0A10}, 2},
};

TEST(CycleModel, EachInstructionClassCostsItsPublishedCycles) {
  for (const ClassCase& c : kClasses) {
    SCOPED_TRACE(c.step.text);
    // A new model for each case, since the cost of a load or store also depends on what ran before
    // it. With one shared model, the second of two neighbouring loads in the table could cost 1
    // instead of 2.
    CycleModel model;
    EXPECT_EQ(model.instruction(at(kCode, c.step)), c.cycles);
  }
}

TEST(CycleModel, ALoadPipelinesWithTheNextLoadOrStoreUnlessItFormsItsAddressAndAStoreWithTheNextStore) {
  const Step ldr_r2_r3{"ldr r2, [r3]", 0x681A, 0};
  // Its base r0 is what kLdr has just loaded, so it cannot overlap with that load and keeps its
  // full 2 cycles.
  const Step ldr_r2_r0{"ldr r2, [r0]", 0x6802, 0};
  const Step ldr_indexed{"ldr r0, [r1, r2]", 0x5888, 0};
  // Uses the freshly loaded r0 as the data to store, not in its address, so it still pipelines and
  // costs 1.
  const Step str_r0_r3{"str r0, [r3, #20]", 0x6158, 0};
  const Step ldr_pc{"ldr.w pc, [r1, #4]", 0xF8D1, 0xF004, true};
  const struct {
    const char* text;
    std::vector<Step> steps;
    std::vector<std::uint32_t> cycles;
  } kCases[] = {
      {"two independent loads", {kLdr, ldr_r2_r3}, {2, 1}},
      {"a run of loads", {kLdr, ldr_r2_r3, kLdr}, {2, 1, 1}},
      {"the second load's address is the first one's result", {kLdr, ldr_r2_r0}, {2, 2}},
      {"a store of what was just loaded", {ldr_indexed, str_r0_r3}, {2, 1}},
      {"a store pipelines after a store, a load does not", {kStr, kLdr, kStr, kStr}, {2, 2, 1, 1}},
      {"an instruction between breaks the pair", {kLdr, kAdds, ldr_r2_r3}, {2, 1, 2}},
      {"a load to PC never pipelines", {ldr_r2_r3, ldr_pc}, {2, 4}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    EXPECT_EQ(run(model, kCode, c.steps), c.cycles);
  }
}

// The cost grows with the number of bits in the quotient: 1000 / 10 = 100 has 7 bits and takes 5
// cycles, 100 / 7 = 14 has 4 bits and takes 4, and 0xFFFFFFFF / 0xFFFF = 0x10001 has 17 and takes
// 8. A zero divisor or a quotient of 0 takes the minimum.
TEST(CycleModel, ADivideTerminatesEarlyOnTheSizeOfItsQuotient) {
  const Step udiv{"udiv r3, r4, r5", 0xFBB4, 0xF3F5};
  const Step sdiv{"sdiv r0, r1, r2", 0xFB91, 0xF0F2};
  const struct {
    const char* text;
    Step step;
    std::uint32_t dividend, divisor, cycles;
  } kCases[] = {
      {"by zero", udiv, 1234, 0, kDivideMinCycles},
      {"a smaller dividend", udiv, 5, 7, kDivideMinCycles},
      {"a one-bit quotient", udiv, 7, 5, 3},
      {"1000 / 10", udiv, 1000, 10, 5},
      {"the largest quotient", udiv, 0xFFFFFFFFU, 1, kDivideMaxCycles},
      {"-100 / 7 by magnitudes", sdiv, static_cast<std::uint32_t>(-100), 7, 4},
      {"-1 / -1 is a one-bit quotient", sdiv, 0xFFFFFFFFU, 0xFFFFFFFFU, 3},
      {"-2^31 / -1", sdiv, 0x80000000U, 0xFFFFFFFFU, kDivideMaxCycles},
      {"a 17-bit quotient", udiv, 0xFFFFFFFFU, 0xFFFFU, 8},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    ExecutedInstruction e = at(kCode, c.step);
    // The encoding names only registers, so the model needs their values to size the quotient. For
    // SDIV they are the raw two's complement words.
    e.dividend = c.dividend;
    e.divisor = c.divisor;
    EXPECT_EQ(model.instruction(e), c.cycles);
  }
}

TEST(CycleModel, TheFlashPrefetchHidesTheWaitStatesOfStraightCode) {
  // With 2 wait states a fetch that has to wait for the flash makes a 1-cycle instruction cost 3.
  // A line holds four 16-bit or two 32-bit instructions, so without the prefetch the 3 comes back
  // every fourth or every second step. With it, two MOV.W use up 2 of the 3 cycles the next line
  // needs, leaving 1 to wait: 2, 1, 2, 1.
  const struct {
    const char* text;
    bool prefetch;
    Step step;
    std::vector<std::uint32_t> cycles;
  } kCases[] = {
      // The first fetch pays LATENCY; four 16-bit instructions a line give
      // the prefetch of the next line the 3 cycles it takes.
      {"16-bit code with the prefetch", true, kNop, {3, 1, 1, 1, 1, 1, 1, 1, 1}},
      // Two 1-cycle 32-bit instructions a line are faster than the flash.
      {"32-bit code with the prefetch", true, kMovW, {3, 1, 2, 1, 2, 1}},
      {"16-bit code without the prefetch", false, kNop, {3, 1, 1, 1, 3, 1, 1, 1, 3}},
      {"32-bit code without the prefetch", false, kMovW, {3, 1, 3, 1, 3, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_flash({2, c.prefetch});
    // The expected costs also set the length of the run: nine NOPs cover two whole lines and the
    // first instruction of a third.
    const std::vector<Step> steps(c.cycles.size(), c.step);
    EXPECT_EQ(run(model, kFlashBase, steps), c.cycles);
  }
}

TEST(CycleModel, ATakenBranchPaysTheWaitStatesOnlyForALineNotInTheBuffer) {
  // The offset in this encoding plays no part in choosing the target. The model learns where the
  // branch went from the address of the next instruction it is given.
  const Step b{"b ...", 0xE000, 0, true};
  const struct {
    const char* text;
    std::uint32_t target;
    std::uint32_t target_cycles;
  } kCases[] = {
      {"within the line", kFlashCode + 6U, 1},
      {"into the line being prefetched", kFlashCode + 8U, 1},
      {"to a line further on", kFlashCode + 0x40U, 3},
      {"back to the line before", kFlashCode - 8U, 3},
      {"to code in SRAM", kCode, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_flash({2, true});
    // Brings the model to a known point: the line at kFlashCode is in the buffer and the next one
    // has had time to arrive. The branch's 2 cycles already include the pipeline refill, so a
    // target outside the buffer adds just its wait states, 1 + 2 = 3.
    ASSERT_EQ(run(model, kFlashCode, {kNop, kNop, b}), (std::vector<std::uint32_t>{3, 1, 2}));
    EXPECT_EQ(model.instruction(at(c.target, kNop)), c.target_cycles);
  }
}

TEST(CycleModel, AWideBranchTargetAcrossAWordAddsACycle) {
  const Step b{"b ...", 0xE000, 0, true};
  const struct {
    const char* text;
    std::uint32_t target;
    Step step;
    std::uint32_t cycles;
  } kCases[] = {
      {"a 32-bit target on a word", kCode + 0x20U, kMovW, 1},
      {"a 32-bit target across a word", kCode + 0x22U, kMovW, 2},
      {"a 16-bit target off a word", kCode + 0x22U, kNop, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    // Makes the next instruction a branch target. At kCode + 0x22 a 32-bit one covers 0x22 to 0x25
    // and crosses the word boundary at 0x24, so it needs a second fetch.
    model.instruction(at(kCode, b));
    EXPECT_EQ(model.instruction(at(c.target, c.step)), c.cycles);
  }
  // The counterpart: the same MOV.W, equally off a word but not reached by a branch, costs no
  // extra cycle.
  CycleModel straight;
  EXPECT_EQ(run(straight, kCode + 2U, {kMovW}), (std::vector<std::uint32_t>{1}));
}

TEST(CycleModel, ALoadFromFlashPaysTheWaitStates) {
  const Step literal{"ldr r0, [pc, #8]", 0x4802, 0};
  const struct {
    const char* text;
    std::uint32_t code;
    Step step;
    // Left empty for the PC-relative loads, whose cost then follows the memory the code runs from:
    // 2 + 2 wait states in flash, 2 in SRAM.
    std::optional<std::uint32_t> data;
    std::uint32_t cycles;
  } kCases[] = {
      {"a literal beside code in flash", kFlashCode + 2U, literal, std::nullopt, 4},
      {"a literal beside code in SRAM", kCode + 2U, literal, std::nullopt, 2},
      {"a constant in flash through a register", kFlashCode + 2U, kLdr, kFlashBase + 0x1000U, 4},
      {"a flash constant through the alias at 0", kFlashCode + 2U, kLdr, 0x1000U, 4},
      {"a word in SRAM", kFlashCode + 2U, kLdr, kSramBase + 0x40U, 2},
      {"a word in CCM RAM", kFlashCode + 2U, kLdr, kCcmBase + 0x40U, 2},
      {"ldrd from flash reads one line", kFlashCode + 2U, {"ldrd r0, r1, [r2]", 0xE9D2, 0x0100}, kFlashBase, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_flash({2, true});
    // Without this step the measured load would also pay for its own instruction fetch, and the
    // data's wait states could not be told apart from it.
    model.instruction(at(c.code - 2U, kNop));  // the line is in the buffer
    ExecutedInstruction e = at(c.code, c.step);
    e.data_address = c.data;
    EXPECT_EQ(model.instruction(e), c.cycles);
  }
}

// On top of the load's 2 cycles, AHB adds 1 and an APB bus adds 2 of its own clocks, counted in
// core cycles: 2 + 2 for APB2 at full speed, 2 + 4 for APB1 at half.
TEST(CycleModel, APeripheralReadTakesTheBusOfItsPeripheral) {
  const struct {
    const char* text;
    std::uint32_t address;
    std::uint32_t cycles;
  } kCases[] = {
      {"USART1 on APB2 at HCLK", kUsart1Isr, 4},
      {"PWR on APB1 at HCLK / 2", kPwrCr, 6},
      {"GPIOB on AHB", kGpiobOdr, 3},
      {"NVIC inside the core", kNvicIser, 2},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_clocks(k72MHz);
    ExecutedInstruction e = at(kCode, kLdr);
    e.data_address = c.address;
    EXPECT_EQ(model.instruction(e), c.cycles);
  }
  CycleModel slow_apb2;
  // APB2 at a quarter of the core's clock: two bus clocks are 2 * 4 = 8 core cycles.
  slow_apb2.set_clocks({72'000'000, 36'000'000, 18'000'000});
  ExecutedInstruction e = at(kCode, kLdr);
  e.data_address = kUsart1Isr;
  EXPECT_EQ(slow_apb2.instruction(e), 2U + 8U);
}

// The store itself costs its usual 2 cycles while the bus stays busy for 2 more on APB2 or 4 more
// on APB1. What is left of that falls on the next access that needs the bus: a load right after
// takes 2 + 2 = 4, but two ADDS in between use the wait up. The second store pipelines, so it is 1
// + 2 = 3.
TEST(CycleModel, APeripheralWriteIsBufferedUntilTheNextAccessNeedsTheBus) {
  const Access adds{kAdds, std::nullopt};
  const Access dmb{{"dmb sy", 0xF3BF, 0x8F5F}, std::nullopt};
  const Access usart_write{kStr, kUsart1Isr};
  const struct {
    const char* text;
    std::vector<Access> steps;
    std::vector<std::uint32_t> cycles;
  } kCases[] = {
      {"absorbed by work between", {usart_write, adds, adds, {kLdr, kSramBase}}, {2, 1, 1, 2}},
      {"an SRAM load right after waits", {usart_write, {kLdr, kSramBase}}, {2, 4}},
      {"a second peripheral write waits (and pipelines after the first)", {usart_write, usart_write}, {2, 3}},
      {"a CCM load does not use that bus", {usart_write, {kLdr, kCcmBase}}, {2, 2}},
      {"a barrier waits for the write", {usart_write, dmb}, {2, 3}},
      {"the slower APB1 holds the bus longer", {{kStr, kPwrCr}, {kLdr, kSramBase}}, {2, 6}},
      {"an SRAM store is not buffered on the bridge", {{kStr, kSramBase}, {kLdr, kSramBase}}, {2, 2}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_clocks(k72MHz);
    std::vector<std::uint32_t> costs;
    std::uint32_t address = kCode;
    for (const auto& [step, data] : c.steps) {
      ExecutedInstruction e = at(address, step);
      e.data_address = data;
      costs.push_back(model.instruction(e));
      // A fixed 2 is enough here because the one 32-bit step, the DMB, comes last in its case.
      address += 2U;
    }
    EXPECT_EQ(costs, c.cycles);
  }
}

TEST(CycleModel, ExceptionEntryStacksAndReadsTheVector) {
  const struct {
    const char* text;
    unsigned wait_states;
    // The address of the vector table entry, not of the handler. Low addresses are the flash
    // alias, so reading the entry there pays the wait states, while a table in SRAM does not.
    std::uint32_t vector;
    bool fp_frame;
    std::uint32_t cycles;
  } kCases[] = {
      {"zero wait states", 0, 0x000000D4U, false, kExceptionEntryCycles},
      {"a vector in flash with LATENCY 2", 2, 0x000000D4U, false, kExceptionEntryCycles + 2U},
      {"a vector table in SRAM", 2, kSramBase + 0xD4U, false, kExceptionEntryCycles},
      {"the extended frame", 0, 0x000000D4U, true, kExceptionEntryCycles + kFpFrameExtraWords},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_flash({c.wait_states, true});
    EXPECT_EQ(model.exception_entry(c.vector, c.fp_frame), c.cycles);
  }
  CycleModel model;
  EXPECT_EQ(model.exception_return(false), kExceptionReturnCycles);
  EXPECT_EQ(model.exception_return(true), kExceptionReturnCycles + kFpFrameExtraWords);
  // Set only now, so that the two returns above are measured without wait states. A tail chain
  // reads a vector as an entry does and pays the same 2 for it.
  model.set_flash({2, true});
  EXPECT_EQ(model.tail_chain(0x000000D4U), kTailChainCycles + 2U);
}

TEST(CycleModel, TheFirstFetchAfterAnExceptionPaysTheFlashWaitStates) {
  CycleModel model;
  model.set_flash({2, true});
  model.set_clocks(k72MHz);
  // Puts the line at kFlashCode in the buffer, so that +4 would cost 1 if execution simply went
  // on. The 3 expected after the entry shows that the buffer was dropped.
  run(model, kFlashCode, {kNop, kNop});
  // Into a handler on the line the core was on: the fetch starts afresh.
  EXPECT_EQ(model.exception_entry(0x000000D4U, false) + model.instruction(at(kFlashCode + 4U, kNop)),
            kExceptionEntryCycles + 2U + 3U);
  // Back from it: the published 10 to 12 cycles of a return, then the
  // instruction itself.
  EXPECT_EQ(model.exception_return(false) + model.instruction(at(kFlashCode + 6U, kNop)),
            kExceptionReturnCycles + 2U + 1U);
}

TEST(CycleModel, AnExceptionEndsLoadPipeliningAndWaitsForABufferedWrite) {
  CycleModel model;
  model.set_clocks(k72MHz);
  model.instruction(at(kCode, kLdr));
  // Taken between two loads that would otherwise pipeline, the second at 1 cycle. The vector lies
  // in SRAM so that no flash access is involved.
  model.exception_entry(kSramBase, false);
  EXPECT_EQ(model.instruction(at(kCode + 0x40U, kLdr)), 2U);

  ExecutedInstruction write = at(kCode + 0x42U, kStr);
  write.data_address = kUsart1Isr;
  model.instruction(write);
  // The write has just been issued and its 2 APB2 cycles are still outstanding, so the return has
  // to wait for them first.
  EXPECT_EQ(model.exception_return(false), kExceptionReturnCycles + 2U);
}

TEST(CycleModel, TheCoreStandingStillLetsPendingWorkComplete) {
  CycleModel model;
  model.set_clocks(k72MHz);
  ExecutedInstruction write = at(kCode, kStr);
  write.data_address = kUsart1Isr;
  model.instruction(write);
  // More than enough for the 2 cycles the write still holds the bus. Without this the SRAM load
  // below would cost 4, as it does right after a peripheral write.
  model.idle(100);
  ExecutedInstruction read = at(kCode + 2U, kLdr);
  read.data_address = kSramBase;
  EXPECT_EQ(model.instruction(read), 2U);
}

// The idle skip repeats a proved pass of a loop; it may repeat the pass's
// cycles too when the model is back in the state the pass started in.
TEST(CycleModel, EveryPassOfALoopAfterTheFirstLeavesTheSameStateAndCost) {
  const Access ldr{kLdr, kSramBase};
  const Access cmp{{"cmp r0, #0", 0x2800, 0}, std::nullopt};
  const Access beq{{"beq loop", 0xD000, 0, true}, std::nullopt};
  const Access mov_w{kMovW, std::nullopt};
  const struct {
    const char* text;
    // The second case starts at +4 on purpose: three MOV.W and four 16-bit instructions run from
    // offset 4 to 23 and so touch the lines at 0, 8 and 16.
    std::uint32_t head;
    std::vector<Access> body;  // the last one branches back to the head
  } kCases[] = {
      {"a poll of SRAM within one line", kFlashCode, {ldr, cmp, beq}},
      {"a pass over three lines", kFlashCode + 4U, {mov_w, mov_w, mov_w, ldr, ldr, cmp, beq}},
      {"a pass with a peripheral write", kFlashCode, {{kStr, kUsart1Isr}, {kAdds, std::nullopt}, ldr, cmp, beq}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    CycleModel model;
    model.set_flash({2, true});
    model.set_clocks(k72MHz);
    // Captures the model by reference, so each call carries on from the state the previous pass
    // left, and the address starts again at the head as after the taken branch.
    auto pass = [&] {
      std::uint32_t cycles = 0;
      std::uint32_t address = c.head;
      for (const auto& [step, data] : c.body) {
        ExecutedInstruction e = at(address, step);
        e.data_address = data;
        cycles += model.instruction(e);
        address += wide(step.first) ? 4U : 2U;
      }
      return cycles;
    };
    // The first pass starts with an empty line buffer and may cost more than later ones, so its
    // cycles are not compared.
    pass();
    const CycleModel::State after_first = model.state();
    const std::uint32_t second = pass();
    // Equal cost alone would not be enough. The same state with the same instructions must give
    // the same cycles again, which is what allows one pass's count to be repeated for many.
    EXPECT_EQ(model.state(), after_first);
    EXPECT_EQ(pass(), second);
    EXPECT_EQ(model.state(), after_first);
  }
}

}  // namespace
}  // namespace korvel::emu
