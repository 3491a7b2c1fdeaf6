// The Cortex-M4 exception numbers of the STM32F303xC's vector table, and
// the execution priority of thread mode.
#pragma once

namespace korvel::emu {

namespace exception {
inline constexpr unsigned kReset = 1;
inline constexpr unsigned kNmi = 2;
inline constexpr unsigned kHardFault = 3;
inline constexpr unsigned kMemManage = 4;
inline constexpr unsigned kBusFault = 5;
inline constexpr unsigned kUsageFault = 6;
inline constexpr unsigned kSvCall = 11;
inline constexpr unsigned kDebugMonitor = 12;
inline constexpr unsigned kPendSv = 14;
inline constexpr unsigned kSysTick = 15;
inline constexpr unsigned kFirstIrq = 16;
inline constexpr unsigned kIrqCount = 82;                     // STM32F303xC: IRQ 0..81
inline constexpr unsigned kCount = kFirstIrq + kIrqCount;     // 98 vector table entries
constexpr unsigned irq(unsigned n) { return kFirstIrq + n; }
}  // namespace exception

// Execution priority with nothing active and nothing masked.
inline constexpr int kThreadPriority = 256;

}  // namespace korvel::emu
