// A fixed-seed lockstep campaign in the normal test suite: 100,000 random
// instructions on the core and on the oracle, every difference outside the
// known-differences table a failure; and what the campaign asks of its
// generator.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "campaign.hpp"
#include "known_differences.hpp"
#include "korvel/emu/hex.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

// Until the interpreter lands, the core refuses every instruction.
bool core_runs_instructions() {
  Lockstep lockstep;
  Program nop;
  nop.memory.push_back({kFlashBase, {0x00, 0xBF}});
  nop.initial.r[15] = kFlashBase;
  (void)lockstep.load(nop);
  return lockstep.core().run(1).exit == Exit::Limit;
}

TEST(LockstepCampaign, HundredThousandRandomInstructionsAgreeWithTheOracleButForKnownDifferences) {
  if (!core_runs_instructions()) {
    GTEST_SKIP() << "the core executes no instruction yet";
  }
  const CampaignReport report = run_campaign({.seed = 20240611, .instructions = 100'000, .program_length = 24,
                                              .oracle_only = false, .mismatches_kept = 10});
  EXPECT_EQ(report.mismatches, 0U) << report.summary();
  EXPECT_EQ(report.instructions, 100'000U);
}

TEST(LockstepCampaign, TheGeneratedCodeRunsOnTheOracleMostlyToItsEnd) {
  // The generator's encodings are valid and its addresses mapped often
  // enough that a program of 24 instructions seldom stops at its first.
  const CampaignReport report =
      run_campaign({.seed = 5, .instructions = 20'000, .program_length = 24, .oracle_only = true, .mismatches_kept = 0});
  EXPECT_LT(report.programs, report.instructions / 4U) << report.summary();
}

// --- the runner ---------------------------------------------------------------

// ldrexb r0, [r1]; strb r2, [r1]; strexb r3, r4, [r1] from a byte in SRAM
// that holds `initial`, the plain store writing `plain`.
struct ExclusiveAfterPlainStore {
  std::uint8_t initial;
  std::uint8_t plain;
  bool row_accepted;  // Unicorn's compare with the value its LDREXB read fails
};

TEST(Lockstep, AStoreExclusiveAfterAPlainStoreToItsByteStoresOnBothSidesWhateverTheValueThere) {
  constexpr std::uint32_t kByte = kSramBase + 0x100U;
  for (const ExclusiveAfterPlainStore& c : {ExclusiveAfterPlainStore{0x00, 0x22, true},
                                            ExclusiveAfterPlainStore{0x22, 0x22, false}}) {
    SCOPED_TRACE("initial " + format_hex(c.initial) + ", plain store " + format_hex(c.plain));
    Lockstep lockstep;
    Program program;
    program.memory.push_back({kFlashBase, {0xD1, 0xE8, 0x4F, 0x0F, 0x0A, 0x70, 0xC1, 0xE8, 0x43, 0x4F}});
    program.memory.push_back({kByte, {c.initial}});
    program.initial.r[1] = kByte;
    program.initial.r[2] = c.plain;
    program.initial.r[3] = 0x33U;
    program.initial.r[4] = 0x44U;
    program.initial.r[13] = kSramBase + 0x1000U;
    program.initial.r[15] = kFlashBase;
    ASSERT_TRUE(lockstep.load(program));
    const RunSummary run = lockstep.run(3);
    ASSERT_FALSE(run.mismatch) << run.mismatch->message();
    EXPECT_EQ(run.instructions, 3U);
    bool accepted = false;
    for (const KnownDifference* row : run.accepted) {
      accepted = accepted || std::string(row->name) == "store-exclusive after a plain store";
    }
    EXPECT_EQ(accepted, c.row_accepted);
    EXPECT_EQ(lockstep.core().state().r[3], 0U);
    std::array<std::uint8_t, 1> theirs{};
    ASSERT_TRUE(lockstep.oracle().read(kByte, theirs));
    EXPECT_EQ(theirs[0], 0x44U);
  }
}

TEST(Lockstep, AFaultRunPastClosesTheMonitorOnBothSidesAsTheEntryToItsHandlerWould) {
  // ldrex r0, [r1]; strex r2, r0, [r3] with r3 unaligned (UNALIGNED, run
  // past); strex r4, r0, [r1]: the monitor is closed, so it fails.
  Lockstep lockstep;
  Program program;
  program.memory.push_back({kFlashBase, {0x51, 0xE8, 0x00, 0x0F, 0x43, 0xE8, 0x00, 0x02, 0x41, 0xE8, 0x00, 0x04}});
  program.initial.r[1] = kSramBase + 0x100U;
  program.initial.r[3] = kSramBase + 0x102U;
  program.initial.r[13] = kSramBase + 0x1000U;
  program.initial.r[15] = kFlashBase;
  ASSERT_TRUE(lockstep.load(program));
  const RunSummary run = lockstep.run(3, true);
  ASSERT_FALSE(run.mismatch) << run.mismatch->message();
  ASSERT_EQ(run.exits.size(), 1U);
  EXPECT_EQ(run.exits[0].fault, Fault::Unaligned);
  EXPECT_EQ(lockstep.core().state().r[4], 1U);
}

// A branch (bx r0) to `target`: it completes, and the next step is the
// fetch fault there on both sides, named by the halfword that failed.
struct BranchToNothing {
  const char* what;
  std::uint32_t target;  // bit 0 set
  std::vector<std::uint8_t> last_sram_halfword;  // at the end of SRAM, or none
};

TEST(Lockstep, ABranchToWhereNoWholeInstructionCanBeFetchedEndsAtItsTargetAndTheNextStepIsTheFetchFault) {
  const std::vector<BranchToNothing> cases = {
      {"to nothing", 0x30000001U, {}},
      {"to a 32-bit instruction in the last halfword of flash (erased: 0xFFFF)", kFlashBase + kFlashSize - 1U, {}},
      {"to a 32-bit instruction in the last halfword of SRAM", kSramBase + kSramSize - 1U, {0x00, 0xF0}},
  };
  for (const BranchToNothing& c : cases) {
    SCOPED_TRACE(c.what);
    Lockstep lockstep;
    Program program;
    program.memory.push_back({kFlashBase, {0x00, 0x47}});
    if (!c.last_sram_halfword.empty()) {
      program.memory.push_back({kSramBase + kSramSize - 2U, c.last_sram_halfword});
    }
    program.initial.r[0] = c.target;
    program.initial.r[13] = kSramBase + 0x1000U;
    program.initial.r[15] = kFlashBase;
    ASSERT_TRUE(lockstep.load(program));
    const RunSummary run = lockstep.run(2);
    ASSERT_FALSE(run.mismatch) << run.mismatch->message();
    EXPECT_EQ(run.instructions, 2U);
    EXPECT_EQ(run.last_exit.fault, Fault::FetchError);
    EXPECT_EQ(format_hex(lockstep.oracle().state().r[15]), format_hex(c.target & ~1U));
  }
}

// --- the generator ------------------------------------------------------------

// UNPREDICTABLE encodings the generator once drew, each decoded here on
// its own from the manual's encoding diagrams.
struct UnpredictableEncoding {
  const char* what;
  bool (*holds)(const Instruction& insn);
};

constexpr unsigned bits_of(std::uint32_t value, unsigned low, unsigned width) {
  return (value >> low) & ((1U << width) - 1U);
}

const UnpredictableEncoding kUnpredictable[] = {
    {"MSR with mask 00, or with a mask other than 10 for a SYSm above 3",
     [](const Instruction& insn) {
       const std::uint32_t i = insn.bits();
       const unsigned mask = bits_of(i, 10, 2);
       return insn.wide && (i & 0xFFF0D300U) == 0xF3808000U &&
              (mask == 0U || (bits_of(i, 0, 8) > 3U && mask != 2U));
     }},
    {"REV, REV16, RBIT, REVSH or CLZ with SP or PC",
     [](const Instruction& insn) {
       const std::uint32_t i = insn.bits();
       const auto sp_or_pc = [](unsigned r) { return r == 13U || r == 15U; };
       return insn.wide && (insn.first & 0xFFD0U) == 0xFA90U && (insn.second & 0xF080U) == 0xF080U &&
              (sp_or_pc(bits_of(i, 16, 4)) || sp_or_pc(bits_of(i, 8, 4)) || sp_or_pc(bits_of(i, 0, 4)));
     }},
    {"BFI from SP",
     [](const Instruction& insn) {
       return insn.wide && (insn.first & 0xFFF0U) == 0xF360U && bits_of(insn.first, 0, 4) == 13U;
     }},
    {"CMP of high registers with both low or either the PC",
     [](const Instruction& insn) {
       const unsigned n = bits_of(insn.first, 0, 3) | (bits_of(insn.first, 7, 1) << 3U);
       const unsigned m = bits_of(insn.first, 3, 4);
       return !insn.wide && (insn.first & 0xFF00U) == 0x4500U && ((n < 8U && m < 8U) || n == 15U || m == 15U);
     }},
    {"a modified immediate that repeats a zero byte",
     [](const Instruction& insn) {
       const unsigned i_imm3 = (bits_of(insn.first, 10, 1) << 3U) | bits_of(insn.second, 12, 3);
       return insn.wide && (insn.first & 0xFA00U) == 0xF000U && (insn.second & 0x8000U) == 0U && i_imm3 >= 1U &&
              i_imm3 <= 3U && bits_of(insn.second, 0, 8) == 0U;
     }},
    {"VLDM or VSTM with the PC as base",
     [](const Instruction& insn) {
       const std::uint32_t i = insn.bits();
       const unsigned puw = (bits_of(i, 24, 1) << 2U) | (bits_of(i, 23, 1) << 1U) | bits_of(i, 21, 1);
       return insn.wide && (i & 0xFE000E00U) == 0xEC000A00U && (puw == 2U || puw == 3U || puw == 5U) &&
              bits_of(i, 16, 4) == 15U;
     }},
    {"an LDR or STR that writes SP back by an offset not a multiple of 4",
     [](const Instruction& insn) {
       return insn.wide && (insn.first & 0xFF80U) == 0xF800U && bits_of(insn.first, 0, 4) == 13U &&
              (insn.second & 0x0900U) == 0x0900U && bits_of(insn.second, 0, 2) != 0U;
     }},
};

bool is_it(const Instruction& insn) {
  return !insn.wide && (insn.first & 0xFF00U) == 0xBF00U && bits_of(insn.first, 0, 4) != 0U;
}

// Where a branch with an immediate offset goes (B, CBZ/CBNZ, B.W, BL), if
// the instruction is one.
std::optional<std::uint32_t> branch_target(const Instruction& insn) {
  const std::uint32_t pc = insn.address + 4U;
  const auto signed_offset = [](std::uint32_t value, unsigned bits) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value << (32U - bits)) >> (32U - bits));
  };
  const std::uint32_t h = insn.first;
  if (!insn.wide) {
    if ((h & 0xF000U) == 0xD000U && bits_of(h, 8, 4) < 14U) {
      return pc + signed_offset(bits_of(h, 0, 8) << 1U, 9);
    }
    if ((h & 0xF800U) == 0xE000U) return pc + signed_offset(bits_of(h, 0, 11) << 1U, 12);
    if ((h & 0xF500U) == 0xB100U) return pc + ((bits_of(h, 9, 1) << 6U) | (bits_of(h, 3, 5) << 1U));
    return std::nullopt;
  }
  const std::uint32_t l = insn.second;
  if ((h & 0xF800U) != 0xF000U || (l & 0x8000U) == 0U) return std::nullopt;
  const std::uint32_t s = bits_of(h, 10, 1);
  const std::uint32_t j1 = bits_of(l, 13, 1);
  const std::uint32_t j2 = bits_of(l, 11, 1);
  if ((l & 0xD000U) == 0x8000U && bits_of(h, 7, 3) != 7U) {  // B<c>.W (T3)
    const std::uint32_t imm =
        (s << 20U) | (j2 << 19U) | (j1 << 18U) | (bits_of(h, 0, 6) << 12U) | (bits_of(l, 0, 11) << 1U);
    return pc + signed_offset(imm, 21);
  }
  if ((l & 0x9000U) == 0x9000U) {  // B.W (T4) and BL
    const std::uint32_t i1 = ~(j1 ^ s) & 1U;
    const std::uint32_t i2 = ~(j2 ^ s) & 1U;
    const std::uint32_t imm =
        (s << 24U) | (i1 << 23U) | (i2 << 22U) | (bits_of(h, 0, 10) << 12U) | (bits_of(l, 0, 11) << 1U);
    return pc + signed_offset(imm, 25);
  }
  return std::nullopt;
}

