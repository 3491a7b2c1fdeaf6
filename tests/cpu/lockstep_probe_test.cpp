// Probes: for every row of the known-differences table, the oracle's side
// of the difference, and that the row (and no other) turns it into the
// architecture's result; then small probes of each instruction family
// against the oracle: the DSP and FP parts directly (execute_dsp,
// execute_fp), the rest through the lockstep once the core runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "cpu/dsp.hpp"
#include "cpu/dsp_encodings.hpp"
#include "cpu/fpu.hpp"
#include "instruction_generator.hpp"
#include "known_differences.hpp"
#include "korvel/emu/hex.hpp"

namespace korvel::emu::cpu::lockstep {
namespace {

std::vector<std::uint8_t> code_bytes(const std::vector<std::uint16_t>& halfwords) {
  std::vector<std::uint8_t> bytes;
  for (std::uint16_t h : halfwords) {
    bytes.push_back(static_cast<std::uint8_t>(h & 0xFFU));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
  }
  return bytes;
}

State base_state() {
  State s;
  s.r[0] = 0x11U;
  s.r[1] = kSramBase + 0x100U;
  s.r[2] = 0x22U;
  s.r[3] = 0x33U;
  s.r[13] = kSramBase + 0x1000U;
  s.banked_sp = kSramBase + 0x2000U;
  s.r[15] = kFlashBase;
  return s;
}

StepResult oracle_result(Oracle& oracle, const OracleStep& step) {
  StepResult r;
  r.state = oracle.state();
  r.exit = step.exit;
  for (const MemoryWrite& w : step.writes) {
    for (unsigned i = 0; i < w.size; ++i) {
      r.writes.push_back({w.address + i, static_cast<std::uint8_t>(w.value >> (8U * i))});
    }
  }
  r.bus = step.bus;
  return r;
}

struct RowProbe {
  const char* row;
  std::vector<std::uint16_t> code;
  void (*setup)(State&);
  // What Unicorn does (checked on the oracle's raw result).
  bool (*oracle_shows)(const StepResult& oracle);
  // What the architecture gives, built from the state before.
  StepResult (*architecture)(const State& before, const StepResult& oracle);
  // The rows that apply to the same step beside this one.
  std::vector<std::string> together_with = {};
  // Instructions of `code` the oracle runs first; the probe is the next.
  unsigned lead_in = 0;
  // StepView::marked_value_changed, as the runner would find it.
  bool marked_value_changed = false;
};

StepResult retired(const State& after) {
  StepResult r;
  r.state = after;
  r.exit.exit = Exit::Limit;
  return r;
}

StepResult fault_result(const State& before, Fault fault) {
  StepResult r;
  r.state = before;
  r.exit.exit = Exit::Fault;
  r.exit.fault = fault;
  return r;
}

StepResult sized(StepResult r, std::uint8_t bytes) {
  r.exit.size = bytes;
  return r;
}

StepResult bus_fault(const State& before, std::uint32_t address, bool write) {
  StepResult r = fault_result(before, Fault::BusError);
  r.exit.address = address;
  r.exit.write = write;
  return r;
}

// ITSTATE in EPSR: IT[1:0] in bits [26:25], IT[7:2] in bits [15:10].
void set_it(State& s, std::uint32_t it) {
  s.epsr = (s.epsr & ~kEpsrIciItMask) | ((it & 3U) << 25U) | ((it & 0xFCU) << 8U);
}

// The state after an instruction of `length` bytes that completed,
// ITSTATE advanced from `it` to `it_after`.
State after(const State& before, std::uint32_t length, std::uint32_t it_after = 0) {
  State s = before;
  s.r[15] = before.r[15] + length;
  set_it(s, it_after);
  return s;
}

constexpr std::uint32_t kItEq = 0x08U;   // "it eq": one instruction left, condition EQ
constexpr std::uint32_t kIttEq = 0x04U;  // "itt eq": two left

const std::vector<RowProbe>& row_probes() {
  static const std::vector<RowProbe> probes = {
      {"unaligned word access", {0xE9D1, 0x2300},  // ldrd r2, r3, [r1] at SRAM + 0x102
       [](State& s) { s.r[1] += 2U; },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::Unaligned); }},
      {"unaligned word access", {0xE891, 0x000C},  // ldm r1, {r2, r3}
       [](State& s) { s.r[1] += 2U; },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::Unaligned); }},
      {"unaligned word access", {0xED91, 0x0A00},  // vldr s0, [r1], in an FP context already
       [](State& s) {
         s.r[1] += 2U;
         s.set_control(kControlFpca);
       },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::Unaligned); }},
      {"unaligned word access", {0xE841, 0x0200},  // strex r2, r0, [r1], no monitor open
       [](State& s) { s.r[1] += 2U; },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit && o.state.r[2] == 1U; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::Unaligned); }},
      {"interworking branch to ARM state", {0x4700},  // bx r0, r0 even
       [](State& s) { s.r[0] = kFlashBase + 0x100U; },
       [](const StepResult& o) { return o.exit.fault == Fault::UndefinedInstruction; },
       [](const State& b, const StepResult&) {
         StepResult r = retired(b);
         r.state.r[15] = kFlashBase + 0x100U;
         r.state.epsr &= ~kEpsrT;
         return r;
       }},
      {"EPSR.T clear", {0x1888},  // adds r0, r1, r2 with T clear
       [](State& s) { s.epsr &= ~kEpsrT; },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::InvalidState); }},
      {"bit 0 of EXC_RETURN", {0x4770},  // bx lr in handler mode
       [](State& s) {
         s.set_ipsr(11);
         s.r[14] = 0xFFFFFFF9U;
       },
       [](const StepResult& o) { return o.exit.exit == Exit::ExceptionReturn && o.exit.value == 0xFFFFFFF8U; },
       [](const State& b, const StepResult&) {
         StepResult r;
         r.state = b;
         r.state.r[15] = 0xFFFFFFF9U;
         r.exit.exit = Exit::ExceptionReturn;
         r.exit.value = 0xFFFFFFF9U;
         return r;
       }},
      {"WFE", {0xBF20},
       nullptr,
       [](const StepResult& o) { return o.exit.fault == Fault::UndefinedInstruction; },
       [](const State& b, const StepResult&) {
         StepResult r;
         r.state = b;
         r.state.r[15] = b.r[15] + 2U;
         r.exit.exit = Exit::Sleep;
         r.exit.value = 1;
         return r;
       }},
      {"FAULTMASK at priority -1", {0xB671},  // cpsid f in HardFault
       [](State& s) { s.set_ipsr(3); },
       [](const StepResult& o) { return o.state.faultmask == 1U; },
       [](const State& b, const StepResult&) {
         StepResult r = retired(b);
         r.state.r[15] = b.r[15] + 2U;
         return r;
       }},
      {"unaligned peripheral access", {0x6808},  // ldr r0, [r1] at a peripheral address + 2
       [](State& s) { s.r[1] = kPeripheralBase + 0x12U; },
       [](const StepResult& o) {
         return o.bus.size() == 2U && o.bus[0].address == kPeripheralBase + 0x10U && o.bus[0].size == 4U;
       },
       [](const State&, const StepResult& o) {
         StepResult r = retired(o.state);  // the value read agrees: the scripted source is byte addressed
         r.bus = {{kPeripheralBase + 0x12U, 4, o.state.r[0], false}};
         return r;
       }},
      {"new FP context", {0xEEF1, 0x1A10},  // vmrs r1, fpscr with FPCA clear
       [](State& s) { s.fpscr = 0xA000009FU | 0x02C00000U; },
       [](const StepResult& o) { return o.state.r[1] == 0U; },
       [](const State& b, const StepResult& o) {
         StepResult r = retired(o.state);
         r.state.r[1] = 0xA000009FU;  // the mode bits from FPDSCR (zero), the flags kept
         r.state.fpscr = 0xA000009FU;
         (void)b;
         return r;
       }},
      {"FPU disabled", {0xEE30, 0x0A81},  // vadd.f32 s0, s1, s2 with CPACR denying CP10
       [](State& s) { s.set_control(kControlFpca); },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::NoCoprocessor); }},
      {"YIELD", {0xBF10},
       nullptr,
       [](const StepResult& o) { return o.exit.fault == Fault::UndefinedInstruction; },
       [](const State& b, const StepResult&) { return retired(after(b, 2)); }},
      {"condition-failed WFI or WFE", {0xBF30},  // wfi as the last of "it eq", Z clear
       [](State& s) { set_it(s, kItEq); },
       [](const StepResult& o) { return o.exit.exit == Exit::Sleep; },
       [](const State& b, const StepResult&) { return retired(after(b, 2)); }},
      {"condition-failed WFI or WFE", {0xBF20},  // wfe likewise
       [](State& s) { set_it(s, kItEq); },
       [](const StepResult& o) { return o.exit.exit == Exit::Sleep; },
       [](const State& b, const StepResult&) { return retired(after(b, 2)); }},
      {"ISB in an IT block", {0xF3BF, 0x8F6F},  // isb, the first of "itt eq", Z set
       [](State& s) {
         s.apsr = kApsrZ;
         set_it(s, kIttEq);
       },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit && o.state.it_state() == 0U; },
       [](const State& b, const StepResult&) { return retired(after(b, 4, kItEq)); }},
      {"BLX (immediate)", {0xF000, 0xE800},  // blx to the next word, ARM state
       nullptr,
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::UndefinedInstruction); }},
      {"coprocessor op1 00000x", {0xEC00, 0x0500},  // coprocessor 5, op1 000000
       nullptr,
       [](const StepResult& o) { return o.exit.fault == Fault::NoCoprocessor; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::UndefinedInstruction); }},
      {"VCVT from fixed point", {0xEEBA, 0x0AE8},  // vcvt.f32.s32 s0, s0, #16, RMode toward minus infinity
       [](State& s) {
         s.set_control(kControlFpca);
         s.s[0] = 0x01234567U;  // 291.27..., 25 significant bits
         s.fpscr = 2U << kFpscrRmodeShift;
       },
       [](const StepResult& o) { return o.state.s[0] == 0x4411A2B3U; },
       [](const State& b, const StepResult&) {
         StepResult r = retired(after(b, 4));
         r.state.s[0] = 0x4411A2B4U;  // to nearest
         r.state.fpscr = b.fpscr | kFpscrIxc;
         return r;
       }},
      {"FP system registers other than FPSCR", {0xEEF0, 0x0A10},  // vmrs r0, fpsid
       [](State& s) { s.set_control(kControlFpca); },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::UndefinedInstruction); }},
      {"FP system registers other than FPSCR", {0xEEE8, 0x0A10},  // vmsr fpexc, r0
       [](State& s) { s.set_control(kControlFpca); },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit; },
       [](const State& b, const StepResult&) { return fault_result(b, Fault::UndefinedInstruction); }},
      {"SMLAD overflow of the products", {0xFB21, 0x3002},  // smlad r0, r1, r2, r3: 2^30 + 2^30 - 2^31
       [](State& s) {
         s.r[1] = 0x80008000U;
         s.r[2] = 0x80008000U;
         s.r[3] = 0x80000000U;
       },
       [](const StepResult& o) { return (o.state.apsr & kApsrQ) != 0U; },
       [](const State& b, const StepResult&) {
         StepResult r = retired(after(b, 4));
         r.state.r[0] = 0U;
         return r;
       }},
      {"EXC_RETURN below 0xFFFFFF00", {0x4700},  // bx r0 in handler mode
       [](State& s) {
         s.set_ipsr(11);
         s.r[0] = 0xFD1BEC99U;
       },
       [](const StepResult& o) { return o.exit.exit == Exit::Limit && o.state.r[15] == 0xFD1BEC98U; },
       [](const State& b, const StepResult&) {
         StepResult r;
         r.state = b;
         r.state.r[15] = 0xFD1BEC99U;
         r.exit.exit = Exit::ExceptionReturn;
         r.exit.value = 0xFD1BEC99U;
         return r;
       }},
      {"bus fault inside an access", {0x6808},  // ldr r0, [r1], its last two bytes past the end of SRAM
       [](State& s) { s.r[1] = kSramBase + kSramSize - 2U; },
       [](const StepResult& o) { return o.exit.fault == Fault::BusError && o.exit.address == kSramBase + kSramSize; },
       [](const State& b, const StepResult&) {
         StepResult r = bus_fault(b, kSramBase + kSramSize - 2U, false);
         r.exit.size = 4;
         return r;
       }},
      {"stores past a bus fault", {0xC105},  // stm r1!, {r0, r2} in "itt eq": r0 to nothing, r2 to CCM RAM
       [](State& s) {
         s.apsr = kApsrZ;
         set_it(s, kIttEq);
         s.r[1] = kCcmBase - 4U;
       },
       [](const StepResult& o) { return !o.writes.empty(); },
       [](const State& b, const StepResult&) { return bus_fault(b, kCcmBase - 4U, true); },
       {"registers of a faulting instruction"}},
      {"registers of a faulting instruction", {0x6810},  // ldr r0, [r2], the first of "itt eq", r2 to nothing
       [](State& s) {
         s.apsr = kApsrZ;
         set_it(s, kIttEq);
         s.r[2] = 0x30000000U;
       },
       [](const StepResult& o) { return o.exit.fault == Fault::BusError && o.state.it_state() == 0U; },
       [](const State& b, const StepResult&) { return bus_fault(b, 0x30000000U, false); }},
      {"registers of a faulting instruction", {0xF842, 0x0B04},  // str r0, [r2], #4 in "itt eq", r2 to nothing
       [](State& s) {
         s.apsr = kApsrZ;
         set_it(s, kIttEq);
         s.r[2] = 0x30000000U;
       },
       [](const StepResult& o) { return o.state.r[2] == 0x30000004U; },
       [](const State& b, const StepResult&) { return bus_fault(b, 0x30000000U, true); }},
      {"registers of a faulting instruction", {0xC90C},  // ldm r1, {r2, r3}: r2 from CCM RAM, r3 from nothing
       [](State& s) { s.r[1] = kCcmBase + kCcmSize - 4U; },
       [](const StepResult& o) { return o.exit.fault == Fault::BusError && o.state.r[2] == 0U; },
       [](const State& b, const StepResult&) { return bus_fault(b, kCcmBase + kCcmSize, false); }},
      {"registers of a faulting instruction", {0xE9D1, 0x2300},  // ldrd r2, r3, [r1] likewise
       [](State& s) { s.r[1] = kCcmBase + kCcmSize - 4U; },
       [](const StepResult& o) { return o.exit.fault == Fault::BusError && o.state.r[2] == 0U; },
       [](const State& b, const StepResult&) { return bus_fault(b, kCcmBase + kCcmSize, false); }},
      {"unaligned access past the peripherals", {0x6808},  // ldr r0, [r1], its last three bytes past the region
       [](State& s) { s.r[1] = kPeripheralBase + kPeripheralSize - 1U; },
       [](const StepResult& o) { return o.bus.size() == 1U && o.bus[0].address == kPeripheralBase + kPeripheralSize - 4U; },
       [](const State& b, const StepResult&) { return sized(bus_fault(b, kPeripheralBase + kPeripheralSize - 1U, false), 4); },
       {"bus fault inside an access"}},
      {"unaligned access past the peripherals", {0x8808},  // ldrh r0, [r1], its last byte past the region
       [](State& s) { s.r[1] = kPeripheralBase + kPeripheralSize - 1U; },
       [](const StepResult& o) { return o.bus.size() == 1U && o.bus[0].size == 2U; },
       [](const State& b, const StepResult&) { return sized(bus_fault(b, kPeripheralBase + kPeripheralSize - 1U, false), 2); },
       {"bus fault inside an access"}},
      {"unaligned access past the peripherals", {0x6008},  // str r0, [r1], its last two bytes past the region
       [](State& s) { s.r[1] = kPeripheralBase + kPeripheralSize - 2U; },
       [](const StepResult& o) { return o.bus.size() == 2U && o.bus[0].write && o.bus[0].size == 1U; },
       [](const State& b, const StepResult&) { return sized(bus_fault(b, kPeripheralBase + kPeripheralSize - 2U, true), 4); },
       {"bus fault inside an access"}},
      {"store-exclusive after a plain store",
       {0xE8D1, 0x0F4F, 0x700A, 0xE8C1, 0x4F43},  // ldrexb r0, [r1]; strb r2, [r1]; strexb r3, r4, [r1]
       [](State& s) {
         s.r[4] = 0x44U;
         s.monitor_open = true;  // as the ldrexb leaves it
         s.monitor_address = s.r[1];
       },
       [](const StepResult& o) { return o.state.r[3] == 1U; },
       [](const State& b, const StepResult&) {
         StepResult r = retired(after(b, 4));
         r.state.r[3] = 0U;
         r.writes = {{b.r[1], 0x44}};
         return r;
       },
       {}, 2, true},
  };
  return probes;
}

