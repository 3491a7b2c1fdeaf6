// FPv4-SP (emulator/src/cpu/fpu.hpp) against the architecture and against
// Unicorn as the oracle:
// - tables of cases per instruction family with the results and flags the
//   architecture gives, each also run through Unicorn and compared in full;
// - a seeded random comparison with Unicorn: every encoding family, random
//   registers, operands drawn toward zeros, denormals, infinities, NaNs and
//   rounding boundaries, all four rounding modes, FZ, DN and AHP on and off;
// - against the architecture alone (Unicorn's FPU is always on and knows
//   no lazy stacking): the CPACR check, the deferred stacking, the new FP
//   context, faulting loads and stores, and the UNDEFINED encodings.
// Where Unicorn 2.0.1 departs from the architecture, the difference is a
// row of kUnicornDifferences with its reason, and the case follows the
// architecture.
#include "cpu/fpu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "cpu/fpu_instructions.hpp"
#include "korvel/emu/hex.hpp"
#include "oracle.hpp"

namespace korvel::emu::cpu {
namespace {

using lockstep::kFlashBase;
using lockstep::kSramBase;
using lockstep::kSramSize;
using lockstep::Oracle;

// Full CPACR access with no traps, the default settings of run_ours, so a case never ends in
// NoCoprocessor by accident. The access tests build their own Settings instead.
constexpr Settings kFpGranted{.unaligned_trap = false, .divide_by_zero_trap = false, .fp_access = true,
                              .fp_privileged_only = false};
// The address lies in flash, so the instruction bytes that run_oracle loads there do not show up
// when the two SRAM images are compared. Cases that put r15 in SRAM have to write the instruction
// into both images.
constexpr std::uint32_t kCodeAddress = kFlashBase + 0x100U;
// Positive sign, exponent all ones and only the top fraction bit set. Invalid operations produce
// it, and under DN it replaces whatever NaN came in.
constexpr std::uint32_t kDefaultNan = 0x7FC00000U;

// Rounding modes as FPSCR holds them.
constexpr std::uint32_t kRoundNearest = 0U << kFpscrRmodeShift;
constexpr std::uint32_t kRoundPlus = 1U << kFpscrRmodeShift;
constexpr std::uint32_t kRoundMinus = 2U << kFpscrRmodeShift;
constexpr std::uint32_t kRoundZero = 3U << kFpscrRmodeShift;

// The SRAM of the oracle's memory map as the FPU's memory: aligned words
// inside it; everything else, and every address from `refused_from` up,
// is refused.
class TestMemory final : public FpMemory {
 public:
  // SRAM starts zeroed at the full size of the oracle's, so its bytes can be loaded into the
  // oracle as they are and compared index by index afterwards.
  TestMemory() : bytes(kSramSize, 0U) {}
  bool load_word(std::uint32_t address, std::uint32_t& value) override {
    if (!usable(address)) {
      return false;
    }
    value = word(address);
    return true;
  }
  // An address is logged only after its word has been written, so `stores` holds the successful
  // stores in order. The faulting and lazy stacking tests read its length as the number of words
  // that got through before the refusal.
  bool store_word(std::uint32_t address, std::uint32_t value) override {
    if (!usable(address)) {
      return false;
    }
    set_word(address, value);
    stores.push_back(address);
    return true;
  }
  // Assembles the word little-endian and checks neither range nor alignment, so the address must
  // lie in SRAM with four bytes left. It also ignores `refused_from`, which lets a test look at
  // words the FPU was refused.
  std::uint32_t word(std::uint32_t address) const {
    const std::uint32_t offset = address - kSramBase;
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < 4U; ++i) {
      value |= std::uint32_t{bytes[offset + i]} << (8U * i);
    }
    return value;
  }
  // Writes behind the FPU's back: nothing is added to `stores` and `refused_from` is not
  // consulted, so tests can fill memory without disturbing what they count later.
  void set_word(std::uint32_t address, std::uint32_t value) {
    const std::uint32_t offset = address - kSramBase;
    for (std::uint32_t i = 0; i < 4U; ++i) {
      bytes[offset + i] = static_cast<std::uint8_t>(value >> (8U * i));
    }
  }

  std::vector<std::uint8_t> bytes;
  // With this default no SRAM address is refused. A test lowers it to make a transfer fail at a
  // chosen word, for example base + 8 to refuse the third word of a block.
  std::uint32_t refused_from = ~0U;
  std::vector<std::uint32_t> stores;  // addresses, in order

 private:
  bool usable(std::uint32_t address) const {
    // The subtraction is unsigned, so an address below kSramBase wraps to a huge offset and fails
    // the same comparison that catches the upper end. The last usable word starts at kSramSize -
    // 4.
    return (address & 3U) == 0U && address - kSramBase <= kSramSize - 4U && address < refused_from;
  }
};

// A thread-mode state with an FP context already open (CONTROL.FPCA), so
// that neither side loads FPSCR defaults from FPDSCR.
State fp_state() {
  State s;
  for (std::size_t i = 0; i < 13; ++i) {
    // Each register repeats its own number in every byte, r5 being 0x05050505, so a value that
    // came from the wrong register names its source in a failure message.
    s.r[i] = 0x01010101U * static_cast<std::uint32_t>(i);
  }
  s.r[13] = kSramBase + 0x8000U;
  s.banked_sp = kSramBase + 0x9000U;
  s.r[14] = 0x08000201U;
  // run_ours passes r[15] as the instruction's address and run_oracle loads the encoding there, so
  // a test moves the instruction simply by changing this field.
  s.r[15] = kCodeAddress;
  s.control = kControlFpca;
  return s;
}

std::string hex(std::uint32_t value) { return format_hex(value); }
// The field stays in its place rather than being shifted down, so the result compares directly
// with kRoundNearest and the other mode constants.
constexpr std::uint32_t fpscr_mode(std::uint32_t fpscr) { return fpscr & kFpscrRmodeMask; }

// One instruction's result on either side.
struct FpRun {
  // Done is also what run_oracle leaves in place when the engine stepped normally; it overwrites
  // the value only for an undefined instruction or a memory fault.
  FpOutcome outcome = FpOutcome::Done;
  State state;
  std::vector<std::uint8_t> sram;
};

// The state is copied, but `memory` is changed in place. Callers that need the original contents
// afterwards, for the oracle or for the next case, pass a copy.
FpRun run_ours(std::uint32_t insn, const State& before, TestMemory& memory, const Settings& settings = kFpGranted) {
  FpRun run;
  run.state = before;
  run.outcome = execute_fp(run.state, settings, insn, before.r[15], memory);
  run.sram = memory.bytes;
  return run;
}

// A 32-bit Thumb instruction is stored as two little-endian halfwords with the upper one first.
// 0xEE300A81 therefore becomes the bytes 30 EE 81 0A, not the plain little-endian order of the
// whole word.
std::array<std::uint8_t, 4> encoding_bytes(std::uint32_t insn) {
  return {static_cast<std::uint8_t>(insn >> 16U), static_cast<std::uint8_t>(insn >> 24U),
          static_cast<std::uint8_t>(insn), static_cast<std::uint8_t>(insn >> 8U)};
}

// The oracle's run of `insn` at before.r[15] over `sram` (loaded first, so
// that code in SRAM stays).
FpRun run_oracle(Oracle& oracle, std::uint32_t insn, const State& before, std::span<const std::uint8_t> sram) {
  EXPECT_TRUE(oracle.load(kSramBase, sram));
  EXPECT_TRUE(oracle.load(before.r[15], encoding_bytes(insn)));
  oracle.set_state(before);
  const lockstep::OracleStep step = oracle.step();
  FpRun run;
  run.state = oracle.state();
  // Every encoding run here is four bytes long, so a normal step leaves the PC exactly four
  // further on. The check has to come before r[15] is put back below, since that erases the
  // evidence of a branch.
  if (step.exit.exit == Exit::Limit && run.state.r[15] != before.r[15] + 4U) {
    // An UNPREDICTABLE move to PC that the engine took as a branch: start
    // the next run afresh, without the fetch fault it now expects.
    oracle.clear();
  }
  run.state.r[15] = before.r[15];  // ours leaves the PC to the core
  if (step.exit.exit == Exit::Fault && step.exit.fault == Fault::UndefinedInstruction) {
    run.outcome = FpOutcome::Undefined;
  } else if (step.exit.exit == Exit::Fault &&
             (step.exit.fault == Fault::BusError || step.exit.fault == Fault::Unaligned)) {
    // FpOutcome has one value for a refused data access, so the engine's bus and alignment faults
    // both map to it. NoCoprocessor and LazyStackingFault never come from this side.
    run.outcome = FpOutcome::MemoryFault;
  } else {
    // Any other way of stopping is reported as a test failure, yet the function goes on and
    // returns the run with outcome Done, so the comparison that follows still prints the
    // registers.
    EXPECT_EQ(step.exit.exit, Exit::Limit) << "interrupt " << step.interrupt << " error " << step.engine_error;
  }
  run.sram.assign(oracle.sram().begin(), oracle.sram().end());
  return run;
}

// The switch names each outcome without a default label; the final return covers a value outside
// the enumeration, so a failure message always has some text.
const char* outcome_name(FpOutcome outcome) {
  switch (outcome) {
    case FpOutcome::Done:
      return "Done";
    case FpOutcome::Undefined:
      return "Undefined";
    case FpOutcome::NoCoprocessor:
      return "NoCoprocessor";
    case FpOutcome::MemoryFault:
      return "MemoryFault";
    case FpOutcome::LazyStackingFault:
      return "LazyStackingFault";
  }
  return "?";
}

// Every field in which two runs differ, as "field: ours X, oracle Y"; empty
// when they agree.
std::vector<std::string> differences(const FpRun& ours, const FpRun& oracle) {
  std::vector<std::string> found;
  // Records a line only when the two values differ, so an empty list means agreement. Callers rely
  // on that through empty(), and bytes of SRAM are widened to 32 bits to share the same
  // formatting.
  const auto field = [&](const std::string& name, std::uint32_t a, std::uint32_t b) {
    if (a != b) {
      found.push_back(name + ": ours " + hex(a) + ", oracle " + hex(b));
    }
  };
  if (ours.outcome != oracle.outcome) {
    found.push_back(std::string("outcome: ours ") + outcome_name(ours.outcome) + ", oracle " +
                    outcome_name(oracle.outcome));
  }
  // Stops before r15, because the PC is left to the core on our side and has been reset on the
  // oracle's. The exception state and FPCCR, FPCAR and FPDSCR are not compared here; same_state
  // covers them for the tests without an oracle.
  for (std::size_t i = 0; i < 15; ++i) {
    field("r" + std::to_string(i), ours.state.r[i], oracle.state.r[i]);
  }
  field("banked sp", ours.state.banked_sp, oracle.state.banked_sp);
  field("apsr", ours.state.apsr, oracle.state.apsr);
  field("control", ours.state.control, oracle.state.control);
  for (std::size_t i = 0; i < 32; ++i) {
    field("s" + std::to_string(i), ours.state.s[i], oracle.state.s[i]);
  }
  field("fpscr", ours.state.fpscr, oracle.state.fpscr);
  for (std::size_t i = 0; i < ours.sram.size() && i < oracle.sram.size(); ++i) {
    if (ours.sram[i] != oracle.sram[i]) {
      field("byte at " + hex(kSramBase + static_cast<std::uint32_t>(i)), ours.sram[i], oracle.sram[i]);
      // One differing byte is enough to fail the run. Going on would list every byte of a store
      // that landed at the wrong address.
      break;
    }
  }
  return found;
}

// Each entry starts on a new indented line, so the text can be streamed straight after the
// encoding; an empty list yields an empty string.
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "\n  " + line;
  }
  return text;
}

class FpuTest : public ::testing::Test {
 protected:
  // Runs `insn` from `before` on both sides and expects them to agree.
  FpRun run_both(std::uint32_t insn, const State& before) {
    if (lockstep::in_ram(before.r[15])) {  // the instruction sits in SRAM on both sides
      const std::array<std::uint8_t, 4> bytes = encoding_bytes(insn);
      // run_oracle writes the instruction into the oracle's SRAM and returns that SRAM as part of
      // the result. Without the same bytes on our side, the comparison would report the
      // instruction itself as a difference. The bytes stay in the fixture's memory for later cases
      // of the same test.
      std::copy(bytes.begin(), bytes.end(), memory.bytes.begin() + (before.r[15] - kSramBase));
    }
    // Our side works on a copy, because `memory` must still hold the contents from before the
    // instruction when run_oracle loads it below. Otherwise the oracle would start from memory our
    // stores had already changed.
    TestMemory ours_memory = memory;
    const FpRun ours = run_ours(insn, before, ours_memory);
    const FpRun theirs = run_oracle(oracle, insn, before, memory.bytes);
    EXPECT_TRUE(differences(ours, theirs).empty()) << hex(insn) << joined(differences(ours, theirs));
    // Agreement with the oracle is checked above; our run goes back to the caller so that it can
    // also be held against the architecture's own result.
    return ours;
  }

