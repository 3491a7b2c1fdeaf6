// The oracle against hand-computed results: its state round trip, its
// single step (IT blocks included), what it says ended a step, and the
// writes and peripheral accesses it logs.
#include "oracle.hpp"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <vector>

#include "korvel/emu/hex.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Splits each halfword low byte first, the order in which Thumb code lies in memory. A 32-bit
// instruction is passed as its two halfwords, leading one first: {0xF3EF, 0x8005} becomes EF F3 05
// 80.
std::vector<std::uint8_t> code_bytes(std::initializer_list<std::uint16_t> halfwords) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : halfwords) {
    bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
  }
  return bytes;
}

// The common starting point, which tests then modify. r0 to r12 each get a distinct pattern (r2 is
// 0x22222222, r12 is 0xCCCCCCCC), so a swapped or lost register shows. Later expectations depend
// on these values: the strd case stores r2 and r3 as set here, and the push case counts down from
// this r13.
State thread_state() {
  State s;
  for (std::size_t i = 0; i < 13; ++i) {
    s.r[i] = 0x11111111U * static_cast<std::uint32_t>(i);
  }
  s.r[13] = kSramBase + 0x1000U;
  // Differs from r13, so mixing up the two stack pointers cannot go unnoticed.
  s.banked_sp = kSramBase + 0x2000U;
  s.r[14] = 0x08000101U;
  s.r[15] = kFlashBase;
  return s;
}

class OracleTest : public ::testing::Test {
 protected:
  // Places the code at the PC of `s`, so r15 must lie in flash or RAM. The load is checked with
  // EXPECT because gtest's ASSERT macros need a function returning void. The step count is not
  // reset here: a second call in the same test runs as the next step.
  OracleStep run_one(std::initializer_list<std::uint16_t> halfwords, const State& s) {
    EXPECT_TRUE(oracle.load(s.r[15], code_bytes(halfwords)));
    oracle.set_state(s);
    return oracle.step();
  }
  // gtest builds a new fixture for each TEST_F, so a test starts with a fresh engine and step
  // count 0. Loops inside one test share the engine.
  Oracle oracle;
};

struct StateCase {
  const char* name;
  State state;
};

std::vector<StateCase> state_cases() {
  std::vector<StateCase> cases;
  State msp = thread_state();
  msp.apsr = kApsrN | kApsrC | kApsrQ | (0xAU << 16U);
  msp.primask = 1;
  msp.basepri = 0x40;
  msp.faultmask = 1;
  // Consecutive bit patterns from 0x3F800000 up, one per register, so that S registers read back
  // in the wrong order or pairing would differ.
  for (std::size_t i = 0; i < 32; ++i) {
    msp.s[i] = 0x3F800000U + static_cast<std::uint32_t>(i);
  }
  // FPSCR keeps its condition flags at the same top bits as APSR, which is why kApsrZ fits here.
  msp.fpscr = 0x03C00000U | kApsrZ;
  cases.push_back({"thread mode on the main stack", msp});
  State psp = thread_state();
  psp.set_control(kControlSpsel | kControlNpriv);
  psp.apsr = kApsrZ | kApsrV | (0x5U << 16U);
  cases.push_back({"unprivileged thread mode on the process stack", psp});
  State handler = thread_state();
  // CONTROL.SPSEL is left alone in this case, since the oracle accepts a handler mode state only
  // with that bit clear.
  handler.set_ipsr(15);
  handler.apsr = kApsrGeMask;
  handler.basepri = 0x80;
  cases.push_back({"handler mode", handler});
  State it = thread_state();
  // EPSR holds ITSTATE in two pieces: bits 1:0 at 26:25 and bits 7:2 at 15:10. 0x15 is 0b00010101,
  // so the low piece is 0b01 and the high piece 0b000101, or 0x05.
  it.epsr = kEpsrT | (0x1U << 25U) | (0x05U << 10U);  // ITSTATE 0x15: EQ block, two more
  cases.push_back({"inside an IT block", it});
  State fpca = thread_state();
  fpca.set_control(kControlFpca);
  cases.push_back({"with an FP context", fpca});
  return cases;
}