// A write of the PC other than as the last of an IT block: a branch, BX or
// BLX, POP or LDM with the PC in the list.
bool writes_pc(const Instruction& insn) {
  if (branch_target(insn)) return true;
  if (!insn.wide) return (insn.first & 0xFF00U) == 0x4700U || (insn.first & 0xFF00U) == 0xBD00U;
  return (insn.first & 0xFE50U) == 0xE810U && (insn.second & 0x8000U) != 0U;
}

// The size of an exclusive access (LDREX, STREX and their B and H forms), or 0.
unsigned exclusive_bytes(const Instruction& insn) {
  if (!insn.wide) return 0;
  if ((insn.first & 0xFFE0U) == 0xE840U) return 4;
  if ((insn.first & 0xFFE0U) == 0xE8C0U && (insn.second & 0x00E0U) == 0x0040U) {
    return bits_of(insn.second, 4, 1) != 0U ? 2U : 1U;
  }
  return 0;
}

TEST(InstructionGenerator, ProgramsHoldNoneOfTheUnpredictableEncodingsAndBranchOnlyToTheirOwnInstructions) {
  for (std::uint64_t index = 0; index < 4000; ++index) {
    const Program program = campaign_program(99, index, 24);
    SCOPED_TRACE("program " + std::to_string(index));
    ASSERT_FALSE(program.code.empty());
    std::set<std::uint32_t> starts;
    for (const Instruction& insn : program.code) starts.insert(insn.address);
    const Instruction& last = program.code.back();
    const std::uint32_t end = last.address + (last.wide ? 4U : 2U);
    starts.insert(end);
    std::set<unsigned> exclusive_sizes;
    unsigned left_in_block = 0;
    for (const Instruction& insn : program.code) {
      SCOPED_TRACE(format_hex(insn.address) + " " + format_hex(insn.bits()));
      for (const UnpredictableEncoding& u : kUnpredictable) {
        EXPECT_FALSE(u.holds(insn)) << u.what;
      }
      if (const auto target = branch_target(insn)) {
        // (a CBZ near the end may have nowhere to go inside the program)
        const bool outside = *target < program.code.front().address || *target > end;
        EXPECT_TRUE(starts.contains(*target) || outside) << "a branch to " << format_hex(*target);
      }
      if (exclusive_bytes(insn) != 0U) exclusive_sizes.insert(exclusive_bytes(insn));
      if (left_in_block > 0U) {
        --left_in_block;
        EXPECT_FALSE(is_it(insn)) << "an IT inside an IT block";
        EXPECT_FALSE(left_in_block > 0U && writes_pc(insn)) << "a PC write before the end of an IT block";
      } else if (is_it(insn)) {
        const unsigned firstcond = bits_of(insn.first, 4, 4);
        const unsigned mask = bits_of(insn.first, 0, 4);
        left_in_block = 4U - static_cast<unsigned>(std::countr_zero(mask));
        EXPECT_NE(firstcond, 15U) << "IT with firstcond 1111";
        EXPECT_FALSE(firstcond == 14U && (mask & (mask - 1U)) != 0U) << "IT AL with an else";
      }
    }
    EXPECT_LE(exclusive_sizes.size(), 1U) << "exclusives of different sizes";
  }
}

}  // namespace
}  // namespace korvel::emu::cpu::lockstep