  // GoogleTest builds a new fixture for each test, so the oracle is shared between the cases of
  // one test but not between tests. run_oracle reloads SRAM, code and registers every time, so the
  // cases do not depend on one another's register results.
  Oracle oracle;
  TestMemory memory;
};

// An instruction and the state to run it from.
struct Trial {
  std::uint32_t insn = 0;
  State state;
  // Asks the random test to refill SRAM with fresh operands before this trial. Trials without it
  // run on whatever memory the previous ones left, which spares the cost of the refill.
  bool uses_memory = false;
};

// A difference between Unicorn 2.0.1 and the architecture: when it shows
// and why the architecture's result is the right one.
struct UnicornDifference {
  // Name and reason are both printed at the end of the random test, next to the number of trials
  // that the row accepted.
  const char* name;
  const char* reason;
  // Whether a random trial shows it; nullptr for the differences only the
  // tables below reach.
  bool (*applies)(const Trial& trial, const FpRun& ours, const FpRun& oracle);
};

// The mask leaves free the fields that vary: D (bit 22), signedness (16), Vd (15:12), size (7) and
// the split shift amount (5 and 3:0). Bit 18 is kept and must be clear, since set it means the
// conversion to fixed point, whose rounding is not at issue.
bool converts_from_fixed_point(std::uint32_t insn) { return (insn & 0xFFBE0F50U) == 0xEEBA0A40U; }

// Everything but Sd agrees, and Sd is what rounding the other way gives.
bool differs_in_sd_only(const Trial& trial, const FpRun& ours, const FpRun& oracle) {
  // The inverse of with_sd: Vd in bits 15:12 gives the upper four bits of the number and D in bit
  // 22 the lowest. Vd = 15 with D = 1 gives 0x1E | 1, that is s31.
  const std::uint32_t d = ((trial.insn >> 11U) & 0x1EU) | ((trial.insn >> 22U) & 1U);
  FpRun same = oracle;
  // Sd is patched into a copy of the oracle's run and everything is compared again, so a trial
  // with a differing flag, register or memory byte is still counted as a mismatch. The size of the
  // difference in Sd itself is not checked.
  same.state.s[d] = ours.state.s[d];
  return differences(ours, same).empty();
}

constexpr UnicornDifference kFixedPointRounding{
    "VCVT from fixed point rounds by FPSCR.RMode",
    "the architecture's VCVT (between floating-point and fixed-point) converts from fixed point with Round to "
    "Nearest whatever FPSCR.RMode says (FixedToFP with round_to_nearest); Unicorn rounds by FPSCR.RMode, so a "
    "32-bit value with more than 24 significant bits differs by one unit in the last place outside "
    "round-to-nearest",
    [](const Trial& trial, const FpRun& ours, const FpRun& oracle) {
      return converts_from_fixed_point(trial.insn) && fpscr_mode(trial.state.fpscr) != kRoundNearest &&
             differs_in_sd_only(trial, ours, oracle);
    }};

// The encoding matches a row whose own checks refuse it.
bool refused_by_its_row(std::uint32_t insn) {
  // The first matching row settles the answer, which is sound because the FpuEncodings test proves
  // that no encoding matches two rows. A row without a `defined` check refuses nothing, and an
  // encoding that matches no row returns false, so Unicorn executing an unallocated encoding is
  // not excused.
  for (const FpEncoding& row : fp_encodings()) {
    if ((insn & row.mask) == row.value) {
      return row.defined != nullptr && !row.defined(insn);
    }
  }
  return false;
}

// Any oracle outcome other than Undefined counts, a memory fault included, because a store the
// engine attempts may fault on its address. Registers are not looked at; they are expected to
// differ when one side executed and the other did not.
bool undefined_here_but_run_there(const FpRun& ours, const FpRun& oracle) {
  return ours.outcome == FpOutcome::Undefined && oracle.outcome != FpOutcome::Undefined;
}

// The row excuses a trial only when our side answered Undefined and the encoding was turned down
// by the check of its own row. Loosening a `defined` check therefore shows up as new mismatches or
// as results that now have to agree.
constexpr UnicornDifference kUnpredictableExecuted{
    "an UNPREDICTABLE FP encoding executes",
    "SP or PC as a core register of VMOV, VMRS or VMSR, the same register twice as the destination of VMOV, a "
    "register pair past S31, PC as the base of VLDM, VSTM or VSTR, the odd FLDMX/FSTMX register count and a "
    "16-bit fixed-point VCVT shifting by more than 16 are UNPREDICTABLE; korvel raises UNDEFINSTR for them, as "
    "for the integer UNPREDICTABLE encodings, where Unicorn executes them (or, for VSTR to PC-relative flash, "
    "faults on the store)",
    [](const Trial& trial, const FpRun& ours, const FpRun& oracle) {
      return undefined_here_but_run_there(ours, oracle) && refused_by_its_row(trial.insn);
    }};

// The mask leaves bit 20 free, so both directions are covered, and the second test excludes
// register number 1, FPSCR. For example 0xEEF01A10, vmrs r1, fpsid, has zero in bits 19:16 and
// qualifies, while 0xEEF11A10 reads FPSCR and must agree with the oracle.
constexpr UnicornDifference kNoFpsid{
    "VMRS of FPSID and VMSR of FPEXC execute",
    "ARMv7-M's VMRS and VMSR name FPSCR only (bits [19:16] = 0001); M-profile has no FPSID or FPEXC (MVFR0 "
    "and MVFR1 are memory-mapped), so any other register is UNDEFINED; Unicorn reads FPSID and writes FPEXC "
    "(it does refuse MVFR0 and MVFR1)",
    [](const Trial& trial, const FpRun& ours, const FpRun& oracle) {
      const bool other_register =
          (trial.insn & 0xFFE00F10U) == 0xEEE00A10U && (trial.insn & 0x000F0000U) != 0x00010000U;
      return undefined_here_but_run_there(ours, oracle) && other_register;
    }};

// With a null `applies` this row never excuses a random trial. If random_trial began to clear
// CONTROL.FPCA, the differences would appear as mismatches rather than being accepted silently.
constexpr UnicornDifference kNewContextClearsFlags{
    "a new FP context starts FPSCR from zero",
    "ARMv7-M's ExecuteFPCheck loads only FPSCR's AHP, DN, FZ and RMode from FPDSCR when FPCCR.ASPEN is set and "
    "CONTROL.FPCA clear; Unicorn copies all of FPDSCR, so NZCV and the cumulative flags start from zero. The "
    "random trials keep FPCA set; the new context is tested against the architecture alone",
    nullptr};

constexpr const UnicornDifference* kUnicornDifferences[] = {&kFixedPointRounding, &kUnpredictableExecuted, &kNoFpsid,
                                                            &kNewContextClearsFlags};

// Call this only for a trial that did differ: the row for fixed-point rounding would also match
// two equal runs. The first row that applies wins, and a null result means the difference is
// unexplained and counts as a failure.
const UnicornDifference* known_difference(const Trial& trial, const FpRun& ours, const FpRun& oracle) {
  for (const UnicornDifference* row : kUnicornDifferences) {
    if (row->applies != nullptr && row->applies(trial, ours, oracle)) {
      return row;
    }
  }
  return nullptr;
}

// -- Cases per family: the architecture's results, and Unicorn's ------------

// Singles used by the cases.
constexpr std::uint32_t kOne = 0x3F800000U;
constexpr std::uint32_t kMinusOne = 0xBF800000U;
constexpr std::uint32_t kTwo = 0x40000000U;
constexpr std::uint32_t kThree = 0x40400000U;
constexpr std::uint32_t kInf = 0x7F800000U;
constexpr std::uint32_t kMinusInf = 0xFF800000U;
constexpr std::uint32_t kMax = 0x7F7FFFFFU;
constexpr std::uint32_t kMinNormal = 0x00800000U;
constexpr std::uint32_t kMinusZero = 0x80000000U;
// Half the distance between 1.0 and the next single, which is 2^-23. Adding it to 1.0 is therefore
// an exact tie, which each rounding mode resolves visibly.
constexpr std::uint32_t kTwoToMinus24 = 0x33800000U;

// Flags of the FPSCR, short.
constexpr std::uint32_t IOC = kFpscrIoc;
constexpr std::uint32_t DZC = kFpscrDzc;
constexpr std::uint32_t OFC = kFpscrOfc;
constexpr std::uint32_t UFC = kFpscrUfc;
constexpr std::uint32_t IXC = kFpscrIxc;
constexpr std::uint32_t IDC = kFpscrIdc;
constexpr std::uint32_t FZ = kFpscrFz;
constexpr std::uint32_t DN = kFpscrDn;
constexpr std::uint32_t AHP = kFpscrAhp;

// One instruction on s0 (Sd), s1 (Sn) and s2 (Sm): their values and FPSCR
// before, s0 and FPSCR after.
struct Case {
  const char* name;
  std::uint32_t insn;
  std::uint32_t fpscr;
  // s0 plays several parts: the accumulator of the multiply-accumulate forms, the first operand of
  // a comparison, the source of a fixed-point conversion, and the register whose other half VCVTB
  // and VCVTT must keep. Where an instruction merely overwrites it, the value is 0.
  std::uint32_t d;
  std::uint32_t n;
  std::uint32_t m;
  std::uint32_t result;
  // The whole register is compared, so the control bits and flags present before have to be
  // repeated here beside the new ones: a case run with FZ expects FZ | UFC, not UFC alone.
  std::uint32_t fpscr_after;
  // The difference of Unicorn's that the case shows: the oracle is not asked.
  const UnicornDifference* unicorn = nullptr;
};

// Encodings with Sd = s0, Sn = s1, Sm = s2 (the fixed-point forms work on s0).
constexpr std::uint32_t kVadd = 0xEE300A81U;     // vadd.f32 s0, s1, s2
// Subtraction is the addition encoding with bit 6 set. VMUL and VNMUL, VMLA and VMLS, and VFMA and
// VFMS are paired in the same way.
constexpr std::uint32_t kVsub = 0xEE300AC1U;     // vsub.f32 s0, s1, s2
constexpr std::uint32_t kVmul = 0xEE200A81U;     // vmul.f32 s0, s1, s2
constexpr std::uint32_t kVnmul = 0xEE200AC1U;    // vnmul.f32 s0, s1, s2
constexpr std::uint32_t kVdiv = 0xEE800A81U;     // vdiv.f32 s0, s1, s2
constexpr std::uint32_t kVsqrt = 0xEEB10AC1U;    // vsqrt.f32 s0, s2
constexpr std::uint32_t kVmla = 0xEE000A81U;     // vmla.f32 s0, s1, s2
constexpr std::uint32_t kVmls = 0xEE000AC1U;     // vmls.f32 s0, s1, s2
// Here bit 6 is set for VNMLA and clear for VNMLS, the reverse of VMLA and VMLS. VFNMA and VFNMS
// below follow the same reversed order, so the two are easily swapped.
constexpr std::uint32_t kVnmla = 0xEE100AC1U;    // vnmla.f32 s0, s1, s2
constexpr std::uint32_t kVnmls = 0xEE100A81U;    // vnmls.f32 s0, s1, s2
constexpr std::uint32_t kVfma = 0xEEA00A81U;     // vfma.f32 s0, s1, s2
constexpr std::uint32_t kVfms = 0xEEA00AC1U;     // vfms.f32 s0, s1, s2
constexpr std::uint32_t kVfnma = 0xEE900AC1U;    // vfnma.f32 s0, s1, s2
constexpr std::uint32_t kVfnms = 0xEE900A81U;    // vfnms.f32 s0, s1, s2
constexpr std::uint32_t kVcmp = 0xEEB40A41U;     // vcmp.f32 s0, s2
constexpr std::uint32_t kVcmpe = 0xEEB40AC1U;    // vcmpe.f32 s0, s2
constexpr std::uint32_t kVcmpZero = 0xEEB50A40U; // vcmp.f32 s0, #0
constexpr std::uint32_t kVcvtS32 = 0xEEBD0AC1U;  // vcvt.s32.f32 s0, s2
// Bit 7 chooses the rounding in conversions to an integer: clear, as here, uses FPSCR's mode, and
// set (VCVT) rounds toward zero. Bit 16 holds the signedness, whereas in the conversions from an
// integer below bit 7 does.
constexpr std::uint32_t kVcvtrS32 = 0xEEBD0A41U; // vcvtr.s32.f32 s0, s2
constexpr std::uint32_t kVcvtU32 = 0xEEBC0AC1U;  // vcvt.u32.f32 s0, s2
constexpr std::uint32_t kVcvtrU32 = 0xEEBC0A41U; // vcvtr.u32.f32 s0, s2
constexpr std::uint32_t kVcvtFromS32 = 0xEEB80AC1U;  // vcvt.f32.s32 s0, s2
constexpr std::uint32_t kVcvtFromU32 = 0xEEB80A41U;  // vcvt.f32.u32 s0, s2
// The encoding holds the container size minus the fraction bits, its upper four bits in 3:0 and
// its lowest in bit 5. Here that is 16 - 8 = 8, stored as 4 with bit 5 clear; for the 32-bit form
// with #1 it is 31, stored as 15 with bit 5 set.
constexpr std::uint32_t kVcvtS16Q8 = 0xEEBE0A44U;    // vcvt.s16.f32 s0, s0, #8
constexpr std::uint32_t kVcvtU16Q8 = 0xEEBF0A44U;    // vcvt.u16.f32 s0, s0, #8
constexpr std::uint32_t kVcvtFromS16Q8 = 0xEEBA0A44U;  // vcvt.f32.s16 s0, s0, #8
constexpr std::uint32_t kVcvtFromU32Q32 = 0xEEBB0AC0U; // vcvt.f32.u32 s0, s0, #32
constexpr std::uint32_t kVcvtU32Q1 = 0xEEBF0AEFU;      // vcvt.u32.f32 s0, s0, #1
constexpr std::uint32_t kVcvtS32Q16 = 0xEEBE0AC8U;     // vcvt.s32.f32 s0, s0, #16
constexpr std::uint32_t kVcvtbToHalf = 0xEEB30A41U;    // vcvtb.f16.f32 s0, s2
constexpr std::uint32_t kVcvttToHalf = 0xEEB30AC1U;    // vcvtt.f16.f32 s0, s2
constexpr std::uint32_t kVcvtbFromHalf = 0xEEB20A41U;  // vcvtb.f32.f16 s0, s2
constexpr std::uint32_t kVcvttFromHalf = 0xEEB20AC1U;  // vcvtt.f32.f16 s0, s2
constexpr std::uint32_t kVmov = 0xEEB00A41U;           // vmov.f32 s0, s2
constexpr std::uint32_t kVabs = 0xEEB00AC1U;           // vabs.f32 s0, s2
constexpr std::uint32_t kVneg = 0xEEB10A41U;           // vneg.f32 s0, s2

