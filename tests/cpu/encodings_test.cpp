// The table of encodings (emulator/src/cpu/encodings.hpp) read against
// itself, and its timing against the machine's own decoder of timing
// classes (emulator/src/machine/thumb_timing.cpp), written apart from it: a
// second statement of what each encoding costs.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "cpu/dsp_encodings.hpp"
#include "cpu/encodings.hpp"
#include "cpu/fpu.hpp"
#include "korvel/emu_private/thumb_timing.hpp"

namespace korvel::emu::cpu {
namespace {

struct Halves {
  std::uint16_t first;
  std::uint16_t second;
};

Halves halves_of(const Encoding& row, std::uint32_t insn) {
  if (row.width == 32U) {
    return {static_cast<std::uint16_t>(insn >> 16U), static_cast<std::uint16_t>(insn & 0xFFFFU)};
  }
  return {static_cast<std::uint16_t>(insn), 0};
}

std::string describe(std::size_t index) {
  const Encoding& row = encodings()[index];
  char text[64];
  std::snprintf(text, sizeof text, "row %zu %s (%08x/%08x)", index, std::string(row.name).c_str(),
                static_cast<unsigned>(row.value), static_cast<unsigned>(row.mask));
  return text;
}

bool overlap(const Encoding& a, const Encoding& b) {
  return a.width == b.width && ((a.value ^ b.value) & a.mask & b.mask) == 0U;
}

TEST(EncodingTable, EveryRowIsAnEncodingOfItsWidthWithANameAndAHandler) {
  for (std::size_t i = 0; i < encodings().size(); ++i) {
    const Encoding& row = encodings()[i];
    SCOPED_TRACE(describe(i));
    EXPECT_FALSE(row.name.empty());
    EXPECT_NE(row.handler, nullptr);
    EXPECT_NE(row.extract, nullptr);
    EXPECT_EQ(row.value & ~row.mask, 0U);
    if (row.width == 16U) {
      EXPECT_EQ(row.mask >> 16U, 0U);
      EXPECT_FALSE(is_wide(static_cast<std::uint16_t>(row.value)));
      EXPECT_EQ(row.mask & 0xF800U, 0xF800U) << "the top five bits tell the width";
    } else {
      EXPECT_EQ(row.width, 32U);
      EXPECT_TRUE(is_wide(static_cast<std::uint16_t>(row.value >> 16U)));
    }
  }
}

TEST(EncodingTable, EveryRowsValueDecodesToThatRow) {
  for (std::size_t i = 0; i < encodings().size(); ++i) {
    const Encoding& row = encodings()[i];
    const Halves h = halves_of(row, row.value);
    EXPECT_EQ(find_encoding(h.first, h.second), std::optional<std::size_t>(i)) << describe(i);
  }
}

// The pairs of rows that share encodings, the first of each pair earlier in
// the table and taking them: a special form ahead of the general one.
const std::set<std::pair<std::string, std::string>> kOrderedOverlaps = {
    // Flag-only and move forms of the data-processing encodings (Rd or Rn = PC).
    {"tst", "ands"}, {"teq", "eors"}, {"cmn", "adds"}, {"cmp", "subs"},
    {"mov", "orr"}, {"movs", "orrs"}, {"mvn", "orn"}, {"mvns", "orns"},
    {"adr", "addw"}, {"adr", "subw"}, {"bfc", "bfi"},
    // Without accumulation (Ra or Rn = PC) ahead of with.
    {"mul", "mla"}, {"smul", "smla"}, {"smuad", "smlad"}, {"smulw", "smlaw"}, {"smusd", "smlsd"},
    {"smmul", "smmla"}, {"usad8", "usada8"},
    {"sxth", "sxtah"}, {"uxth", "uxtah"}, {"sxtb", "sxtab"}, {"uxtb", "uxtab"}, {"sxtb16", "sxtab16"},
    {"uxtb16", "uxtab16"},
    // SSAT16/USAT16 are SSAT/USAT with sh = 1 and no shift.
    {"ssat16", "ssat"}, {"usat16", "usat"},
    // POP.W and PUSH.W are LDM/STMDB of SP with writeback.
    {"pop", "ldm"}, {"push", "stmdb"},
    // The named hints ahead of the other hints, which are NOPs.
    {"yield", "nop"}, {"wfe", "nop"}, {"wfi", "nop"}, {"sev", "nop"}, {"nop", "nop"},
    // Loads: the literal forms (Rn = PC) ahead of the others, the preload and
    // memory hints (Rt = PC) ahead of the byte and halfword loads.
    {"ldr", "ldr"}, {"ldr", "ldrt"}, {"ldrb", "ldrb"}, {"ldrb", "ldrbt"}, {"ldrh", "ldrh"}, {"ldrh", "ldrht"},
    {"ldrsb", "ldrsb"}, {"ldrsb", "ldrsbt"}, {"ldrsh", "ldrsh"}, {"ldrsh", "ldrsht"}, {"ldrd", "ldrd"},
    {"pld", "pld"}, {"pld", "ldrb"}, {"pld", "ldrbt"}, {"pli", "pli"}, {"pli", "ldrsb"}, {"pli", "ldrsbt"},
    {"nop", "ldrh"}, {"nop", "ldrht"}, {"nop", "ldrsh"}, {"nop", "ldrsht"},
    // FP register transfers: VMRS and VMSR ahead of the other VMOVs.
    {"vmrs", "vmov"}, {"vmsr", "vmov"},
};

// The CP10/CP11 rows, the FP catch-all among them, come before the rows of
// the other coprocessors, which share their fixed bits but for the
// coprocessor number; every named FP row comes before the catch-all.
bool fp_ahead_of_coprocessor(const Encoding& earlier, const Encoding& later) {
  static const std::set<std::string> kCoprocessor = {"cdp", "mcr", "mrc", "mcrr", "mrrc", "ldc", "stc", "udf", "vfp"};
  return earlier.width == 32U && is_fp_space(earlier.value) && kCoprocessor.contains(std::string(later.name));
}

TEST(EncodingTable, RowsOverlapOnlyWhereTheTableOrdersThemOnPurpose) {
  std::set<std::pair<std::string, std::string>> seen;
  const std::span<const Encoding> rows = encodings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      if (!overlap(rows[i], rows[j]) || fp_ahead_of_coprocessor(rows[i], rows[j])) {
        continue;
      }
      const std::pair<std::string, std::string> names(std::string(rows[i].name), std::string(rows[j].name));
      EXPECT_TRUE(kOrderedOverlaps.contains(names)) << describe(i) << " overlaps " << describe(j);
      seen.insert(names);
    }
  }
  for (const auto& pair : kOrderedOverlaps) {
    EXPECT_TRUE(seen.contains(pair)) << "no overlap of " << pair.first << " and " << pair.second << " any more";
  }
}