// One oracle goes through the cases in turn, so a value that set_state() failed to replace from
// the case before can surface as a mismatch. No instruction runs; this checks the register
// transfer alone.
TEST_F(OracleTest, StateComesBackAsSetInEveryModeAndStack) {
  for (const StateCase& c : state_cases()) {
    SCOPED_TRACE(c.name);
    oracle.set_state(c.state);
    const State got = oracle.state();
    EXPECT_EQ(got.r, c.state.r);
    EXPECT_EQ(got.banked_sp, c.state.banked_sp);
    EXPECT_EQ(format_hex(got.apsr), format_hex(c.state.apsr));
    EXPECT_EQ(format_hex(got.epsr), format_hex(c.state.epsr));
    EXPECT_EQ(got.ipsr, c.state.ipsr);
    EXPECT_EQ(got.primask, c.state.primask);
    EXPECT_EQ(got.basepri, c.state.basepri);
    EXPECT_EQ(got.faultmask, c.state.faultmask);
    EXPECT_EQ(got.control, c.state.control);
    EXPECT_EQ(got.s, c.state.s);
    EXPECT_EQ(format_hex(got.fpscr), format_hex(c.state.fpscr));
  }
}

TEST_F(OracleTest, AStepAfterAnXpsrWriteRunsInTheModeWritten) {
  // mrs r0, ipsr after set_state put the oracle in handler mode 15, then
  // mrs r1, control: the engine must have taken the mode.
  State s = thread_state();
  s.set_ipsr(15);
  // The instruction reads IPSR itself, so the result shows what executing code sees, not just what
  // state() reads back. r0 starts at 0, so 15 cannot be a leftover.
  run_one({0xF3EF, 0x8005}, s);
  EXPECT_EQ(oracle.state().r[0], 15U);
}

struct ExitCase {
  const char* name;
  std::vector<std::uint16_t> code;
  // A plain function pointer: the lambdas in the table must not capture. Null leaves
  // thread_state() as it is.
  void (*setup)(State&);
  Exit exit;
  Fault fault;
  std::uint32_t value;
  std::uint32_t pc_after;  // offset from the instruction, or an absolute address when >= 0x100
};

// Runs the table twice, without and with translations kept between steps, because the way a step
// ends must not depend on that choice. All cases sit at the same address, so load() has to drop
// the old translation or the previous case's instruction could run again.
TEST_F(OracleTest, EachKindOfStepEndIsReportedInTheCoresTerms) {
  const std::vector<ExitCase> cases = {
      {"an add retires", {0x1888}, nullptr, Exit::Limit, Fault::None, 0, 2},
      {"svc #5", {0xDF05}, nullptr, Exit::Svc, Fault::None, 5, 2},
      {"bkpt #3", {0xBE03}, nullptr, Exit::Breakpoint, Fault::None, 3, 0},
      {"udf", {0xDE00}, nullptr, Exit::Fault, Fault::UndefinedInstruction, 0, 0},
      {"wfi", {0xBF30}, nullptr, Exit::Sleep, Fault::None, 0, 2},
      {"a load from nowhere",
       {0x6808},
       [](State& s) { s.r[1] = 0x30000000U; },
       Exit::Fault,
       Fault::BusError,
       0,
       0},
      {"a store to flash", {0x6008}, [](State& s) { s.r[1] = kFlashBase + 0x100U; }, Exit::Fault, Fault::BusError, 0, 0},
      {"bx lr to EXC_RETURN in handler mode",
       {0x4770},
       [](State& s) {
         s.set_ipsr(11);
         // BX clears bit 0 of its target, so 0xFFFFFFF9 is expected back as 0xFFFFFFF8, both as
         // the exit value and as the PC. Only in handler mode, hence the IPSR above, does this
         // branch mean an exception return.
         s.r[14] = 0xFFFFFFF9U;
       },
       Exit::ExceptionReturn,
       Fault::None,
       0xFFFFFFF8U,
       0xFFFFFFF8U},
  };
  for (const bool repeated : {false, true}) {
    for (const ExitCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (repeated ? ", repeated code" : ""));
      oracle.set_repeated_code(repeated);
      State s = thread_state();
      if (c.setup != nullptr) {
        c.setup(s);
      }
      // Converted by hand because code_bytes() takes an initializer_list, which a vector does not
      // turn into.
      std::vector<std::uint8_t> bytes;
      for (std::uint16_t h : c.code) {
        bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
        bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
      }
      ASSERT_TRUE(oracle.load(s.r[15], bytes));
      oracle.set_state(s);
      const OracleStep step = oracle.step();
      EXPECT_EQ(step.exit.exit, c.exit) << "interrupt " << step.interrupt << " error " << step.engine_error;
      EXPECT_EQ(step.exit.fault, c.fault);
      EXPECT_EQ(format_hex(step.exit.value), format_hex(c.value));
      // For svc the offset 2 gives 0x08000002, past the instruction; for bkpt and the faults 0
      // keeps the PC on it. 0xFFFFFFF8 is over the limit and is taken as it stands.
      const std::uint32_t pc = c.pc_after >= 0x100U ? c.pc_after : s.r[15] + c.pc_after;
      EXPECT_EQ(format_hex(oracle.state().r[15]), format_hex(pc));
    }
  }
}

