// The encodings the core hands on: the DSP extension (execute_dsp, dsp.hpp)
// and the floating-point unit (execute_fp, fpu.hpp, every CP10/CP11
// encoding), and the other coprocessor encodings, which the Cortex-M4
// refuses with a NOCP UsageFault. The rows name the DSP and FP instructions
// for the disassembly and give them their timing classes.
#include <array>

#include "dsp.hpp"
#include "encodings.hpp"
#include "fpu.hpp"
#include "fpu_instructions.hpp"

namespace korvel::emu::cpu {
namespace {

using C = TimingClass;

// The FPU's memory: word accesses through the core's windows and Bus; an
// access it refuses is recorded as the instruction's fault.
class FpAccess final : public FpMemory {
 public:
  FpAccess(Cpu& cpu, const Decoded* d) : cpu_(cpu), d_(d) {}

  bool load_word(std::uint32_t address, std::uint32_t& value) override {
    if ((address & 3U) != 0U) {
      cpu_.fault(d_, Fault::Unaligned, address, 4);
      return false;
    }
    const Loaded loaded = cpu_.load<4>(d_, address);
    value = loaded.value;
    return loaded.ok;
  }
  bool store_word(std::uint32_t address, std::uint32_t value) override {
    if ((address & 3U) != 0U) {
      cpu_.fault(d_, Fault::Unaligned, address, 4, true);
      return false;
    }
    return cpu_.store<4>(d_, address, value);
  }

