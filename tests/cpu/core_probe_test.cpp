// Probes of the core, family by family: small programs run in lockstep with
// the Unicorn oracle (every register, flag and RAM byte compared after each
// instruction), each also run in one go on a core without a pass log, where
// RAM takes the direct path and instructions run back to back, which must
// end the same. Where Unicorn and the architecture part (exception return,
// interworking, the CCR traps, privilege, the exits), the probes check the
// architecture's result directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cpu/core.hpp"
#include "korvel/emu_private/pass_log.hpp"
#include "lockstep.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

using Code = std::vector<std::uint16_t>;

// Builds small Thumb programs from halfwords and checks how the core runs them. program_of lays a
// test's own values over the registers of start_state; expect_as_oracle then takes the program
// through Lockstep and through Plain, while other tests load a Plain, or a Core with windows of
// their own, and read its state, exits and records. The buses and hooks act on the core from
// inside a run, to stop it, move its deadline, attach a log or set a trap. Many expected values
// rest on start_state, so a change there reaches far.
std::vector<std::uint8_t> bytes_of(const Code& code) {
  std::vector<std::uint8_t> bytes;
  for (const std::uint16_t h : code) {
    // Low byte first, as Thumb code lies in little-endian memory: 0x2101 is stored as 01 21.
    bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
  }
  return bytes;
}

// Gives the low registers values of their own, r3 = 0x03030303 for instance, so that one left
// alone can be told from one written. r1 then becomes a data address in SRAM with room below and
// above it, and the two stack pointers lie 0x1000 bytes apart, so a switch of stacks shows. r14 is
// odd, as a Thumb return address is, while r15 is the plain address of the next instruction.
State start_state() {
  State s;
  for (std::size_t i = 0; i < 13; ++i) {
    s.r[i] = 0x01010101U * static_cast<std::uint32_t>(i);
  }
  s.r[1] = kSramBase + 0x100U;
  s.r[13] = kSramBase + 0x1000U;
  s.banked_sp = kSramBase + 0x2000U;
  s.r[14] = 0x08000FFFU;
  s.r[15] = kFlashBase;
  return s;
}

// Register numbers with their starting values, in a struct so that a test can write them as a
// braced list. program_of applies them in order, so a later pair for the same register wins.
struct Registers {
  std::vector<std::pair<unsigned, std::uint32_t>> values;
};

// Starts from start_state and lets the arguments override it: the code goes to the address at,
// where r15 points too, and the given registers are set after that. apsr replaces the flags whole,
// so they are clear by default. The settings stay at their defaults; the tests of the traps change
// p.settings afterwards.
Program program_of(const Code& code, const Registers& registers = {}, std::uint32_t apsr = 0,
                   std::uint32_t at = kFlashBase) {
  Program p;
  p.memory.push_back({at, bytes_of(code)});
  p.initial = start_state();
  p.initial.r[15] = at;
  for (const auto& [r, v] : registers.values) {
    p.initial.r[r] = v;
  }
  p.initial.apsr = apsr;
  return p;
}

// The core on the lockstep's memory map with no pass log and no
// peripherals: RAM is served by the direct path.
class Plain {
 public:
  // The windows hold raw pointers into the three vectors, so these must not be resized while core_
  // uses them; declared before core_, they also outlive it. SRAM starts at log index 0 and CCM RAM
  // right behind it at kSramSize, which keeps their indexes apart.
  Plain() : flash_(kFlashSize, 0xFFU), sram_(kSramSize, 0U), ccm_(kCcmSize, 0U) {
    core_.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash_.data(), .writable = false,
                      .code = true, .log_index = -1});
    core_.add_window({.base = kSramBase, .size = kSramSize, .host = sram_.data(), .writable = true, .code = true,
                      .log_index = 0});
    core_.add_window({.base = kCcmBase, .size = kCcmSize, .host = ccm_.data(), .writable = true, .code = true,
                      .log_index = kSramSize});
  }

  // Clears the three memories in place, which keeps the windows' pointers valid, and then writes
  // the segments through the core. write_memory reaches flash, where the guest cannot store, and
  // drops the decodes of the bytes it covers, so a second load runs the new program. A bus or hook
  // set earlier stays in place. A failed ASSERT returns from load alone, before the state is set.
  void load(const Program& p) {
    std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
    std::fill(sram_.begin(), sram_.end(), std::uint8_t{0});
    std::fill(ccm_.begin(), ccm_.end(), std::uint8_t{0});
    for (const Program::Segment& s : p.memory) {
      ASSERT_TRUE(core_.write_memory(s.address, s.bytes));
    }
    core_.state() = p.initial;
    core_.settings() = p.settings;
  }

  Core& core() { return core_; }
  std::span<const std::uint8_t> sram() const { return sram_; }
  std::span<const std::uint8_t> ccm() const { return ccm_; }
  std::uint32_t word(std::uint32_t address) {
    std::array<std::uint8_t, 4> b{};
    EXPECT_TRUE(core_.read_memory(address, b));
    // Put together byte by byte, so the result is the guest's little-endian word whatever the byte
    // order of the host.
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8U) | (std::uint32_t{b[2]} << 16U) | (std::uint32_t{b[3]} << 24U);
  }

 private:
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<std::uint8_t> ccm_;
  Core core_;
};

// Runs `program` in lockstep for `steps` instructions, then on a core
// without a pass log in one run(), which must end in the same state and RAM.
void expect_as_oracle(const Program& program, std::uint64_t steps) {
  Lockstep lockstep;
  ASSERT_TRUE(lockstep.load(program));
  const RunSummary summary = lockstep.run(steps);
  ASSERT_FALSE(summary.mismatch.has_value()) << summary.mismatch->message();
  // The step count has to be exact. A caller counts the IT instruction and the condition-failed
  // ones as steps too, and leaves out data that lies among the code.
  ASSERT_EQ(summary.instructions, steps) << "the run ended early";

  Plain plain;
  plain.load(program);
  const ExitInfo exit = plain.core().run(steps);
  EXPECT_EQ(exit.exit, summary.last_exit.exit == Exit::Limit ? Exit::Limit : summary.last_exit.exit);
  // Both results get the same exit, so differences() can report nothing but the state; the kind of
  // exit was compared just above.
  StepResult a{plain.core().state(), exit, {}, {}};
  StepResult b{lockstep.core().state(), exit, {}, {}};
  for (const FieldDifference& d : differences(a, b)) {
    ADD_FAILURE() << "without the pass log, " << d.field << ": " << d.ours << ", in lockstep " << d.oracle;
  }
  // The oracle's RAM serves as the reference, since the lockstep run has already held the core's
  // own RAM against it.
  EXPECT_TRUE(std::ranges::equal(plain.sram(), lockstep.oracle().sram())) << "SRAM differs without the pass log";
  EXPECT_TRUE(std::ranges::equal(plain.ccm(), lockstep.oracle().ccm())) << "CCM RAM differs without the pass log";
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(v));
  return text;
}

// --- Flags ------------------------------------------------------------------

struct FlagCase {
  const char* what;
  Code code;
};

TEST(CoreProbes, FlagsAndResultsOfDataProcessingAgreeWithTheOracleOnEdgeOperands) {
  const FlagCase cases[] = {
      {"lsls #1", {0x0048}}, {"lsls #31", {0x07C8}}, {"lsrs #1", {0x0848}}, {"lsrs #32", {0x0808}},
      {"asrs #32", {0x1008}}, {"lsls by register", {0x4090}}, {"lsrs by register", {0x40D0}},
      {"asrs by register", {0x4110}}, {"rors by register", {0x41D0}}, {"lsls.w by register", {0xFA11, 0xF002}},
      {"rors.w by register", {0xFA71, 0xF002}}, {"asrs.w by register", {0xFA51, 0xF002}},
      {"movs.w rrx", {0xEA5F, 0x0031}}, {"movs.w ror #7", {0xEA5F, 0x10F1}},
      {"ands.w rotated immediate", {0xF011, 0x407F}}, {"ands.w plain immediate", {0xF011, 0x00FF}},
      {"movs.w #0x80000000", {0xF05F, 0x4000}}, {"tst.w #0x3fc", {0xF411, 0x7F7F}},
      {"teq #0x00ff00ff", {0xF091, 0x1FFF}}, {"bics.w #0x70000000", {0xF031, 0x40E0}},
      {"ands.w lsr #32", {0xEA11, 0x0012}}, {"orrs.w asr #1", {0xEA51, 0x0062}},
      {"eors.w lsl #31", {0xEA91, 0x70C2}}, {"mvns.w lsr #3", {0xEA7F, 0x00D1}}, {"orns #0x55", {0xF071, 0x0055}},
      {"adds", {0x1888}}, {"subs", {0x1A88}}, {"adcs", {0x4150}}, {"sbcs", {0x4190}}, {"negs", {0x4248}},
      {"cmp", {0x4291}}, {"cmn", {0x42D1}}, {"adds.w #0x7f000000", {0xF111, 0x40FE}},
      {"subs.w ror #4", {0xEBB1, 0x1032}}, {"adcs.w asr #5", {0xEB51, 0x1062}}, {"sbcs.w #1", {0xF171, 0x0001}},
      {"rsbs lsl #1", {0xEBD1, 0x0042}}, {"cmp.w #0x80000000", {0xF1B1, 0x4F00}},
      {"cmn.w lsl #3", {0xEB11, 0x0FC2}}, {"muls", {0x4351}},
  };
  // r2 doubles as a shift count: 31 and 32 lie at the edge of the word, 33 and 0xFF beyond it, and
  // 256 has a low byte of 0, which a shift by register takes as no shift, leaving the carry alone.
  // Several r1 values sit at the signed and unsigned limits, where an add or a subtract overflows
  // or carries.
  const std::pair<std::uint32_t, std::uint32_t> operands[] = {
      {0x80000001U, 1U}, {0x7FFFFFFFU, 32U}, {0xFFFFFFFFU, 33U}, {0U, 0xFFU}, {0x40000000U, 31U}, {5U, 256U},
  };
  for (const FlagCase& c : cases) {
    for (const auto& [r1, r2] : operands) {
      // Clear flags, the carry alone, then N, Z, C, V and Q together. An instruction that consumes
      // the carry, such as adcs or rrx, sees it both ways, and a flag that should be left alone is
      // seen both clear and set.
      for (const std::uint32_t apsr : {0U, kApsrC, 0xF8000000U}) {
        SCOPED_TRACE(std::string(c.what) + " r1 " + hex(r1) + " r2 " + hex(r2) + " apsr " + hex(apsr));
        // r0 needs a value because the 16-bit shifts by register work on it in place: lsls with r2
        // = 1 turns 0x12345678 into 0x2468ACF0.
        expect_as_oracle(program_of(c.code, {{{1, r1}, {2, r2}, {0, 0x12345678U}}}, apsr), 1);
      }
    }
  }
}