TEST(KnownDifferences, EveryRowHasAProbeThatShowsTheOraclesSideAndOnlyTheRowsItNamesApplyToIt) {
  for (const KnownDifference& row : known_differences()) {
    bool probed = false;
    for (const RowProbe& p : row_probes()) {
      probed = probed || std::string(p.row) == row.name;
    }
    EXPECT_TRUE(probed) << row.name;
  }
  for (const RowProbe& p : row_probes()) {
    SCOPED_TRACE(p.row);
    Oracle oracle;
    State before = base_state();
    if (p.setup != nullptr) {
      p.setup(before);
    }
    ASSERT_TRUE(oracle.load(before.r[15], code_bytes(p.code)));
    oracle.set_state(before);
    std::size_t at = 0;  // the probe's first halfword in `code`
    for (unsigned k = 0; k < p.lead_in; ++k) {
      ASSERT_EQ(oracle.step().exit.exit, Exit::Limit);
      at += (p.code[at] >> 11U) >= 0x1DU ? 2U : 1U;
    }
    if (p.lead_in != 0U) {
      before = oracle.state();
    }
    const StepResult theirs = oracle_result(oracle, oracle.step());
    EXPECT_TRUE(p.oracle_shows(theirs)) << "Unicorn no longer shows this difference";
    const StepResult ours = p.architecture(before, theirs);
    Settings settings{.unaligned_trap = false, .divide_by_zero_trap = false,
                      .fp_access = std::string(p.row) != "FPU disabled", .fp_privileged_only = false};
    const bool wide = (p.code[at] >> 11U) >= 0x1DU;
    const Instruction insn{before.r[15], p.code[at], wide ? p.code[at + 1U] : std::uint16_t{0}, wide};
    const StepView view{insn, before, settings, ours, p.marked_value_changed};
    std::vector<std::string> applying;
    StepResult reconciled = theirs;
    for (const KnownDifference& row : known_differences()) {
      if (row.applies(view, reconciled)) {
        applying.push_back(row.name);
        row.reconcile(view, reconciled);
      }
    }
    std::vector<std::string> expected = p.together_with;
    expected.insert(expected.begin(), p.row);
    std::sort(expected.begin(), expected.end());
    std::sort(applying.begin(), applying.end());
    EXPECT_EQ(applying, expected);
    for (const FieldDifference& d : differences(ours, reconciled)) {
      ADD_FAILURE() << d.field << ": architecture " << d.ours << ", reconciled oracle " << d.oracle;
    }
  }
}