// Encodings a row executes: its value and random fillings of its free bits
// that the table decodes to that row and whose fields it takes (the forms
// it refuses as UNPREDICTABLE execute as UNDEFINSTR and cost nothing).
template <typename Check>
void for_encodings_of_rows(Check check) {
  std::mt19937 random(20240611U);
  const std::span<const Encoding> rows = encodings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Encoding& row = rows[i];
    for (unsigned k = 0; k < 64U; ++k) {
      const std::uint32_t free = row.width == 32U ? ~row.mask : (~row.mask & 0xFFFFU);
      const std::uint32_t insn = k == 0U ? row.value : row.value | (static_cast<std::uint32_t>(random()) & free);
      const Halves h = halves_of(row, insn);
      if (find_encoding(h.first, h.second) != std::optional<std::size_t>(i)) {
        continue;
      }
      Decoded d;
      d.pc = 0x08000100U;
      d.fn = row.handler;
      if (!row.extract(d, insn)) {
        continue;
      }
      check(i, insn, h);
    }
  }
}

TEST(EncodingTable, TheTimingClassOfEveryRowIsTheOneTheMachinesTimingDecoderGives) {
  for_encodings_of_rows([](std::size_t i, std::uint32_t insn, Halves h) {
    EXPECT_EQ(encodings()[i].timing, thumb_timing(h.first, h.second).kind)
        << describe(i) << " at " << std::hex << insn;
  });
}

TEST(EncodingTable, TheRestOfTheTimingIsTheMachinesButThatALiteralLdrdIsPcRelative) {
  for_encodings_of_rows([](std::size_t i, std::uint32_t insn, Halves h) {
    const Encoding& row = encodings()[i];
    ThumbTiming expected = thumb_timing(h.first, h.second);
    if (row.timing == TimingClass::LoadPair && bits(insn, 19, 16) == 15U) {
      expected.pc_relative = true;  // thumb_timing leaves it out; ThumbTiming's definition includes it
    }
    EXPECT_EQ(timing_of(row, insn), expected) << describe(i) << " at " << std::hex << insn;
  });
}

TEST(EncodingTable, EveryEncodingOfTheDspTableIsHandedToTheDspExtensionAndNoBaseOneIs) {
  std::mt19937 random(7U);
  for (const dsp::Encoding& e : dsp::encodings()) {
    for (unsigned k = 0; k < 32U; ++k) {
      const std::uint32_t insn =
          (e.fixed_value | (static_cast<std::uint32_t>(random()) & ~e.fixed_mask)) & ~e.should_be_zero;
      if (dsp::find_encoding(insn) != &e) {
        continue;  // an earlier row of the DSP table holds it (SXTH before SXTAH)
      }
      const std::optional<std::size_t> row =
          find_encoding(static_cast<std::uint16_t>(insn >> 16U), static_cast<std::uint16_t>(insn & 0xFFFFU));
      ASSERT_TRUE(row.has_value()) << e.mnemonic << " " << std::hex << insn;
      const bool handed_on = encodings()[*row].handler == dsp_instruction;
      EXPECT_EQ(handed_on, e.handler != nullptr)
          << e.mnemonic << " " << std::hex << insn << " decodes to " << describe(*row);
    }
  }
}

}  // namespace
}  // namespace korvel::emu::cpu