TEST(CoreProbes, MultipliesSaturationsBitFieldsAndExtendsAgreeWithTheOracle) {
  const FlagCase cases[] = {
      {"mul.w", {0xFB01, 0xF002}}, {"mla", {0xFB01, 0x3002}}, {"mls", {0xFB01, 0x3012}},
      {"umull", {0xFBA1, 0x4502}}, {"smull", {0xFB81, 0x4502}}, {"umlal", {0xFBE1, 0x4502}},
      {"smlal", {0xFBC1, 0x4502}}, {"ssat #8", {0xF301, 0x0007}}, {"usat #8 asr #3", {0xF3A1, 0x00C8}},
      {"ssat #16 lsl #4", {0xF301, 0x100F}}, {"sbfx", {0xF341, 0x00C8}}, {"ubfx", {0xF3C1, 0x7003}},
      {"bfi", {0xF361, 0x2313}}, {"bfc", {0xF36F, 0x131B}}, {"clz", {0xFAB1, 0xF081}}, {"rbit", {0xFA91, 0xF0A1}},
      {"rev", {0xBA08}}, {"rev16", {0xBA48}}, {"revsh", {0xBAC8}}, {"sxtb", {0xB248}},
      {"uxth ror #8", {0xFA1F, 0xF091}}, {"sxth ror #16", {0xFA0F, 0xF0A1}}, {"uxtb ror #24", {0xFA5F, 0xF0B1}},
      {"movw", {0xF64B, 0x60EF}}, {"movt", {0xF6CD, 0x63AD}}, {"addw", {0xF601, 0x70FF}},
      {"subw from sp", {0xF2AD, 0x1023}}, {"add from sp", {0xA802}}, {"add sp", {0xB004}}, {"sub sp", {0xB084}},
      {"add pc to a register", {0x4478}}, {"mov from pc", {0x4678}}, {"adr", {0xA000, 0xBF00}},
      {"adr.w", {0xF20F, 0x0004, 0xBF00, 0xBF00}},
  };
  const std::pair<std::uint32_t, std::uint32_t> operands[] = {
      {0x80000001U, 0xFFFFFFFFU}, {0x7FFFFFFFU, 0x7FFFFFFFU}, {0x00012345U, 0xFFFF8000U}, {0U, 3U},
  };
  for (const FlagCase& c : cases) {
    for (const auto& [r1, r2] : operands) {
      SCOPED_TRACE(std::string(c.what) + " r1 " + hex(r1) + " r2 " + hex(r2));
      // r3 is the addend of mla and mls, and r5:r4 the 64-bit accumulator of the long forms, set
      // high so that a sum can wrap: umlal with the first pair adds 0x800000007FFFFFFF to
      // 0x8000000000000001 and keeps 0 in r5 and 0x80000000 in r4. C and Z start set, to show that
      // instructions without flag results leave them so.
      expect_as_oracle(program_of(c.code, {{{1, r1}, {2, r2}, {3, 0xCAFEF00DU}, {4, 1U}, {5, 0x80000000U}}},
                                  kApsrC | kApsrZ),
                       1);
    }
  }
}

// --- IT blocks ----------------------------------------------------------------

TEST(CoreProbes, ItBlocksRunTheirConditionFailedInstructionsAsInstructions) {
  struct Case {
    const char* what;
    Code code;
    std::uint32_t r0;
    // Counts the compare, the IT and each instruction in the block, run or skipped, so both itete
    // cases take 1 + 1 + 4 = 6. A taken branch leaves out what it jumps over: beq.w lands on the
    // movs for 4 steps, and when its condition fails the nop comes first, for 5.
    unsigned steps;
  };
  const Case cases[] = {
      // cmp r0, #0; itete eq; moveq r1, #1; movne r1, #2; addeq r2, #1; subne r3, #1
      {"itete taken", {0x2800, 0xBF0B, 0x2101, 0x2102, 0x3201, 0x3B01}, 0, 6},
      {"itete not taken", {0x2800, 0xBF0B, 0x2101, 0x2102, 0x3201, 0x3B01}, 1, 6},
      // cmp r0, #1; it ne; addne r0, #5 (no flags in the block); adcs r1, r1
      {"a 16-bit add in a block keeps the flags", {0x2801, 0xBF18, 0x3005, 0x4149}, 0, 4},
      // cmp r0, #0; ittt eq; ldreq r4, [r1]; streq.w r0, [r1, #4]; addeq.w r5, r0, #1
      {"loads and stores in a block", {0x2800, 0xBF02, 0x680C, 0xF8C1, 0x0004, 0xF100, 0x0501}, 0, 5},
      {"loads and stores skipped", {0x2800, 0xBF02, 0x680C, 0xF8C1, 0x0004, 0xF100, 0x0501}, 1, 5},
      // cmp r0, #0; it eq; beq.w far; nop; movs r7, #7
      {"a branch ends a block", {0x2800, 0xBF08, 0xF000, 0xB801, 0xBF00, 0x2707}, 0, 4},
      {"a branch that fails", {0x2800, 0xBF08, 0xF000, 0xB801, 0xBF00, 0x2707}, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_as_oracle(program_of(c.code, {{{0, c.r0}}}), c.steps);
  }
}

// A hook that counts its calls; user has to point at an unsigned that outlives the runs.
void count_calls(void* user, std::uint32_t) { ++*static_cast<unsigned*>(user); }

TEST(CoreProbes, SingleSteppingAnItBlockTakesOneRunPerInstructionWithItstateVisibleBetween) {
  Plain plain;
  // ittee ne; movne r1, #1; movne r2, #2; moveq r3, #3; moveq r4, #4 with Z clear
  plain.load(program_of({0xBF19, 0x2101, 0x2202, 0x2303, 0x2404}));
  unsigned calls = 0;
  plain.core().set_instruction_hook(count_calls, &calls);
  // After each instruction the low five bits of ITSTATE move left by one while the top three stay.
  // 0x19 becomes 0x12, then 0x04, whose condition now reads eq, then 0x08, which marks the last
  // instruction, and 0 once that is done.
  const std::uint32_t expected_it[] = {0x19U, 0x12U, 0x04U, 0x08U, 0x00U};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
    EXPECT_EQ(plain.core().state().r[15], kFlashBase + 2U * (i + 1U));
    EXPECT_EQ(plain.core().state().it_state(), expected_it[i]) << "after instruction " << i;
  }
  // Five calls for five steps: the hook is called for the two condition-failed instructions as
  // well.
  EXPECT_EQ(calls, 5U);
  const State& s = plain.core().state();
  EXPECT_EQ(s.r[1], 1U);
  EXPECT_EQ(s.r[2], 2U);
  EXPECT_EQ(s.r[3], 0x03030303U) << "condition-failed: unchanged";
  EXPECT_EQ(s.r[4], 0x04040404U);
}

TEST(CoreProbes, ARunMayStartInTheMiddleOfAnItBlock) {
  // The second instruction of ite eq, as an exception return restores it:
  // movs r1, #1 (the else slot: not executed with Z set); movs r2, #2 after.
  Program p = program_of({0x2101, 0x2202});
  p.initial.apsr = kApsrZ;
  // EPSR keeps ITSTATE in two pieces, bits 1:0 at 26:25 and bits 7:2 at 15:10. 0x18 puts 0 into
  // the first and 6 into the second, which is 0x1800 in the register.
  p.initial.epsr = kEpsrT | ((0x18U & 3U) << 25U) | ((0x18U >> 2U) << 10U);  // ITSTATE 0x18: "ne", the last
  expect_as_oracle(p, 2);
  Plain plain;
  plain.load(p);
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[1], kSramBase + 0x100U) << "ne failed: r1 as it was";
  EXPECT_EQ(plain.core().state().r[2], 2U);
  EXPECT_EQ(plain.core().state().it_state(), 0U);
}

// --- Loads and stores -----------------------------------------------------------

