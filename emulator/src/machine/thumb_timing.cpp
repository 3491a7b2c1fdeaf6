#include "korvel/emu_private/thumb_timing.hpp"

#include <bit>

#include "korvel/emu_private/thumb_decode.hpp"

namespace korvel::emu {
namespace {

using C = TimingClass;

constexpr ThumbTiming of(TimingClass kind) { return ThumbTiming{kind}; }

constexpr ThumbTiming transfer(TimingClass kind, unsigned words, bool writes_pc = false) {
  ThumbTiming t{kind};
  t.words = static_cast<std::uint8_t>(words);
  t.writes_pc = writes_pc;
  return t;
}

// A load or store of one item, as single_transfer found it: its direction
// and whether it loads the PC come from the encoding.
ThumbTiming single(const SingleTransfer& item, bool load, bool to_pc) {
  ThumbTiming t = transfer(load ? C::Load : C::Store, 1, load && to_pc);
  t.pc_relative = item.base == 15U;
  return t;
}

ThumbTiming narrow(std::uint16_t h) {
  if (const SingleTransfer item = single_transfer(h, 0); item.size != 0U) {
    // Register offset: STR STRH STRB store, LDRSB LDR LDRH LDRB LDRSH
    // load; the immediate and SP forms have L in bit 11; a literal loads.
    const bool load = (h >> 12U) == 5U ? ((h >> 9U) & 7U) >= 3U : ((h & 0x800U) != 0U || item.base == 15U);
    return single(item, load, false);
  }
  if ((h & 0xFFC0U) == 0x4340U) {
    return of(C::Multiply);  // MULS
  }
  if ((h & 0xFF00U) == 0x4700U) {
    return of(C::Branch);  // BX, BLX
  }
  if ((h & 0xFC00U) == 0x4400U && (h & 0x300U) != 0x100U && (h & 0x87U) == 0x87U) {
    ThumbTiming t = of(C::DataProcessing);  // ADD pc, Rm; MOV pc, Rm
    t.writes_pc = true;
    return t;
  }
  if ((h & 0xF500U) == 0xB100U) {
    return of(C::CompareBranch);
  }
  if ((h & 0xFE00U) == 0xB400U) {
    return transfer(C::StoreMultiple, static_cast<unsigned>(std::popcount(h & 0x1FFU)));  // PUSH (bit 8: LR)
  }
  if ((h & 0xFE00U) == 0xBC00U) {
    return transfer(C::LoadMultiple, static_cast<unsigned>(std::popcount(h & 0x1FFU)), (h & 0x100U) != 0U);  // POP
  }
  if ((h & 0xFFE8U) == 0xB660U) {
    return of(C::StatusWrite);  // CPSIE, CPSID
  }
  if ((h & 0xFF00U) == 0xBE00U) {
    return of(C::Other);  // BKPT
  }
  if ((h & 0xFF00U) == 0xBF00U) {
    return (h & 0xFU) != 0U ? of(C::IfThen) : of(C::DataProcessing);  // IT; NOP, YIELD, WFE, WFI, SEV
  }
  if ((h & 0xF000U) == 0xC000U) {
    const unsigned words = static_cast<unsigned>(std::popcount(h & 0xFFU));
    return transfer((h & 0x800U) != 0U ? C::LoadMultiple : C::StoreMultiple, words);
  }
  if ((h & 0xF000U) == 0xD000U) {
    return ((h >> 8U) & 0xFU) >= 0xEU ? of(C::Other) : of(C::Branch);  // UDF, SVC; B<cond>
  }
  if ((h & 0xF800U) == 0xE000U) {
    return of(C::Branch);
  }
  return of(C::DataProcessing);  // shifts, ALU, ADR, ADD/SUB SP, extends, REV
}

// 1110 11xx with coprocessor 10 or 11: the floating-point instructions.
ThumbTiming floating_point(std::uint16_t a, std::uint16_t b) {
  if ((a & 0xFE00U) == 0xEC00U) {  // extension register loads and stores: 1110 110P UDWL
    const bool index = (a & 0x100U) != 0U;
    const bool up = (a & 0x80U) != 0U;
    const bool writeback = (a & 0x20U) != 0U;
    const bool load = (a & 0x10U) != 0U;
    const bool dbl = (b & 0x100U) != 0U;
    if (index && !writeback) {  // VLDR, VSTR
      ThumbTiming t = transfer(load ? C::FpLoad : C::FpStore, dbl ? 2U : 1U);
      t.pc_relative = (a & 0xFU) == 15U;
      return t;
    }
    if (!index && !up && !writeback) {
      return (a & 0x40U) != 0U ? of(C::FpTransferPair) : of(C::Other);  // VMOV of two core registers
    }
    if (index == up) {
      return of(C::Other);  // undefined
    }
    return transfer(load ? C::FpLoadMultiple : C::FpStoreMultiple, b & 0xFFU);  // VLDM VSTM VPUSH VPOP: imm8 words
  }
  if ((a & 0xFF00U) != 0xEE00U) {
    return of(C::Other);
  }
  if ((b & 0x10U) != 0U) {
    return of(C::FpSimple);  // VMOV between a core and an FP register, VMRS, VMSR
  }
  const unsigned opc1 = (a >> 4U) & 0xBU;  // bits 7, 5, 4 (bit 6 is D)
  switch (opc1) {
    case 0x0U: case 0x1U: case 0x9U: case 0xAU:
      return of(C::FpMultiplyAccumulate);
    case 0x8U:
      return of(C::FpDivide);
    case 0xBU:
      return (a & 0xFU) == 1U && ((b >> 6U) & 3U) == 3U ? of(C::FpDivide) : of(C::FpSimple);  // VSQRT
    default:
      return of(C::FpSimple);  // VMUL, VNMUL, VADD, VSUB
  }
}

// 1111 0xxx with bit 15 of the second halfword set: branches and control.
ThumbTiming branch_or_control(std::uint16_t a, std::uint16_t b) {
  if ((b & 0x5000U) != 0U || ((a >> 7U) & 7U) != 7U) {
    return of(C::Branch);  // BL, B.W, B<cond>.W
  }
  if ((a & 0xFFE0U) == 0xF380U) {
    return of(C::StatusWrite);  // MSR
  }
  if ((a & 0xFFE0U) == 0xF3E0U) {
    return of(C::StatusRead);  // MRS
  }
  if (a == 0xF3BFU && (b & 0xFF00U) == 0x8F00U) {
    const unsigned option = (b >> 4U) & 0xFU;
    if (option == 4U || option == 5U) {
      return of(C::DataBarrier);
    }
    if (option == 6U) {
      return of(C::InstructionBarrier);
    }
    return of(C::DataProcessing);  // CLREX
  }
  if (a == 0xF3AFU) {
    return of(C::DataProcessing);  // NOP.W and the other hints
  }
  return of(C::Other);
}

ThumbTiming wide(std::uint16_t a, std::uint16_t b) {
  if ((a & 0xFE40U) == 0xE800U) {  // LDM/STM, POP.W, PUSH.W
    const bool load = (a & 0x10U) != 0U;
    const unsigned words = static_cast<unsigned>(std::popcount(static_cast<unsigned>(b)));
    return transfer(load ? C::LoadMultiple : C::StoreMultiple, words, load && (b & 0x8000U) != 0U);
  }
  if ((a & 0xFE40U) == 0xE840U) {
    if ((a & 0x120U) != 0U) {
      return transfer((a & 0x10U) != 0U ? C::LoadPair : C::StorePair, 2);  // LDRD, STRD
    }
    if ((a & 0xFFF0U) == 0xE8D0U && (b & 0xFFE0U) == 0xF000U) {
      ThumbTiming t = transfer(C::TableBranch, 1);
      t.pc_relative = (a & 0xFU) == 15U;
      return t;
    }
    return transfer((a & 0x10U) != 0U ? C::Load : C::Store, 1);  // the exclusives
  }
  if ((a & 0xEC00U) == 0xEC00U && (b & 0x0E00U) == 0x0A00U) {
    return floating_point(a, b);
  }
  if ((a & 0xF800U) == 0xF000U) {
    return (b & 0x8000U) != 0U ? branch_or_control(a, b) : of(C::DataProcessing);
  }
  if ((a & 0xFE00U) == 0xF800U) {
    const SingleTransfer item = single_transfer(a, b);
    if (item.size == 0U) {
      return of(C::Other);
    }
    const bool load = (a & 0x10U) != 0U;
    const bool to_pc = (b >> 12U) == 15U;
    if (load && to_pc && item.size != 4U) {
      return of(C::DataProcessing);  // PLD, PLI: a preload hint
    }
    return single(item, load, to_pc);
  }
  if ((a & 0xFFF0U) == 0xFB90U || (a & 0xFFF0U) == 0xFBB0U) {  // SDIV, UDIV
    ThumbTiming t = of(C::Divide);
    t.dividend_register = static_cast<std::uint8_t>(a & 0xFU);
    t.divisor_register = static_cast<std::uint8_t>(b & 0xFU);
    t.signed_divide = (a & 0xFFF0U) == 0xFB90U;
    return t;
  }
  if ((a & 0xFF00U) == 0xFB00U) {
    return of(C::Multiply);
  }
  if ((a & 0xFE00U) == 0xEA00U || (a & 0xFF00U) == 0xFA00U) {
    return of(C::DataProcessing);  // shifted register; shifts by register, extends, CLZ, SIMD
  }
  return of(C::Other);
}

}  // namespace

ThumbTiming thumb_timing(std::uint16_t first, std::uint16_t second) {
  if ((first >> 11U) < 0x1DU) {
    return narrow(first);
  }
  ThumbTiming t = wide(first, second);
  t.wide = true;
  return t;
}

}  // namespace korvel::emu
