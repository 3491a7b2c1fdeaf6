// The Cortex-M4 system control space at 0xE000E000: three devices, each
// with its register table, to which it hands accesses by address range:
// SysTick (offsets 0x010-0x01F, scs/systick.hpp), the NVIC (0x000-0x00F,
// 0x100-0xCFF and STIR at 0xF00, scs/nvic.hpp) and the SCB (the rest,
// scs/scb.hpp). The NVIC keeps the exception state (enabled, pending,
// active, priorities and grouping). The core asks this class which
// exception to take and tells it when one is entered or returns; the
// peripheral models raise their interrupt lines through InterruptLines.
// What each device accepts is in its header; everything else is refused
// and stops the run.
#pragma once

#include <cstdint>
#include <functional>

#include "korvel/emu/exception_numbers.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/scs/nvic.hpp"
#include "korvel/emu/scs/scb.hpp"
#include "korvel/emu/scs/systick.hpp"

namespace korvel::emu {

class SystemControl final : public Peripheral, public InterruptLines {
 public:
  static constexpr std::uint32_t kBase = 0xE000E000U;
  static constexpr std::uint32_t kCpuid = scs::Scb::kCpuid;

  explicit SystemControl(Scheduler& scheduler);
  SystemControl(const SystemControl&) = delete;
  SystemControl& operator=(const SystemControl&) = delete;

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
  void set_level(unsigned irq, bool high) override { nvic_.set_level(irq, high); }

  // The clocks SysTick counts: the core clock (HCLK) and its /8 reference.
  void set_core_clock(std::uint32_t hz) { systick_.set_core_clock(hz); }

  // --- exception state, for the core -----------------------------------
  void pend(unsigned exception) { nvic_.pend(exception); }
  bool pending(unsigned exception) const { return nvic_.pending(exception); }
  bool active(unsigned exception) const { return nvic_.active(exception); }
  bool enabled(unsigned exception) const { return nvic_.enabled(exception); }
  // Priority as configured (-3..-1 for the fixed ones, else 0..255 with the
  // low 4 bits 0), and its group (pre-emption) part under AIRCR PRIGROUP.
  int priority(unsigned exception) const { return nvic_.priority(exception); }
  int group_priority(unsigned exception) const { return nvic_.group_priority(exception); }
  int group_of(std::uint32_t priority_value) const { return nvic_.group_of(priority_value); }
  // The lowest group priority among the active exceptions; kThreadPriority
  // when none is active.
  int active_priority() const { return nvic_.active_priority(); }
  // The pending, enabled exception that would be taken next, and whether
  // it pre-empts execution priority `execution_priority`. 0 when none.
  unsigned highest_pending() const { return nvic_.highest_pending(); }
  unsigned takeable(int execution_priority) const { return nvic_.takeable(execution_priority); }
  void activate(unsigned exception) { nvic_.activate(exception); }      // entry: pending cleared, active set
  void deactivate(unsigned exception) { nvic_.deactivate(exception); }  // return: active cleared
  unsigned current() const { return nvic_.current(); }  // the innermost active exception, 0 in thread mode
  unsigned active_count() const { return nvic_.active_count(); }

  std::uint32_t vtor() const { return scb_.vtor(); }
  std::uint32_t ccr() const { return scb_.ccr(); }
  // FPCCR, FPCAR and FPDSCR live in the core that uses them (lazy
  // stacking changes FPCCR and FPCAR): the SCB reads and writes them there
  // once bound, else in words of its own.
  void bind_fp_context(std::uint32_t& fpccr, std::uint32_t& fpcar, std::uint32_t& fpdscr) {
    scb_.bind_fp_context(fpccr, fpcar, fpdscr);
  }
  bool fp_access() const { return scb_.fp_access(); }  // CP10 and CP11 full access
  bool fault_enabled(unsigned exception) const { return scb_.fault_enabled(exception); }  // SHCSR enables
  // Fault status as the chip records it.
  void record_usage_fault(std::uint32_t ufsr_bits) { scb_.record_usage_fault(ufsr_bits); }  // CFSR[31:16]
  void record_bus_fault(std::uint32_t bfsr_bits) { scb_.record_bus_fault(bfsr_bits); }      // CFSR[15:8]
  void record_forced_hard_fault() { scb_.record_forced_hard_fault(); }                      // HFSR FORCED

  // Called whenever anything that decides which exception is taken
  // changes: pending, enable, priority, grouping, active.
  void on_change(std::function<void()> listener) { nvic_.on_change(std::move(listener)); }

 private:
  scs::Nvic nvic_{kBase};
  scs::Scb scb_{nvic_, kBase};
  scs::SysTick systick_;
};

}  // namespace korvel::emu
