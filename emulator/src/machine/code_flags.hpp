// What the code hook must look at for an instruction, per halfword of
// flash: a breakpoint, the idle skip's loop head, an instruction that may
// change a mask (re-read it after it runs), a floating-point instruction
// while CPACR denies the FPU. Built from the flash contents (power-on and
// every debugger write to flash) and by the parts that set them.
#pragma once

#include <cstdint>

namespace korvel::emu {

inline constexpr std::uint8_t kFlagBreak = 1U;       // a breakpoint
inline constexpr std::uint8_t kFlagLoopHead = 2U;    // the idle skip's loop head
inline constexpr std::uint8_t kFlagFpInsn = 0x20U;   // a floating-point instruction, watched while CPACR denies it
inline constexpr std::uint8_t kFlagFpHead = 0x40U;   // a loop head whose snapshots take the FP registers too
inline constexpr std::uint8_t kFlagOutside = 0x80U;  // not in flash: decode from memory
// Bits 2..4: an instruction that changes a mask; re-read it after it runs.
inline constexpr unsigned kMaskShift = 2U;
inline constexpr std::uint8_t kFlagMaskField = 7U << kMaskShift;
enum MaskKind : std::uint8_t {
  kNoMask = 0,
  kPrimaskChange = 1,
  kBasepriChange = 2,
  kFaultmaskChange = 3,
  kAllMasks = 4
};

// A coprocessor 10/11 (floating-point) instruction.
constexpr bool fp_instruction(std::uint16_t first, std::uint16_t second) {
  return (first & 0xEC00U) == 0xEC00U && ((second >> 8U) & 0xEU) == 0xAU;
}

// Which mask an instruction (first and second halfword) may change.
constexpr MaskKind mask_kind(std::uint16_t first, std::uint16_t second) {
  if ((first & 0xFFECU) == 0xB660U) {  // CPSIE/CPSID with I and/or F
    return (first & 1U) != 0U ? kAllMasks : kPrimaskChange;
  }
  if ((first & 0xFFF0U) == 0xF380U && (second & 0xFF00U) == 0x8800U) {  // MSR <special>, Rn
    switch (second & 0xFFU) {
      case 0x10U: return kPrimaskChange;
      case 0x11U:
      case 0x12U: return kBasepriChange;
      case 0x13U: return kFaultmaskChange;
      default: return kNoMask;
    }
  }
  return kNoMask;
}

// The flags of the instruction whose halfwords are `first` and `second`,
// with the floating-point watch while the FPU is denied.
constexpr std::uint8_t decoded_flags(std::uint16_t first, std::uint16_t second, bool fp_watched) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(mask_kind(first, second)) << kMaskShift) |
                                   (fp_watched && fp_instruction(first, second) ? kFlagFpInsn : 0U));
}

}  // namespace korvel::emu