TEST(CoreProbes, LoadsAndStoresOfEveryAddressingFormAgreeWithTheOracle) {
  struct Case {
    const char* what;
    Code code;
  };
  const Case cases[] = {
      {"16-bit forms", {0x6808, 0x884A, 0xF9B1, 0x3000, 0x568C, 0x6088, 0xF8A1, 0x2001, 0x70CB}},
      {"32-bit forms with writeback",
       {0xF8D1, 0x0101, 0xF851, 0x2C03, 0xF851, 0x3B04, 0xF851, 0x4F04, 0xF811, 0x502C, 0xF841, 0x0D08, 0xF821,
        0x0904, 0xF911, 0x6C01, 0xF9B1, 0x7021, 0xE951, 0x8902, 0xE9E1, 0x8904, 0xE871, 0xAB04}},
      {"literals", {0xF8DF, 0x0010, 0xE9DF, 0x2303, 0xF8BF, 0x4008, 0xF99F, 0x5004, 0xBF00, 0xBF00, 0xCDEF, 0x89AB,
                    0x4567, 0x0123}},
      {"preload hints", {0xF891, 0xF000, 0xF811, 0xFC08, 0xF911, 0xF002, 0xF89F, 0xF002, 0xBF00, 0x0000}},
      {"unprivileged forms", {0xF851, 0x0E04, 0xF801, 0x0E01, 0xF931, 0x2E02}},
      // stmia r1!, {r2, r3}; ldmdb r1, {r4, r5}; ldmia r1!, {r4, r5}
      {"16-bit ldm and stm", {0xC10C, 0xE911, 0x0030, 0xC930}},
      {"ldm with the base listed keeps the loaded base", {0xC906}},
      {"32-bit ldm and stm", {0xE881, 0x001C, 0xE921, 0x003C, 0xE931, 0x00C0, 0xE8B1, 0x0700}},
      {"push and pop", {0xB5F0, 0xBC1F}},
      {"push.w and pop.w", {0xE92D, 0x4110, 0xE8BD, 0x0620}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // r2 and r12 serve as index registers in some of the forms; small values keep those addresses
    // near r1.
    Program p = program_of(c.code, {{{0, 3U}, {2, 1U}, {12, 2U}}});
    // Words to load at SRAM + 0xE0 .. 0x140.
    std::vector<std::uint8_t> data;
    for (unsigned i = 0; i < 0x60U; ++i) {
      // Steps of 7 make neighbouring bytes differ and give both signs, 0x80 at SRAM + 0xE0 and
      // 0x60 at SRAM + 0x100, so that a wrong width, offset or sign extension shows in the
      // registers.
      data.push_back(static_cast<std::uint8_t>(0x80U + i * 7U));
    }
    p.memory.push_back({kSramBase + 0xE0U, data});
    unsigned steps = 0;
    for (std::size_t i = 0; i < c.code.size(); ++i) {
      ++steps;
      // A halfword whose top five bits are 0x1D or more begins a 32-bit instruction, so its second
      // half is skipped: 0xF8D1 gives 0x1F and takes two halfwords, 0x6808 gives 0x0D and takes
      // one.
      i += (c.code[i] >> 11U) >= 0x1DU ? 1U : 0U;
    }
    // The code ends in data that the count above would take for instructions. The four loads all
    // aim at the word at offset 0x14: the first, at 0, adds 0x10 to a PC value of 4, and the
    // second, at 4, adds 12 to a PC value of 8.
    if (std::string(c.what) == "literals") {
      steps = 4;
    } else if (std::string(c.what) == "preload hints") {
      steps = 5;
    }
    expect_as_oracle(p, steps);
  }
}

TEST(CoreProbes, TableBranchesIndexTablesInFlashAndInRam) {
  // Table entries count halfwords from the PC value, which is 4 past the branch. Here index 1
  // reads 3 and goes to 4 + 2 * 3 = 10, the movs r1, #2. The second step runs that movs, whose
  // number tells which target was reached.
  const Code tbb = {0xE8DF, 0xF000, 0x0302, 0x0504, 0x2101, 0x2102, 0x2103, 0x2104};
  const Code tbh = {0xE8DF, 0xF010, 0x0003, 0x0004, 0x0005, 0x0006, 0x2101, 0x2102, 0x2103, 0x2104};
  for (std::uint32_t index = 0; index < 4U; ++index) {
    SCOPED_TRACE("index " + std::to_string(index));
    expect_as_oracle(program_of(tbb, {{{0, index}}}), 2);
    expect_as_oracle(program_of(tbh, {{{0, index}}}), 2);
    // tbb [r1, r0] with the table in SRAM, the targets after it in flash.
    Program p = program_of({0xE8D1, 0xF000, 0x2101, 0x2102, 0x2103}, {{{0, index % 3U}}});
    // Three entries, hence the index % 3 above. Entry k, counted from 0, leads to the k-th movs
    // straight after the branch.
    p.memory.push_back({kSramBase + 0x100U, {0, 1, 2}});
    expect_as_oracle(p, 2);
  }
}

TEST(CoreProbes, ExclusivePairsAgreeWithTheOracleAndTheMonitorDecides) {
  struct Case {
    const char* what;
    Code code;
    std::uint32_t status;  // r2 after the STREX
  };
  const Case cases[] = {
      {"ldrex then strex succeeds", {0xE851, 0x0F00, 0xE841, 0x3200}, 0},
      {"strex without ldrex fails", {0xE841, 0x3200}, 1},
      {"clrex between fails", {0xE851, 0x0F00, 0xF3BF, 0x8F2F, 0xE841, 0x3200}, 1},
      {"strex to another address fails", {0xE851, 0x0F00, 0xE841, 0x3201}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Program p = program_of(c.code, {{{3, 0xA5A5A5A5U}}});
    // The codes in the table consist of 32-bit instructions, so half the number of halfwords is
    // the number of steps.
    const unsigned steps = static_cast<unsigned>(c.code.size() / 2U);
    expect_as_oracle(p, steps);
    Plain plain;
    plain.load(p);
    EXPECT_EQ(plain.core().run(steps).exit, Exit::Limit);
    EXPECT_EQ(plain.core().state().r[2], c.status);
    // A failed STREX has to leave memory alone besides reporting 1, so the word is still the zero
    // that load put there.
    EXPECT_EQ(plain.word(kSramBase + 0x100U), c.status == 0U ? 0xA5A5A5A5U : 0U);
    EXPECT_FALSE(plain.core().state().monitor_open) << "STREX closes the monitor";
  }
  // ldrexb/strexb, ldrexh/strexh.
  expect_as_oracle(program_of({0xE8D1, 0x0F4F, 0xE8C1, 0x3F42, 0xE8D1, 0x4F5F, 0xE8C1, 0x3F55}, {{{3, 0x1234U}}}),
                   4);
}

TEST(CoreProbes, AStrexFailsWhenTheMachineClosedTheMonitorBetweenRuns) {
  Plain plain;
  plain.load(program_of({0xE851, 0x0F00, 0xE841, 0x3200}, {{{3, 7U}}}));
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_TRUE(plain.core().state().monitor_open);
  EXPECT_EQ(plain.core().state().monitor_address, kSramBase + 0x100U);
  plain.core().state().monitor_open = false;  // an exception entry or return
  // monitor_address still matches the address of this STREX, so the closed monitor alone has to
  // make it fail.
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[2], 1U);
  EXPECT_EQ(plain.word(kSramBase + 0x100U), 0U);
}

// --- Alignment ------------------------------------------------------------------

struct AlignmentCase {
  const char* what;
  Code code;
  std::uint32_t r1_offset;  // from SRAM + 0x100
  bool trap;
  bool faults;
  bool write;
  std::uint8_t size;
};

TEST(CoreProbes, UnalignedAccessesFaultAsTheArchitectureAndCcrSay) {
  const AlignmentCase cases[] = {
      {"ldr at +1 without the trap", {0x6808}, 1, false, false, false, 4},
      {"ldr at +1 with the trap", {0x6808}, 1, true, true, false, 4},
      {"strh at +1 with the trap", {0x800A}, 1, true, true, true, 2},
      {"ldrsh at +3 with the trap", {0xF9B1, 0x3000}, 3, true, true, false, 2},
      {"ldrb anywhere with the trap", {0x780A}, 3, true, false, false, 1},
      {"ldrd at +4 with the trap", {0xE9D1, 0x2300}, 4, true, false, false, 4},
      {"ldrd at +2 always", {0xE9D1, 0x2300}, 2, false, true, false, 4},
      {"strd at +2 always", {0xE9C1, 0x2300}, 2, false, true, true, 4},
      {"ldm at +2 always", {0xC90C}, 2, false, true, false, 4},
      {"stm at +1 always", {0xC10C}, 1, false, true, true, 4},
      {"ldrex at +2 always", {0xE851, 0x0F00}, 2, false, true, false, 4},
      {"ldrexh at +1 always", {0xE8D1, 0x4F5F}, 1, false, true, false, 2},
      {"strexh at +1 always", {0xE8C1, 0x3F55}, 1, false, true, true, 2},
  };
  for (const AlignmentCase& c : cases) {
    SCOPED_TRACE(c.what);
    Program p = program_of(c.code);
    p.initial.r[1] = kSramBase + 0x100U + c.r1_offset;
    p.settings.unaligned_trap = c.trap;
    Plain plain;
    plain.load(p);
    const ExitInfo e = plain.core().run(1);
    if (!c.faults) {
      EXPECT_EQ(e.exit, Exit::Limit);
      continue;
    }
    EXPECT_EQ(e.exit, Exit::Fault);
    EXPECT_EQ(e.fault, Fault::Unaligned);
    // The fault reports the address as the instruction used it, not rounded down to an aligned
    // one.
    EXPECT_EQ(e.address, p.initial.r[1]);
    EXPECT_EQ(e.write, c.write);
    EXPECT_EQ(e.size, c.size);
    EXPECT_EQ(plain.core().state().r[15], kFlashBase);
    // The loop takes in r1, so a writeback by the ldm or stm before the alignment check would be
    // caught.
    for (std::size_t r = 0; r < 15; ++r) {
      EXPECT_EQ(plain.core().state().r[r], p.initial.r[r]) << "r" << r;
    }
  }
  // Without the trap the unaligned forms agree with the oracle.
  for (const AlignmentCase& c : cases) {
    // Cases with the trap or with an expected fault are left out, as they were checked against the
    // architecture above. What remains loads four bytes from SRAM + 0x101, here 2, 3, 4, 5, which
    // make the word 0x05040302.
    if (!c.trap && !c.faults) {
      Program p = program_of(c.code);
      p.initial.r[1] = kSramBase + 0x100U + c.r1_offset;
      p.memory.push_back({kSramBase + 0x100U, {1, 2, 3, 4, 5, 6, 7, 8}});
      expect_as_oracle(p, 1);
    }
  }
}

TEST(CoreProbes, TbhReadsAHalfwordThatMayBeUnalignedUnlessTrapped) {
  Program p = program_of({0xE8D1, 0xF010, 0x2101, 0x2102});  // tbh [r1, r0, lsl #1]
  // From this odd base the entry reads as 1 and the branch goes to 4 + 2. An access rounded down
  // to SRAM + 0x100 would read 0x0100 and miss the address checked below.
  p.initial.r[1] = kSramBase + 0x101U;
  p.initial.r[0] = 0;
  p.memory.push_back({kSramBase + 0x100U, {0, 1, 0, 0}});  // the halfword at +1: 1
  Plain plain;
  plain.load(p);
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[15], kFlashBase + 4U + 2U);
  // The same program with the trap on: the table read itself must fault, so no branch is taken,
  // and the address is that of the entry.
  p.settings.unaligned_trap = true;
  plain.load(p);
  const ExitInfo e = plain.core().run(1);
  EXPECT_EQ(e.fault, Fault::Unaligned);
  EXPECT_EQ(e.address, kSramBase + 0x101U);
}