// Random register-only instructions of one part of the core against the
// oracle, from random states.
struct PartDifference {
  std::uint32_t insn = 0;
  State before;
  std::string field, ours, oracle;
};

std::string describe(const PartDifference& d) {
  std::string text = format_hex(d.insn) + ": " + d.field + ": ours " + d.ours + ", oracle " + d.oracle + "; r:";
  for (std::size_t i = 0; i < 13; ++i) {
    text += " " + format_hex(d.before.r[i]);
  }
  text += " apsr " + format_hex(d.before.apsr) + " fpscr " + format_hex(d.before.fpscr);
  return text;
}

State random_state(Entropy& entropy) {
  State s = base_state();
  for (std::size_t i = 0; i < 13; ++i) {
    const std::uint32_t kind = entropy.below(4U);
    s.r[i] = kind == 0U ? entropy.below(256U) : kind == 1U ? 0x7FFFFF00U + entropy.below(512U) : entropy.next();
  }
  s.apsr = entropy.next() & kApsrMask;
  for (std::uint32_t& v : s.s) {
    v = entropy.chance(50U) ? entropy.next() : (entropy.next() & 0x807FFFFFU) | ((110U + entropy.below(36U)) << 23U);
  }
  s.fpscr = (entropy.next() & 0x07C0009FU) | (entropy.next() & 0xF0000000U);
  return s;
}