class FpuCases : public FpuTest {
 protected:
  void check(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      State before = fp_state();
      before.s[0] = c.d;
      before.s[1] = c.n;
      before.s[2] = c.m;
      // A recognisable value in the register after the operands. The comparison with the oracle
      // covers all 32 registers, so a single-precision operation that spilled into the neighbour
      // would show.
      before.s[3] = 0x5A5A5A5AU;
      before.fpscr = c.fpscr;
      TestMemory ours_memory = memory;
      const FpRun ours = run_ours(c.insn, before, ours_memory);
      EXPECT_EQ(ours.outcome, FpOutcome::Done);
      // Both values are compared as text so that a failure prints them in hexadecimal, where sign,
      // exponent and fraction can be read off.
      EXPECT_EQ(hex(ours.state.s[0]), hex(c.result));
      EXPECT_EQ(hex(ours.state.fpscr), hex(c.fpscr_after));
      // For a case that shows a known difference, the expected values above are the whole test;
      // the oracle would only repeat the deviation that the row documents.
      if (c.unicorn == nullptr) {
        const FpRun theirs = run_oracle(oracle, c.insn, before, memory.bytes);
        EXPECT_TRUE(differences(ours, theirs).empty()) << joined(differences(ours, theirs));
      }
    }
  }
};

TEST_F(FpuCases, AdditionAndSubtractionRoundOnceAndTakeTheArchitecturesZerosAndNaNs) {
  // The tie cases use the spacing of 2^-23 just above 1. 1 + 2^-24 lies between 0x3F800000 and
  // 0x3F800001 and goes to the even one, below. 1 + 3*2^-24 lies between 0x3F800001 and 0x3F800002
  // and goes up. In the FZ case, 0x00800001 - 0x00800000 is 2^-149: representable as a denormal,
  // but flushed to zero with UFC and without IXC.
  const Case cases[] = {
      {"1 + 2^-24 is a tie and rounds to even", kVadd, 0, 0, kOne, kTwoToMinus24, kOne, IXC},
      {"1 + 3*2^-24 is a tie and rounds up to even", kVadd, 0, 0, kOne, 0x34400000U, 0x3F800002U, IXC},
      {"1 + 2^-24 rounds up toward plus infinity", kVadd, kRoundPlus, 0, kOne, kTwoToMinus24, 0x3F800001U,
       kRoundPlus | IXC},
      {"-1 - 2^-24 rounds away from zero toward minus infinity", kVadd, kRoundMinus, 0, kMinusOne, 0xB3800000U,
       0xBF800001U, kRoundMinus | IXC},
      {"just above the tie rounds up (sticky bit of the alignment)", kVadd, 0, 0, kOne, 0x33800001U, 0x3F800001U,
       IXC},
      {"1 + 2^-100 toward plus infinity: the sticky bit alone", kVadd, kRoundPlus, 0, kOne, 0x0D800000U,
       0x3F800001U, kRoundPlus | IXC},
      {"1 - 2^-100 toward zero borrows from the sticky bit", kVsub, kRoundZero, 0, kOne, 0x0D800000U, 0x3F7FFFFFU,
       kRoundZero | IXC},
      {"1 - 2^-100 to nearest is 1", kVsub, 0, 0, kOne, 0x0D800000U, kOne, IXC},
      {"x + -x is +0", kVadd, 0, 0, kOne, kMinusOne, 0, 0},
      {"x + -x toward minus infinity is -0", kVadd, kRoundMinus, 0, kOne, kMinusOne, kMinusZero, kRoundMinus},
      {"x - x toward minus infinity is -0", kVsub, kRoundMinus, 0, kOne, kOne, kMinusZero, kRoundMinus},
      {"-0 + -0 is -0", kVadd, 0, 0, kMinusZero, kMinusZero, kMinusZero, 0},
      {"+inf + -inf is invalid", kVadd, 0, 0, kInf, kMinusInf, kDefaultNan, IOC},
      {"+inf - +inf is invalid", kVsub, 0, 0, kInf, kInf, kDefaultNan, IOC},
      {"+inf + 1 is +inf, exactly", kVadd, 0, 0, kInf, kOne, kInf, 0},
      {"max + max overflows to infinity", kVadd, 0, 0, kMax, kMax, kInf, OFC | IXC},
      {"max + max toward zero is the largest normal", kVadd, kRoundZero, 0, kMax, kMax, kMax,
       kRoundZero | OFC | IXC},
      {"-max - max toward plus infinity is the largest negative normal", kVadd, kRoundPlus, 0, 0xFF7FFFFFU,
       0xFF7FFFFFU, 0xFF7FFFFFU, kRoundPlus | OFC | IXC},
      {"a signalling NaN second beats a quiet NaN first", kVadd, 0, 0, 0x7FC00001U, 0x7F800002U, 0x7FC00002U, IOC},
      {"a quiet NaN keeps its sign and payload", kVadd, 0, 0, kOne, 0xFFC12345U, 0xFFC12345U, 0},
      {"DN: a quiet NaN gives the default NaN without IOC", kVadd, DN, 0, 0xFFC12345U, kOne, kDefaultNan, DN},
      {"DN: a signalling NaN gives the default NaN with IOC", kVadd, DN, 0, kOne, 0xFF800001U, kDefaultNan, DN | IOC},
      {"denormals add exactly, without UFC", kVadd, 0, 0, 1U, 1U, 2U, 0},
      {"FZ flushes a denormal operand (IDC)", kVadd, FZ, 0, kOne, 1U, kOne, FZ | IDC},
      {"FZ flushes a tiny result (UFC, no IXC)", kVsub, FZ, 0, 0x00800001U, kMinNormal, 0, FZ | UFC},
      {"without FZ that difference is an exact denormal", kVsub, 0, 0, 0x00800001U, kMinNormal, 1U, 0},
      {"FZ: a flushed -denormal plus +0 is +0", kVadd, FZ, 0, 0x80000001U, 0, 0, FZ | IDC},
      {"flags already set stay, NZCV too", kVadd, 0xA0000000U | IXC | DZC, 0, kOne, kOne, kTwo,
       0xA0000000U | IXC | DZC},
  };
  check(cases);
}

TEST_F(FpuCases, MultiplicationDivisionAndSquareRootDetectTininessBeforeRounding) {
  // (1 - 2^-24) * 2^-126 lies halfway between 0x007FFFFF and 0x00800000 and rounds to the even
  // 0x00800000, a normal number. UFC is set all the same, because tininess is judged on the exact
  // product. Half the smallest normal is tiny too but exact, and without FZ an exact result raises
  // no UFC.
  const Case cases[] = {
      {"0 * inf is invalid", kVmul, 0, 0, 0, kInf, kDefaultNan, IOC},
      {"-0 * 5 is -0", kVmul, 0, 0, kMinusZero, 0x40A00000U, kMinusZero, 0},
      {"half the smallest normal is an exact denormal, no UFC", kVmul, 0, 0, kMinNormal, 0x3F000000U, 0x00400000U,
       0},
      {"just below the smallest normal rounds up to it and still underflows", kVmul, 0, 0, 0x3F7FFFFFU, kMinNormal,
       kMinNormal, UFC | IXC},
      {"the same toward zero stays denormal", kVmul, kRoundZero, 0, 0x3F7FFFFFU, kMinNormal, 0x007FFFFFU,
       kRoundZero | UFC | IXC},
      {"FZ flushes it: UFC without IXC", kVmul, FZ, 0, 0x3F7FFFFFU, kMinNormal, 0, FZ | UFC},
      {"a tie among denormals rounds to even", kVmul, 0, 0, kMinNormal, 0x3F000001U, 0x00400000U, UFC | IXC},
      {"max * 2 overflows", kVmul, 0, 0, kMax, kTwo, kInf, OFC | IXC},
      {"1 / 0 divides by zero", kVdiv, 0, 0, kOne, 0, kInf, DZC},
      {"-1 / +0 is -inf", kVdiv, 0, 0, kMinusOne, 0, kMinusInf, DZC},
      {"0 / 0 is invalid", kVdiv, 0, 0, 0, 0, kDefaultNan, IOC},
      {"inf / inf is invalid", kVdiv, 0, 0, kInf, kInf, kDefaultNan, IOC},
      {"inf / 0 is inf without DZC", kVdiv, 0, 0, kInf, 0, kInf, 0},
      {"1 / 3 rounds up to nearest", kVdiv, 0, 0, kOne, kThree, 0x3EAAAAABU, IXC},
      {"1 / 3 toward zero", kVdiv, kRoundZero, 0, kOne, kThree, 0x3EAAAAAAU, kRoundZero | IXC},
      {"6 / 3 is exact", kVdiv, 0, 0, 0x40C00000U, kThree, kTwo, 0},
      {"FZ: 1 / denormal divides by zero", kVdiv, FZ, 0, kOne, 1U, kInf, FZ | DZC | IDC},
      {"0 / signalling NaN gives it quietened", kVdiv, 0, 0, 0, 0x7F800001U, 0x7FC00001U, IOC},
      {"sqrt(2) to nearest", kVsqrt, 0, 0, 0, kTwo, 0x3FB504F3U, IXC},
      {"sqrt(2) toward plus infinity", kVsqrt, kRoundPlus, 0, 0, kTwo, 0x3FB504F4U, kRoundPlus | IXC},
      {"sqrt(4) is exact", kVsqrt, 0, 0, 0, 0x40800000U, kTwo, 0},
      {"sqrt(-1) is invalid", kVsqrt, 0, 0, 0, kMinusOne, kDefaultNan, IOC},
      {"sqrt(-0) is -0", kVsqrt, 0, 0, 0, kMinusZero, kMinusZero, 0},
      {"sqrt(+inf) is +inf", kVsqrt, 0, 0, 0, kInf, kInf, 0},
      {"sqrt(-inf) is invalid", kVsqrt, 0, 0, 0, kMinusInf, kDefaultNan, IOC},
      {"sqrt of the smallest denormal", kVsqrt, 0, 0, 0, 1U, 0x1A3504F3U, IXC},
      {"FZ: sqrt of a negative denormal is -0, not invalid", kVsqrt, FZ, 0, 0, 0x80000001U, kMinusZero, FZ | IDC},
  };
  check(cases);
}