// --- Division -------------------------------------------------------------------

TEST(CoreProbes, DivisionAgreesWithTheOracleAndByZeroGivesZeroOrTheTrap) {
  // The same bits divide differently by sign: 0xFFFFFFF9 / 2 is 0x7FFFFFFC for udiv and -3 for
  // sdiv, which rounds toward zero. 0x80000000 / 0xFFFFFFFF is the one signed quotient that does
  // not fit its register, and it wraps to 0x80000000.
  const std::pair<std::uint32_t, std::uint32_t> operands[] = {
      {7U, 2U}, {0xFFFFFFF9U, 2U}, {0x80000000U, 0xFFFFFFFFU}, {5U, 0U}, {0U, 0U}, {0xFFFFFFFFU, 1U},
  };
  for (const Code& code : {Code{0xFBB1, 0xF0F2}, Code{0xFB91, 0xF0F2}}) {
    for (const auto& [n, m] : operands) {
      SCOPED_TRACE(hex(code[0]) + " " + hex(n) + " / " + hex(m));
      const Program p = program_of(code, {{{1, n}, {2, m}}});
      expect_as_oracle(p, 1);
      // The trap is set in a copy, after the untrapped program has gone through the oracle. With
      // it on, a divisor other than zero must still complete, and a zero one must leave both r15
      // and r0 as they were.
      Program trapped = p;
      trapped.settings.divide_by_zero_trap = true;
      Plain plain;
      plain.load(trapped);
      const ExitInfo e = plain.core().run(1);
      if (m == 0U) {
        EXPECT_EQ(e.exit, Exit::Fault);
        EXPECT_EQ(e.fault, Fault::DivideByZero);
        EXPECT_EQ(plain.core().state().r[15], kFlashBase);
        EXPECT_EQ(plain.core().state().r[0], p.initial.r[0]);
      } else {
        EXPECT_EQ(e.exit, Exit::Limit);
      }
    }
  }
}

// --- Branches, interworking, exception return ---------------------------------

TEST(CoreProbes, BranchesAgreeWithTheOracle) {
  // cbz r0, l1; movs r1, #1; l1: cbnz r0, l2; movs r2, #2; l2: movs r3, #3
  expect_as_oracle(program_of({0xB100, 0x2101, 0xB900, 0x2202, 0x2303}, {{{0, 0}}}), 4);
  // With r0 = 1 both decisions turn round: the cbz falls through and the cbnz jumps. Either way
  // one movs is left out, so four steps remain.
  expect_as_oracle(program_of({0xB100, 0x2101, 0xB900, 0x2202, 0x2303}, {{{0, 1}}}), 4);
  // bl sub; movs r1, #1; sub: bx lr
  expect_as_oracle(program_of({0xF000, 0xF801, 0x2101, 0x4770}), 3);
  // b.w; bne.w; beq
  for (const std::uint32_t apsr : {0U, kApsrZ}) {
    // The two values of Z take different paths of four steps each. With Z clear bne.w jumps to the
    // beq, which falls through to a nop; with Z set bne.w falls through to a nop and then the beq
    // jumps.
    expect_as_oracle(program_of({0xF000, 0xB801, 0xBF00, 0xF040, 0x8001, 0xBF00, 0xD000, 0xBF00, 0xBF00}, {}, apsr),
                     4);
  }
  // movs r0, #0; loop: adds r0, #1; cmp r0, #5; bne loop
  expect_as_oracle(program_of({0x2000, 0x3001, 0x2805, 0xD1FC}), 16);
  // mov pc, r0 and add pc, r0: bit 0 of the result is ignored (BranchWritePC).
  expect_as_oracle(program_of({0x4687}, {{{0, kFlashBase + 0x41U}}}), 1);
  // The PC reads as 4 past the flash base here, so adding 0x21 gives offset 0x25 and execution
  // goes on at 0x24.
  expect_as_oracle(program_of({0x4487}, {{{0, 0x21U}}}), 1);
  // blx r0 to a Thumb address.
  expect_as_oracle(program_of({0x4780}, {{{0, kFlashBase + 0x81U}}}), 1);
}

TEST(CoreProbes, ABranchToAnEvenAddressClearsTAndTheNextInstructionFaultsInvstate) {
  const Code forms[] = {
      {0x4700},          // bx r0
      {0x4780},          // blx r0
      {0xF8D1, 0xF000},  // ldr pc, [r1]
      {0xBD10},          // pop {r4, pc}
  };
  for (const Code& code : forms) {
    SCOPED_TRACE(hex(code[0]));
    Program p = program_of(code, {{{0, kFlashBase + 0x40U}, {13, kSramBase + 0x100U}}});
    // Two words with the same even target, so that one block serves both loads: ldr pc takes the
    // first, while pop puts the first into r4 and the second into the PC.
    p.memory.push_back({kSramBase + 0x100U, {0x40, 0x00, 0x00, 0x08, 0x40, 0x00, 0x00, 0x08}});
    Plain plain;
    plain.load(p);
    unsigned calls = 0;
    plain.core().set_instruction_hook(count_calls, &calls);
    // The branch itself completes and leaves T clear. The fault belongs to the instruction after
    // it, so it is reported with r15 at the target and not at the branch.
    EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
    EXPECT_EQ(plain.core().state().r[15], kFlashBase + 0x40U);
    EXPECT_EQ(plain.core().state().epsr & kEpsrT, 0U);
    const ExitInfo e = plain.core().run(5);
    EXPECT_EQ(e.exit, Exit::Fault);
    EXPECT_EQ(e.fault, Fault::InvalidState);
    EXPECT_EQ(plain.core().state().r[15], kFlashBase + 0x40U);
    EXPECT_EQ(calls, 1U) << "the instruction that cannot run was not fetched";
  }
}

// setup runs on the initial state after the exception number is set, and points the instruction at
// the value to load. check then looks at the rest of the instruction's work, the other registers
// loaded and the base written back.
struct ReturnCase {
  const char* what;
  Code code;
  std::function<void(State&)> setup;
  std::function<void(const State&)> check;
};

TEST(CoreProbes, AnExcReturnValueLoadedIntoThePcInHandlerModeReturnsAfterTheInstructionCompletes) {
  const ReturnCase cases[] = {
      {"bx lr", {0x4770}, [](State& s) { s.r[14] = 0xFFFFFFF9U; }, [](const State&) {}},
      {"pop {r4, pc}", {0xBD10},
       [](State& s) { s.r[13] = kSramBase + 0x200U; },
       [](const State& s) {
         EXPECT_EQ(s.r[4], 0x1234U);
         EXPECT_EQ(s.r[13], kSramBase + 0x208U);
       }},
      {"ldr pc, [sp], #4", {0xF85D, 0xFB04},
       [](State& s) { s.r[13] = kSramBase + 0x204U; },
       [](const State& s) { EXPECT_EQ(s.r[13], kSramBase + 0x208U); }},
      {"ldm r0!, {r1, pc}", {0xE8B0, 0x8002},
       [](State& s) { s.r[0] = kSramBase + 0x200U; },
       [](const State& s) {
         EXPECT_EQ(s.r[0], kSramBase + 0x208U);
         EXPECT_EQ(s.r[1], 0x1234U);
       }},
  };
  for (const ReturnCase& c : cases) {
    SCOPED_TRACE(c.what);
    Program p = program_of(c.code);
    // Holds 0x1234 at SRAM + 0x200 and 0xFFFFFFF9 at SRAM + 0x204. The single ldr starts at the
    // second word, so each of the three loads ends with its base at SRAM + 0x208.
    p.memory.push_back({kSramBase + 0x200U, {0x34, 0x12, 0, 0, 0xF9, 0xFF, 0xFF, 0xFF}});
    p.initial.set_ipsr(11);
    c.setup(p.initial);
    Plain plain;
    plain.load(p);
    // Ten instructions are allowed, yet the run ends after the first. The loaded value is then
    // found in both the exit and r15, bit 0 included.
    const ExitInfo e = plain.core().run(10);
    EXPECT_EQ(e.exit, Exit::ExceptionReturn);
    EXPECT_EQ(e.value, 0xFFFFFFF9U);
    EXPECT_EQ(plain.core().state().r[15], 0xFFFFFFF9U);
    c.check(plain.core().state());
  }
}

