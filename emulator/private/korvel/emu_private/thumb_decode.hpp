// What the machine needs to know of a Thumb instruction beyond what the
// engine does with it.
//
// register_use: which core registers it reads and writes, for the idle
// skip's proofs (a pass that writes a register before it reads it does not
// depend on the register's value at the start of the pass). Only encodings
// whose register use is certain are decoded; every other one is `unknown`
// and must be taken as reading every register. A decoded instruction lists
// every register it may read (more is harmless) and exactly the registers
// it writes when it executes. r15 (PC) is never listed: a pass always runs
// from the same PC.
//
// It also tells how the instruction uses the condition flags: whether it
// may read N, Z, C or V (a conditional branch, IT, ADC, SBC, RRX, MRS of
// the APSR; every instruction not decoded) and whether it sets all four
// (CMP, CMN, ADDS, SUBS, NEGS, ADCS, SBCS). One that sets only some of
// them (MOVS, ANDS, TST, ...) is neither: the others keep their values.
//
// single_transfer: for a load or store of one item (LDR, STR and their
// byte, halfword and signed forms), the size of the item and how its
// address is formed; the engine splits an unaligned access to a device
// into aligned ones, so the machine works out the address itself.
#pragma once

#include <cstdint>

namespace korvel::emu {

struct RegisterUse {
  std::uint16_t reads = 0;   // bit n: rn
  std::uint16_t writes = 0;  // bit n: rn
  bool unknown = false;
  std::uint8_t it_count = 0;  // an IT instruction: the number of instructions it makes conditional
  bool wide = false;          // a 32-bit encoding
  bool flags_read = false;    // may read N, Z, C or V
  bool flags_set = false;     // sets N, Z, C and V (when it executes)

  bool operator==(const RegisterUse&) const = default;
};

// `first` is the halfword at the PC, `second` the one after it (read only
// for 32-bit encodings).
RegisterUse register_use(std::uint16_t first, std::uint16_t second);

struct SingleTransfer {
  unsigned size = 0;  // bytes; 0: not a load or store of one item
  unsigned base = 0;  // Rn; 15: PC-relative (the word-aligned PC + 4)
  std::uint32_t offset = 0;
  int index = -1;      // Rm of a register offset, or -1
  unsigned shift = 0;  // applied to Rm
  bool add = true;
  bool post = false;  // post-indexed: the address is Rn itself

  bool operator==(const SingleTransfer&) const = default;
};

SingleTransfer single_transfer(std::uint16_t first, std::uint16_t second);

}  // namespace korvel::emu