TEST_F(OracleTest, AFaultingLoadNamesItsAddressAndDirection) {
  State s = thread_state();
  s.r[1] = 0x30000010U;
  const OracleStep load = run_one({0x6808}, s);
  EXPECT_EQ(format_hex(load.exit.address), "0x30000010");
  EXPECT_FALSE(load.exit.write);
  // The same address again, now as a store: the direction must come from this step and not stay as
  // the load left it.
  const OracleStep store = run_one({0x6008}, s);
  EXPECT_EQ(format_hex(store.exit.address), "0x30000010");
  EXPECT_TRUE(store.exit.write);
}

TEST_F(OracleTest, EveryInstructionOfAnItBlockIsOneStepPassedOrFailed) {
  // movs r0,#0 (Z set); ite ne; movne r1,#1 (fails); moveq r2,#2; movs r3,#3
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "repeated code" : "code run once");
    oracle.set_repeated_code(repeated);
    State s = thread_state();
    ASSERT_TRUE(oracle.load(kFlashBase, code_bytes({0x2000, 0xBF14, 0x2101, 0x2202, 0x2303})));
    oracle.set_state(s);
    struct Expected {
      std::uint32_t pc;
      std::uint32_t it_state;
    };
    // The IT instruction loads ITSTATE with its low byte, 0x14. Each step in the block then shifts
    // the low five bits left: 0b10100 becomes 0b01000, giving 0x08, whose condition is now EQ.
    // With the low three bits zero that was the last instruction, so the next value is 0.
    const Expected after[] = {{0x08000002, 0x00}, {0x08000004, 0x14}, {0x08000006, 0x08}, {0x08000008, 0x00},
                              {0x0800000A, 0x00}};
    for (const Expected& e : after) {
      ASSERT_EQ(oracle.step().exit.exit, Exit::Limit);
      const State got = oracle.state();
      EXPECT_EQ(format_hex(got.r[15]), format_hex(e.pc));
      EXPECT_EQ(got.it_state(), e.it_state) << format_hex(e.pc);
    }
    const State got = oracle.state();
    EXPECT_EQ(got.r[1], s.r[1]);  // the failed movne changed nothing
    EXPECT_EQ(got.r[2], 2U);
    EXPECT_EQ(got.r[3], 3U);
  }
}

TEST_F(OracleTest, ALongRunKeepsItsStateAndMemoryAcrossTheEnginesItUses) {
  // loop: adds r0, #1; str r0, [r1]; b loop. Code run once opens a fresh
  // engine now and then; repeated code keeps one. Both step exactly.
  constexpr std::uint32_t kIterations = 90'000;  // 270,000 steps
  for (const bool repeated : {false, true}) {
    SCOPED_TRACE(repeated ? "repeated code" : "code run once");
    // Zeroes RAM and the step count, so the second pass can neither pass on the first one's stored
    // word nor start counting at 270,000.
    oracle.clear();
    oracle.set_repeated_code(repeated);
    State s = thread_state();
    s.r[0] = 0;
    s.r[1] = kSramBase + 0x200U;
    // The loop touches neither S5 nor PRIMASK, so these two reveal whether state survives a change
    // of engine.
    s.s[5] = 0x40490FDBU;
    s.primask = 1;
    ASSERT_TRUE(oracle.load(kFlashBase, code_bytes({0x3001, 0x6008, 0xE7FC})));
    oracle.set_state(s);
    for (std::uint32_t i = 0; i < 3U * kIterations; ++i) {
      ASSERT_EQ(oracle.step().exit.exit, Exit::Limit) << "step " << i;
    }
    const State got = oracle.state();
    EXPECT_EQ(got.r[0], kIterations);
    EXPECT_EQ(format_hex(got.r[15]), format_hex(kFlashBase));
    EXPECT_EQ(format_hex(got.s[5]), "0x40490FDB");
    EXPECT_EQ(got.primask, 1U);
    std::array<std::uint8_t, 4> stored{};
    ASSERT_TRUE(oracle.read(kSramBase + 0x200U, stored));
    // 90,000 is 0x15F90 and fits in the three bytes joined here. The bytes promote to int, hence
    // the cast on the other side.
    EXPECT_EQ(stored[0] | (stored[1] << 8U) | (stored[2] << 16U), static_cast<int>(kIterations));
    EXPECT_EQ(oracle.steps(), 3U * kIterations);
  }
}