TEST(CoreProbes, InThreadModeABranchToAnExcReturnValueIsAFetchFaultThere) {
  Plain plain;
  plain.load(program_of({0x4770}, {{{14, 0xFFFFFFF9U}}}));
  // With no exception active the value is an ordinary branch target: bit 0 goes into T and is
  // cleared from the PC, so 0xFFFFFFF9 leads to 0xFFFFFFF8. The branch completes and the next
  // fetch faults.
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[15], 0xFFFFFFF8U);
  const ExitInfo e = plain.core().run(1);
  EXPECT_EQ(e.fault, Fault::FetchError);
  EXPECT_EQ(e.address, 0xFFFFFFF8U);
  EXPECT_EQ(e.size, 0U);
}

// --- Special registers and privilege ----------------------------------------

TEST(CoreProbes, PrivilegedMrsAndMsrAgreeWithTheOracle) {
  // mrs/msr of APSR, xPSR, IAPSR with every mask; then the SPs, the masks
  // and CONTROL.
  expect_as_oracle(program_of({0xF3EF, 0x8000, 0xF381, 0x8800, 0xF3EF, 0x8203, 0xF383, 0x8400, 0xF3EF, 0x8401,
                               0xF385, 0x8C00},
                              {{{1, 0xA8000000U}, {3, 0x00050000U}, {5, 0x500A0000U}}}, 0x30000000U),
                   6);
  // The order matters for the priority masks: BASEPRI is set to 0x80 from r6 before BASEPRI_MAX is
  // written with 0x40 from r7. The second write is then a real change, and r8 reads it back.
  expect_as_oracle(program_of({0xF3EF, 0x8008, 0xF3EF, 0x8109, 0xF382, 0x8809, 0xF3EF, 0x8310, 0xF384, 0x8810,
                               0xF3EF, 0x8511, 0xF386, 0x8811, 0xF387, 0x8812, 0xF3EF, 0x8812, 0xF3EF, 0x8913,
                               0xF38A, 0x8813, 0xF3EF, 0x8B14},
                              {{{2, kSramBase + 0x3000U}, {4, 1U}, {6, 0x80U}, {7, 0x40U}, {10, 1U}}}),
                   12);
  // cpsid i; cpsie i; cpsid f; cpsie f
  expect_as_oracle(program_of({0xB672, 0xB662, 0xB671, 0xB661}), 4);
  // msr control, r0 (SPSEL) in thread mode switches the stack; mrs r1, control
  expect_as_oracle(program_of({0xF380, 0x8814, 0xF3EF, 0x8114}, {{{0, kControlSpsel}}}), 2);
}

TEST(CoreProbes, UnprivilegedCodeReadsTheMasksAsZeroAndItsWritesToThemAreIgnored) {
  // mrs r0, msp; msr primask, r1; cpsid i; msr control, r2; msr apsr_nzcvq, r3
  Program p = program_of({0xF3EF, 0x8008, 0xF381, 0x8810, 0xB672, 0xF382, 0x8814, 0xF383, 0x8800},
                         {{{1, 1U}, {2, 0U}, {3, 0xF8000000U}}});
  // nPRIV with no exception active makes the code unprivileged. r2 is 0, so the write to CONTROL
  // would give the privilege back if it were not ignored.
  p.initial.control = kControlNpriv;
  Plain plain;
  plain.load(p);
  EXPECT_EQ(plain.core().run(5).exit, Exit::Limit);
  const State& s = plain.core().state();
  EXPECT_EQ(s.r[0], 0U);
  EXPECT_EQ(s.primask, 0U);
  EXPECT_EQ(s.control, kControlNpriv);
  EXPECT_EQ(s.apsr & 0xF8000000U, 0xF8000000U) << "APSR is written in any mode";
}

TEST(CoreProbes, HandlerModeMsrOfControlKeepsSpsel) {
  Program p = program_of({0xF380, 0x8814}, {{{0, kControlNpriv | kControlSpsel}}});
  p.initial.set_ipsr(15);
  Plain plain;
  plain.load(p);
  // The program writes both bits, of which only nPRIV may take effect in handler mode. The stack
  // pointer is kept for comparison because taking SPSEL would also mean a change of stack.
  const std::uint32_t sp = p.initial.r[13];
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().control, kControlNpriv);
  EXPECT_EQ(plain.core().state().r[13], sp);
}

TEST(CoreProbes, BasepriMaxOnlyRaisesThePriorityMask) {
  struct Case {
    std::uint32_t before;
    std::uint32_t written;
    std::uint32_t after;
  };
  // A lower number is a higher priority, and 0 means no mask at all. So 0x20 replaces 0x40 while
  // 0x80 does not, a written 0 is ignored instead of lifting the mask, and from 0 a value such as
  // 0x80 is accepted.
  const Case cases[] = {{0x40U, 0x80U, 0x40U}, {0x40U, 0x20U, 0x20U}, {0x40U, 0U, 0x40U}, {0U, 0x80U, 0x80U}};
  for (const Case& c : cases) {
    Program p = program_of({0xF380, 0x8812}, {{{0, c.written}}});
    p.initial.basepri = c.before;
    Plain plain;
    plain.load(p);
    EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
    EXPECT_EQ(plain.core().state().basepri, c.after) << hex(c.before) << " " << hex(c.written);
  }
}

TEST(CoreProbes, FaultmaskCannotBeSetInNmiOrHardFaultButCanBeCleared) {
  // Exception numbers 2 and 3 are NMI and HardFault. Both ways of setting the mask start from 0;
  // clearing it starts from 1, as a mask already at 0 would show nothing.
  for (const std::uint32_t ipsr : {2U, 3U}) {
    for (const Code& code : {Code{0xB671}, Code{0xF380, 0x8813}}) {  // cpsid f; msr faultmask, r0
      Program p = program_of(code, {{{0, 1U}}});
      p.initial.set_ipsr(ipsr);
      Plain plain;
      plain.load(p);
      EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
      EXPECT_EQ(plain.core().state().faultmask, 0U) << "IPSR " << ipsr;
    }
    Program p = program_of({0xB661});  // cpsie f
    p.initial.set_ipsr(ipsr);
    p.initial.faultmask = 1U;
    Plain plain;
    plain.load(p);
    EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
    EXPECT_EQ(plain.core().state().faultmask, 0U);
  }
}

TEST(CoreProbes, MrsOfXpsrAndEpsrReadsNoExecutionStateBits) {
  Program p = program_of({0xF3EF, 0x8003, 0xF3EF, 0x8106});  // mrs r0, xpsr; mrs r1, epsr
  p.initial.set_ipsr(5);
  // Flag and GE bits which, with exception number 5, make 0x90030005. The T bit must be missing
  // from that value although it is set while Thumb code runs.
  p.initial.apsr = 0x90030000U;
  Plain plain;
  plain.load(p);
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 0x90030005U);
  EXPECT_EQ(plain.core().state().r[1], 0U);
}

// --- Exits --------------------------------------------------------------------

TEST(CoreProbes, SvcBkptWfiWfeAndUdfEndTheRunAsTheirExitsDefine) {
  struct Case {
    const char* what;
    Code code;
    Exit exit;
    // The immediate for svc and bkpt; for a sleep, 0 from wfi and 1 from wfe; 0 in the fault
    // cases.
    std::uint32_t value;
    // svc and the sleeps leave r15 past the instruction, whereas bkpt and the faults leave it at
    // the instruction itself.
    std::uint32_t pc_after;
  };
  const Case cases[] = {
      {"svc #5", {0xDF05}, Exit::Svc, 5, kFlashBase + 2U},
      {"bkpt #3", {0xBE03}, Exit::Breakpoint, 3, kFlashBase},
      {"wfi", {0xBF30}, Exit::Sleep, 0, kFlashBase + 2U},
      {"wfe", {0xBF20}, Exit::Sleep, 1, kFlashBase + 2U},
      {"udf #9", {0xDE09}, Exit::Fault, 0, kFlashBase},
      {"mcr p15", {0xEE01, 0x0F10}, Exit::Fault, 0, kFlashBase},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Plain plain;
    plain.load(program_of(c.code));
    const ExitInfo e = plain.core().run(10);
    EXPECT_EQ(e.exit, c.exit);
    EXPECT_EQ(e.value, c.value);
    EXPECT_EQ(plain.core().state().r[15], c.pc_after);
  }
  // The table does not hold the kind of fault, so the two faulting codes are run again to tell an
  // undefined instruction from a refused coprocessor.
  Plain plain;
  plain.load(program_of({0xDE09}));
  EXPECT_EQ(plain.core().run(1).fault, Fault::UndefinedInstruction);
  plain.load(program_of({0xEE01, 0x0F10}));
  EXPECT_EQ(plain.core().run(1).fault, Fault::NoCoprocessor);
}

TEST(CoreProbes, WfeAfterSevGoesOnAndClearsTheEventRegister) {
  Plain plain;
  plain.load(program_of({0xBF40, 0xBF20, 0xBF20}));  // sev; wfe; wfe
  // The event set by sev lets the first wfe through and is used up by it. The second one therefore
  // sleeps, with r15 past all three instructions.
  const ExitInfo e = plain.core().run(10);
  EXPECT_EQ(e.exit, Exit::Sleep);
  EXPECT_EQ(e.value, 1U);
  EXPECT_EQ(plain.core().state().r[15], kFlashBase + 6U);
  EXPECT_FALSE(plain.core().state().event_register);
}