 private:
  Cpu& cpu_;
  const Decoded* d_;
};

// Op1 00000x of the coprocessor space (bits [25:21] clear) is UNDEFINED
// for every coprocessor, CP10 and CP11 included: it is decoded so before
// the FPU's access check.
constexpr std::uint32_t kCoprocessorOp1High = 0x03E00000U;

constexpr std::uint8_t kNoFpRow = 0xFFU;

const Decoded* fp_instruction(Cpu& cpu, const Decoded* d) {
  if ((d->insn & kCoprocessorOp1High) == 0U) {
    return cpu.fault(d, Fault::UndefinedInstruction);
  }
  FpAccess memory(cpu, d);
  const FpEncoding* encoding = d->x != kNoFpRow ? &fp_encodings()[d->x] : nullptr;
  switch (execute_fp(cpu.state, *cpu.settings, encoding, d->insn, d->pc, memory)) {
    case FpOutcome::Done:
      return next<4>(d);
    case FpOutcome::Undefined:
      return cpu.fault(d, Fault::UndefinedInstruction);
    case FpOutcome::NoCoprocessor:
      return cpu.fault(d, Fault::NoCoprocessor);
    case FpOutcome::MemoryFault:
      if (!cpu.exit_pending) {
        return cpu.fault(d, Fault::BusError);
      }
      return d;
    case FpOutcome::LazyStackingFault: {
      const std::uint32_t address = cpu.exit_pending ? cpu.exit.address : cpu.state.fpcar;
      cpu.exit_pending = false;
      return cpu.fault(d, Fault::LazyStackingError, address, 4, true);
    }
  }
  return cpu.fault(d, Fault::UndefinedInstruction);
}

const Decoded* no_coprocessor(Cpu& cpu, const Decoded* d) { return cpu.fault(d, Fault::NoCoprocessor); }

// The fields for the disassembly, and in x the row of the FPU's table
// (found once; kNoFpRow: UNDEFINED, which the FPU reports after its access
// check).
bool fp_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.d = reg(insn, 12);
  d.imm = bits(insn, 7, 0);
  const FpEncoding* encoding = find_fp_encoding(insn);
  d.x = encoding != nullptr ? static_cast<std::uint8_t>(encoding - fp_encodings().data()) : kNoFpRow;
  return true;
}

constexpr Encoding dsp(std::string_view name, std::uint32_t mask, std::uint32_t value, TimingClass timing,
                       std::string_view operands) {
  return row(name, 32, mask, value, dsp_fields, dsp_instruction, timing, TimingRule::None, operands);
}

// CP10/CP11: the coprocessor field of the second halfword.
constexpr std::uint32_t kFpMask = 0x00000E00U;
constexpr std::uint32_t kFpValue = 0x00000A00U;

constexpr Encoding fp(std::string_view name, std::uint32_t mask, std::uint32_t value, TimingClass timing,
                      TimingRule rule = TimingRule::None) {
  return row(name, 32, mask | kFpMask, value | kFpValue, fp_fields, fp_instruction, timing, rule, "");
}

constexpr Encoding nocp(std::string_view name, std::uint32_t mask, std::uint32_t value) {
  return row(name, 32, mask, value, fp_fields, no_coprocessor, C::Other, TimingRule::None, "");
}

// The parallel additions and subtractions: a prefix (second halfword
// [6:4]) by an operation (first halfword [6:4]).
struct Parallel {
  std::string_view name;
  unsigned op;
  unsigned kind;
};
constexpr std::array<Parallel, 36> kParallel = {{
    {"sadd8", 0, 0},   {"sadd16", 1, 0},   {"sasx", 2, 0},   {"ssub8", 4, 0},   {"ssub16", 5, 0},   {"ssax", 6, 0},
    {"qadd8", 0, 1},   {"qadd16", 1, 1},   {"qasx", 2, 1},   {"qsub8", 4, 1},   {"qsub16", 5, 1},   {"qsax", 6, 1},
    {"shadd8", 0, 2},  {"shadd16", 1, 2},  {"shasx", 2, 2},  {"shsub8", 4, 2},  {"shsub16", 5, 2},  {"shsax", 6, 2},
    {"uadd8", 0, 4},   {"uadd16", 1, 4},   {"uasx", 2, 4},   {"usub8", 4, 4},   {"usub16", 5, 4},   {"usax", 6, 4},
    {"uqadd8", 0, 5},  {"uqadd16", 1, 5},  {"uqasx", 2, 5},  {"uqsub8", 4, 5},  {"uqsub16", 5, 5},  {"uqsax", 6, 5},
    {"uhadd8", 0, 6},  {"uhadd16", 1, 6},  {"uhasx", 2, 6},  {"uhsub8", 4, 6},  {"uhsub16", 5, 6},  {"uhsax", 6, 6},
}};

constexpr auto kNamed = std::to_array<Encoding>({
    // Floating point, CP10 and CP11 (the classes as thumb_timing.cpp has them).
    fp("vstr", 0xFF300000U, 0xED000000U, C::FpStore, TimingRule::FpSingle),
    fp("vldr", 0xFF300000U, 0xED100000U, C::FpLoad, TimingRule::FpSingle),
    fp("vmov", 0xFFE00000U, 0xEC400000U, C::FpTransferPair),
    fp("vstm", 0xFF900000U, 0xEC800000U, C::FpStoreMultiple, TimingRule::FpMultiple),
    fp("vldm", 0xFF900000U, 0xEC900000U, C::FpLoadMultiple, TimingRule::FpMultiple),
    fp("vstmdb", 0xFFB00000U, 0xED200000U, C::FpStoreMultiple, TimingRule::FpMultiple),
    fp("vldmdb", 0xFFB00000U, 0xED300000U, C::FpLoadMultiple, TimingRule::FpMultiple),
    fp("vmsr", 0xFFFF0FFFU, 0xEEE10A10U, C::FpSimple),
    fp("vmrs", 0xFFFF0FFFU, 0xEEF10A10U, C::FpSimple),
    fp("vmov", 0xFF000010U, 0xEE000010U, C::FpSimple),
    fp("vmla", 0xFFB00050U, 0xEE000000U, C::FpMultiplyAccumulate),
    fp("vmls", 0xFFB00050U, 0xEE000040U, C::FpMultiplyAccumulate),
    fp("vnmls", 0xFFB00050U, 0xEE100000U, C::FpMultiplyAccumulate),
    fp("vnmla", 0xFFB00050U, 0xEE100040U, C::FpMultiplyAccumulate),
    fp("vmul", 0xFFB00050U, 0xEE200000U, C::FpSimple),
    fp("vnmul", 0xFFB00050U, 0xEE200040U, C::FpSimple),
    fp("vadd", 0xFFB00050U, 0xEE300000U, C::FpSimple),
    fp("vsub", 0xFFB00050U, 0xEE300040U, C::FpSimple),
    fp("vdiv", 0xFFB00010U, 0xEE800000U, C::FpDivide),
    fp("vfnms", 0xFFB00050U, 0xEE900000U, C::FpMultiplyAccumulate),
    fp("vfnma", 0xFFB00050U, 0xEE900040U, C::FpMultiplyAccumulate),
    fp("vfma", 0xFFB00050U, 0xEEA00000U, C::FpMultiplyAccumulate),
    fp("vfms", 0xFFB00050U, 0xEEA00040U, C::FpMultiplyAccumulate),
    fp("vsqrt", 0xFFBF00D0U, 0xEEB100C0U, C::FpDivide),
    fp("vmov", 0xFFB00050U, 0xEEB00000U, C::FpSimple),  // immediate
    fp("vmov", 0xFFBF00D0U, 0xEEB00040U, C::FpSimple),  // register
    fp("vabs", 0xFFBF00D0U, 0xEEB000C0U, C::FpSimple),
    fp("vneg", 0xFFBF00D0U, 0xEEB10040U, C::FpSimple),
    fp("vcmp", 0xFFBE0050U, 0xEEB40040U, C::FpSimple),
    fp("vcvtb", 0xFFBE0050U, 0xEEB20040U, C::FpSimple),  // and VCVTT: half precision
    fp("vcvt", 0xFFBF00D0U, 0xEEB700C0U, C::FpSimple),   // single and double
    fp("vcvt", 0xFFBF0050U, 0xEEB80040U, C::FpSimple),   // integer to floating point
    fp("vcvt", 0xFFBA0050U, 0xEEBA0040U, C::FpSimple),   // fixed point, both ways
    fp("vcvt", 0xFFBE0050U, 0xEEBC0040U, C::FpSimple),   // floating point to integer
    fp("vfp", 0xFFBF0050U, 0xEEB60040U, C::FpSimple),   // unallocated data processing: the FPU refuses it
    fp("vfp", 0xFFBF0050U, 0xEEB90040U, C::FpSimple),
    fp("vfp", 0xFFBF00D0U, 0xEEB70040U, C::FpSimple),
    // The unconditional forms (first halfword 0xFC00 to 0xFFFF) have no
    // floating-point instruction: UNDEFINED when decoded, before the FPU's
    // access check.
    row("udf", 32, 0xFC000E00U, 0xFC000A00U, fp_fields, undefined_instruction, C::Other, TimingRule::None, ""),
    fp("vfp", 0xEC000000U, 0xEC000000U, C::Other),      // every other CP10/CP11 encoding: refused too

    // The other coprocessors.
    row("udf", 32, 0xEFE00000U, 0xEC000000U, fp_fields, undefined_instruction, C::Other, TimingRule::None, ""),
    nocp("mcrr", 0xEFF00000U, 0xEC400000U),
    nocp("mrrc", 0xEFF00000U, 0xEC500000U),
    nocp("stc", 0xEF100000U, 0xED000000U),  // P = 1
    nocp("stc", 0xEF900000U, 0xEC800000U),  // P = 0, U = 1
    nocp("stc", 0xEFB00000U, 0xEC200000U),  // P = 0, U = 0, W = 1
    nocp("ldc", 0xEF100000U, 0xED100000U),
    nocp("ldc", 0xEF900000U, 0xEC900000U),
    nocp("ldc", 0xEFB00000U, 0xEC300000U),
    nocp("cdp", 0xEF000010U, 0xEE000000U),
    nocp("mcr", 0xEF100010U, 0xEE000010U),
    nocp("mrc", 0xEF100010U, 0xEE100010U),

    // DSP: data processing (register).
    dsp("qadd", 0xFFF0F0F0U, 0xFA80F080U, C::DataProcessing, "{d}, {m}, {n}"),
    dsp("qdadd", 0xFFF0F0F0U, 0xFA80F090U, C::DataProcessing, "{d}, {m}, {n}"),
    dsp("qsub", 0xFFF0F0F0U, 0xFA80F0A0U, C::DataProcessing, "{d}, {m}, {n}"),
    dsp("qdsub", 0xFFF0F0F0U, 0xFA80F0B0U, C::DataProcessing, "{d}, {m}, {n}"),
    dsp("sel", 0xFFF0F0F0U, 0xFAA0F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("sxtb16", 0xFFFFF0C0U, 0xFA2FF080U, C::DataProcessing, "{d}, {m}"),
    dsp("uxtb16", 0xFFFFF0C0U, 0xFA3FF080U, C::DataProcessing, "{d}, {m}"),
    dsp("sxtah", 0xFFF0F0C0U, 0xFA00F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("uxtah", 0xFFF0F0C0U, 0xFA10F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("sxtab16", 0xFFF0F0C0U, 0xFA20F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("uxtab16", 0xFFF0F0C0U, 0xFA30F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("sxtab", 0xFFF0F0C0U, 0xFA40F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("uxtab", 0xFFF0F0C0U, 0xFA50F080U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("pkhbt", 0xFFF08030U, 0xEAC00000U, C::DataProcessing, "{d}, {n}, {m}"),
    dsp("pkhtb", 0xFFF08030U, 0xEAC00020U, C::DataProcessing, "{d}, {n}, {m}"),
    // DSP: multiplies (Ra = 1111 is the form without accumulation).
    dsp("smul", 0xFFF0F0C0U, 0xFB10F000U, C::Multiply, "{d}, {n}, {m}"),
    dsp("smla", 0xFFF000C0U, 0xFB100000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("smuad", 0xFFF0F0E0U, 0xFB20F000U, C::Multiply, "{d}, {n}, {m}"),
    dsp("smlad", 0xFFF000E0U, 0xFB200000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("smulw", 0xFFF0F0E0U, 0xFB30F000U, C::Multiply, "{d}, {n}, {m}"),
    dsp("smlaw", 0xFFF000E0U, 0xFB300000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("smusd", 0xFFF0F0E0U, 0xFB40F000U, C::Multiply, "{d}, {n}, {m}"),
    dsp("smlsd", 0xFFF000E0U, 0xFB400000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("smmul", 0xFFF0F0E0U, 0xFB50F000U, C::Multiply, "{d}, {n}, {m}"),
    dsp("smmla", 0xFFF000E0U, 0xFB500000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("smmls", 0xFFF000E0U, 0xFB600000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("usad8", 0xFFF0F0F0U, 0xFB70F000U, C::Multiply, "{d}, {n}, {m}"),
    dsp("usada8", 0xFFF000F0U, 0xFB700000U, C::Multiply, "{d}, {n}, {m}, {a}"),
    dsp("smlal", 0xFFF000C0U, 0xFBC00080U, C::Multiply, "{a}, {d}, {n}, {m}"),
    dsp("smlald", 0xFFF000E0U, 0xFBC000C0U, C::Multiply, "{a}, {d}, {n}, {m}"),
    dsp("smlsld", 0xFFF000E0U, 0xFBD000C0U, C::Multiply, "{a}, {d}, {n}, {m}"),
    dsp("umaal", 0xFFF000F0U, 0xFBE00060U, C::Multiply, "{a}, {d}, {n}, {m}"),
});

constexpr auto kRows = [] {
  std::array<Encoding, kNamed.size() + kParallel.size()> all{};
  std::size_t at = 0;
  for (const Encoding& e : kNamed) {
    all[at++] = e;
  }
  for (const Parallel& p : kParallel) {
    all[at++] = dsp(p.name, 0xFFF0F0F0U, 0xFA80F000U | (p.op << 20U) | (p.kind << 4U), C::DataProcessing,
                    "{d}, {n}, {m}");
  }
  return all;
}();

}  // namespace

bool dsp_fields(Decoded& d, std::uint32_t insn) {
  d.n = reg(insn, 16);
  d.a = reg(insn, 12);
  d.d = reg(insn, 8);
  d.m = reg(insn, 0);
  d.imm = bits(insn, 4, 0) + 1U;
  const DspDecode decoded = decode_dsp(insn);
  d.x = decoded.row;
  return decoded.outcome == DspOutcome::Done;
}

const Decoded* dsp_instruction(Cpu& cpu, const Decoded* d) {
  run_dsp(cpu.state, d->x, d->insn);
  return next<4>(d);
}

std::span<const Encoding> extension_encodings() { return kRows; }

}  // namespace korvel::emu::cpu
