// The system control space's register map: accesses to SysTick go to its
// device (scs/systick.hpp, systick.cpp); here the NVIC and SCB registers
// and the SCB's own state. The exception state is in nvic.cpp.
#include "korvel/emu/system_control.hpp"

#include "system_control_registers.hpp"

#include "korvel/emu/hex.hpp"

#include <algorithm>
#include <bit>
#include <string>

namespace korvel::emu {
using namespace scs;

SystemControl::SystemControl(Scheduler& scheduler)
    : systick_(scheduler, kBase, [this] { pend(kSysTick); }) {}

bool SystemControl::read_is_pure(std::uint32_t offset) const {
  if (offset >= scs::SysTick::kFirst && offset < scs::SysTick::kEnd) {
    return systick_.read_is_pure(offset);
  }
  return true;
}

void SystemControl::reset() {
  systick_.reset();
  irq_enabled_ = {};
  irq_pending_ = {};
  irq_line_ = {};
  irq_active_ = {};
  priority_ = {};
  active_ = {};
  system_pending_ = {};
  nesting_ = 0;
  stack_ = {};
  vtor_ = 0;
  prigroup_ = 0;
  scr_ = 0;
  ccr_ = 0x200U;
  shcsr_enables_ = 0;
  cfsr_ = 0;
  hfsr_ = 0;
  cpacr_ = 0;
  *fpccr_ = kFpccrReset;
  *fpcar_ = 0;
  *fpdscr_ = 0;
  changed();
}

// --- registers -------------------------------------------------------------

std::uint32_t SystemControl::icsr() const {
  std::uint32_t v = current() & 0x1FFU;
  if (nesting_ <= 1U) {
    v |= 1U << 11U;  // RETTOBASE
  }
  v |= (highest_pending() & 0x1FFU) << 12U;
  for (unsigned w = 0; w < kIrqWords; ++w) {
    if (irq_pending_[w] != 0U) {
      v |= 1U << 22U;  // ISRPENDING
    }
  }
  if (system_pending_[kNmi]) {
    v |= kIcsrNmiPendSet;
  }
  if (system_pending_[kPendSv]) {
    v |= kIcsrPendSvSet;
  }
  if (system_pending_[kSysTick]) {
    v |= kIcsrPendStSet;
  }
  return v;
}

std::uint32_t SystemControl::shcsr() const {
  std::uint32_t v = shcsr_enables_;
  v |= active_[kMemManage] ? 1U << 0U : 0U;
  v |= active_[kBusFault] ? 1U << 1U : 0U;
  v |= active_[kUsageFault] ? 1U << 3U : 0U;
  v |= active_[kSvCall] ? 1U << 7U : 0U;
  v |= active_[kDebugMonitor] ? 1U << 8U : 0U;
  v |= active_[kPendSv] ? 1U << 10U : 0U;
  v |= active_[kSysTick] ? 1U << 11U : 0U;
  v |= system_pending_[kUsageFault] ? 1U << 12U : 0U;
  v |= system_pending_[kMemManage] ? 1U << 13U : 0U;
  v |= system_pending_[kBusFault] ? 1U << 14U : 0U;
  v |= system_pending_[kSvCall] ? 1U << 15U : 0U;
  return v;
}

ReadResult SystemControl::read(std::uint32_t offset, unsigned width) {
  if (offset >= scs::SysTick::kFirst && offset < scs::SysTick::kEnd) {
    return systick_.read(offset, width);
  }
  if ((offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShprEnd)) {
    return read_bytes(offset, width);
  }
  if (width != 4U || (offset & 3U) != 0U) {
    return AccessError{"SCS: " + std::to_string(width) + "-byte read at offset " + format_hex_short(offset) +
                       " (only word accesses here)"};
  }
  return read_word(offset);
}

WriteResult SystemControl::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (offset >= scs::SysTick::kFirst && offset < scs::SysTick::kEnd) {
    return systick_.write(offset, width, value);
  }
  if ((offset >= kIpr && offset < kIprEnd) || (offset >= kShpr && offset < kShprEnd)) {
    return write_bytes(offset, width, value);
  }
  if (width != 4U || (offset & 3U) != 0U) {
    return AccessError{"SCS: " + std::to_string(width) + "-byte write at offset " + format_hex_short(offset) +
                       " (only word accesses here)"};
  }
  return write_word(offset, value);
}