TEST(CoreProbes, HintsAndBarriersChangeNothingButThePc) {
  expect_as_oracle(program_of({0xF3AF, 0x8000, 0xF3BF, 0x8F5F, 0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F}), 4);
}

// --- Code in RAM --------------------------------------------------------------

TEST(CoreProbes, CodeRunsFromSramAndCcmRam) {
  const Code loop = {0x2000, 0x3001, 0x2805, 0xD1FC};  // movs r0, #0; loop: adds r0, #1; cmp r0, #5; bne loop
  // Sixteen steps cover the whole loop: the first movs, then three instructions in each of five
  // rounds, with the last bne not taken.
  expect_as_oracle(program_of(loop, {}, 0, kSramBase + 0x800U), 16);
  expect_as_oracle(program_of(loop, {}, 0, kCcmBase + 0x40U), 16);
}

TEST(CoreProbes, AStoreOverADecodedInstructionInSramChangesWhatRuns) {
  // At SRAM + 0x800: movs r0, #1; strh r2, [r1]; movs r0, #2; b back to the start.
  // r1 points at the third instruction and r2 holds movs r0, #7.
  const std::uint32_t at = kSramBase + 0x800U;
  Program p = program_of({0x2001, 0x800A, 0x2002, 0xE7FB}, {{{1, at + 4U}, {2, 0x2007U}}}, 0, at);
  // Three steps are enough, because the changed instruction runs right after the store that
  // changed it. That is the shortest distance at which a stale decode could show.
  expect_as_oracle(p, 3);
  Plain plain;
  plain.load(p);
  // A first pass decodes all four; the second runs the stored instruction.
  plain.core().state().r[2] = 0x2002U;
  // This pass stores 0x2002 over an identical instruction and branches back to the start, so r0 is
  // 2 and all four are decoded. With r2 changed, three more steps reach the instruction with its
  // new contents.
  EXPECT_EQ(plain.core().run(4).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 2U);
  plain.core().state().r[2] = 0x2007U;
  EXPECT_EQ(plain.core().run(3).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 7U);
}

TEST(CoreProbes, AStoreOverCodeDecodedAfterItsWindowServedDataChangesWhatRuns) {
  // Flash: strh r3, [r4] (SRAM data first); blx r5 to SRAM + 0x800 (movs
  // r0, #1; bx lr), decoded only now; strh r2, [r1] over that movs (movs
  // r0, #7); blx r5 again; b to itself.
  const std::uint32_t code = kSramBase + 0x800U;
  Program p = program_of({0x8023, 0x47A8, 0x800A, 0x47A8, 0xE7FE},
                         {{{1, code}, {2, 0x2007U}, {4, kSramBase + 0x100U}, {5, code | 1U}}});
  p.memory.push_back({code, bytes_of({0x2001, 0x4770})});
  // Eight steps: the store to data, the first call with its two instructions, the store over the
  // movs, and the second call with its two. r5 is odd so that blx stays in Thumb state.
  expect_as_oracle(p, 8);
  Plain plain;
  plain.load(p);
  EXPECT_EQ(plain.core().run(8).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 7U);
}

TEST(CoreProbes, AWindowAboveThePeripheralsServesLoadsAndStores) {
  std::vector<std::uint8_t> flash(kFlashSize, 0xFFU);
  std::vector<std::uint8_t> external(0x100U, 0U);
  external[0x10] = 0x5A;
  Core core;
  core.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .log_index = -1});
  // No bus is attached to this core, so both accesses have to be served from the window. The store
  // is checked in the host buffer itself.
  core.add_window({.base = 0x60000000U, .size = 0x100U, .host = external.data(), .writable = true, .code = false,
                   .log_index = -1});
  ASSERT_TRUE(core.write_memory(kFlashBase, bytes_of({0x7C08, 0x7448})));  // ldrb r0, [r1, #16]; strb r0, [r1, #17]
  core.state() = start_state();
  core.state().r[1] = 0x60000000U;
  EXPECT_EQ(core.run(2).exit, Exit::Limit);
  EXPECT_EQ(core.state().r[0], 0x5AU);
  EXPECT_EQ(external[0x11], 0x5AU);
}

TEST(CoreProbes, WriteMemoryAndInvalidateDropTheDecodesTheyCover) {
  Plain plain;
  // The branch leads back to the first instruction, so each run(2) below starts at the same place,
  // with the code already decoded by the run before.
  plain.load(program_of({0x2001, 0xE7FD}));  // movs r0, #1; b back
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 1U);
  const std::array<std::uint8_t, 2> movs7 = {0x07, 0x20};
  ASSERT_TRUE(plain.core().write_memory(kFlashBase, movs7));
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 7U);
  EXPECT_EQ(plain.core().disassemble(kFlashBase), "movs r0, #7");
  // Covers the whole address range. Memory still holds movs r0, #7, so decoding it afresh must
  // give the same result.
  plain.core().invalidate(0, 0xFFFFFFFFU);
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 7U);
}

TEST(CoreProbes, AWriteThroughOneWindowDropsTheDecodesOfItsAliases) {
  // Flash at its address and at 0, SRAM at its address and at 0x00100000,
  // each pair over one host buffer.
  std::vector<std::uint8_t> flash(kFlashSize, 0xFFU);
  std::vector<std::uint8_t> sram(kSramSize, 0U);
  Core core;
  core.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .log_index = -1});
  core.add_window({.base = 0, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .log_index = -1});
  core.add_window({.base = kSramBase, .size = kSramSize, .host = sram.data(), .writable = true, .code = true,
                   .log_index = 0});
  core.add_window({.base = 0x00100000U, .size = kSramSize, .host = sram.data(), .writable = true, .code = true,
                   .log_index = 0});
  ASSERT_TRUE(core.write_memory(kFlashBase, bytes_of({0x2001, 0xE7FD})));  // movs r0, #1; b back
  core.state() = start_state();
  // Execution starts at address 0, so the decodes belong to the alias, while the write that has to
  // drop them goes through kFlashBase.
  core.state().r[15] = 0;
  EXPECT_EQ(core.run(2).exit, Exit::Limit);
  EXPECT_EQ(core.state().r[0], 1U);
  ASSERT_TRUE(core.write_memory(kFlashBase, bytes_of({0x2002})));  // movs r0, #2 through the other window
  EXPECT_EQ(core.run(2).exit, Exit::Limit);
  EXPECT_EQ(core.state().r[0], 2U);

  // In SRAM the guest's own store does it: run at the alias, store through
  // SRAM's own address.
  ASSERT_TRUE(core.write_memory(kSramBase + 0x800U, bytes_of({0x2001, 0x800A, 0xE7FC})));  // movs; strh r2, [r1]; b
  core.state().r[15] = 0x00100800U;
  core.state().r[1] = kSramBase + 0x800U;
  core.state().r[2] = 0x2003U;  // movs r0, #3
  // Three steps decode the movs, overwrite it through the other window and branch back, so r0 is
  // still 1. The single step after that runs what was stored.
  EXPECT_EQ(core.run(3).exit, Exit::Limit);
  EXPECT_EQ(core.state().r[0], 1U);
  EXPECT_EQ(core.run(1).exit, Exit::Limit);
  EXPECT_EQ(core.state().r[0], 3U);
}

// --- The run: limits, stops, hook, faults --------------------------------------

class StoppingBus : public Bus {
 public:
  explicit StoppingBus(Core& core) : core_(core) {}
  bool read(std::uint32_t address, unsigned size, std::uint32_t& value) override {
    accesses.push_back({address, size, 0x5A5A5A5AU, false});
    pc_seen.push_back(core_.state().r[15]);
    // A read narrower than a word gets 0x5A, although the record above holds the full word
    // whatever the size.
    value = size == 4U ? 0x5A5A5A5AU : 0x5AU;
    if (stop) {
      core_.request_stop();
    }
    return address >= kPeripheralBase;
  }
  bool write(std::uint32_t address, unsigned size, std::uint32_t value) override {
    accesses.push_back({address, size, value, true});
    pc_seen.push_back(core_.state().r[15]);
    return address >= kPeripheralBase;
  }
  std::vector<BusAccess> accesses;
  std::vector<std::uint32_t> pc_seen;
  bool stop = false;

 private:
  Core& core_;
};

TEST(CoreRun, AStopAskedForFromABusCallbackEndsTheRunAfterThatInstruction) {
  Plain plain;
  StoppingBus bus(plain.core());
  bus.stop = true;
  plain.core().set_bus(&bus);
  plain.load(program_of({0x6820, 0x2001, 0x2002}, {{{4, kPeripheralBase + 0x10U}}}));  // ldr r0, [r4]; movs
  // The request arrives while the ldr is under way. The load still completes, r0 gets its value
  // and r15 moves on before the run ends as Stopped.
  const ExitInfo e = plain.core().run(10);
  EXPECT_EQ(e.exit, Exit::Stopped);
  EXPECT_EQ(plain.core().state().r[15], kFlashBase + 2U);
  EXPECT_EQ(plain.core().state().r[0], 0x5A5A5A5AU);
  ASSERT_EQ(bus.pc_seen.size(), 1U);
  EXPECT_EQ(bus.pc_seen[0], kFlashBase) << "r[15] is the instruction making the access";
  bus.stop = false;
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit) << "the stop does not carry over";
}

TEST(CoreRun, AStopAskedForBeforeTheRunIsForgotten) {
  Plain plain;
  plain.load(program_of({0x2001, 0x2002}));
  plain.core().request_stop();
  // run() drops a request made before it began, so both instructions run and the limit ends it.
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[0], 2U);
}

