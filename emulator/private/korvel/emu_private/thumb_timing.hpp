// The timing class of a Thumb instruction: what the cycle model needs to
// know of an encoding to cost it (cycle_model.hpp). It builds on the
// register decoding in thumb_decode.hpp.
//
// thumb_timing: every encoding gets a class; one that is not decoded here
// (SVC, BKPT, UDF, other coprocessors, anything unknown) is `Other` and
// costs like a data-processing instruction. `writes_pc` marks the forms that
// always or possibly write the PC by a load or a data-processing result
// (LDR pc, POP {..., pc}, MOV pc, ADD pc); branches are told apart by their
// class.
#pragma once

#include <cstdint>

namespace korvel::emu {

enum class TimingClass : std::uint8_t {
  DataProcessing,        // ALU, shifts, moves, extends, bit-fields, SIMD, hints (NOP, WFI, YIELD)
  Multiply,              // MUL, MLA, MLS, the long and DSP multiplies
  Divide,                // SDIV, UDIV
  Load,                  // one item: LDR, LDRH, LDRB, LDRSH, LDRSB, LDREX
  Store,                 // one item: STR, STRH, STRB, STREX
  LoadPair,              // LDRD
  StorePair,             // STRD
  LoadMultiple,          // LDM, POP
  StoreMultiple,         // STM, PUSH
  Branch,                // B, B<cond>, BL, BX, BLX (taken or not: the caller says)
  CompareBranch,         // CBZ, CBNZ
  TableBranch,           // TBB, TBH
  IfThen,                // IT
  StatusRead,            // MRS
  StatusWrite,           // MSR, CPSID, CPSIE
  DataBarrier,           // DMB, DSB
  InstructionBarrier,    // ISB
  FpSimple,              // VADD, VSUB, VMUL, VMOV, VCMP, VCVT, VABS, VNEG, VMRS, VMSR
  FpMultiplyAccumulate,  // VMLA, VMLS, VNMLA, VNMLS, VFMA, VFMS, VFNMA, VFNMS
  FpDivide,              // VDIV, VSQRT
  FpTransferPair,        // VMOV between two core registers and two FP words
  FpLoad,                // VLDR
  FpStore,               // VSTR
  FpLoadMultiple,        // VLDM, VPOP
  FpStoreMultiple,       // VSTM, VPUSH
  Other,                 // SVC, BKPT, UDF, other coprocessors, undecoded
};

struct ThumbTiming {
  TimingClass kind = TimingClass::Other;
  bool wide = false;       // a 32-bit encoding
  bool writes_pc = false;  // a load to PC, or a data-processing result to PC
  bool pc_relative = false;  // the data address is formed from the PC (a literal load, TBB/TBH [pc, ...])
  std::uint8_t words = 0;  // 32-bit words a load or store moves (1 for a byte or halfword; 0: none)
  // Divide: the registers of dividend (Rn) and divisor (Rm); and whether it
  // is SDIV.
  std::uint8_t dividend_register = 0;
  std::uint8_t divisor_register = 0;
  bool signed_divide = false;

  bool operator==(const ThumbTiming&) const = default;
};

// `first` is the halfword at the PC, `second` the one after it (read only
// for 32-bit encodings).
ThumbTiming thumb_timing(std::uint16_t first, std::uint16_t second);

}  // namespace korvel::emu