TEST_F(OracleTest, FlagsGeAndQComeOutAsComputedByHand) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> code;
    std::uint32_t r1, r2;
    std::uint32_t r0;
    std::uint32_t apsr;
  };
  // In the uadd8 case the byte sums from the top are 0x100, 0x100, 0x02 and 0x100. Three of them
  // carry, so GE is 0b1101, or 0xD, and the result is 0x00000200. For qadd, 0x7FFFFFF0 + 0x100
  // exceeds the largest signed value and is clamped to 0x7FFFFFFF.
  const Case cases[] = {
      {"adds with carry and zero", {0x1888}, 0xFFFFFFFFU, 1U, 0U, kApsrZ | kApsrC},
      {"adds with signed overflow", {0x1888}, 0x7FFFFFFFU, 1U, 0x80000000U, kApsrN | kApsrV},
      {"uadd8 sets GE by byte carries", {0xFA81, 0xF042}, 0x80FF0180U, 0x80010180U, 0x00000200U,
       (0xDU << 16U)},
      {"qadd saturates and sets Q", {0xFA82, 0xF081}, 0x7FFFFFF0U, 0x100U, 0x7FFFFFFFU, kApsrQ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = thread_state();
    s.r[1] = c.r1;
    s.r[2] = c.r2;
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t h : c.code) {
      bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
    }
    ASSERT_TRUE(oracle.load(kFlashBase, bytes));
    oracle.set_state(s);
    ASSERT_EQ(oracle.step().exit.exit, Exit::Limit);
    EXPECT_EQ(format_hex(oracle.state().r[0]), format_hex(c.r0));
    // Compares the whole APSR, so a flag set in excess fails just as a missing one does.
    EXPECT_EQ(format_hex(oracle.state().apsr), format_hex(c.apsr));
  }
}

TEST_F(OracleTest, StoresToRamAreLoggedOnceWithTheirSizeAndValue) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> code;
    std::vector<MemoryWrite> writes;
  };
  // The log follows the accesses, not the instructions. push lowers SP from 0x1000 to 0xFF8 within
  // SRAM and stores r0 at the lower address; strd gives two word entries; the unaligned str.w is
  // expected as a single 4-byte entry.
  const Case cases[] = {
      {"str", {0x6008}, {{kSramBase + 0x100U, 4, 0x12345678U}}},
      {"strh", {0x8008}, {{kSramBase + 0x100U, 2, 0x5678U}}},
      {"str.w not word aligned", {0xF8C1, 0x0001}, {{kSramBase + 0x101U, 4, 0x12345678U}}},
      {"push {r0, r1}", {0xB403}, {{kSramBase + 0xFF8U, 4, 0x12345678U}, {kSramBase + 0xFFCU, 4, 0x20000100U}}},
      {"strd r2, r3", {0xE9C1, 0x2300}, {{kSramBase + 0x100U, 4, 0x22222222U}, {kSramBase + 0x104U, 4, 0x33333333U}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    State s = thread_state();
    s.r[0] = 0x12345678U;
    s.r[1] = kSramBase + 0x100U;
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t h : c.code) {
      bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
      bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
    }
    ASSERT_TRUE(oracle.load(kFlashBase, bytes));
    oracle.set_state(s);
    const OracleStep step = oracle.step();
    ASSERT_EQ(step.exit.exit, Exit::Limit);
    EXPECT_EQ(step.writes, c.writes);
    EXPECT_TRUE(step.bus.empty());
  }
}

TEST_F(OracleTest, PeripheralReadsComeFromTheSourceAndEveryAccessIsLoggedOnce) {
  State s = thread_state();
  s.r[0] = 0xCAFEF00DU;
  s.r[1] = kPeripheralBase + 0x24U;
  const OracleStep load = run_one({0x6808}, s);  // ldr r0, [r1]
  // Asks with step 0 because the load above was this oracle's first step; another number would
  // give other values.
  const std::uint32_t expected = oracle.peripherals().read(0, kPeripheralBase + 0x24U, 4);
  EXPECT_EQ(format_hex(oracle.state().r[0]), format_hex(expected));
  EXPECT_EQ(load.bus, (std::vector<BusAccess>{{kPeripheralBase + 0x24U, 4, expected, false}}));
  // run_one() sets the registers from `s` again, so r0 holds 0xCAFEF00D here and not the value
  // just loaded.
  const OracleStep store = run_one({0x6008}, s);  // str r0, [r1]
  EXPECT_EQ(store.bus, (std::vector<BusAccess>{{kPeripheralBase + 0x24U, 4, 0xCAFEF00DU, true}}));
  EXPECT_TRUE(store.writes.empty());
}