template <typename Execute>
std::vector<PartDifference> against_oracle(Oracle& oracle, std::uint32_t insn, const State& before, Execute execute) {
  std::vector<PartDifference> found;
  State ours = before;
  if (!execute(ours)) {
    return found;  // the part refused it (UNPREDICTABLE as it reads it)
  }
  ours.r[15] = before.r[15] + 4U;
  (void)oracle.load(before.r[15], code_bytes({static_cast<std::uint16_t>(insn >> 16U),
                                              static_cast<std::uint16_t>(insn & 0xFFFFU)}));
  oracle.set_state(before);
  const OracleStep step = oracle.step();
  const StepResult a = retired(ours);
  StepResult b;
  b.state = oracle.state();
  b.exit = step.exit;
  const Settings settings{.unaligned_trap = false, .divide_by_zero_trap = false, .fp_access = true,
                          .fp_privileged_only = false};
  const Instruction instruction{before.r[15], static_cast<std::uint16_t>(insn >> 16U),
                                static_cast<std::uint16_t>(insn & 0xFFFFU), true};
  const StepView view{instruction, before, settings, a};
  for (const KnownDifference& row : known_differences()) {
    if (row.applies(view, b)) {
      row.reconcile(view, b);
    }
  }
  for (const FieldDifference& d : differences(a, b)) {
    found.push_back({insn, before, d.field, d.ours, d.oracle});
  }
  return found;
}