// Tells stop_at which core to stop and at what address. calls counts its calls, the stopping one
// included.
struct StopAt {
  Core* core;
  std::uint32_t pc;
  unsigned calls = 0;
};

void stop_at(void* user, std::uint32_t pc) {
  auto* s = static_cast<StopAt*>(user);
  ++s->calls;
  if (pc == s->pc) {
    s->core->request_stop();
  }
}

TEST(CoreRun, AStopAskedForFromTheHookEndsTheRunBeforeThatInstruction) {
  Plain plain;
  plain.load(program_of({0x2001, 0x2002, 0x2003}));
  StopAt s{&plain.core(), kFlashBase + 4U};
  plain.core().set_instruction_hook(stop_at, &s);
  // The hook comes before its instruction: the third call sees the address at + 4 and stops the
  // run, so that movs does not execute and r0 keeps the 2 of the one before.
  const ExitInfo e = plain.core().run(10);
  EXPECT_EQ(e.exit, Exit::Stopped);
  EXPECT_EQ(plain.core().state().r[15], kFlashBase + 4U);
  EXPECT_EQ(plain.core().state().r[0], 2U);
  EXPECT_EQ(s.calls, 3U);
}

// What a hook in the watched scope saw: each call's PC and the count of
// instructions begun at it; from a call at `stop_pc` it stops the run, and
// from every other it sets the next deadline `next` instructions on (0:
// none).
struct Deadlines {
  // Filled in by watched_scope, so a test can declare the struct without it.
  Core* core;
  std::uint64_t next = 0;
  std::uint32_t stop_pc = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> seen;
};

void follow_deadlines(void* user, std::uint32_t pc) {
  auto* d = static_cast<Deadlines*>(user);
  // Recorded before the decision below, so the call that stops the run is in the list as well. The
  // count already includes the instruction the hook was called for.
  d->seen.emplace_back(pc, d->core->instructions_begun());
  if (pc == d->stop_pc) {
    d->core->request_stop();
  } else if (d->next != 0U) {
    d->core->set_deadline(d->next);
  }
}

// Turns off the call at each instruction and asks for calls at watched addresses and where the
// limit runs out. The core keeps a pointer to d, so d has to stay alive and in place during the
// runs.
Core& watched_scope(Plain& plain, Deadlines& d) {
  Core& core = plain.core();
  d.core = &core;
  core.set_instruction_hook(follow_deadlines, &d);
  core.set_hook_every_instruction(false);
  core.set_hook_at_limit(true);
  return core;
}

using Seen = std::vector<std::pair<std::uint32_t, std::uint64_t>>;

TEST(CoreRun, InTheWatchedScopeTheHookSeesTheWatchedInstructionsAndTheDeadlineOnly) {
  Plain plain;
  plain.load(program_of({0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006}));
  Deadlines d;
  Core& core = watched_scope(plain, d);
  core.watch(kFlashBase + 2U, true);
  const std::uint64_t before = core.instructions_begun();
  // d.next is 0, so the call at the deadline grants nothing more and the run ends there. The fifth
  // instruction is counted while its hook runs, giving before + 5, but not afterwards, since it
  // never began.
  const ExitInfo e = core.run(4);
  EXPECT_EQ(e.exit, Exit::Limit) << "the hook at the deadline set no new one";
  EXPECT_EQ(d.seen, (Seen{{kFlashBase + 2U, before + 2U}, {kFlashBase + 8U, before + 5U}}))
      << "the watched second instruction, then the fifth, where the budget of four runs out; each counted";
  EXPECT_EQ(core.state().r[0], 4U);
  EXPECT_EQ(core.state().r[15], kFlashBase + 8U);
  EXPECT_EQ(core.instructions_begun(), before + 4U) << "the instruction hooked at the deadline did not begin";
}

TEST(CoreRun, ADeadlineSetFromTheHookIsWhereTheHookRunsNext) {
  Plain plain;
  plain.load(program_of({0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008}));
  Deadlines d;
  Core& core = watched_scope(plain, d);
  d.next = 2;
  d.stop_pc = kFlashBase + 12U;
  const std::uint64_t b = core.instructions_begun();
  // With the hook at the limit turned on, a limit of 0 does not end the run at once: the hook is
  // called first and can grant instructions. Each call grants two, the hooked one among them, so
  // the calls fall at + 0, + 4, + 8 and + 12, and six instructions have run by the last.
  const ExitInfo e = core.run(0);
  EXPECT_EQ(e.exit, Exit::Stopped);
  EXPECT_EQ(d.seen, (Seen{{kFlashBase, b + 1U}, {kFlashBase + 4U, b + 3U}, {kFlashBase + 8U, b + 5U},
                          {kFlashBase + 12U, b + 7U}}))
      << "a limit of 0 hooks the first instruction; then every second one";
  EXPECT_EQ(core.state().r[0], 6U);
  EXPECT_EQ(core.instructions_begun(), b + 6U);
}

TEST(CoreRun, ThePcTraceHoldsEveryInstructionBegunConditionFailedOnesIncluded) {
  Plain plain;
  // cmp r0, #0; ite eq; movs r1, #1; movs r1, #2; movs r2, #3
  plain.load(program_of({0x2800, 0xBF0C, 0x2101, 0x2102, 0x2203}, {{{0, 0U}}}));
  Deadlines d;
  Core& core = watched_scope(plain, d);
  core.watch(kFlashBase + 6U, true);  // the condition-failed movs r1, #2
  // Otherwise the end of the five instructions would add a call of its own to d.seen.
  core.set_hook_at_limit(false);
  std::vector<std::uint32_t> trace(8, 0U);
  std::size_t length = 0;
  core.set_pc_trace(trace, &length);
  const std::uint64_t b = core.instructions_begun();
  EXPECT_EQ(core.run(5).exit, Exit::Limit);
  // The core writes into the vector's storage and keeps the count in length, so the vector is cut
  // to size once the run is over.
  trace.resize(length);
  EXPECT_EQ(trace, (std::vector<std::uint32_t>{kFlashBase, kFlashBase + 2U, kFlashBase + 4U, kFlashBase + 6U,
                                               kFlashBase + 8U}));
  EXPECT_EQ(d.seen, (Seen{{kFlashBase + 6U, b + 4U}})) << "a watched instruction inside an IT block is hooked";
  EXPECT_EQ(core.state().r[1], 1U);
  EXPECT_EQ(core.instructions_begun(), b + 5U);
}

TEST(CoreRun, APcTraceTooLongForItsBufferEndsOnePastTheEnd) {
  Plain plain;
  plain.load(program_of({0x2001, 0x2002, 0x2003, 0x2004, 0x2005}));
  Deadlines d;
  Core& core = watched_scope(plain, d);
  core.set_hook_at_limit(false);
  std::vector<std::uint32_t> trace(3, 0U);
  std::size_t length = 0;
  core.set_pc_trace(trace, &length);
  EXPECT_EQ(core.run(5).exit, Exit::Limit);
  // Five instructions ran against a buffer of three. A length of 4, one more than fits, tells a
  // trace that was cut from one that just fills the buffer; the entries that did fit are kept.
  EXPECT_EQ(length, 4U);
  EXPECT_EQ(trace, (std::vector<std::uint32_t>{kFlashBase, kFlashBase + 2U, kFlashBase + 4U}));
  EXPECT_TRUE(d.seen.empty());
}

TEST(CoreRun, TheLimitCountsInstructionsAndZeroRunsNone) {
  Plain plain;
  plain.load(program_of({0x2001, 0x2002, 0x2003, 0x2004}));
  // No hook is set at the limit here, so 0 means that nothing runs, unlike in the watched scope.
  EXPECT_EQ(plain.core().run(0).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[15], kFlashBase);
  EXPECT_EQ(plain.core().run(3).exit, Exit::Limit);
  EXPECT_EQ(plain.core().state().r[15], kFlashBase + 6U);
  EXPECT_EQ(plain.core().state().r[0], 3U);
}

TEST(CoreRun, AccessesNothingAnswersAreBusErrorsThatChangeNothing) {
  Plain plain;
  StoppingBus bus(plain.core());
  plain.core().set_bus(&bus);
  plain.load(program_of({0xC90C}, {{{1, 0x30000000U}}}));  // ldm r1!, {r2, r3}
  const State before = plain.core().state();
  // The bus refuses this address, so the ldm fails at its first word. The base and both
  // destination registers must then be as they were.
  ExitInfo e = plain.core().run(1);
  EXPECT_EQ(e.exit, Exit::Fault);
  EXPECT_EQ(e.fault, Fault::BusError);
  EXPECT_EQ(e.address, 0x30000000U);
  EXPECT_EQ(e.size, 4U);
  EXPECT_FALSE(e.write);
  EXPECT_EQ(plain.core().state().r, before.r);
  // A store to flash.
  plain.load(program_of({0x6008}, {{{1, kFlashBase + 0x100U}}}));  // str r0, [r1]
  // write_memory can fill this window, but a store by the guest finds it read-only.
  e = plain.core().run(1);
  EXPECT_EQ(e.fault, Fault::BusError);
  EXPECT_TRUE(e.write);
  // A fetch outside the code windows.
  plain.load(program_of({0x4700}, {{{0, 0x30000001U}}}));  // bx r0
  // The jump itself completes. Its target is tried, and refused, by the fetch of the next run.
  EXPECT_EQ(plain.core().run(1).exit, Exit::Limit);
  e = plain.core().run(1);
  EXPECT_EQ(e.fault, Fault::FetchError);
  EXPECT_EQ(e.address, 0x30000000U);
}

