#include "korvel/emu_private/thumb_decode.hpp"

#include <bit>

namespace korvel::emu {
namespace {

constexpr std::uint16_t r(unsigned n) { return static_cast<std::uint16_t>(n >= 15U ? 0U : 1U << n); }
constexpr std::uint16_t kSp = 1U << 13U;
constexpr std::uint16_t kLr = 1U << 14U;

constexpr RegisterUse use(unsigned reads, unsigned writes) {
  return RegisterUse{static_cast<std::uint16_t>(reads & 0x7FFFU), static_cast<std::uint16_t>(writes & 0x7FFFU),
                     false, 0, false};
}

constexpr RegisterUse unknown() {
  RegisterUse u{0x7FFFU, 0, true, 0, false};
  u.flags_read = true;
  return u;
}

// The same register use, with the condition flags read or set.
constexpr RegisterUse reading_flags(RegisterUse u) {
  u.flags_read = true;
  return u;
}
constexpr RegisterUse setting_flags(RegisterUse u) {
  u.flags_set = true;
  return u;
}

// 1011 xxxx: miscellaneous 16-bit instructions.
RegisterUse misc(std::uint16_t h) {
  const unsigned lo = h & 7U;
  const unsigned mid = (h >> 3U) & 7U;
  if ((h & 0xFF00U) == 0xB000U) {
    return use(kSp, kSp);  // ADD/SUB SP, SP, #imm
  }
  if ((h & 0xF500U) == 0xB100U) {
    return use(r(lo), 0);  // CBZ, CBNZ
  }
  if ((h & 0xFF00U) == 0xB200U) {
    return use(r(mid), r(lo));  // SXTH, SXTB, UXTH, UXTB
  }
  if ((h & 0xFE00U) == 0xB400U) {
    return use(kSp | (h & 0xFFU) | ((h & 0x100U) != 0U ? kLr : 0U), kSp);  // PUSH
  }
  if ((h & 0xFFE8U) == 0xB660U) {
    return use(0, 0);  // CPSIE, CPSID
  }
  if ((h & 0xFF00U) == 0xBA00U && ((h >> 6U) & 3U) != 2U) {
    return use(r(mid), r(lo));  // REV, REV16, REVSH
  }
  if ((h & 0xFE00U) == 0xBC00U) {
    return use(kSp, kSp | (h & 0xFFU));  // POP (a PC in the list is a branch)
  }
  if ((h & 0xFF00U) == 0xBF00U) {
    if ((h & 0xFU) != 0U) {  // IT: 1 to 4 instructions follow under a condition
      RegisterUse u = reading_flags(use(0, 0));
      u.it_count = static_cast<std::uint8_t>(4 - std::countr_zero(static_cast<unsigned>(h & 0xFU)));
      return u;
    }
    if (h == 0xBF00U || h == 0xBF10U) {
      return use(0, 0);  // NOP, YIELD
    }
  }
  return unknown();
}

RegisterUse narrow(std::uint16_t h) {
  const unsigned lo = h & 7U;         // Rd / Rt / Rdn
  const unsigned mid = (h >> 3U) & 7U;  // Rn / Rm
  const unsigned high = (h >> 6U) & 7U;  // Rm of three-register forms
  const unsigned top = (h >> 8U) & 7U;   // Rd / Rt of the imm8 forms
  switch (h >> 13U) {
    case 0:  // 000
      if ((h >> 11U) == 3U) {  // ADDS/SUBS register or 3-bit immediate
        return setting_flags(use(r(mid) | ((h & 0x400U) != 0U ? 0U : r(high)), r(lo)));
      }
      return use(r(mid), r(lo));  // LSLS/LSRS/ASRS #imm, MOVS Rd, Rm
    case 1:  // 001: MOVS/CMP/ADDS/SUBS Rd, #imm8
      switch ((h >> 11U) & 3U) {
        case 0: return use(0, r(top));                         // MOVS
        case 1: return setting_flags(use(r(top), 0));          // CMP
        default: return setting_flags(use(r(top), r(top)));   // ADDS, SUBS
      }
    case 2:  // 010
      if ((h >> 10U) == 0x10U) {  // data processing, two registers
        const unsigned op = (h >> 6U) & 0xFU;
        const bool compare = op == 8U || op == 10U || op == 11U;  // TST, CMP, CMN
        RegisterUse u = use(r(lo) | r(mid), compare ? 0U : r(lo));
        u.flags_read = op == 5U || op == 6U;                                // ADCS, SBCS
        u.flags_set = op == 5U || op == 6U || op == 9U || op == 10U || op == 11U;  // and NEGS, CMP, CMN
        return u;
      }
      if ((h >> 10U) == 0x11U) {  // high registers, BX, BLX
        const unsigned rdn = lo | ((h >> 4U) & 8U);
        const unsigned rm = (h >> 3U) & 0xFU;
        switch ((h >> 8U) & 3U) {
          case 0: return use(r(rdn) | r(rm), r(rdn));        // ADD
          case 1: return setting_flags(use(r(rdn) | r(rm), 0));  // CMP
          case 2: return use(r(rm), r(rdn));                 // MOV
          default: return use(r(rm), (h & 0x80U) != 0U ? kLr : 0U);  // BX, BLX
        }
      }
      if ((h >> 11U) == 9U) {
        return use(0, r(top));  // LDR Rt, [PC, #imm]
      }
      if (((h >> 9U) & 7U) <= 2U) {
        return use(r(lo) | r(mid) | r(high), 0);  // STR/STRH/STRB Rt, [Rn, Rm]
      }
      return use(r(mid) | r(high), r(lo));  // loads, register offset
    case 3:  // 011: STR/LDR/STRB/LDRB Rt, [Rn, #imm5]
      return (h & 0x800U) != 0U ? use(r(mid), r(lo)) : use(r(lo) | r(mid), 0);
    case 4:
      if ((h >> 12U) == 8U) {  // STRH/LDRH Rt, [Rn, #imm5]
        return (h & 0x800U) != 0U ? use(r(mid), r(lo)) : use(r(lo) | r(mid), 0);
      }
      return (h & 0x800U) != 0U ? use(kSp, r(top)) : use(kSp | r(top), 0);  // STR/LDR Rt, [SP, #imm8]
    case 5:
      if ((h >> 12U) == 0xAU) {
        return (h & 0x800U) != 0U ? use(kSp, r(top)) : use(0, r(top));  // ADD Rd, SP, #imm / ADR
      }
      return misc(h);
    case 6:
      if ((h >> 12U) == 0xCU) {  // STMIA/LDMIA Rn!, {list}
        const unsigned list = h & 0xFFU;
        if (list == 0U) {
          return unknown();
        }
        if ((h & 0x800U) != 0U) {
          return use(r(top), list | ((list & r(top)) != 0U ? 0U : r(top)));
        }
        return use(r(top) | list, r(top));
      }
      if (((h >> 8U) & 0xFU) >= 0xEU) {
        return unknown();  // UDF, SVC
      }
      return reading_flags(use(0, 0));  // B<cond>
    default:
      if ((h >> 11U) == 0x1CU) {
        return use(0, 0);  // B
      }
      return unknown();
  }
}

// The flags of a 32-bit data-processing instruction: `op` its opcode
// field, `s` its S bit. ADD (CMN), SUB (CMP), RSB, ADC and SBC with S set
// set all four; ADC, SBC and RRX read C.
RegisterUse arithmetic_flags(RegisterUse u, unsigned op, bool s, bool rrx) {
  u.flags_read = op == 10U || op == 11U || rrx;
  u.flags_set = s && (op == 8U || op == 10U || op == 11U || op == 13U || op == 14U);
  return u;
}

// 1111 0xxx, second halfword 1xxx: branches and miscellaneous control.
RegisterUse branch_or_control(std::uint16_t a, std::uint16_t b) {
  switch (b & 0xD000U) {
    case 0xD000U: return use(0, kLr);  // BL
    case 0x9000U: return use(0, 0);    // B.W
    case 0x8000U:
      if (((a >> 7U) & 7U) != 7U) {
        return reading_flags(use(0, 0));  // B<cond>.W
      }
      if ((a & 0xFFF0U) == 0xF380U) {
        return use(r(a & 0xFU), 0);  // MSR <special>, Rn
      }
      if (a == 0xF3EFU && (b & 0xF000U) == 0x8000U) {
        RegisterUse u = use(0, r((b >> 8U) & 0xFU));  // MRS Rd, <special>
        u.flags_read = (b & 0xF8U) == 0U;              // of APSR, IAPSR, EAPSR or xPSR
        return u;
      }
      if (a == 0xF3BFU && (b & 0xFF00U) == 0x8F00U && ((b >> 4U) & 0xFU) >= 4U && ((b >> 4U) & 0xFU) <= 6U) {
        return use(0, 0);  // DSB, DMB, ISB
      }
      if (a == 0xF3AFU && b == 0x8000U) {
        return use(0, 0);  // NOP.W
      }
      return unknown();
    default:
      return unknown();
  }
}

// 1111 0xxx, second halfword 0xxx: data processing with an immediate.
RegisterUse immediate(std::uint16_t a, std::uint16_t b) {
  const unsigned rn = a & 0xFU;
  const unsigned rd = (b >> 8U) & 0xFU;
  if ((a & 0x200U) == 0U) {  // modified immediate
    // AND, BIC, ORR (MOV), ORN (MVN), EOR, ADD, ADC, SBC, SUB, RSB; with
    // Rd = PC the flag-only forms TST, TEQ, CMN, CMP.
    constexpr unsigned kOps = 0x1U | 0x2U | 0x4U | 0x8U | 0x10U | 0x100U | 0x400U | 0x800U | 0x2000U | 0x4000U;
    const unsigned op = (a >> 5U) & 0xFU;
    if (((kOps >> op) & 1U) == 0U) {
      return unknown();
    }
    return arithmetic_flags(use(r(rn), r(rd)), op, (a & 0x10U) != 0U, false);
  }
  switch ((a >> 4U) & 0x1FU) {  // plain binary immediate
    case 0x00U:                                  // ADDW (ADR)
    case 0x0AU:                                  // SUBW (ADR)
    case 0x10U: case 0x12U: case 0x18U: case 0x1AU:  // SSAT, USAT
    case 0x14U: case 0x1CU:                      // SBFX, UBFX
      return use(r(rn), r(rd));
    case 0x04U: return use(0, r(rd));                // MOVW
    case 0x0CU: return use(r(rd), r(rd));            // MOVT keeps the low half
    case 0x16U: return use(r(rn) | r(rd), r(rd));    // BFI, BFC
    default: return unknown();
  }
}

// 1111 100x: loads and stores of one item.
RegisterUse load_store(std::uint16_t a, std::uint16_t b) {
  const unsigned rn = a & 0xFU;
  const unsigned rt = b >> 12U;
  const bool load = (a & 0x10U) != 0U;
  const bool sign = (a & 0x100U) != 0U;
  const unsigned size = (a >> 5U) & 3U;
  if (size == 3U || (sign && (!load || size == 2U))) {
    return unknown();
  }
  const unsigned data = load ? 0U : r(rt);
  const unsigned dest = load ? r(rt) : 0U;  // a load to PC is a branch; one of a byte or half to PC a hint
  if (rn == 15U) {
    return load ? use(0, dest) : unknown();  // literal
  }
  if ((a & 0x80U) != 0U) {
    return use(r(rn) | data, dest);  // 12-bit offset
  }
  if ((b & 0x800U) != 0U) {  // 8-bit offset with P, U, W
    const bool index = (b & 0x400U) != 0U;
    const bool writeback = (b & 0x100U) != 0U;
    if ((b & 0xF00U) == 0xE00U || (!index && !writeback) || (writeback && rt == rn)) {
      return unknown();  // unprivileged, undefined, unpredictable
    }
    return use(r(rn) | data, dest | (writeback ? r(rn) : 0U));
  }
  if ((b & 0xFC0U) == 0U) {
    return use(r(rn) | r(b & 0xFU) | data, dest);  // register offset
  }
  return unknown();
}

RegisterUse wide(std::uint16_t a, std::uint16_t b) {
  const unsigned rn = a & 0xFU;
  if ((a & 0xFE40U) == 0xE800U) {  // LDM/STM (IA, DB), POP.W, PUSH.W
    const unsigned op = (a >> 7U) & 3U;
    const bool writeback = (a & 0x20U) != 0U;
    const unsigned list = b & 0x7FFFU;
    if (op != 1U && op != 2U) {
      return unknown();  // SRS, RFE
    }
    if ((a & 0x10U) != 0U) {
      if (writeback && (list & r(rn)) != 0U) {
        return unknown();
      }
      return use(r(rn), list | (writeback ? r(rn) : 0U));
    }
    return use(r(rn) | list, writeback ? r(rn) : 0U);
  }
  if ((a & 0xFE40U) == 0xE840U) {  // LDRD/STRD (P or W set); else exclusives, TBB, TBH
    const bool index = (a & 0x100U) != 0U;
    const bool writeback = (a & 0x20U) != 0U;
    if (!index && !writeback) {
      return unknown();
    }
    const unsigned pair = r(b >> 12U) | r((b >> 8U) & 0xFU);
    const unsigned base = writeback ? r(rn) : 0U;
    return (a & 0x10U) != 0U ? use(r(rn), pair | base) : use(r(rn) | pair, base);
  }
  if ((a & 0xFE00U) == 0xEA00U) {  // data processing, shifted register
    constexpr unsigned kOps = 0x1U | 0x2U | 0x4U | 0x8U | 0x10U | 0x40U | 0x100U | 0x400U | 0x800U | 0x2000U | 0x4000U;
    const unsigned op = (a >> 5U) & 0xFU;
    if ((b & 0x8000U) != 0U || ((kOps >> op) & 1U) == 0U) {
      return unknown();
    }
    const bool rrx = ((b >> 4U) & 3U) == 3U && (b & 0x70C0U) == 0U;  // ROR #0
    return arithmetic_flags(use(r(rn) | r(b & 0xFU), r((b >> 8U) & 0xFU)), op, (a & 0x10U) != 0U, rrx);
  }
  if ((a & 0xF800U) == 0xF000U) {
    return (b & 0x8000U) != 0U ? branch_or_control(a, b) : immediate(a, b);
  }
  if ((a & 0xFE00U) == 0xF800U) {
    return load_store(a, b);
  }
  if ((a & 0xFF00U) == 0xFA00U && (b & 0xF000U) == 0xF000U) {
    return use(r(rn) | r(b & 0xFU), r((b >> 8U) & 0xFU));  // shifts by register, extends, REV, CLZ, SIMD
  }
  if ((a & 0xFF80U) == 0xFB00U) {
    return use(r(rn) | r(b & 0xFU) | r(b >> 12U), r((b >> 8U) & 0xFU));  // MUL, MLA, MLS, DSP multiplies
  }
  if ((a & 0xFF80U) == 0xFB80U) {  // long multiplies, SDIV, UDIV
    const unsigned pair = r(b >> 12U) | r((b >> 8U) & 0xFU);
    return use(r(rn) | r(b & 0xFU) | pair, pair);
  }
  return unknown();
}

SingleTransfer narrow_transfer(std::uint16_t h) {
  const unsigned rn = (h >> 3U) & 7U;
  const unsigned imm5 = (h >> 6U) & 0x1FU;
  switch (h >> 11U) {
    case 0x09U: return SingleTransfer{4, 15, (h & 0xFFU) * 4U};  // LDR literal
    case 0x0AU: case 0x0BU: {                                     // register offset
      constexpr unsigned kSizes[8] = {4, 2, 1, 1, 4, 2, 1, 2};    // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
      SingleTransfer t{kSizes[(h >> 9U) & 7U], rn, 0};
      t.index = static_cast<int>((h >> 6U) & 7U);
      return t;
    }
    case 0x0CU: case 0x0DU: return SingleTransfer{4, rn, imm5 * 4U};  // STR/LDR #imm5
    case 0x0EU: case 0x0FU: return SingleTransfer{1, rn, imm5};       // STRB/LDRB
    case 0x10U: case 0x11U: return SingleTransfer{2, rn, imm5 * 2U};  // STRH/LDRH
    case 0x12U: case 0x13U: return SingleTransfer{4, 13, (h & 0xFFU) * 4U};  // SP-relative
    default: return {};
  }
}

SingleTransfer wide_transfer(std::uint16_t a, std::uint16_t b) {
  if ((a & 0xFE00U) != 0xF800U) {
    return {};
  }
  const unsigned size = 1U << ((a >> 5U) & 3U);
  const unsigned rn = a & 0xFU;
  const bool load = (a & 0x10U) != 0U;
  if (size == 8U || ((a & 0x100U) != 0U && (!load || size == 4U))) {
    return {};
  }
  if (rn == 15U) {
    if (!load) {
      return {};
    }
    SingleTransfer t{size, 15, b & 0xFFFU};
    t.add = (a & 0x80U) != 0U;
    return t;
  }
  if ((a & 0x80U) != 0U) {
    return SingleTransfer{size, rn, b & 0xFFFU};  // 12-bit offset
  }
  if ((b & 0x800U) != 0U) {  // 8-bit offset: P U W
    SingleTransfer t{size, rn, b & 0xFFU};
    t.add = (b & 0x200U) != 0U;
    t.post = (b & 0x400U) == 0U;
    return t;
  }
  if ((b & 0xFC0U) == 0U) {
    SingleTransfer t{size, rn, 0};
    t.index = static_cast<int>(b & 0xFU);
    t.shift = (b >> 4U) & 3U;
    return t;
  }
  return {};
}

}  // namespace

SingleTransfer single_transfer(std::uint16_t first, std::uint16_t second) {
  return (first >> 11U) < 0x1DU ? narrow_transfer(first) : wide_transfer(first, second);
}

RegisterUse register_use(std::uint16_t first, std::uint16_t second) {
  if ((first >> 11U) < 0x1DU) {
    return narrow(first);
  }
  RegisterUse u = wide(first, second);
  u.wide = true;
  return u;
}

}  // namespace korvel::emu