TEST(FamilyProbes, EveryDspEncodingAgreesWithTheOracleOnRandomOperands) {
  Oracle oracle;
  Entropy entropy(0xD5D5U);
  std::vector<PartDifference> found;
  std::size_t compared = 0;
  for (const dsp::Encoding& e : dsp::encodings()) {
    if (e.handler == nullptr) {
      continue;
    }
    for (int k = 0; k < 24; ++k) {
      const std::uint32_t insn = (e.fixed_value | (entropy.next() & ~e.fixed_mask)) & ~e.should_be_zero;
      const State before = random_state(entropy);
      const auto more = against_oracle(oracle, insn, before,
                                       [&](State& s) { return execute_dsp(s, insn) == DspOutcome::Done; });
      ++compared;
      found.insert(found.end(), more.begin(), more.end());
    }
  }
  EXPECT_GT(compared, 1000U);
  for (std::size_t i = 0; i < found.size() && i < 10; ++i) {
    ADD_FAILURE() << describe(found[i]);
  }
  EXPECT_TRUE(found.empty()) << found.size() << " differences";
}

class NoMemory : public FpMemory {
 public:
  bool load_word(std::uint32_t, std::uint32_t&) override { return false; }
  bool store_word(std::uint32_t, std::uint32_t) override { return false; }
};

