// SysTick, the Cortex-M4's 24-bit down-counter at SCS offsets 0x010-0x01F:
// CSR, RVR and CVR as words (CALIB is not modelled). It counts on the core
// clock (CLKSOURCE 1) or on HCLK/8 (CLKSOURCE 0) and reloads from RVR after
// reaching 0, so RVR = N-1 gives a period of N clocks. It is kept as the
// time it next reaches 0 and one scheduled event per period; when it
// reaches 0 with TICKINT set it calls the pend function it was given.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/scs/register_table.hpp"

namespace korvel::emu::scs {

class SysTick {
 public:
  static constexpr std::uint32_t kFirst = 0x010U;  // SCS offsets of its registers
  static constexpr std::uint32_t kEnd = 0x020U;
  static constexpr std::uint32_t kCsr = 0x010U;
  static constexpr std::uint32_t kRvr = 0x014U;
  static constexpr std::uint32_t kCvr = 0x018U;

  static constexpr std::uint32_t kCsrEnable = 1U << 0U;
  static constexpr std::uint32_t kCsrTickint = 1U << 1U;
  static constexpr std::uint32_t kCsrClksource = 1U << 2U;
  static constexpr std::uint32_t kCsrCountflag = 1U << 16U;

  // `pend_exception` pends the SysTick exception. `scs_base` names
  // addresses in refusals.
  SysTick(Scheduler& scheduler, std::uint32_t scs_base, std::function<void()> pend_exception);
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  // Accesses at SCS offsets kFirst..kEnd-1, refused as the SCS refuses them.
  ReadResult read(std::uint32_t offset, unsigned width);
  WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t value);
  // No read here counts as pure: CSR's clears COUNTFLAG, CVR moves with
  // time, and RVR is treated as they are.
  bool read_is_pure(std::uint32_t offset) const;
  // Every register to its reset value, the counter stopped.
  void reset();

  // The clock it counts: the core clock (HCLK), of which the reference is /8.
  void set_core_clock(std::uint32_t hz);

  // Register behaviour, named in the table.
  std::uint32_t csr(unsigned word);
  WriteResult set_csr(unsigned word, std::uint32_t value);
  std::uint32_t rvr(unsigned word);
  WriteResult set_rvr(unsigned word, std::uint32_t value);
  std::uint32_t cvr(unsigned word);
  WriteResult set_cvr(unsigned word, std::uint32_t value);

  static const std::span<const ScsRegister<SysTick>> registers;

 private:
  std::uint32_t value() const;
  void restart(std::uint32_t value_now);
  void stop_event();
  void expired();
  Time tick() const;

  Scheduler& scheduler_;
  std::uint32_t scs_base_;
  std::function<void()> pend_exception_;
  std::uint32_t core_hz_ = 8'000'000U;
  std::uint32_t ctrl_ = 0;        // ENABLE, TICKINT, CLKSOURCE
  bool countflag_ = false;
  std::uint32_t reload_ = 0;
  std::uint32_t stopped_value_ = 0;  // the value while stopped
  Time zero_ = 0;                    // while running: when the counter next reaches 0
  std::optional<Scheduler::Id> event_;
};

}  // namespace korvel::emu::scs