TEST_F(FpuCases, MultiplyAccumulateRoundsTwiceAndTheFusedFormsOnce) {
  // The square is 1 + 2^-11 + 2^-24. Rounded on its own it is a tie and falls to the even 1 +
  // 2^-11, so VMLA adding -(1 + 2^-11) yields 0 with IXC. The fused form rounds only the final
  // sum, which is exactly 2^-24, and so raises no flag.
  constexpr std::uint32_t kOnePlus2To12 = 0x3F800800U;      // 1 + 2^-12: its square is a tie
  constexpr std::uint32_t kMinusOnePlus2To11 = 0xBF801000U;  // -(1 + 2^-11)
  // The NaN cases fix where the negation happens. VMLS flips the sign of the finished product,
  // VFMS that of an operand before the NaN is chosen, and VNMUL even that of the default NaN,
  // giving 0xFFC00000. In the denormal case (1 + 2^-23) * 2^-126 - 2^-126 is exactly 2^-149,
  // encoded as 1, which a separately rounded step or FZ would change.
  const Case cases[] = {
      {"vmla: the product's tie rounds away the 2^-24", kVmla, 0, kMinusOnePlus2To11, kOnePlus2To12, kOnePlus2To12,
       0, IXC},
      {"vfma keeps it", kVfma, 0, kMinusOnePlus2To11, kOnePlus2To12, kOnePlus2To12, kTwoToMinus24, 0},
      {"vmla 1 + 2*3", kVmla, 0, kOne, kTwo, kThree, 0x40E00000U, 0},
      {"vmls 1 - 2*3", kVmls, 0, kOne, kTwo, kThree, 0xC0A00000U, 0},
      {"vnmla -1 - 2*3", kVnmla, 0, kOne, kTwo, kThree, 0xC0E00000U, 0},
      {"vnmls -1 + 2*3", kVnmls, 0, kOne, kTwo, kThree, 0x40A00000U, 0},
      {"vnmul -(2*3)", kVnmul, 0, kOne, kTwo, kThree, 0xC0C00000U, 0},
      {"vfma 1 + 2*3", kVfma, 0, kOne, kTwo, kThree, 0x40E00000U, 0},
      {"vfms 1 - 2*3", kVfms, 0, kOne, kTwo, kThree, 0xC0A00000U, 0},
      {"vfnma -1 - 2*3", kVfnma, 0, kOne, kTwo, kThree, 0xC0E00000U, 0},
      {"vfnms -1 + 2*3", kVfnms, 0, kOne, kTwo, kThree, 0x40A00000U, 0},
      {"vfms negates a NaN multiplicand before choosing it", kVfms, 0, kOne, 0x7FC00001U, kTwo, 0xFFC00001U, 0},
      {"vfnma negates a NaN accumulator", kVfnma, 0, 0x7FC00005U, kTwo, kThree, 0xFFC00005U, 0},
      {"vmls negates the NaN product", kVmls, 0, kOne, 0x7FC00001U, kTwo, 0xFFC00001U, 0},
      {"vnmul under DN negates the default NaN", kVnmul, DN, 0, 0x7F800001U, kOne, 0xFFC00000U, DN | IOC},
      {"vfma: a quiet NaN accumulator with 0 * inf is invalid", kVfma, 0, 0x7FC00005U, 0, kInf, kDefaultNan, IOC},
      {"vfma: a signalling multiplicand beats a quiet accumulator", kVfma, 0, 0x7FC00005U, 0x7F800003U, kOne,
       0x7FC00003U, IOC},
      {"vfma: +inf plus a -inf product is invalid", kVfma, 0, kInf, kMinusOne, kInf, kDefaultNan, IOC},
      {"vfma: -0 + 0*1 is +0", kVfma, 0, kMinusZero, 0, kOne, 0, 0},
      {"vfma: -0 + 0*1 toward minus infinity is -0", kVfma, kRoundMinus, kMinusZero, 0, kOne, kMinusZero,
       kRoundMinus},
      {"vfma: -0 + -0*1 is -0", kVfma, 0, kMinusZero, kMinusZero, kOne, kMinusZero, 0},
      {"vfma: an exact denormal after cancellation", kVfma, 0, 0x80800000U, 0x3F800001U, kMinNormal, 1U, 0},
      {"vfma: FZ flushes that denormal", kVfma, FZ, 0x80800000U, 0x3F800001U, kMinNormal, 0, FZ | UFC},
  };
  check(cases);
}

TEST_F(FpuCases, ComparisonsSetFpscrNzcvAndSignalAsTheirKindSays) {
  // The expected NZCV values are 1000 for less, 0110 for equal, 0010 for greater and 0011 for
  // unordered. s0 is the first operand here, so `result` repeats `d` to show that a comparison
  // writes no register. An unordered result raises IOC for VCMPE with any NaN, but for VCMP only
  // with a signalling one.
  const Case cases[] = {
      {"1 < 2", kVcmp, 0, kOne, 0, kTwo, kOne, 0x80000000U},
      {"2 == 2", kVcmp, 0, kTwo, 0, kTwo, kTwo, 0x60000000U},
      {"3 > 2", kVcmp, 0, kThree, 0, kTwo, kThree, 0x20000000U},
      {"vcmp with a quiet NaN: unordered, no IOC", kVcmp, 0, 0x7FC00000U, 0, kOne, 0x7FC00000U, 0x30000000U},
      {"vcmpe with a quiet NaN signals", kVcmpe, 0, 0x7FC00000U, 0, kOne, 0x7FC00000U, 0x30000000U | IOC},
      {"vcmp with a signalling NaN signals", kVcmp, 0, kOne, 0, 0x7F800001U, kOne, 0x30000000U | IOC},
      {"-0 == +0", kVcmp, 0, kMinusZero, 0, 0, kMinusZero, 0x60000000U},
      {"-inf < max", kVcmp, 0, kMinusInf, 0, kMax, kMinusInf, 0x80000000U},
      {"the old NZCV is replaced", kVcmp, 0xF0000000U, kOne, 0, kOne, kOne, 0x60000000U},
      {"FZ: a negative denormal equals zero", kVcmpZero, FZ, 0x80000001U, 0, 0, 0x80000001U,
       0x60000000U | FZ | IDC},
      {"without FZ it is below zero", kVcmpZero, 0, 0x80000001U, 0, 0, 0x80000001U, 0x80000000U},
  };
  check(cases);
}

TEST_F(FpuCases, ConversionsToIntegersRoundAsTheirFormSaysAndSaturateWithIoc) {
  // Range is judged after rounding: -0.7 to nearest becomes -1, below the unsigned range, and
  // gives 0 with IOC, while -0.5 toward zero becomes 0 with IXC. A saturated result carries IOC
  // without IXC. The fixed-point forms scale first: with 8 fraction bits 1.5 becomes 384 (0x180),
  // and 200 becomes 51200, which saturates at 0x7FFF.
  const Case cases[] = {
      {"vcvt rounds toward zero: -2.7 is -2", kVcvtS32, 0, 0, 0, 0xC02CCCCDU, 0xFFFFFFFEU, IXC},
      {"vcvtr to nearest: 2.5 is 2", kVcvtrS32, 0, 0, 0, 0x40200000U, 2U, IXC},
      {"vcvtr to nearest: 3.5 is 4", kVcvtrS32, 0, 0, 0, 0x40600000U, 4U, IXC},
      {"vcvtr to nearest: -2.5 is -2", kVcvtrS32, 0, 0, 0, 0xC0200000U, 0xFFFFFFFEU, IXC},
      {"vcvtr toward minus infinity: 1.5 is 1", kVcvtrS32, kRoundMinus, 0, 0, 0x3FC00000U, 1U, kRoundMinus | IXC},
      {"vcvtr toward minus infinity: -1.5 is -2", kVcvtrS32, kRoundMinus, 0, 0, 0xBFC00000U, 0xFFFFFFFEU,
       kRoundMinus | IXC},
      {"vcvtr toward plus infinity: 1.5 is 2", kVcvtrS32, kRoundPlus, 0, 0, 0x3FC00000U, 2U, kRoundPlus | IXC},
      {"vcvtr toward plus infinity: -1.5 is -1", kVcvtrS32, kRoundPlus, 0, 0, 0xBFC00000U, 0xFFFFFFFFU,
       kRoundPlus | IXC},
      {"vcvt ignores FPSCR's rounding", kVcvtS32, kRoundPlus, 0, 0, 0x3FC00000U, 1U, kRoundPlus | IXC},
      {"a NaN is 0 with IOC", kVcvtS32, 0, 0, 0, 0x7FC00000U, 0, IOC},
      {"2^31 saturates", kVcvtS32, 0, 0, 0, 0x4F000000U, 0x7FFFFFFFU, IOC},
      {"-2^31 is exact", kVcvtS32, 0, 0, 0, 0xCF000000U, 0x80000000U, 0},
      {"-inf saturates", kVcvtS32, 0, 0, 0, kMinusInf, 0x80000000U, IOC},
      {"-1 to unsigned saturates to 0", kVcvtU32, 0, 0, 0, kMinusOne, 0, IOC},
      {"-0.5 to unsigned toward zero is 0, inexact", kVcvtU32, 0, 0, 0, 0xBF000000U, 0, IXC},
      {"-0.7 to unsigned to nearest rounds to -1 and saturates", kVcvtrU32, 0, 0, 0, 0xBF333333U, 0, IOC},
      {"the largest single below 2^32", kVcvtU32, 0, 0, 0, 0x4F7FFFFFU, 0xFFFFFF00U, 0},
      {"+inf to unsigned saturates", kVcvtU32, 0, 0, 0, kInf, 0xFFFFFFFFU, IOC},
      {"a denormal is 0, inexact", kVcvtS32, 0, 0, 0, 1U, 0, IXC},
      {"FZ: a denormal is flushed (IDC), exact", kVcvtS32, FZ, 0, 0, 1U, 0, FZ | IDC},
      {"fixed s16 #8: 1.5 is 384", kVcvtS16Q8, 0, 0x3FC00000U, 0, 0, 0x180U, 0},
      {"fixed s16 #8: -1.5 sign-extends", kVcvtS16Q8, 0, 0xBFC00000U, 0, 0, 0xFFFFFE80U, 0},
      {"fixed s16 #8: 200 saturates", kVcvtS16Q8, 0, 0x43480000U, 0, 0, 0x7FFFU, IOC},
      {"fixed s16 #8: -200 saturates", kVcvtS16Q8, 0, 0xC3480000U, 0, 0, 0xFFFF8000U, IOC},
      {"fixed s16 #8: 2^-9 truncates to 0", kVcvtS16Q8, kRoundPlus, 0x3B000000U, 0, 0, 0, kRoundPlus | IXC},
      {"fixed u16 #8: -1 saturates to 0", kVcvtU16Q8, 0, kMinusOne, 0, 0, 0, IOC},
      {"fixed u32 #1: 2.75 truncates to 5", kVcvtU32Q1, 0, 0x40300000U, 0, 0, 5U, IXC},
      {"fixed s32 #16: 1.0", kVcvtS32Q16, 0, kOne, 0, 0, 0x10000U, 0},
      {"fixed s32 #16: 32768 saturates", kVcvtS32Q16, 0, 0x47000000U, 0, 0, 0x7FFFFFFFU, IOC},
  };
  check(cases);
}

TEST_F(FpuCases, ConversionsFromIntegersRoundByFpscrAndFromFixedPointToNearest) {
  // From 2^24 upwards singles are 2 apart, so every odd integer just above it is a tie: 2^24 + 1
  // goes down to 0x4B800000 and 2^24 + 3 up to 0x4B800002. The 16-bit fixed-point source takes
  // 0xFE80 from the low half as -384, and dividing by 256 gives -1.5.
  const Case cases[] = {
      {"-2^31 is exact", kVcvtFromS32, 0, 0, 0, 0x80000000U, 0xCF000000U, 0},
      {"2^32 - 1 rounds to 2^32", kVcvtFromU32, 0, 0, 0, 0xFFFFFFFFU, 0x4F800000U, IXC},
      {"2^32 - 1 toward zero", kVcvtFromU32, kRoundZero, 0, 0, 0xFFFFFFFFU, 0x4F7FFFFFU, kRoundZero | IXC},
      {"2^24 + 1 is a tie, to even below", kVcvtFromS32, 0, 0, 0, 0x01000001U, 0x4B800000U, IXC},
      {"2^24 + 3 is a tie, to even above", kVcvtFromS32, 0, 0, 0, 0x01000003U, 0x4B800002U, IXC},
      {"0 is +0", kVcvtFromU32, 0, 0, 0, 0, 0, 0},
      {"fixed s16 #8 takes the low half only", kVcvtFromS16Q8, 0, 0x1234FE80U, 0, 0, 0xBFC00000U, 0},
      {"fixed u32 #32: 1 - 2^-32 rounds to 1", kVcvtFromU32Q32, 0, 0xFFFFFFFFU, 0, 0, kOne, IXC},
      {"fixed u32 #32 rounds to nearest when FPSCR says toward zero", kVcvtFromU32Q32, kRoundZero, 0xFFFFFFFFU, 0,
       0, kOne, kRoundZero | IXC, &kFixedPointRounding},
  };
  check(cases);
}