TEST(FamilyProbes, EveryFpDataProcessingFormAgreesWithTheOracleOnRandomOperands) {
  Oracle oracle;
  Entropy entropy(0xF10A7U);
  NoMemory memory;
  const Settings settings{.unaligned_trap = false, .divide_by_zero_trap = false, .fp_access = true,
                          .fp_privileged_only = false};
  std::vector<PartDifference> found;
  std::size_t compared = 0;
  InstructionGenerator generator(Entropy(0x5EEDU));
  for (int k = 0; k < 6000; ++k) {
    const InstructionGenerator::Drawn d = generator.instruction(false, false);
    if (d.kind != EncodingClass::Fp || (d.bits & 0x0E000000U) != 0x0E000000U) {
      continue;  // not FP, or an FP load or store
    }
    const State before = random_state(entropy);
    const auto more = against_oracle(oracle, d.bits, before, [&](State& s) {
      return execute_fp(s, settings, d.bits, s.r[15], memory) == FpOutcome::Done;
    });
    ++compared;
    found.insert(found.end(), more.begin(), more.end());
  }
  EXPECT_GT(compared, 200U);
  for (std::size_t i = 0; i < found.size() && i < 10; ++i) {
    ADD_FAILURE() << describe(found[i]);
  }
  EXPECT_TRUE(found.empty()) << found.size() << " differences in " << compared << " instructions";
}

