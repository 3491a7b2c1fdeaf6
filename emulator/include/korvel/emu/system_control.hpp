// The Cortex-M4 system control space at 0xE000E000: SysTick, the NVIC and
// the SCB registers, with the exception state they expose (enabled,
// pending, active, priorities and grouping). The core asks it which
// exception to take and tells it when one is entered or returns; the
// peripheral models raise their interrupt lines through InterruptLines.
//
// What the model accepts (everything else is refused and stops the run):
// - SysTick CSR/RVR/CVR as words (CALIB is not modelled). The counter runs
//   on the core clock (CLKSOURCE 1) or on HCLK/8 (CLKSOURCE 0); it reloads
//   from RVR after reaching 0, so RVR = N-1 gives a period of N clocks.
// - NVIC ISER/ICER/ISPR/ICPR/IABR as words for the 82 interrupts of the
//   STM32F303xC (a 1 for an interrupt the chip does not have is refused),
//   IPR as bytes, halfwords or words with the 4 implemented priority bits;
//   STIR.
// - SCB CPUID, ICSR, VTOR, AIRCR (the write key 0x05FA is required; reset
//   requests are refused), SCR, CCR (read; a write may only keep the reset
//   value), SHPR1-3 as bytes, halfwords or words, SHCSR (the fault enables),
//   CFSR/HFSR (read, write 1 to clear), CPACR (CP10/CP11), ICTR (read).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/scs/systick.hpp"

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

class SystemControl final : public Peripheral, public InterruptLines {
 public:
  static constexpr std::uint32_t kBase = 0xE000E000U;
  static constexpr std::uint32_t kCpuid = 0x410FC241U;  // Cortex-M4 r0p1

  explicit SystemControl(Scheduler& scheduler);

  std::string_view name() const override { return "SCS"; }
  std::uint32_t base() const override { return kBase; }
  std::uint32_t size() const override { return 0x1000U; }
  ReadResult read(std::uint32_t offset, unsigned width) override;
  WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t value) override;
  void reset() override;
  // Reads without side effects (SysTick's CSR clears COUNTFLAG and CVR
  // moves with time; every other register changes only by writes, events
  // and exception entry or return).
  bool read_is_pure(std::uint32_t offset) const override;

  // InterruptLines: level-sensitive device interrupts. While a line is high
  // the interrupt is pending whenever it is not active.
  void set_level(unsigned irq, bool high) override;

  // The clocks SysTick counts: the core clock (HCLK) and its /8 reference.
  void set_core_clock(std::uint32_t hz) { systick_.set_core_clock(hz); }

  // --- exception state, for the core -----------------------------------
  void pend(unsigned exception);
  bool pending(unsigned exception) const;
  bool active(unsigned exception) const;
  bool enabled(unsigned exception) const;
  // Priority as configured (-3..-1 for the fixed ones, else 0..255 with the
  // low 4 bits 0), and its group (pre-emption) part under AIRCR PRIGROUP.
  int priority(unsigned exception) const;
  int group_priority(unsigned exception) const;
  int group_of(std::uint32_t priority_value) const;
  // The lowest group priority among the active exceptions; kThreadPriority
  // when none is active.
  int active_priority() const;
  // The pending, enabled exception that would be taken next, and whether
  // it pre-empts execution priority `execution_priority`. 0 when none.
  unsigned highest_pending() const;
  unsigned takeable(int execution_priority) const;
  void activate(unsigned exception);    // entry: pending cleared, active set
  void deactivate(unsigned exception);  // return: active cleared
  unsigned current() const;             // the innermost active exception, 0 in thread mode
  unsigned active_count() const { return nesting_; }

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t ccr() const { return ccr_; }
  // FPCCR, FPCAR and FPDSCR live in the core that uses them (lazy
  // stacking changes FPCCR and FPCAR): the SCB reads and writes them there
  // once bound, else in words of its own.
  void bind_fp_context(std::uint32_t& fpccr, std::uint32_t& fpcar, std::uint32_t& fpdscr) {
    fpccr_ = &fpccr;
    fpcar_ = &fpcar;
    fpdscr_ = &fpdscr;
  }
  bool fp_access() const { return ((cpacr_ >> 20U) & 0xFU) == 0xFU; }  // CP10 and CP11 full access
  bool fault_enabled(unsigned exception) const;  // MemManage, BusFault, UsageFault in SHCSR
  // Fault status as the chip records it.
  void record_usage_fault(std::uint32_t ufsr_bits);  // CFSR[31:16]
  void record_bus_fault(std::uint32_t bfsr_bits);    // CFSR[15:8]
  void record_forced_hard_fault();                   // HFSR FORCED

  // Called whenever anything that decides which exception is taken
  // changes: pending, enable, priority, grouping, active.
  void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }

 private:
  static constexpr unsigned kIrqWords = (exception::kIrqCount + 31U) / 32U;

  void changed() const {
    if (on_change_) {
      on_change_();
    }
  }
  ReadResult read_word(std::uint32_t offset);
  WriteResult write_word(std::uint32_t offset, std::uint32_t value);
  ReadResult read_bytes(std::uint32_t offset, unsigned width) const;   // IPR, SHPR
  WriteResult write_bytes(std::uint32_t offset, unsigned width, std::uint32_t value);
  std::uint32_t icsr() const;
  std::uint32_t shcsr() const;

  std::function<void()> on_change_;

  // NVIC
  std::array<std::uint32_t, kIrqWords> irq_enabled_{};
  std::array<std::uint32_t, kIrqWords> irq_pending_{};
  std::array<std::uint32_t, kIrqWords> irq_line_{};
  std::array<std::uint32_t, kIrqWords> irq_active_{};
  std::array<std::uint8_t, exception::kCount> priority_{};  // IPR and SHPR bytes by exception number
  std::array<bool, exception::kCount> active_{};
  std::array<bool, 16> system_pending_{};
  unsigned nesting_ = 0;
  std::array<unsigned, exception::kCount + 1> stack_{};  // active exceptions in entry order

  // SCB
  std::uint32_t vtor_ = 0;
  std::uint32_t prigroup_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0x200U;
  std::uint32_t shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t own_fpccr_ = 0;
  std::uint32_t own_fpcar_ = 0;
  std::uint32_t own_fpdscr_ = 0;
  std::uint32_t* fpccr_ = &own_fpccr_;
  std::uint32_t* fpcar_ = &own_fpcar_;
  std::uint32_t* fpdscr_ = &own_fpdscr_;

  scs::SysTick systick_;
};

}  // namespace korvel::emu