TEST_F(FpuCases, HalfPrecisionConversionsKeepTheOtherHalfAndObeyAhp) {
  // 65520 lies midway between 65504, the largest IEEE half, and 65536. Rounding to even picks
  // 65536, which overflows to infinity in the IEEE format but is an ordinary number under AHP,
  // encoded 0x7C00. AHP ends at 131008 (0x7FFF) and has neither infinity nor NaN, so those inputs
  // are invalid. A kept NaN payload is its top bits: 0x7FC02000 becomes 0x7E01.
  const Case cases[] = {
      {"vcvtb 1.0 writes the bottom half only", kVcvtbToHalf, 0, 0xAAAA5555U, 0, kOne, 0xAAAA3C00U, 0},
      {"vcvtt 1.0 writes the top half only", kVcvttToHalf, 0, 0xAAAA5555U, 0, kOne, 0x3C005555U, 0},
      {"65504 is the largest half", kVcvtbToHalf, 0, 0, 0, 0x477FE000U, 0x7BFFU, 0},
      {"65520 is a tie that overflows to infinity", kVcvtbToHalf, 0, 0, 0, 0x477FF000U, 0x7C00U, OFC | IXC},
      {"65520 toward zero is 65504 and no overflow", kVcvtbToHalf, kRoundZero, 0, 0, 0x477FF000U, 0x7BFFU,
       kRoundZero | IXC},
      {"2^17 toward zero overflows to the largest half", kVcvtbToHalf, kRoundZero, 0, 0, 0x48000000U, 0x7BFFU,
       kRoundZero | OFC | IXC},
      {"AHP: 65520 rounds to 65536, a normal", kVcvtbToHalf, AHP, 0, 0, 0x477FF000U, 0x7C00U, AHP | IXC},
      {"AHP: 2^17 is too large: invalid", kVcvtbToHalf, AHP, 0, 0, 0x48000000U, 0x7FFFU, AHP | IOC},
      {"AHP: infinity is invalid", kVcvtbToHalf, AHP, 0, 0, kInf, 0x7FFFU, AHP | IOC},
      {"AHP: a quiet NaN is +0 and invalid", kVcvtbToHalf, AHP, 0, 0, 0x7FC00000U, 0, AHP | IOC},
      {"AHP: a negative NaN is -0", kVcvtbToHalf, AHP, 0, 0, 0xFFC00000U, 0x8000U, AHP | IOC},
      {"2^-25 is a tie with zero: underflow", kVcvtbToHalf, 0, 0, 0, 0x33000000U, 0, UFC | IXC},
      {"just above 2^-25 rounds to the smallest denormal", kVcvtbToHalf, 0, 0, 0, 0x33000001U, 1U, UFC | IXC},
      {"a quiet NaN keeps its top payload bits", kVcvtbToHalf, 0, 0, 0, 0x7FC02000U, 0x7E01U, 0},
      {"a signalling NaN is quietened", kVcvtbToHalf, 0, 0, 0, 0x7F802000U, 0x7E01U, IOC},
      {"DN gives the default half NaN", kVcvtbToHalf, DN, 0, 0, 0x7FC02000U, 0x7E00U, DN},
      {"FZ flushes a single denormal to a signed zero", kVcvtbToHalf, FZ, 0, 0, 0x80000001U, 0x8000U, FZ | IDC},
      {"FZ leaves a half denormal result alone", kVcvtbToHalf, FZ, 0, 0, 0x35800000U, 0x0010U, FZ},
      {"FZ leaves an inexact half denormal alone too", kVcvtbToHalf, FZ, 0, 0, 0x35800001U, 0x0010U,
       FZ | UFC | IXC},
      {"vcvtb from the bottom half", kVcvtbFromHalf, 0, 0, 0, 0xBC003C00U, kOne, 0},
      {"vcvtt from the top half", kVcvttFromHalf, 0, 0, 0, 0xBC003C00U, kMinusOne, 0},
      {"a half denormal is a normal single, even under FZ", kVcvtbFromHalf, FZ, 0, 0, 1U, kTwoToMinus24, FZ},
      {"a half signalling NaN is quietened", kVcvtbFromHalf, 0, 0, 0, 0x7C01U, 0x7FC02000U, IOC},
      {"DN: a half NaN gives the default NaN", kVcvtbFromHalf, DN, 0, 0, 0x7E01U, kDefaultNan, DN},
      {"AHP: exponent 31 is a number", kVcvtbFromHalf, AHP, 0, 0, 0x7FFFU, 0x47FFE000U, AHP},
      {"a half -inf", kVcvtbFromHalf, 0, 0, 0, 0xFC00U, kMinusInf, 0},
  };
  check(cases);
}

TEST_F(FpuCases, MovesAbsoluteAndNegateChangeBitsOnlyAndImmediatesExpand) {
  // The immediate is eight bits split over 19:16 and 3:0: sign, an exponent selector of three bits
  // and a four-bit fraction. 0x70 is 1.0, and 0xFF is -(1 + 15/16) = -1.9375. The largest
  // magnitude is 0x3F, 16 * 1.9375 = 31. The other rows use signalling NaNs and denormals, which
  // arithmetic would alter and bit operations must not.
  const Case cases[] = {
      {"vabs of a negative signalling NaN, no IOC", kVabs, 0, 0, 0, 0xFF800001U, 0x7F800001U, 0},
      {"vneg of +0", kVneg, 0, 0, 0, 0, kMinusZero, 0},
      {"vneg of a signalling NaN, no IOC", kVneg, 0, 0, 0, 0x7F800001U, 0xFF800001U, 0},
      {"vabs under FZ does not flush", kVabs, FZ, 0, 0, 0x80000001U, 1U, FZ},
      {"vmov copies a signalling NaN", kVmov, DN, 0, 0, 0x7F800001U, 0x7F800001U, DN},
      {"vmov #1.0", 0xEEB70A00U, 0, 0, 0, 0, kOne, 0},
      {"vmov #-1.9375", 0xEEBF0A0FU, 0, 0, 0, 0, 0xBFF80000U, 0},
      {"vmov #0.125", 0xEEB40A00U, 0, 0, 0, 0, 0x3E000000U, 0},
      {"vmov #16.0", 0xEEB30A00U, 0, 0, 0, 0, 0x41800000U, 0},
      {"vmov #31.0", 0xEEB30A0FU, 0, 0, 0, 0, 0x41F80000U, 0},
  };
  check(cases);
}

// -- Transfers, loads and stores ----------------------------------------------

// A state with every S register and r0-r3 distinct and recognisable.
State transfer_state() {
  State s = fp_state();
  for (std::size_t i = 0; i < 32; ++i) {
    // Each S register carries its own number, so a transfer that picks the wrong half of a pair
    // shows which register it read.
    s.s[i] = 0xF0000000U | static_cast<std::uint32_t>(i);
  }
  // r0 points into the middle of a usable range, since the load and store cases use it as their
  // base with offsets in both directions.
  s.r[0] = kSramBase + 0x400U;
  s.r[1] = 0x12345678U;
  s.r[2] = 0x22222222U;
  s.r[3] = 0x33333333U;
  return s;
}

struct TransferCase {
  const char* name;
  std::uint32_t insn;
  // Runs before the instruction and may be null. `expected` receives the state as it was left by
  // this function, so its comparisons with `before` already include the preparation.
  void (*prepare)(State&);
  bool (*expected)(const State& before, const State& after);
};

TEST_F(FpuTest, TransfersMoveWordsBetweenTheNamedRegisters) {
  // FPSCR written with all ones reads back 0xF7C0009F: NZCV, AHP, DN, FZ and RMode in the upper
  // part, IDC and the five other cumulative flags in the lower. The double register d15 is the
  // pair s30 and s31, with the lower-numbered single in the first core register or the element
  // [0].
  const TransferCase cases[] = {
      {"vmov s0, r1", 0xEE001A10U, nullptr, [](const State& b, const State& a) { return a.s[0] == b.r[1]; }},
      {"vmov r1, s0", 0xEE101A10U, nullptr, [](const State& b, const State& a) { return a.r[1] == b.s[0]; }},
      {"vmov s31, r1", 0xEE0F1A90U, nullptr, [](const State& b, const State& a) { return a.s[31] == b.r[1]; }},
      {"vmov r2, r3, s30, s31", 0xEC532A1FU, nullptr,
       [](const State& b, const State& a) { return a.r[2] == b.s[30] && a.r[3] == b.s[31]; }},
      {"vmov s30, s31, r2, r3", 0xEC432A1FU, nullptr,
       [](const State& b, const State& a) { return a.s[30] == b.r[2] && a.s[31] == b.r[3]; }},
      {"vmov r2, r3, d15", 0xEC532B1FU, nullptr,
       [](const State& b, const State& a) { return a.r[2] == b.s[30] && a.r[3] == b.s[31]; }},
      {"vmov d15, r2, r3", 0xEC432B1FU, nullptr,
       [](const State& b, const State& a) { return a.s[30] == b.r[2] && a.s[31] == b.r[3]; }},
      {"vmov.32 d1[0], r1", 0xEE011B10U, nullptr, [](const State& b, const State& a) { return a.s[2] == b.r[1]; }},
      {"vmov.32 d1[1], r1", 0xEE211B10U, nullptr, [](const State& b, const State& a) { return a.s[3] == b.r[1]; }},
      {"vmov.32 r1, d15[1]", 0xEE3F1B10U, nullptr, [](const State& b, const State& a) { return a.r[1] == b.s[31]; }},
      {"vmsr fpscr, r1 keeps the bits that exist", 0xEEE11A10U, [](State& s) { s.r[1] = 0xFFFFFFFFU; },
       [](const State&, const State& a) { return a.fpscr == 0xF7C0009FU; }},
      {"vmrs r1, fpscr", 0xEEF11A10U, [](State& s) { s.fpscr = 0x53C00011U; },
       [](const State&, const State& a) { return a.r[1] == 0x53C00011U; }},
      {"vmrs APSR_nzcv, fpscr keeps Q and GE", 0xEEF1FA10U,
       [](State& s) {
         s.fpscr = 0x53C00011U;
         // N is set in the APSR but clear in the FPSCR value (NZCV = 0101), so the case fails if
         // the flags are merged instead of replaced. Q and GE are set so that a write of the whole
         // APSR would also be noticed.
         s.apsr = kApsrN | kApsrQ | kApsrGeMask;
       },
       [](const State&, const State& a) { return a.apsr == (0x50000000U | kApsrQ | kApsrGeMask); }},
  };
  for (const TransferCase& c : cases) {
    SCOPED_TRACE(c.name);
    State before = transfer_state();
    if (c.prepare != nullptr) {
      c.prepare(before);
    }
    const FpRun ours = run_both(c.insn, before);
    EXPECT_EQ(ours.outcome, FpOutcome::Done);
    EXPECT_TRUE(c.expected(before, ours.state));
  }
}

struct MemoryCase {
  const char* name;
  std::uint32_t insn;
  std::uint32_t base;      // the base register, or 15 for a literal
  std::uint32_t address;   // the lowest word transferred, from the base register's value
  // Counts words, not registers, so a double counts twice: vldr d1 has 2 and vpop {d0-d15} has 32.
  std::uint32_t words;
  std::uint32_t first;     // the first S register
  bool load;
  // Signed, because the decrementing forms move the base down. The check casts it to unsigned
  // before adding, and the wraparound makes the addition of -128 subtract 128.
  std::int32_t write_back; // added to the base register
};

TEST_F(FpuTest, LoadsAndStoresReachTheWordsTheirAddressingModeNames) {
  constexpr std::uint32_t kBase = kSramBase + 0x400U;
  constexpr std::uint32_t kSp = kSramBase + 0x8000U;
  // The literal load runs at offset 0x102. Its base is the PC plus 4, 0x106, aligned down to
  // 0x104, and adding 4 reaches 0x108; without the alignment the address would be a misaligned
  // 0x10A. In the decrementing forms the lowest register still goes to the lowest address, so
  // `address` is the base minus the whole block.
  const MemoryCase cases[] = {
      {"vldr s1, [r0, #8]", 0xEDD00A02U, 0, kBase + 8U, 1, 1, true, 0},
      {"vldr s1, [r0, #-8]", 0xED500A02U, 0, kBase - 8U, 1, 1, true, 0},
      {"vldr d1, [r0, #1020]", 0xED901BFFU, 0, kBase + 1020U, 2, 2, true, 0},
      {"vstr s1, [r0, #8]", 0xEDC00A02U, 0, kBase + 8U, 1, 1, false, 0},
      {"vstr d15, [r0, #-4]", 0xED00FB01U, 0, kBase - 4U, 2, 30, false, 0},
      {"vldr s0, [pc, #4] from a halfword-aligned pc", 0xED9F0A01U, 15, kSramBase + 0x108U, 1, 0, true, 0},
      {"vldmia r0, {s4-s7}", 0xEC902A04U, 0, kBase, 4, 4, true, 0},
      {"vldmia r0!, {d2-d3}", 0xECB02B04U, 0, kBase, 4, 4, true, 16},
      {"vldmdb r0!, {s4-s7}", 0xED302A04U, 0, kBase - 16U, 4, 4, true, -16},
      {"vstmia r0!, {s4-s7}", 0xECA02A04U, 0, kBase, 4, 4, false, 16},
      {"vstmdb r0!, {d14-d15}", 0xED20EB04U, 0, kBase - 16U, 4, 28, false, -16},
      {"vpush {s0-s31}", 0xED2D0A20U, 13, kSp - 128U, 32, 0, false, -128},
      {"vpop {d0-d15}", 0xECBD0B20U, 13, kSp, 32, 0, true, 128},
      {"vpush {d8}", 0xED2D8B02U, 13, kSp - 8U, 2, 16, false, -8},
  };
  for (std::uint32_t a = 0; a < kSramSize; a += 4U) {
    // Each word contains its own offset, so a wrong value in a register tells which address it was
    // loaded from.
    memory.set_word(kSramBase + a, 0xA0000000U | a);
  }
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    State before = transfer_state();
    before.r[0] = kBase;
    if (c.base == 15U) {
      // run_both has to write the instruction into both memories for this address. The four bytes
      // at 0x102 end before the literal at 0x108, so the loaded word keeps its fill pattern.
      before.r[15] = kSramBase + 0x102U;  // the instruction itself sits in SRAM
    }
    const FpRun ours = run_both(c.insn, before);
    // ASSERT ends the test here, because the register and memory checks below say nothing useful
    // about an instruction that did not run.
    ASSERT_EQ(ours.outcome, FpOutcome::Done);
    TestMemory after;
    after.bytes = ours.sram;
    for (std::uint32_t i = 0; i < c.words; ++i) {
      const std::uint32_t address = c.address + 4U * i;
      if (c.load) {
        // `memory` still holds the contents from before the run, since run_both hands our side a
        // copy. Loads are checked against it and stores against the registers in `before`, so
        // neither check depends on the emulator's own view.
        EXPECT_EQ(hex(ours.state.s[c.first + i]), hex(memory.word(address))) << "s" << c.first + i;
      } else {
        EXPECT_EQ(hex(after.word(address)), hex(before.s[c.first + i])) << hex(address);
      }
    }
    // A literal load has the PC as its base and no write-back to check. For the forms without
    // write-back `write_back` is 0, so the same line proves that the base was left alone.
    if (c.base != 15U) {
      EXPECT_EQ(hex(ours.state.r[c.base]), hex(before.r[c.base] + static_cast<std::uint32_t>(c.write_back)));
    }
  }
}

