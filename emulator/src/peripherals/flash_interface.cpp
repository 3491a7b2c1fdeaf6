/*
 * Models the flash access control register and holds its wait states against the current SYSCLK. A
 * register write is judged at once and refused if the latency is too low for the clock. A later
 * clock change is judged by check_clock(), which the constructor registers as a listener with the
 * Rcc. The first mismatch found that way is kept in fault_ and handed to on_fault_, and checking
 * then stops until reset().
 */
#include "korvel/emu/peripherals/flash_interface.hpp"

#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu {

namespace {

constexpr BitField kAcrFields[] = {{"LATENCY", 0, 3}, {"HLFCYA", 3}, {"PRFTBE", 4}, {"PRFTBS", 5}};

// clang-format off
constexpr RegisterInfo kRegisters[] = {
  // name      offset reset        writable     read-only    fixed        fields
  {"ACR",      0x00, 0x00000030U, 0x00000017U, 0x00000020U, 0x00000008U, kAcrFields, RegisterKind::ReadWrite, kWordOnly, kPureRead},
  {"KEYR",     0x04, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"OPTKEYR",  0x08, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"SR",       0x0C, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"CR",       0x10, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"AR",       0x14, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"OBR",      0x1C, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
  {"WRPR",     0x20, 0, 0, 0, 0, {}, RegisterKind::Unmodelled},
};
// clang-format on

constexpr std::uint32_t kPrftbe = 1U << 4U;
constexpr std::uint32_t kPrftbs = 1U << 5U;

std::string mhz(std::uint32_t hz) {
  const std::uint32_t whole = hz / 1'000'000U;
  const std::uint32_t frac = hz % 1'000'000U;
  if (frac == 0U) return std::to_string(whole) + " MHz";
  return std::to_string(hz) + " Hz";
}

}  // namespace

// The listener captures this, so the block must still exist whenever the Rcc reports a clock
// change.
FlashInterface::FlashInterface(Rcc& rcc) : RegisterBlock("FLASH", kBase, 0x400U, kRegisters), rcc_(rcc) {
  rcc_.on_clock_change([this] { check_clock(); });
}

// The limits are inclusive: exactly 24 MHz needs no wait state and one hertz more needs one. Above
// 72 MHz no setting is enough, which the empty result stands for.
std::optional<unsigned> FlashInterface::needed_latency(std::uint32_t sysclk_hz) {
  if (sysclk_hz <= 24'000'000U) return 0U;
  if (sysclk_hz <= 48'000'000U) return 1U;
  if (sysclk_hz <= 72'000'000U) return 2U;
  return std::nullopt;
}

void FlashInterface::reset() {
  acr_ = kRegisters[0].reset;
  fault_.reset();
  clear_last_reads();
}

std::uint32_t FlashInterface::peek_register(unsigned /*index*/) const { return acr_; }

WriteResult FlashInterface::write_register(unsigned index, std::uint32_t value, std::uint32_t /*lanes*/) {
  const unsigned wanted = value & 7U;
  if (wanted > 2U) return refuse(index, "LATENCY " + std::to_string(wanted) + " is reserved");
  const std::uint32_t sys = rcc_.sysclk_hz();
  const auto needed = needed_latency(sys);
  if (!needed || wanted < *needed) {
    return refuse(index, "LATENCY " + std::to_string(wanted) + " is too few wait states for SYSCLK " + mhz(sys));
  }
  // This applies only when the write flips PRFTBE. The limit is stricter than the latency one: at
  // exactly 24 MHz LATENCY 0 passes, yet a change of PRFTBE is refused.
  if (((value ^ acr_) & kPrftbe) != 0U && (sys >= 24'000'000U || rcc_.hclk_hz() != sys)) {
    return refuse(index, "PRFTBE can only be changed while SYSCLK is below 24 MHz and HCLK equals SYSCLK (SYSCLK is " +
                             mhz(sys) + ")");
  }
  // PRFTBS is not taken from the written value but follows PRFTBE: writing 0x12 stores 0x32.
  acr_ = (value & 0x17U) | ((value & kPrftbe) != 0U ? kPrftbs : 0U);
  if (on_change_) {
    on_change_();
  }
  return std::nullopt;
}

void FlashInterface::check_clock() {
  if (fault_) return;
  const std::uint32_t sys = rcc_.sysclk_hz();
  const auto needed = needed_latency(sys);
  if (needed && latency() >= *needed) return;
  fault_ = needed ? "FLASH ACR: LATENCY " + std::to_string(latency()) + " is too few wait states for SYSCLK " +
                        mhz(sys) + " (needs " + std::to_string(*needed) + ")"
                  : "FLASH ACR: SYSCLK " + mhz(sys) + " is above the 72 MHz the flash can follow";
  if (on_fault_) on_fault_(*fault_);
}

}  // namespace korvel::emu