ReadResult SystemControl::read_word(std::uint32_t offset) {
  if (offset >= kIser && offset < kIser + 0x20U) {
    const unsigned w = (offset - kIser) / 4U;
    return w < kIrqWords ? irq_enabled_[w] : 0U;
  }
  if (offset >= kIcer && offset < kIcer + 0x20U) {
    const unsigned w = (offset - kIcer) / 4U;
    return w < kIrqWords ? irq_enabled_[w] : 0U;
  }
  if (offset >= kIspr && offset < kIspr + 0x20U) {
    const unsigned w = (offset - kIspr) / 4U;
    return w < kIrqWords ? irq_pending_[w] : 0U;
  }
  if (offset >= kIcpr && offset < kIcpr + 0x20U) {
    const unsigned w = (offset - kIcpr) / 4U;
    return w < kIrqWords ? irq_pending_[w] : 0U;
  }
  if (offset >= kIabr && offset < kIabr + 0x20U) {
    const unsigned w = (offset - kIabr) / 4U;
    return w < kIrqWords ? irq_active_[w] : 0U;
  }
  switch (offset) {
    case kIctr:
      return (kIrqCount + 31U) / 32U - 1U;
    case kCpuidOff:
      return kCpuid;
    case kIcsr:
      return icsr();
    case kVtor:
      return vtor_;
    case kAircr:
      return 0xFA050000U | (prigroup_ << 8U);
    case kScr:
      return scr_;
    case kCcr:
      return ccr_;
    case kShcsr:
      return shcsr();
    case kCfsr:
      return cfsr_;
    case kHfsr:
      return hfsr_;
    case kCpacr:
      return cpacr_;
    case kFpccr:
      return *fpccr_;
    case kFpcar:
      return *fpcar_;
    case kFpdscr:
      return *fpdscr_;
    default:
      return AccessError{"SCS: read of offset " + format_hex_short(offset) + " (address " + format_hex(kBase + offset) +
                         "), a register this board does not model"};
  }
}