TEST_F(FpuTest, ARefusedLoadOrStoreLeavesEveryRegisterAsItWas) {
  constexpr std::uint32_t kBase = kSramBase + 0x400U;
  struct Refusal {
    const char* name;
    std::uint32_t insn;
    std::uint32_t refused_from;
    // Words already stored before the refusal stay in memory; only the registers are protected.
    // For loads it is 0 because nothing is written at all.
    std::uint32_t words_stored;  // before the refusal
  };
  const Refusal cases[] = {
      {"vldmia r0!, {s4-s7}, the third word refused", 0xECB02A04U, kBase + 8U, 0},
      {"vldr d1, [r0], the second word refused", 0xED901B00U, kBase + 4U, 0},
      {"vstmia r0!, {s4-s7}, the third word refused", 0xECA02A04U, kBase + 8U, 2},
      {"vstr d15, [r0], the second word refused", 0xED80FB00U, kBase + 4U, 1},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    State before = transfer_state();
    before.r[0] = kBase;
    TestMemory refusing;
    refusing.refused_from = c.refused_from;
    // The oracle is not consulted, since the point of refusal is a setting of TestMemory that its
    // memory map does not have.
    const FpRun ours = run_ours(c.insn, before, refusing);
    EXPECT_EQ(ours.outcome, FpOutcome::MemoryFault);
    // This covers the base register as well as the loaded ones: write-back must not happen before
    // the last word has gone through, so that the instruction can be restarted with its original
    // address.
    EXPECT_EQ(ours.state.r, before.r);
    EXPECT_EQ(ours.state.s, before.s);
    EXPECT_EQ(refusing.stores.size(), c.words_stored);
  }
}

// -- Against the architecture alone ----------------------------------------------

bool same_state(const State& a, const State& b) {
  // Compares the exception state and the FP control registers too, FPCCR in particular. A check
  // that nothing changed must notice a cleared LSPACT, which differences does not look at.
  return a.r == b.r && a.banked_sp == b.banked_sp && a.apsr == b.apsr && a.epsr == b.epsr && a.ipsr == b.ipsr &&
         a.control == b.control && a.s == b.s && a.fpscr == b.fpscr && a.fpccr == b.fpccr && a.fpcar == b.fpcar &&
         a.fpdscr == b.fpdscr;
}

// A state with deferred stacking pending: FPCAR in SRAM, LSPACT set, no FP
// context open yet (as at the start of a handler).
State pending_state() {
  State s = transfer_state();
  s.set_ipsr(11);
  // Clearing FPCA undoes what fp_state set, so with ASPEN on the next FP instruction must open a
  // new context after finishing the deferred stacking.
  s.control = 0;
  s.fpccr = kFpccrAspen | kFpccrLspen | kFpccrLspact;
  s.fpcar = kSramBase + 0x200U;
  // The old FPSCR rounds toward zero without DN, while FPDSCR below asks for round-to-nearest with
  // DN. The two differ so that a test can tell the value that was stacked from the one the new
  // context starts with.
  s.fpscr = 0x80000000U | kRoundZero | IXC;
  s.fpdscr = DN;
  return s;
}

TEST(FpuAccess, CpacrDeniesEveryEncodingOfTheSpaceAndNothingChanges) {
  struct Access {
    const char* name;
    bool full;
    bool privileged_only;
    std::uint32_t ipsr;
    std::uint32_t control;
    bool granted;
  };
  // Handler mode is privileged whatever CONTROL.nPRIV says, which is why the row with exception
  // number 11 and nPRIV set is granted while the same bit in thread mode is denied.
  const Access cases[] = {
      {"no access, privileged thread", false, false, 0, 0, false},
      {"no access, handler", false, false, 11, 0, false},
      {"privileged only, unprivileged thread", false, true, 0, kControlNpriv, false},
      {"privileged only, privileged thread", false, true, 0, 0, true},
      {"privileged only, handler with nPRIV set", false, true, 11, kControlNpriv, true},
      {"full access, unprivileged thread", true, false, 0, kControlNpriv, true},
  };
  // The double-precision addition is here for the order of the checks: without access it must
  // report NoCoprocessor and not Undefined, so access is decided before the encoding is looked up.
  const std::uint32_t encodings[] = {kVadd, 0xEEF11A10U /* vmrs r1, fpscr */, 0xED2D0A20U /* vpush {s0-s31} */,
                                     0xEE310B02U /* vadd.f64: UNDEFINED when granted */};
  for (const Access& c : cases) {
    for (const std::uint32_t insn : encodings) {
      SCOPED_TRACE(std::string(c.name) + " " + hex(insn));
      // Stacking is pending in every case, so a denied instruction that began to store registers
      // would be caught by the empty store list and the unchanged LSPACT.
      State before = pending_state();
      before.ipsr = c.ipsr;
      before.control = c.control;
      const Settings settings{.unaligned_trap = false, .divide_by_zero_trap = false, .fp_access = c.full,
                              .fp_privileged_only = c.privileged_only};
      TestMemory memory;
      State after = before;
      const FpOutcome outcome = execute_fp(after, settings, insn, before.r[15], memory);
      if (c.granted) {
        // Granted encodings end differently, Undefined for the double-precision one and Done for
        // others, so the check only rules out the access failure.
        EXPECT_NE(outcome, FpOutcome::NoCoprocessor);
      } else {
        EXPECT_EQ(outcome, FpOutcome::NoCoprocessor);
        EXPECT_TRUE(same_state(after, before));
        EXPECT_TRUE(memory.stores.empty());
      }
    }
  }
}

TEST(FpuLazyStacking, TheFirstFpInstructionStoresS0ToS15AndFpscrAtFpcarThenRuns) {
  State before = pending_state();
  before.s[1] = kOne;
  // The sum is 1 plus one and a half units in the last place. Round-to-nearest, the new context's
  // mode, gives 0x3F800002; the old context's rounding toward zero would give 0x3F800001.
  before.s[2] = 0x34400000U;  // 3 * 2^-24: the sum shows the rounding mode used
  TestMemory memory;
  // The stacked frame holds s0 to s15 at offsets 0x00 to 0x3C and FPSCR at 0x40. A marker in the
  // word after that shows whether one store too many is made.
  memory.set_word(before.fpcar + 0x44U, 0xDEADBEEFU);
  State after = before;
  ASSERT_EQ(execute_fp(after, kFpGranted, kVadd, before.r[15], memory), FpOutcome::Done);
  std::vector<std::uint32_t> expected_stores;
  for (std::uint32_t i = 0; i < 16U; ++i) {
    EXPECT_EQ(hex(memory.word(before.fpcar + 4U * i)), hex(before.s[i])) << "s" << i;
    expected_stores.push_back(before.fpcar + 4U * i);
  }
  expected_stores.push_back(before.fpcar + 0x40U);
  EXPECT_EQ(hex(memory.word(before.fpcar + 0x40U)), hex(before.fpscr));  // FPSCR before the new context
  EXPECT_EQ(hex(memory.word(before.fpcar + 0x44U)), "0xDEADBEEF");    // the reserved word is left alone
  // Comparing the list, and not just the memory, also fixes the order of the stores, lowest
  // address first and FPSCR last, and rules out a repeated or additional one.
  EXPECT_EQ(memory.stores, expected_stores);
  EXPECT_EQ(after.fpccr & kFpccrLspact, 0U);
  EXPECT_NE(after.control & kControlFpca, 0U);
  // The new context took RMode (nearest) and DN from FPDSCR, and kept NZCV
  // and the flags.
  EXPECT_EQ(hex(after.fpscr), hex(0x80000000U | DN | IXC));
  EXPECT_EQ(hex(after.s[0]), "0x3F800002");
}

TEST(FpuLazyStacking, ARefusedStoreEndsItWithLspactSetAndNoRegisterChanged) {
  // The offsets refuse the first register, s8 in the middle, and FPSCR, the last word. That lets
  // 0, 8 and 16 stores through before the failure.
  for (const std::uint32_t refused_offset : {0x00U, 0x20U, 0x40U}) {
    SCOPED_TRACE(hex(refused_offset));
    const State before = pending_state();
    TestMemory memory;
    memory.refused_from = before.fpcar + refused_offset;
    State after = before;
    EXPECT_EQ(execute_fp(after, kFpGranted, kVadd, before.r[15], memory), FpOutcome::LazyStackingFault);
    // LSPACT and FPCA must stay as they were, and the addition must not have touched s0. The
    // stacking is thereby still pending and can be carried out in full from the beginning.
    EXPECT_TRUE(same_state(after, before));
    EXPECT_EQ(memory.stores.size(), refused_offset / 4U);
  }
}

TEST(FpuLazyStacking, NothingIsStoredWhenLspactIsClear) {
  State before = pending_state();
  // Only LSPACT is dropped compared with the other lazy stacking tests. ASPEN stays set and FPCA
  // clear, so a new context is still opened, which shows that opening one does not store anything
  // by itself.
  before.fpccr = kFpccrAspen | kFpccrLspen;
  TestMemory memory;
  State after = before;
  ASSERT_EQ(execute_fp(after, kFpGranted, kVadd, before.r[15], memory), FpOutcome::Done);
  EXPECT_TRUE(memory.stores.empty());
}

// Unicorn differs here: kNewContextClearsFlags.
TEST(FpuContext, ANewContextTakesItsControlsFromFpdscrOnlyWhenAspenIsSetAndFpcaClear) {
  struct Context {
    const char* name;
    std::uint32_t fpccr;
    std::uint32_t control;
    std::uint32_t fpscr_after;  // read back by vmrs r1, fpscr
    std::uint32_t control_after;
  };
  // Every control field differs from FPDSCR below, and one condition flag and one cumulative flag
  // are set. After a new context only C and UFC may remain of this value: RMode and DN come from
  // FPDSCR, and FZ and AHP become zero.
  constexpr std::uint32_t kFpscr = 0x20000000U | kRoundPlus | FZ | AHP | UFC;
  constexpr std::uint32_t kFpdscr = kRoundMinus | DN;
  const Context cases[] = {
      {"ASPEN set, FPCA clear: a new context", kFpccrAspen, 0, 0x20000000U | kRoundMinus | DN | UFC, kControlFpca},
      {"ASPEN set, FPCA set: the context goes on", kFpccrAspen, kControlFpca, kFpscr, kControlFpca},
      {"ASPEN clear: FPCA is left alone", 0, 0, kFpscr, 0},
      {"ASPEN clear, nPRIV kept", 0, kControlNpriv, kFpscr, kControlNpriv},
  };
  for (const Context& c : cases) {
    SCOPED_TRACE(c.name);
    State before = transfer_state();
    before.fpccr = c.fpccr;
    before.control = c.control;
    before.fpscr = kFpscr;
    before.fpdscr = kFpdscr;
    TestMemory memory;
    State after = before;
    ASSERT_EQ(execute_fp(after, kFpGranted, 0xEEF11A10U, before.r[15], memory), FpOutcome::Done);
    // r1 holds what the VMRS itself read, so the check also proves that the new context is set up
    // before the instruction executes, not after it.
    EXPECT_EQ(hex(after.r[1]), hex(c.fpscr_after));
    EXPECT_EQ(hex(after.control), hex(c.control_after));
  }
}

