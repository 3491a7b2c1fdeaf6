// The system control space's register offsets and bits, shared by its
// register map (system_control.cpp) and the NVIC (nvic.cpp). SysTick's are
// in scs/systick.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/scs/register_table.hpp"
#include "korvel/emu/system_control.hpp"

namespace korvel::emu::scs {

using namespace exception;

inline constexpr std::uint32_t kIser = 0x100U;
inline constexpr std::uint32_t kIcer = 0x180U;
inline constexpr std::uint32_t kIspr = 0x200U;
inline constexpr std::uint32_t kIcpr = 0x280U;
inline constexpr std::uint32_t kIabr = 0x300U;
inline constexpr std::uint32_t kIpr = 0x400U;
inline constexpr std::uint32_t kIprEnd = kIpr + 240U;
inline constexpr std::uint32_t kCpuidOff = 0xD00U;
inline constexpr std::uint32_t kIcsr = 0xD04U;
inline constexpr std::uint32_t kVtor = 0xD08U;
inline constexpr std::uint32_t kAircr = 0xD0CU;
inline constexpr std::uint32_t kScr = 0xD10U;
inline constexpr std::uint32_t kCcr = 0xD14U;
inline constexpr std::uint32_t kShpr = 0xD18U;
inline constexpr std::uint32_t kShprEnd = 0xD24U;
inline constexpr std::uint32_t kShcsr = 0xD24U;
inline constexpr std::uint32_t kCfsr = 0xD28U;
inline constexpr std::uint32_t kHfsr = 0xD2CU;
inline constexpr std::uint32_t kCpacr = 0xD88U;
inline constexpr std::uint32_t kFpccr = 0xF34U;
inline constexpr std::uint32_t kFpcar = 0xF38U;
inline constexpr std::uint32_t kFpdscr = 0xF3CU;
inline constexpr std::uint32_t kIctr = 0x004U;
inline constexpr std::uint32_t kStir = 0xF00U;

inline constexpr std::uint32_t kIcsrNmiPendSet = 1U << 31U;
inline constexpr std::uint32_t kIcsrPendSvSet = 1U << 28U;
inline constexpr std::uint32_t kIcsrPendSvClr = 1U << 27U;
inline constexpr std::uint32_t kIcsrPendStSet = 1U << 26U;
inline constexpr std::uint32_t kIcsrPendStClr = 1U << 25U;
// Status fields that software cannot write: bits 23, 22, 20 to 12, 11 and 8 to 0.
inline constexpr std::uint32_t kIcsrReadOnly = (1U << 23U) | (1U << 22U) | (0x1FFU << 12U) | (1U << 11U) | 0x1FFU;

// CCR: the traps a program may turn on; the other bits keep their reset value.
inline constexpr std::uint32_t kCcrTraps = (1U << 3U) | (1U << 4U);  // UNALIGN_TRP, DIV_0_TRP
// FPCCR: ASPEN, LSPEN, MONRDY, BFRDY, MMRDY, HFRDY, THREAD, USER, LSPACT.
inline constexpr std::uint32_t kFpccrWritable = 0xC000017BU;
inline constexpr std::uint32_t kFpccrReset = 0xC0000000U;  // ASPEN, LSPEN
inline constexpr std::uint32_t kFpcarWritable = 0xFFFFFFF8U;
inline constexpr std::uint32_t kFpdscrWritable = 0x07C00000U;  // AHP, DN, FZ, RMode

// SHCSR: active and pended bits by exception, and the fault enables.
inline constexpr std::uint32_t kShcsrEnables = (1U << 16U) | (1U << 17U) | (1U << 18U);

// Reset, NMI and HardFault have fixed priorities, so they give false, as do reserved numbers and
// external interrupts.
inline bool is_system_configurable(unsigned e) {
  return e == kMemManage || e == kBusFault || e == kUsageFault || e == kSvCall || e == kDebugMonitor ||
         e == kPendSv || e == kSysTick;
}

}  // namespace korvel::emu::scs