WriteResult SystemControl::write_word(std::uint32_t offset, std::uint32_t value) {
  auto irq_bits = [&](std::uint32_t base, const char* reg) -> std::optional<unsigned> {
    const unsigned w = (offset - base) / 4U;
    const std::uint32_t exists = w < kIrqWords - 1U ? 0xFFFFFFFFU
                                 : w == kIrqWords - 1U ? ((1U << (kIrqCount % 32U)) - 1U)
                                                       : 0U;
    if ((value & ~exists) != 0U) {
      (void)reg;
      return std::nullopt;
    }
    return w;
  };
  auto bad_irq = [&](const char* reg) {
    const unsigned w = (offset & 0x7FU) / 4U;
    return refuse(std::string(reg) + std::to_string(w),
                  "write of " + format_hex(value) + " names interrupts this chip does not have (it has 0 to 81)");
  };
  if (offset >= kIser && offset < kIser + 0x20U) {
    auto w = irq_bits(kIser, "ISER");
    if (!w) {
      return bad_irq("ISER");
    }
    if (*w < kIrqWords && value != 0U) {
      irq_enabled_[*w] |= value;
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIcer && offset < kIcer + 0x20U) {
    auto w = irq_bits(kIcer, "ICER");
    if (!w) {
      return bad_irq("ICER");
    }
    if (*w < kIrqWords && value != 0U) {
      irq_enabled_[*w] &= ~value;
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIspr && offset < kIspr + 0x20U) {
    auto w = irq_bits(kIspr, "ISPR");
    if (!w) {
      return bad_irq("ISPR");
    }
    if (*w < kIrqWords && value != 0U) {
      irq_pending_[*w] |= value;
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIcpr && offset < kIcpr + 0x20U) {
    auto w = irq_bits(kIcpr, "ICPR");
    if (!w) {
      return bad_irq("ICPR");
    }
    if (*w < kIrqWords && value != 0U) {
      // A line that is still high keeps its interrupt pending.
      irq_pending_[*w] &= ~(value & ~(irq_line_[*w] & ~irq_active_[*w]));
      changed();
    }
    return std::nullopt;
  }
  if (offset >= kIabr && offset < kIabr + 0x20U) {
    return refuse("IABR" + std::to_string((offset - kIabr) / 4U), "write to a read-only register");
  }
  switch (offset) {
    case kIcsr: {
      const std::uint32_t known = kIcsrNmiPendSet | kIcsrPendSvSet | kIcsrPendSvClr | kIcsrPendStSet |
                                  kIcsrPendStClr | kIcsrReadOnly;
      if ((value & ~known) != 0U) {
        return refuse("ICSR", "write of 1 to reserved bits " + format_hex(value & ~known));
      }
      if (((value & kIcsrPendSvSet) != 0U && (value & kIcsrPendSvClr) != 0U) ||
          ((value & kIcsrPendStSet) != 0U && (value & kIcsrPendStClr) != 0U)) {
        return refuse("ICSR", "write of " + format_hex(value) + " both sets and clears one pending bit");
      }
      if ((value & kIcsrNmiPendSet) != 0U) {
        system_pending_[kNmi] = true;
      }
      if ((value & kIcsrPendSvSet) != 0U) {
        system_pending_[kPendSv] = true;
      }
      if ((value & kIcsrPendSvClr) != 0U) {
        system_pending_[kPendSv] = false;
      }
      if ((value & kIcsrPendStSet) != 0U) {
        system_pending_[kSysTick] = true;
      }
      if ((value & kIcsrPendStClr) != 0U) {
        system_pending_[kSysTick] = false;
      }
      changed();
      return std::nullopt;
    }
    case kVtor:
      if ((value & ~0x3FFFFF80U) != 0U) {
        return refuse("VTOR", "write of " + format_hex(value) + ": TBLOFF is bits 29:7, the table is 128-byte aligned");
      }
      vtor_ = value;
      return std::nullopt;
    case kAircr: {
      if ((value >> 16U) != 0x05FAU) {
        return refuse("AIRCR", "write of " + format_hex(value) + " without the key 0x05FA in VECTKEY (the chip ignores it)");
      }
      const std::uint32_t rest = value & 0xFFFFU;
      if ((rest & 0x7U) != 0U) {
        return refuse("AIRCR", "write of " + format_hex(value) + " requests a reset (VECTRESET, VECTCLRACTIVE or SYSRESETREQ), which this board does not model");
      }
      if ((rest & ~0x700U) != 0U) {
        return refuse("AIRCR", "write of 1 to read-only or reserved bits " + format_hex(rest & ~0x700U));
      }
      prigroup_ = (rest >> 8U) & 7U;
      changed();
      return std::nullopt;
    }
    case kScr:
      if ((value & ~0x16U) != 0U) {
        return refuse("SCR", "write of 1 to reserved bits " + format_hex(value & ~0x16U));
      }
      if ((value & 0x2U) != 0U) {
        return refuse("SCR", "SLEEPONEXIT is not modelled");
      }
      scr_ = value;
      return std::nullopt;
    case kCcr:
      if ((value & ~kCcrTraps) != (ccr_ & ~kCcrTraps)) {
        return refuse("CCR", "write of " + format_hex(value) + " changes the configuration (" + format_hex(ccr_) +
                                 " at reset) beyond UNALIGN_TRP and DIV_0_TRP, which this board does not model");
      }
      ccr_ = value;
      changed();
      return std::nullopt;
    case kShcsr: {
      const std::uint32_t state = shcsr() & ~kShcsrEnables;
      if ((value & ~kShcsrEnables) != state) {
        return refuse("SHCSR", "write of " + format_hex(value) + " changes active or pended bits (only the fault enables may be written)");
      }
      shcsr_enables_ = value & kShcsrEnables;
      changed();
      return std::nullopt;
    }
    case kCfsr:
      cfsr_ &= ~value;
      return std::nullopt;
    case kHfsr:
      hfsr_ &= ~value;
      return std::nullopt;
    case kCpacr:
      if ((value & ~(0xFU << 20U)) != 0U) {
        return refuse("CPACR", "write of 1 to reserved bits " + format_hex(value & ~(0xFU << 20U)) + " (only CP10 and CP11 exist)");
      }
      cpacr_ = value;
      changed();
      return std::nullopt;
    case kFpccr:
      *fpccr_ = value & kFpccrWritable;
      return std::nullopt;
    case kFpcar:
      *fpcar_ = value & kFpcarWritable;
      return std::nullopt;
    case kFpdscr:
      *fpdscr_ = value & kFpdscrWritable;
      return std::nullopt;
    case kStir:
      if (value >= kIrqCount) {
        return refuse("STIR", "write of " + std::to_string(value) + ": this chip has interrupts 0 to 81");
      }
      pend(kFirstIrq + value);
      return std::nullopt;
    case kCpuidOff:
    case kIctr:
      return refuse(offset == kCpuidOff ? "CPUID" : "ICTR", "write to a read-only register");
    default:
      return AccessError{"SCS: write of " + format_hex(value) + " to offset " + format_hex_short(offset) + " (address " +
                         format_hex(kBase + offset) + "), a register this board does not model"};
  }
}

ReadResult SystemControl::read_bytes(std::uint32_t offset, unsigned width) const {
  if ((width != 1U && width != 2U && width != 4U) || (offset % width) != 0U) {
    return AccessError{"SCS: unaligned " + std::to_string(width) + "-byte read at offset " + format_hex_short(offset)};
  }
  std::uint32_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t off = offset + i;
    unsigned e = 0;
    if (off >= kIpr && off < kIprEnd) {
      e = kFirstIrq + (off - kIpr);
      if (e >= kCount) {
        continue;  // beyond the chip's interrupts: reads 0
      }
    } else {
      e = 4U + (off - kShpr);
      if (!is_system_configurable(e)) {
        continue;
      }
    }
    v |= static_cast<std::uint32_t>(priority_[e]) << (8U * i);
  }
  return v;
}

WriteResult SystemControl::write_bytes(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if ((width != 1U && width != 2U && width != 4U) || (offset % width) != 0U) {
    return AccessError{"SCS: unaligned " + std::to_string(width) + "-byte write at offset " + format_hex_short(offset)};
  }
  for (unsigned i = 0; i < width; ++i) {
    const std::uint32_t off = offset + i;
    const std::uint32_t byte = (value >> (8U * i)) & 0xFFU;
    const bool ipr = off >= kIpr && off < kIprEnd;
    const unsigned e = ipr ? kFirstIrq + (off - kIpr) : 4U + (off - kShpr);
    const std::string reg = ipr ? "IPR of interrupt " + std::to_string(e - kFirstIrq)
                                : "SHPR byte of exception " + std::to_string(e);
    if ((ipr && e >= kCount) || (!ipr && !is_system_configurable(e))) {
      if (byte != 0U) {
        return refuse(reg, "write of " + format_hex(byte) + " to a priority that does not exist");
      }
      continue;
    }
    if ((byte & 0x0FU) != 0U) {
      return refuse(reg, "write of " + format_hex(byte) + ": only the top 4 priority bits are implemented");
    }
    priority_[e] = static_cast<std::uint8_t>(byte);
  }
  changed();
  return std::nullopt;
}

}  // namespace korvel::emu