struct UndefinedCase {
  const char* name;
  std::uint32_t insn;
  // The difference of Unicorn's that the case shows: the oracle is not asked.
  const UnicornDifference* unicorn = nullptr;
};

TEST_F(FpuTest, UndefinedEncodingsChangeNothingNotEvenTheDeferredStacking) {
  // The register bank ends at s31, which is d15, so the rows with d16 or with a list running past
  // s31 must be refused. The (0) rows take a valid encoding and set a bit that has to be zero; a
  // decoder whose masks are too loose would execute them.
  const UndefinedCase cases[] = {
      {"vadd.f64 d0, d1, d2", 0xEE310B02U},
      {"vcvt.f64.f32 d0, s0", 0xEEB70AC0U},
      {"vcvt.f32.s32 with a double operand", 0xEEB80BC0U},
      {"vdiv with bit 6 set", 0xEE800A40U},
      {"vmrs r1, fpsid", 0xEEF01A10U, &kNoFpsid},
      {"vmrs sp, fpscr", 0xEEF1DA10U, &kUnpredictableExecuted},
      {"vmsr fpscr, pc", 0xEEE1FA10U},
      {"vmov sp, s0", 0xEE10DA10U, &kUnpredictableExecuted},
      {"vmov s0, pc", 0xEE00FA10U, &kUnpredictableExecuted},
      {"vmov r1, r1, s0, s1", 0xEC511A10U, &kUnpredictableExecuted},
      {"vmov s31, s32, r2, r3", 0xEC432A3FU, &kUnpredictableExecuted},
      {"vmov d16, r2, r3", 0xEC432B30U},
      {"vmov.32 d16[0], r1", 0xEE001B90U},
      {"vmov.8 d0[4], r1 (Advanced SIMD)", 0xEE401B10U},
      {"vldmia pc, {s0}", 0xEC9F0A01U, &kUnpredictableExecuted},
      {"vstr s0, [pc]", 0xED8F0A00U, &kUnpredictableExecuted},
      {"vldmia r0 with no registers", 0xEC900A00U},
      {"vldmia r0, {s30-s32}", 0xEC90FA03U},
      {"fldmiax r0, {d0}", 0xEC900B03U, &kUnpredictableExecuted},
      {"vldmia r0, {d15-d16}", 0xEC90FB04U},
      {"vldr d16, [r0]", 0xEDD00B00U},
      {"P, U and W all set", 0xEDA00A01U},
      {"the unconditional coprocessor space", 0xFE000A00U},
      {"a two-register transfer of the unconditional space", 0xFC400A10U},
      {"vcvt.s16.f32 with 17 bits to shift out", 0xEEBE0A68U, &kUnpredictableExecuted},
      {"vmov s0, r1 with (0) bits 6:5 set", 0xEE001A70U},
      {"vmrs r1, fpscr with (0) bit 7 set", 0xEEF11A90U},
      {"vmsr fpscr, r1 with (0) bits 3:0 set", 0xEEE11A1FU},
      {"vcmp s0, #0 with (0) Vm bits set", 0xEEB50A4FU},
      {"vmov.f32 s0, #1.0 with (0) bit 5 set", 0xEEB70A20U},
      {"vmov.32 d0[0], r1 with (0) bits 3:0 set", 0xEE001B1FU},
      {"vcvtb.f32.f16 with (0) bit 8 set", 0xEEB20B41U},
      {"vmsr fpexc, r1", 0xEEE81A10U, &kNoFpsid},
      {"vmrs r1, mvfr0", 0xEEF71A10U},
  };
  for (const UndefinedCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Pending stacking makes the check stricter: an undefined instruction may neither store the
    // old context nor open a new one, so LSPACT must still be set afterwards.
    const State before = pending_state();
    TestMemory ours_memory;
    State after = before;
    EXPECT_EQ(execute_fp(after, kFpGranted, c.insn, before.r[15], ours_memory), FpOutcome::Undefined);
    EXPECT_TRUE(same_state(after, before));
    EXPECT_TRUE(ours_memory.stores.empty());
    if (c.unicorn == nullptr) {
      // The oracle gets the plain state with its FP context open, as it models no deferred
      // stacking. Only its outcome is compared, because the two sides start from different states.
      const FpRun theirs = run_oracle(oracle, c.insn, transfer_state(), memory.bytes);
      EXPECT_EQ(theirs.outcome, FpOutcome::Undefined);
    }
  }
}

TEST(FpuEncodings, EveryRowLiesInTheFpSpaceAndNoEncodingMatchesTwoRows) {
  const std::span<const FpEncoding> rows = fp_encodings();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].mnemonic);
    // A value bit outside the mask could never equal the masked instruction, so such a row would
    // match nothing and its instruction would quietly become undefined.
    EXPECT_EQ(rows[i].value & ~rows[i].mask, 0U);
    EXPECT_TRUE(is_fp_space(rows[i].value));
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      // Two rows share an encoding when they agree on the bits both fix.
      const bool overlap = ((rows[i].value ^ rows[j].value) & rows[i].mask & rows[j].mask) == 0U;
      EXPECT_FALSE(overlap) << "and " << rows[j].mnemonic;
    }
  }
}

// -- Random comparison with the oracle ---------------------------------------

class Draw {
 public:
  explicit Draw(std::uint64_t seed) : rng_(seed) {}
  std::uint32_t bits() { return static_cast<std::uint32_t>(rng_()); }
  // `n` must not be zero. Every call consumes one value of the generator, so adding or removing a
  // draw anywhere changes all the trials after it, even with the same seed.
  std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }
  bool chance(std::uint32_t percent) { return below(100U) < percent; }
  template <std::size_t N>
  std::uint32_t one_of(const std::uint32_t (&values)[N]) {
    return values[below(N)];
  }

  // A single drawn toward the values IEEE arithmetic has rules for;
  // `near` is another operand, for sums and products that land on ties.
  std::uint32_t single(std::uint32_t near) {
    const std::uint32_t sign = bits() & 0x80000000U;
    // Drawn before the switch and used to step 0 to 4 encodings away from an edge. Neighbouring
    // encodings of the same sign are adjacent singles, so plain integer addition moves to the next
    // representable value.
    const std::uint32_t wobble = below(5U);
    switch (below(12U)) {
      case 0:
        return sign;
      case 1:  // denormals, the smallest and the largest among them
        // The last form gives 1 to 0x7FFFFF, so neither zero nor a normal number can come out. The
        // first two stay within five encodings of the smallest and the largest denormal.
        return sign | (chance(30U) ? 1U + wobble : chance(30U) ? 0x7FFFFFU - wobble : 1U + below(0x7FFFFFU));
      case 2:
        return sign | 0x7F800000U;
      case 3:  // quiet NaN
        return sign | 0x7FC00000U | (chance(50U) ? 0U : below(0x400000U));
      case 4:  // signalling NaN
        // The payload is at least 1 and leaves bit 22 clear. A zero payload would make this an
        // infinity, and bit 22 would make it a quiet NaN.
        return sign | 0x7F800000U | (1U + below(0x3FFFFFU));
      case 5:  // the edges of the normal range
        return sign | (chance(50U) ? 0x00800000U + wobble : 0x7F7FFFFFU - wobble);
      case 6:  // around one
        return sign | (chance(50U) ? 0x3F800000U + wobble : 0x3F7FFFFFU - wobble);
      case 7: {  // few significand bits: exact products and sums that tie
        // At most 12 fraction bits plus the implicit one give 13 significant bits. The product of
        // two such values has up to 26, barely more than the 24 of a single, so exact results and
        // ties turn up far more often than with random fractions.
        const std::uint32_t exponent = chance(20U) ? below(30U) + 1U : 100U + below(60U);
        return sign | (exponent << 23U) | (bits() & 0x7FF000U) | (chance(50U) ? 0x800U : 0U);
      }
      case 8: {  // a magnitude within 2^±26 of `near`
        // The offset runs from -26 to 26, enough to push one operand just past the other's 24
        // bits, where only the sticky bit is left of it. The clamp to 254 keeps the result finite,
        // and 0 turns it into a denormal or a zero.
        const int exponent = std::clamp(static_cast<int>((near >> 23U) & 0xFFU) + static_cast<int>(below(53U)) - 26,
                                        0, 254);
        // Selects between 0 and 23 low bits at random, which are then flipped in the fraction of
        // `near`. With no bits selected the fraction is identical, so subtractions can cancel
        // completely or nearly so.
        const std::uint32_t low = bits() & ((1U << below(24U)) - 1U);
        return sign | (static_cast<std::uint32_t>(exponent) << 23U) | ((near & 0x7FFFFFU) ^ low);
      }
      case 9: {  // integers and halves; the edges of the integer ranges
        const std::uint32_t edges[] = {0x3F000000U, 0x3FC00000U, 0x40200000U, 0x40600000U, 0x4B000000U,
                                       0x4B800000U, 0x46FFFE00U, 0x47000000U, 0x477FFF00U, 0x47800000U,
                                       0x4EFFFFFFU, 0x4F000000U, 0x4F7FFFFFU, 0x4F800000U, 0x3F7FFFFFU};
        return sign | (one_of(edges) + (chance(50U) ? 0U : wobble));
      }
      case 10: {  // the edges of half precision, both formats
        const std::uint32_t edges[] = {0x477FE000U, 0x477FEFFFU, 0x477FF000U, 0x47FFE000U, 0x47FFF000U,
                                       0x48000000U, 0x33800000U, 0x33000000U, 0x33000001U, 0x38800000U,
                                       0x387FC000U, 0x387FE000U, 0x33C00000U};
        // Adding the step, taking away twice the step, both or neither moves the value between 8
        // encodings below an edge and 4 above it, so both sides of each rounding boundary are
        // reached.
        return sign | (one_of(edges) + (chance(50U) ? 0U : wobble) - (chance(20U) ? 2U * wobble : 0U));
      }
      default:
        return bits();
    }
  }

  // An integer for the conversions from fixed point.
  std::uint32_t integer() {
    const std::uint32_t edges[] = {0U,          1U,          0xFFFFFFFFU, 0x80000000U, 0x7FFFFFFFU, 0x01000001U,
                                   0x01000003U, 0x02000006U, 0xFEFFFFFFU, 0x00008000U, 0x00007FFFU, 0xFFFF8000U,
                                   0x0000FFFFU, 0x00FFFFFFU};
    switch (below(4U)) {
      case 0:
        // The sum may wrap around, 0xFFFFFFFF + 1 giving 0, which is simply another edge. The list
        // includes ties such as 0x02000006, which lies midway between two singles where they are 4
        // apart.
        return one_of(edges) + below(3U);
      case 1:
        return below(0x10000U);
      default:
        // The random shift spreads the values over all widths from 1 to 32 bits. Unshifted values
        // would nearly all need rounding, and the exact conversions would hardly be tried.
        return bits() >> below(32U);
    }
  }

  // Two halves for VCVTB/VCVTT from half precision.
  std::uint32_t halves() {
    const auto half = [this]() -> std::uint32_t {
      const std::uint32_t sign = chance(50U) ? 0x8000U : 0U;
      const std::uint32_t specials[] = {0x0000U, 0x0001U, 0x03FFU, 0x0400U, 0x3C00U, 0x7BFFU,
                                        0x7C00U, 0x7C01U, 0x7D00U, 0x7E00U, 0x7FFFU, 0x7E01U};
      return sign | (chance(50U) ? one_of(specials) : below(0x8000U));
    };
    // Both halves are drawn from the same mixture, because bit 7 of the instruction decides which
    // of them is converted.
    return half() | (half() << 16U);
  }

  std::uint32_t fpscr() {
    // Only bits that FPSCR has are ever set. Cumulative flags are preset in some of the trials, so
    // clearing a flag that was already there would be noticed as well as failing to set one.
    std::uint32_t value = (bits() & kFpscrNzcvMask) | (below(4U) << kFpscrRmodeShift);
    value |= chance(50U) ? kFpscrFz : 0U;
    value |= chance(50U) ? kFpscrDn : 0U;
    value |= chance(30U) ? kFpscrAhp : 0U;
    value |= chance(30U) ? bits() & kFpscrFlagsMask : 0U;
    return value;
  }

 private:
  std::mt19937_64 rng_;
};

