// The NVIC and the exception state it keeps for the whole system control
// space: device interrupt lines, pending, enabled and active exceptions,
// priorities (IPR, and the SHPR bytes the SCB writes here) and grouping,
// which exception is taken next, and entry and return bookkeeping.
//
// Its registers: ICTR (read), ISER/ICER/ISPR/ICPR/IABR as words for the 82
// interrupts of the STM32F303xC (a 1 for an interrupt the chip does not
// have is refused), IPR as bytes, halfwords or words with the 4
// implemented priority bits, and STIR.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "korvel/emu/exception_numbers.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/scs/register_table.hpp"

namespace korvel::emu::scs {

class Nvic {
 public:
  // SCS offsets of its registers.
  static constexpr std::uint32_t kIctr = 0x004U;
  static constexpr std::uint32_t kIser = 0x100U;
  static constexpr std::uint32_t kIcer = 0x180U;
  static constexpr std::uint32_t kIspr = 0x200U;
  static constexpr std::uint32_t kIcpr = 0x280U;
  static constexpr std::uint32_t kIabr = 0x300U;
  static constexpr std::uint32_t kIpr = 0x400U;
  static constexpr std::uint32_t kIprEnd = kIpr + 240U;
  static constexpr std::uint32_t kStir = 0xF00U;
  static constexpr unsigned kIrqWords = (exception::kIrqCount + 31U) / 32U;

  // Whether an SCS offset is the NVIC's: the first four words (ICTR),
  // 0x100-0xCFF (ISER to IPR) and STIR.
  static constexpr bool holds(std::uint32_t offset) {
    return offset < 0x010U || (offset >= kIser && offset < 0xD00U) || (offset >= kStir && offset < kStir + 4U);
  }

  // `scs_base` names addresses in refusals.
  explicit Nvic(std::uint32_t scs_base) : scs_base_(scs_base) {}

  // Accesses at the offsets it holds, refused as the SCS refuses them.
  ReadResult read(std::uint32_t offset, unsigned width);
  WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t value);
  bool read_is_pure(std::uint32_t offset) const;
  // Everything to its reset state; the change listener is not called.
  void reset();

  void set_level(unsigned irq, bool high);  // see InterruptLines

  // Exception state, for the core and the SCB; the contracts are
  // SystemControl's, which forwards them.
  void pend(unsigned exception);
  bool pending(unsigned exception) const;
  bool active(unsigned exception) const;
  bool enabled(unsigned exception) const;
  int priority(unsigned exception) const;
  int group_priority(unsigned exception) const;
  int group_of(std::uint32_t priority_value) const;
  int active_priority() const;
  unsigned highest_pending() const;
  unsigned takeable(int execution_priority) const;
  void activate(unsigned exception);
  void deactivate(unsigned exception);
  unsigned current() const;
  unsigned active_count() const { return nesting_; }
  bool any_irq_pending() const;

  // What the SCB's registers show and set. None of these call the change
  // listener: the SCB does once its write is done.
  void set_system_pending(unsigned exception, bool pending) { system_pending_[exception] = pending; }
  std::uint8_t priority_byte(unsigned exception) const { return priority_[exception]; }
  void set_priority_byte(unsigned exception, std::uint8_t value) { priority_[exception] = value; }
  std::uint32_t prigroup() const { return prigroup_; }
  void set_prigroup(std::uint32_t group) { prigroup_ = group; }

  // Called whenever anything that decides which exception is taken
  // changes: pending, enable, priority, grouping, active.
  void on_change(std::function<void()> listener) { on_change_ = std::move(listener); }
  void changed() const {
    if (on_change_) {
      on_change_();
    }
  }

  // Register behaviour, named in the table.
  std::uint32_t ictr(unsigned word);
  std::uint32_t enabled_word(unsigned word);
  std::uint32_t pending_word(unsigned word);
  std::uint32_t active_word(unsigned word);
  WriteResult set_enable(unsigned word, std::uint32_t value);
  WriteResult clear_enable(unsigned word, std::uint32_t value);
  WriteResult set_pending(unsigned word, std::uint32_t value);
  WriteResult clear_pending(unsigned word, std::uint32_t value);
  std::uint32_t ipr(unsigned word);
  WriteResult write_ipr(std::uint32_t offset, unsigned width, std::uint32_t value);
  WriteResult stir(unsigned word, std::uint32_t value);

  static const std::span<const ScsRegister<Nvic>> registers;

 private:
  // The refusal of a bank write naming interrupts the chip does not have.
  std::optional<AccessError> check_irqs(std::string_view bank, unsigned word, std::uint32_t value) const;

  std::uint32_t scs_base_;
  std::function<void()> on_change_;
  std::array<std::uint32_t, kIrqWords> irq_enabled_{};
  std::array<std::uint32_t, kIrqWords> irq_pending_{};
  std::array<std::uint32_t, kIrqWords> irq_line_{};
  std::array<std::uint32_t, kIrqWords> irq_active_{};
  std::array<std::uint8_t, exception::kCount> priority_{};  // IPR and SHPR bytes by exception number
  std::array<bool, exception::kCount> active_{};
  std::array<bool, 16> system_pending_{};
  unsigned nesting_ = 0;
  std::array<unsigned, exception::kCount + 1> stack_{};  // active exceptions in entry order
  std::uint32_t prigroup_ = 0;                           // AIRCR PRIGROUP, written through the SCB
};

}  // namespace korvel::emu::scs