// Reads that name their address and step, to tell where a value came from.
class AddressReads final : public PeripheralReads {
 public:
  std::uint32_t read(std::uint64_t step, std::uint32_t address, unsigned size) const override {
    // The shift leaves the low four bits of the step in the top digit: 0xE000ED00 in step 1 reads
    // as 0xF000ED00. Size 4 is handled apart because shifting a 32-bit one by 32 is undefined;
    // size 2 gives the mask 0xFFFF.
    return (address ^ static_cast<std::uint32_t>(step << 28U)) & (size >= 4U ? ~0U : (1U << (8U * size)) - 1U);
  }
};

TEST(OracleLayout, EachPeripheralRegionAndTheFlashAliasAreMappedAsTheLayoutSays) {
  // The first region ends at 0x5FFFFFFF, so the load from 0x60000000 hits the first address past
  // it. The second ends just below 0xE000F000.
  const OracleLayout layout{.peripherals = {{0x40000000U, 0x20000000U}, {0xE000E000U, 0x1000U}}, .flash_alias = true};
  Oracle oracle(layout);
  const AddressReads reads;
  oracle.set_peripheral_reads(&reads);
  // ldr r0, [r1]; ldr r2, [r3]; ldr r4, [r5]; ldr r6, [r7]
  ASSERT_TRUE(oracle.load(kFlashBase, code_bytes({0x6808, 0x681A, 0x682C, 0x683E})));
  ASSERT_TRUE(oracle.load(kFlashBase + 0x100U, code_bytes({0x5678, 0x1234})));
  State s = thread_state();
  s.r[1] = 0x40013800U;  // USART1
  s.r[3] = 0xE000ED00U;  // SCB CPUID
  s.r[5] = 0x00000100U;  // flash through its alias
  s.r[7] = 0x60000000U;  // beyond the peripherals
  // Set once: the four loads then run in sequence as steps 0 to 3, and the step number shows in
  // the values read.
  oracle.set_state(s);
  const OracleStep usart = oracle.step();
  const OracleStep scb = oracle.step();
  const OracleStep alias = oracle.step();
  const OracleStep beyond = oracle.step();
  const State got = oracle.state();
  EXPECT_EQ(format_hex(got.r[0]), "0x40013800");
  EXPECT_EQ(format_hex(got.r[2]), "0xF000ED00");  // step 1
  EXPECT_EQ(format_hex(got.r[4]), "0x12345678");
  EXPECT_EQ(usart.bus, (std::vector<BusAccess>{{0x40013800U, 4, 0x40013800U, false}}));
  EXPECT_EQ(scb.bus, (std::vector<BusAccess>{{0xE000ED00U, 4, 0xF000ED00U, false}}));
  // A read through the alias is a memory read and must leave no peripheral entry.
  EXPECT_TRUE(alias.bus.empty());
  EXPECT_EQ(beyond.exit.fault, Fault::BusError);
  EXPECT_EQ(format_hex(beyond.exit.address), "0x60000000");
  EXPECT_TRUE(oracle.in_peripherals(0x5FFFFFFFU));
  EXPECT_FALSE(oracle.in_peripherals(0xE000F000U));
  // Without a source of its own the oracle reads its seeded one again.
  oracle.set_peripheral_reads(nullptr);
  s.r[15] = kFlashBase;
  oracle.set_state(s);
  // Taken before step(), which advances the count; afterwards steps() would name the following
  // step and the values would not match.
  const std::uint32_t expected = oracle.peripherals().read(oracle.steps(), 0x40013800U, 4);
  (void)oracle.step();
  EXPECT_EQ(format_hex(oracle.state().r[0]), format_hex(expected));
}

TEST(PeripheralSource, APieceOfARegisterReadsAsThatPartOfTheWhole) {
  const PeripheralSource source(7);
  const std::uint32_t word = source.read(3, kPeripheralBase + 8U, 4);
  // Little endian: the halfword at offset 9 covers bytes 1 and 2 of the word at offset 8, and
  // offset 11 is its top byte.
  EXPECT_EQ(source.read(3, kPeripheralBase + 9U, 2), (word >> 8U) & 0xFFFFU);
  EXPECT_EQ(source.read(3, kPeripheralBase + 11U, 1), word >> 24U);
  EXPECT_NE(source.read(4, kPeripheralBase + 8U, 4), word);  // the next step sees new values
}

}  // namespace
}  // namespace korvel::emu::cpu::lockstep