// Until the interpreter lands, the core refuses every instruction.
bool core_runs_instructions(Lockstep& lockstep) {
  Program nop;
  nop.memory.push_back({kFlashBase, {0x00, 0xBF}});
  nop.initial.r[15] = kFlashBase;
  (void)lockstep.load(nop);
  return lockstep.core().run(1).exit == Exit::Limit;
}

struct FamilyProbe {
  const char* family;
  std::vector<std::uint16_t> code;
};

TEST(FamilyProbes, OneInstructionOfEachIntegerFamilyAgreesWithTheOracleInLockstep) {
  Lockstep lockstep;
  if (!core_runs_instructions(lockstep)) {
    GTEST_SKIP() << "the core executes no instruction yet";
  }
  const FamilyProbe probes[] = {
      {"shift by immediate", {0x0848}},          // lsrs r0, r1, #1
      {"add register", {0x1888}},                // adds r0, r1, r2
      {"data processing register", {0x4150}},    // adcs r0, r2
      {"high registers", {0x4468}},              // add r0, sp
      {"load literal", {0x4801}},                // ldr r0, [pc, #4]
      {"store register offset", {0x5088}},       // str r0, [r1, r2]
      {"push and pop", {0xB403, 0xBC0C}},        // push {r0, r1}; pop {r2, r3}
      {"ldm/stm", {0xC10C, 0xC90C}},             // stmia r1!, {r2, r3}; ldmia r1!, {r2, r3}
      {"it block", {0x2800, 0xBF0C, 0x2001, 0x2002}},  // cmp r0, #0; ite eq; movs r0, #1; movs r0, #2
      {"modified immediate", {0xF110, 0x30FF}},  // adds.w r0, r0, #0xFFFFFFFF
      {"multiply long", {0xFBA1, 0x2302}},       // umull r2, r3, r1, r2
      {"divide", {0xFB91, 0xF0F2}},              // sdiv r0, r1, r2
      {"exclusive pair", {0xE851, 0x0F00, 0xE841, 0x0300}},  // ldrex r0, [r1]; strex r3, r0, [r1]
      {"mrs and msr", {0xF3EF, 0x8000, 0xF380, 0x8C00}},     // mrs r0, apsr; msr apsr_nzcvqg, r0
      {"peripheral load and store", {0x6820, 0x6020}},       // ldr r0, [r4]; str r0, [r4]
      {"branch with link", {0xF000, 0xF800}},                // bl to the next instruction
  };
  for (const FamilyProbe& p : probes) {
    SCOPED_TRACE(p.family);
    Program program;
    program.memory.push_back({kFlashBase, code_bytes(p.code)});
    program.initial = base_state();
    program.initial.r[4] = kPeripheralBase + 0x20U;
    program.initial.r[2] = 7U;
    ASSERT_TRUE(lockstep.load(program));
    const RunSummary summary = lockstep.run(p.code.size());
    EXPECT_FALSE(summary.mismatch.has_value()) << summary.mismatch->message();
  }
}

}  // namespace
}  // namespace korvel::emu::cpu::lockstep