// Register fields of the encodings, as the manual lays them out.
constexpr std::uint32_t with_sd(std::uint32_t d) { return ((d >> 1U) << 12U) | ((d & 1U) << 22U); }
// A single register's number is split with its lowest bit apart: s5 as Sn puts 2 in bits 19:16 and
// 1 in bit 7. The three single-register helpers differ only in where the two parts go.
constexpr std::uint32_t with_sn(std::uint32_t n) { return ((n >> 1U) << 16U) | ((n & 1U) << 7U); }
constexpr std::uint32_t with_sm(std::uint32_t m) { return (m >> 1U) | ((m & 1U) << 5U); }
// Doubles split the other way round: the lower four bits fill the field and the fifth goes to the
// separate bit. Using the helper for singles here would select a different register for most
// numbers.
constexpr std::uint32_t with_dd(std::uint32_t d) { return ((d & 0xFU) << 12U) | ((d >> 4U) << 22U); }
constexpr std::uint32_t with_dm(std::uint32_t m) { return (m & 0xFU) | ((m >> 4U) << 5U); }
constexpr std::uint32_t with_rt(std::uint32_t t) { return t << 12U; }
constexpr std::uint32_t with_rn(std::uint32_t n) { return n << 16U; }


// The three-register arithmetic, first halfword and second with all
// register fields zero.
constexpr std::uint32_t kThreeRegister[] = {
    0xEE000A00U, 0xEE000A40U, 0xEE100A40U, 0xEE100A00U,  // vmla vmls vnmla vnmls
    0xEE200A00U, 0xEE200A40U, 0xEE300A00U, 0xEE300A40U,  // vmul vnmul vadd vsub
    0xEE800A00U, 0xEEA00A00U, 0xEEA00A40U, 0xEE900A40U,  // vdiv vfma vfms vfnma
    0xEE900A00U};                                         // vfnms

Trial random_trial(Draw& draw) {
  Trial t;
  State& s = t.state;
  s = fp_state();
  for (std::size_t i = 0; i < 32; ++i) {
    // Every register is drawn with its predecessor as `near`, so that operands close enough to
    // cancel or tie occur among the registers picked below, though each is random by itself.
    s.s[i] = draw.single(i == 0 ? draw.bits() : s.s[i - 1]);
  }
  for (std::size_t i = 0; i < 13; ++i) {
    s.r[i] = draw.bits();
  }
  s.r[14] = draw.bits();
  s.apsr = draw.bits() & kApsrMask;
  s.fpscr = draw.fpscr();
  const std::uint32_t d = draw.below(32U);
  const std::uint32_t n = draw.below(32U);
  const std::uint32_t m = draw.below(32U);
  const auto core = [&draw]() {
    // Yields r0 to r12 or r14. SP and PC are left out because many of the transfer forms refuse
    // them, and those encodings are reached by the fully random case instead.
    const std::uint32_t r = draw.below(14U);
    return r == 13U ? 14U : r;
  };
  // Three-register arithmetic takes four of the seventeen values and loads and stores, the
  // default, take three; each remaining family takes one. Changing the bound shifts the share of
  // the default case.
  switch (draw.below(17U)) {
    case 0:
    case 1:
    case 2:
    case 3:
      if (draw.chance(50U)) {
        // Registers n and m are picked independently, so in half the trials Sm is redrawn around
        // Sn to make the pair itself interact in alignment, cancellation and ties.
        s.s[m] = draw.single(s.s[n]);
      }
      t.insn = draw.one_of(kThreeRegister) | with_sd(d) | with_sn(n) | with_sm(m);
      break;
    case 4: {  // vmov, vabs, vneg, vsqrt
      const std::uint32_t ops[] = {0xEEB00A40U, 0xEEB00AC0U, 0xEEB10A40U, 0xEEB10AC0U};
      t.insn = draw.one_of(ops) | with_sd(d) | with_sm(m);
      break;
    }
    case 5:  // vcmp{e} with a register or with zero
      // The form that compares with zero gets no register in the Vm field, as those bits must be
      // zero there. The random bit 7 selects between VCMP and VCMPE.
      t.insn = (draw.chance(70U) ? 0xEEB40A40U | with_sm(m) : 0xEEB50A40U) | with_sd(d) | (draw.bits() & 0x80U);
      if (draw.chance(30U)) {
        // Makes the operands differ in the sign alone or in the lowest bit alone, the closest
        // pairs that are not identical; independent draws would almost never produce them.
        s.s[m] = s.s[d] ^ (draw.chance(50U) ? 0x80000000U : 1U);
      }
      break;
    case 6:  // vcvtb, vcvtt, either way
      t.insn = 0xEEB20A40U | with_sd(d) | with_sm(m) | (draw.bits() & 0x00010080U);
      // Bit 16 clear means the conversion from half precision, whose source needs two meaningful
      // halves. In the other direction the source keeps the single drawn earlier.
      if ((t.insn & 0x00010000U) == 0U) {
        s.s[m] = draw.halves();
      }
      break;
    case 7:  // vcvt{r} to an integer, vcvt from one
      if (draw.chance(50U)) {
        t.insn = 0xEEBC0A40U | with_sd(d) | with_sm(m) | (draw.bits() & 0x00010080U);
      } else {
        t.insn = 0xEEB80A40U | with_sd(d) | with_sm(m) | (draw.bits() & 0x80U);
        s.s[m] = draw.integer();
      }
      break;
    case 8: {  // vcvt between single and fixed point
      const bool to_fixed = draw.chance(50U);
      const bool wide = draw.chance(50U);
      // The field holds the container size minus the fraction bits. For 16-bit values it may be 0
      // to 16, and anything larger is refused as UNPREDICTABLE, so 17 choices are offered there
      // and all 32 for the wide form.
      const std::uint32_t imm5 = draw.below(wide ? 32U : 17U);
      t.insn = 0xEEBA0A40U | with_sd(d) | (to_fixed ? 0x00040000U : 0U) | (draw.bits() & 0x00010000U) |
               (wide ? 0x80U : 0U) | (imm5 >> 1U) | ((imm5 & 1U) << 5U);
      if (!to_fixed) {
        // The fixed-point forms convert in place, so the integer goes into the destination
        // register and not into Sm.
        s.s[d] = draw.integer();
      }
      break;
    }
    case 9:  // vmov immediate
      t.insn = 0xEEB00A00U | with_sd(d) | (draw.bits() & 0x000F000FU);
      break;
    case 10:  // vmov between a core register and a single, or a scalar
      if (draw.chance(60U)) {
        t.insn = 0xEE000A10U | with_sn(n) | with_rt(core()) | (draw.bits() & 0x00100000U);
      } else {
        // Bit 20 is the direction and bit 21 selects the upper or lower word of the double.
        // Masking `d` to four bits keeps the register within d0 to d15.
        t.insn = 0xEE000B10U | ((d & 0xFU) << 16U) | with_rt(core()) | (draw.bits() & 0x00300000U);
      }
      break;
    case 11: {  // vmov between two core registers and two singles or a double
      const bool is_double = draw.chance(50U);
      const bool to_core = draw.chance(50U);
      std::uint32_t t1 = core();
      std::uint32_t t2 = core();
      // Reading into the same core register twice is UNPREDICTABLE and refused. In the other
      // direction the same source twice is legitimate, so equal numbers are left as they are.
      if (to_core && t1 == t2) {
        t2 = t1 == 0U ? 1U : 0U;
      }
      // The pair starts at Sm and includes the register after it, so s31 is replaced by s30 to
      // keep the second one inside the bank. The double form has no such edge and needs only a
      // number below 16.
      t.insn = 0xEC400A10U | with_rt(t1) | with_rn(t2) | (to_core ? 0x00100000U : 0U) |
               (is_double ? 0x100U | with_dm(m & 0xFU) : with_sm(m == 31U ? 30U : m));
      break;
    }
    case 12:  // vmsr, vmrs (to APSR as well)
      if (draw.chance(40U)) {
        t.insn = 0xEEE10A10U | with_rt(core());
        s.r[(t.insn >> 12U) & 0xFU] = draw.chance(50U) ? draw.bits() : draw.fpscr();
      } else {
        // Fifteen in the Rt field is not the PC here but sends NZCV to the APSR, so it is chosen
        // on purpose in half of the reads.
        t.insn = 0xEEF10A10U | with_rt(draw.chance(50U) ? 15U : core());
      }
      break;
    case 13: {  // any encoding of the space, run from SRAM with SRAM behind every base register
      t.uses_memory = true;
      // Fixes bits 31:26 and 11:9 and leaves the rest random, bit 8 included, so single and double
      // precision both occur. Most of the undefined and UNPREDICTABLE encodings of the random test
      // come from here.
      t.insn = (draw.bits() & ~0xFC000E00U) | 0xEC000A00U;
      for (std::size_t i = 0; i < 13; ++i) {
        // Word-aligned addresses between 0x2000 and 0x5FFC into SRAM. An offset of at most 1020
        // bytes either way stays clear of the instruction at 0x100.
        s.r[i] = kSramBase + 0x2000U + 4U * draw.below(0x1000U);
      }
      s.r[15] = kSramBase + 0x100U;
      break;
    }
    default: {  // loads and stores
      t.uses_memory = true;
      const std::uint32_t base = draw.below(13U);
      s.r[base] = kSramBase + 0x2000U + 4U * draw.below(0x1000U);
      const bool is_double = draw.chance(50U);
      const std::uint32_t first = is_double ? draw.below(16U) : d;
      const std::uint32_t regs = with_rn(base) | (is_double ? 0x100U | with_dd(first) : with_sd(first));
      const std::uint32_t load = draw.bits() & 0x00100000U;
      if (draw.chance(50U)) {  // vldr, vstr
        // Bit 23 adds or subtracts the offset, and the low eight bits count words, so the access
        // lies within 1020 bytes on either side of the base.
        t.insn = 0xED000A00U | regs | load | (draw.bits() & 0x008000FFU);
      } else {  // vldm, vstm, vpush, vpop
        // The number of registers left from the first one to the end of the bank. Limiting the
        // count to it keeps the list from running past s31 or d15, which would be refused.
        const std::uint32_t room = is_double ? 16U - first : 32U - first;
        const std::uint32_t count = 1U + draw.below(room);
        // The instruction counts words in its low bits, so a list of doubles needs twice its
        // length. An odd count with the double form is the FLDMX or FSTMX encoding, which is
        // refused.
        const std::uint32_t words = is_double ? 2U * count : count;
        const std::uint32_t modes[] = {0x00800000U, 0x00A00000U, 0x01200000U};  // IA, IA!, DB!
        t.insn = 0xEC000A00U | regs | load | draw.one_of(modes) | words;
        if (draw.chance(20U)) {
          // Replaces the base by SP, which turns the write-back forms into VPUSH and VPOP when
          // direction and mode fit. fp_state left SP at offset 0x8000, far enough from both ends
          // for the 128 bytes a list can span.
          t.insn = (t.insn & ~0x000F0000U) | with_rn(13U);
        }
      }
      break;
    }
  }
  return t;
}

TEST_F(FpuTest, RandomInstructionsAgreeWithUnicornExceptForItsKnownDifferences) {
  // The seed is fixed, so a failing trial number reproduces the same instruction and state on the
  // next run of the same build.
  Draw draw(20270103U);
  constexpr int kTrials = 40000;
  int mismatches = 0;
  std::vector<std::pair<const UnicornDifference*, int>> accepted;
  for (int i = 0; i < kTrials; ++i) {
    const Trial trial = random_trial(draw);
    if (trial.uses_memory) {
      for (std::size_t b = 0; b < memory.bytes.size(); b += 4) {
        memory.set_word(kSramBase + static_cast<std::uint32_t>(b), draw.single(draw.bits()));
      }
    }
    if (lockstep::in_ram(trial.state.r[15])) {
      const std::array<std::uint8_t, 4> bytes = encoding_bytes(trial.insn);
      // The same step as in run_both, done here by hand because run_both would report every
      // difference at once, before the known ones can be sorted out.
      std::copy(bytes.begin(), bytes.end(), memory.bytes.begin() + (trial.state.r[15] - kSramBase));
    }
    TestMemory ours_memory = memory;
    const FpRun ours = run_ours(trial.insn, trial.state, ours_memory);
    const FpRun theirs = run_oracle(oracle, trial.insn, trial.state, memory.bytes);
    const std::vector<std::string> found = differences(ours, theirs);
    if (found.empty()) {
      continue;
    }
    // The table is consulted only after a difference was found, and an accepted trial is counted
    // under its row, so the summary shows how much of the run each excuse covers.
    if (const UnicornDifference* row = known_difference(trial, ours, theirs)) {
      const auto it = std::find_if(accepted.begin(), accepted.end(), [row](const auto& p) { return p.first == row; });
      if (it == accepted.end()) {
        accepted.emplace_back(row, 1);
      } else {
        ++it->second;
      }
      continue;
    }
    // The first 20 unexplained trials are printed in full; later ones are only counted, so one
    // broken instruction family does not bury the log while the total below stays exact.
    if (++mismatches <= 20) {
      ADD_FAILURE() << "trial " << i << ": " << hex(trial.insn) << " fpscr " << hex(trial.state.fpscr) << joined(found);
    }
  }
  EXPECT_EQ(mismatches, 0);
  for (const auto& [row, count] : accepted) {
    // Printed even when the test passes, so that a jump in the count of an accepted difference can
    // be seen although it fails nothing.
    std::printf("accepted %d times: %s (%s)\n", count, row->name, row->reason);
  }
}

}  // namespace
}  // namespace korvel::emu::cpu