TEST(CoreRun, AnUnalignedAccessToTheBusIsOneAccessAtItsOwnAddress) {
  Plain plain;
  StoppingBus bus(plain.core());
  plain.core().set_bus(&bus);
  plain.load(program_of({0x6808, 0x800A}, {{{1, kPeripheralBase + 0x11U}, {2, 0xABCD1234U}}}));  // ldr; strh
  EXPECT_EQ(plain.core().run(2).exit, Exit::Limit);
  // One entry for each instruction; an access split into aligned pieces would show up as more. The
  // halfword store passes on just the low half of r2, 0x1234.
  ASSERT_EQ(bus.accesses.size(), 2U);
  EXPECT_EQ(bus.accesses[0], (BusAccess{kPeripheralBase + 0x11U, 4, 0x5A5A5A5AU, false}));
  EXPECT_EQ(bus.accesses[1], (BusAccess{kPeripheralBase + 0x11U, 2, 0x1234U, true}));
}

// --- The retired record and the pass log ------------------------------------

TEST(CoreRun, TheRetiredRecordDescribesEachInstruction) {
  Plain plain;
  // ldr r0, [pc, #4]; udiv r3, r1, r2; str r0, [r1]; cmp r0, r0; it ne; movne r0, #1; b .
  plain.load(program_of({0x4801, 0xFBB1, 0xF3F2, 0x6008, 0x4280, 0xBF18, 0x2001, 0xE7FE, 0xBEEF, 0xDEAD},
                        {{{2, 3U}}}));
  plain.core().set_record_timing(true);
  // Refers to the core's own record, which is rewritten as instructions retire, so each group of
  // checks has to follow its run directly.
  const Retired& r = plain.core().retired();
  ASSERT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(r.executed.address, kFlashBase);
  EXPECT_EQ(r.executed.first, 0x4801U);
  // The PC reads as 4 for the first instruction, and the offset of 4 makes the literal's address +
  // 8.
  EXPECT_EQ(r.executed.data_address, std::optional<std::uint32_t>(kFlashBase + 8U));
  EXPECT_EQ(r.timing.kind, TimingClass::Load);
  EXPECT_TRUE(r.timing.pc_relative);
  ASSERT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(r.executed.first, 0xFBB1U);
  EXPECT_EQ(r.executed.second, 0xF3F2U);
  // r1 keeps its start value, which serves as the dividend here and as the address of the store
  // that follows.
  EXPECT_EQ(r.executed.dividend, kSramBase + 0x100U);
  EXPECT_EQ(r.executed.divisor, 3U);
  EXPECT_EQ(r.timing.kind, TimingClass::Divide);
  EXPECT_FALSE(r.executed.data_address.has_value());
  ASSERT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_EQ(r.executed.data_address, std::optional<std::uint32_t>(kSramBase + 0x100U));
  EXPECT_EQ(r.timing.kind, TimingClass::Store);
  // Takes the cmp, the it and the movne in one run. The record then describes the last of them,
  // which was skipped.
  ASSERT_EQ(plain.core().run(3).exit, Exit::Limit);
  EXPECT_TRUE(r.executed.condition_failed);
  EXPECT_FALSE(r.executed.wrote_pc);
  ASSERT_EQ(plain.core().run(1).exit, Exit::Limit);
  EXPECT_TRUE(r.executed.wrote_pc);
  EXPECT_EQ(r.timing.kind, TimingClass::Branch);
}

TEST(CoreRun, ThePassLogHearsOfEveryRamAccessBeforeItHappens) {
  std::vector<std::uint8_t> ram(kSramSize, 0U);
  // Not zero, so that the old byte in the log can be told from untouched RAM.
  ram[0x100] = 0x11;
  Core core;
  std::vector<std::uint8_t> flash(kFlashSize, 0xFFU);
  core.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .log_index = -1});
  core.add_window({.base = kSramBase, .size = kSramSize, .host = ram.data(), .writable = true, .code = true,
                   .log_index = 0});
  PassLog log(ram);
  core.set_pass_log(&log);
  const Code code = {0x780A, 0x700B, 0xB408};  // ldrb r2, [r1]; strb r3, [r1]; push {r3}
  ASSERT_TRUE(core.write_memory(kFlashBase, bytes_of(code)));
  core.state() = start_state();
  core.state().r[3] = 0x99U;
  log.restart();
  EXPECT_EQ(core.run(3).exit, Exit::Limit);
  EXPECT_EQ(log.reads(), (std::vector<PassLog::Byte>{{0x100U, 0x11U}}));
  // A write is logged with the byte it replaces, so the strb shows 0x11 and not the 0x99 it
  // stores. The push goes to the four bytes below + 0x1000, where r13 starts, and finds zeros
  // there.
  EXPECT_EQ(log.writes(), (std::vector<PassLog::Byte>{{0x100U, 0x11U}, {0xFFCU, 0}, {0xFFDU, 0}, {0xFFEU, 0},
                                                       {0xFFFU, 0}}));
  EXPECT_EQ(ram[0x100], 0x99U);
}

struct LogFrom {
  Core* core;
  PassLog* log;
  std::uint32_t pc;
};

void start_log_at(void* user, std::uint32_t pc) {
  auto* s = static_cast<LogFrom*>(user);
  // The hook is called before the instruction at this address, so that instruction's own accesses
  // are logged too. The restart comes first, to attach the log empty.
  if (pc == s->pc) {
    s->log->restart();
    s->core->set_pass_log(s->log);
  }
}

TEST(CoreRun, APassLogSetFromTheHookHearsTheAccessesFromThatInstructionOn) {
  std::vector<std::uint8_t> flash(kFlashSize, 0xFFU);
  std::vector<std::uint8_t> ram(kSramSize, 0U);
  Core core;
  core.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .log_index = -1});
  core.add_window({.base = kSramBase, .size = kSramSize, .host = ram.data(), .writable = true, .code = true,
                   .log_index = 0});
  // strb r3, [r1]; strb r3, [r1, #1]; strb r3, [r1, #2] with the log set before the second
  ASSERT_TRUE(core.write_memory(kFlashBase, bytes_of({0x700B, 0x704B, 0x708B})));
  core.state() = start_state();
  PassLog log(ram);
  LogFrom s{&core, &log, kFlashBase + 2U};
  core.set_instruction_hook(start_log_at, &s);
  EXPECT_EQ(core.run(3).exit, Exit::Limit);
  // The first store, to + 0x100, came before the log was attached and is missing. The zeros are
  // the bytes replaced, not the value of r3.
  EXPECT_EQ(log.writes(), (std::vector<PassLog::Byte>{{0x101U, 0}, {0x102U, 0}}));
}

// A bus whose write sets CCR.UNALIGN_TRP, as the SCB's does.
class TrapSettingBus : public Bus {
 public:
  explicit TrapSettingBus(Core& core) : core_(core) {}
  bool read(std::uint32_t, unsigned, std::uint32_t& value) override {
    value = 0;
    return true;
  }
  bool write(std::uint32_t, unsigned, std::uint32_t value) override {
    // Follows bit 3 of the written value, so the test's r2 = 8 turns the trap on while the storing
    // instruction is still under way.
    core_.settings().unaligned_trap = (value & 8U) != 0U;
    return true;
  }

 private:
  Core& core_;
};

TEST(CoreRun, ATrapSetByABusWriteHoldsFromTheNextInstruction) {
  // From RAM, and from flash (the read-only window the slow path keeps).
  for (const std::uint32_t address : {kSramBase + 0x101U, kFlashBase + 0x101U}) {
    SCOPED_TRACE(address);
    Plain plain;
    TrapSettingBus bus(plain.core());
    plain.core().set_bus(&bus);
    // ldr r0, [r1] (unaligned, served); str r2, [r4] (sets the trap); ldr r0, [r1] (faults)
    Program p = program_of({0x6808, 0x6022, 0x6808}, {{{2, 8U}, {4, kPeripheralBase}}});
    p.initial.r[1] = address;
    plain.load(p);
    // The first and third instructions are the same load from the same address, so the setting
    // alone makes the difference: the first is served, and the third faults with r15 at + 4.
    const ExitInfo e = plain.core().run(3);
    EXPECT_EQ(e.exit, Exit::Fault);
    EXPECT_EQ(e.fault, Fault::Unaligned);
    EXPECT_EQ(plain.core().state().r[15], kFlashBase + 4U);
  }
}

TEST(CoreRun, TheDisassemblyNamesTheInstructionAndItsOperands) {
  Plain plain;
  const Code code = {0x1888, 0xF8D1, 0x0101, 0xE92D, 0x4110, 0xBF0B, 0xD1FC, 0xDE09};
  plain.load(program_of(code));
  EXPECT_EQ(plain.core().disassemble(kFlashBase), "adds r0, r1, r2");
  EXPECT_EQ(plain.core().disassemble(kFlashBase + 2U), "ldr r0, [r1, #0x101]");
  EXPECT_EQ(plain.core().disassemble(kFlashBase + 6U), "push {r4, r8, lr}");
  EXPECT_EQ(plain.core().disassemble(kFlashBase + 10U), "itete eq");
  // The target is worked out from the instruction's own address: 12 + 4 - 8 = 8 past the flash
  // base.
  EXPECT_EQ(plain.core().disassemble(kFlashBase + 12U), "bne 0x08000008");
  EXPECT_EQ(plain.core().disassemble(kFlashBase + 14U), "udf #9");
  // No window covers this address, and the call answers with an empty text.
  EXPECT_EQ(plain.core().disassemble(0x30000000U), "");
}

}  // namespace
}  // namespace korvel::emu::cpu::lockstep
