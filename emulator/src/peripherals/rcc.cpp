/*
 * Models the reset and clock controller: clock enables, start-up of HSE and PLL, the SYSCLK switch
 * and the frequencies that follow. Turning on an oscillator or the PLL in CR schedules an event
 * that later sets its ready flag and calls try_switch(). That moves SYSCLK to the source chosen in
 * SW once it is ready, so a switch may complete long after the CFGR write. update_clocks() then
 * recomputes the whole clock tree and calls the listeners if a frequency moved. At most one
 * start-up event each is outstanding for HSE and PLL, tracked by hse_event_ and pll_event_.
 */
#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu {

namespace {

constexpr BitField kCrFields[] = {
    {"HSION", 0},  {"HSIRDY", 1}, {"HSITRIM", 3, 5}, {"HSICAL", 8, 8}, {"HSEON", 16},
    {"HSERDY", 17}, {"HSEBYP", 18}, {"CSSON", 19},    {"PLLON", 24},    {"PLLRDY", 25},
};
constexpr BitField kCfgrFields[] = {
    {"SW", 0, 2},     {"SWS", 2, 2},   {"HPRE", 4, 4},    {"PPRE1", 8, 3},  {"PPRE2", 11, 3},
    {"PLLSRC", 16},   {"PLLXTPRE", 17}, {"PLLMUL", 18, 4}, {"USBPRE", 22},  {"I2SSRC", 23},
    {"MCO", 24, 3},   {"MCOF", 28},
};
constexpr BitField kCirFields[] = {
    {"LSIRDYF", 0},   {"LSERDYF", 1},   {"HSIRDYF", 2},   {"HSERDYF", 3},   {"PLLRDYF", 4},
    {"CSSF", 7},      {"LSIRDYIE", 8},  {"LSERDYIE", 9},  {"HSIRDYIE", 10}, {"HSERDYIE", 11},
    {"PLLRDYIE", 12}, {"LSIRDYC", 16},  {"LSERDYC", 17},  {"HSIRDYC", 18},  {"HSERDYC", 19},
    {"PLLRDYC", 20},  {"CSSC", 23},
};
// APB2's enable and reset registers share their layout; the names differ
// by suffix. APB1 and AHB do not: DAC2 has an enable bit but no reset bit
// (APB1RSTR bit 26 is reserved), and AHBRSTR has no bits for DMA1, DMA2,
// SRAM, FLITF and CRC, which cannot be reset.
#define KORVEL_APB2(S) {"SYSCFG" S, 0}, {"TIM1" S, 11}, {"SPI1" S, 12}, {"TIM8" S, 13}, \
    {"USART1" S, 14}, {"TIM15" S, 16}, {"TIM16" S, 17}, {"TIM17" S, 18}
constexpr BitField kApb2EnFields[] = {KORVEL_APB2("EN")};
constexpr BitField kApb2RstFields[] = {KORVEL_APB2("RST")};
#undef KORVEL_APB2
constexpr BitField kApb1EnFields[] = {
    {"TIM2EN", 0},    {"TIM3EN", 1},    {"TIM4EN", 2},   {"TIM6EN", 4},   {"TIM7EN", 5},
    {"WWDGEN", 11},   {"SPI2EN", 14},   {"SPI3EN", 15},  {"USART2EN", 17}, {"USART3EN", 18},
    {"USART4EN", 19}, {"USART5EN", 20}, {"I2C1EN", 21},  {"I2C2EN", 22},  {"USBEN", 23},
    {"CANEN", 25},    {"DAC2EN", 26},   {"PWREN", 28},   {"DACEN", 29},   {"I2C3EN", 30},
};
constexpr BitField kApb1RstFields[] = {
    {"TIM2RST", 0},    {"TIM3RST", 1},    {"TIM4RST", 2},  {"TIM6RST", 4},   {"TIM7RST", 5},
    {"WWDGRST", 11},   {"SPI2RST", 14},   {"SPI3RST", 15}, {"USART2RST", 17}, {"USART3RST", 18},
    {"UART4RST", 19},  {"UART5RST", 20},  {"I2C1RST", 21}, {"I2C2RST", 22},  {"USBRST", 23},
    {"CANRST", 25},    {"PWRRST", 28},    {"DACRST", 29},  {"I2C3RST", 30},
};
constexpr BitField kAhbEnFields[] = {
    {"DMA1EN", 0},  {"DMA2EN", 1},  {"SRAMEN", 2},  {"FLITFEN", 4}, {"FMCEN", 5},   {"CRCEN", 6},
    {"IOPHEN", 16}, {"IOPAEN", 17}, {"IOPBEN", 18}, {"IOPCEN", 19}, {"IOPDEN", 20}, {"IOPEEN", 21},
    {"IOPFEN", 22}, {"IOPGEN", 23}, {"TSCEN", 24},  {"ADC12EN", 28}, {"ADC34EN", 29},
};
constexpr BitField kAhbRstFields[] = {
    {"FMCRST", 5},   {"IOPHRST", 16}, {"IOPARST", 17}, {"IOPBRST", 18},  {"IOPCRST", 19},  {"IOPDRST", 20},
    {"IOPERST", 21}, {"IOPFRST", 22}, {"IOPGRST", 23}, {"TSCRST", 24},   {"ADC12RST", 28}, {"ADC34RST", 29},
};
constexpr BitField kBdcrFields[] = {
    {"LSEON", 0}, {"LSERDY", 1}, {"LSEBYP", 2}, {"LSEDRV", 3, 2}, {"RTCSEL", 8, 2}, {"RTCEN", 15}, {"BDRST", 16},
};
constexpr BitField kCsrFields[] = {
    {"LSION", 0},    {"LSIRDY", 1},   {"RMVF", 24},     {"OBLRSTF", 25}, {"PINRSTF", 26},
    {"PORRSTF", 27}, {"SFTRSTF", 28}, {"IWDGRSTF", 29}, {"WWDGRSTF", 30}, {"LPWRRSTF", 31},
};
constexpr BitField kCfgr2Fields[] = {{"PREDIV", 0, 4}, {"ADC12PRES", 4, 5}, {"ADC34PRES", 9, 5}};
constexpr BitField kCfgr3Fields[] = {
    {"USART1SW", 0, 2}, {"I2C1SW", 4},       {"I2C2SW", 5},        {"I2C3SW", 6},       {"TIM1SW", 8},
    {"TIM8SW", 9},      {"USART2SW", 16, 2}, {"USART3SW", 18, 2}, {"UART4SW", 20, 2}, {"UART5SW", 22, 2},
};

// The values index kRegisters, as in kRegisters[CR].reset, so the order must match the table rows.
enum Index : unsigned { CR, CFGR, CIR, APB2RSTR, APB1RSTR, AHBENR, APB2ENR, APB1ENR, BDCR, CSR, AHBRSTR, CFGR2, CFGR3 };

// Used twice in the table: as the writable bits of APB2ENR and as the fixed bits of APB2RSTR. The
// enables can thus be changed, while a 1 written to a reset bit is refused.
constexpr std::uint32_t kApb2Bits = 0x00077801U;
constexpr std::uint32_t kApb1Bits = 0x76FEC837U;
constexpr std::uint32_t kApb1ResetBits = kApb1Bits & ~(1U << 26U);  // no DAC2RST
constexpr std::uint32_t kAhbBits = 0x31FF0077U;
constexpr std::uint32_t kAhbResetBits = 0x31FF0020U;  // FMC, the GPIO ports, TSC, the ADCs

// clang-format off
constexpr RegisterInfo kRegisters[] = {
  // name        offset reset        writable     read-only    fixed        fields
  {"CR",         0x00, 0x00000083U, 0x01010000U, 0x0202FF02U, 0x000C00F9U, kCrFields,    RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"CFGR",       0x04, 0x00000000U, 0x00FF3FF3U, 0x1000000CU, 0x07000000U, kCfgrFields,  RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"CIR",        0x08, 0x00000000U, 0x009F0000U, 0x0000009FU, 0x00001F00U, kCirFields,   RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"APB2RSTR",   0x0C, 0x00000000U, 0x00000000U, 0x00000000U, kApb2Bits,   kApb2RstFields, RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"APB1RSTR",   0x10, 0x00000000U, 0x00000000U, 0x00000000U, kApb1ResetBits, kApb1RstFields,  RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"AHBENR",     0x14, 0x00000014U, kAhbBits,    0x00000000U, 0x00000000U, kAhbEnFields,   RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"APB2ENR",    0x18, 0x00000000U, kApb2Bits,   0x00000000U, 0x00000000U, kApb2EnFields,  RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"APB1ENR",    0x1C, 0x00000000U, kApb1Bits,   0x00000000U, 0x00000000U, kApb1EnFields,  RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"BDCR",       0x20, 0x00000000U, 0x00000000U, 0x00000002U, 0x0001831DU, kBdcrFields,  RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"CSR",        0x24, 0x0C000000U, 0x01000000U, 0xFE000002U, 0x00000001U, kCsrFields,   RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"AHBRSTR",    0x28, 0x00000000U, 0x00000000U, 0x00000000U, kAhbResetBits, kAhbRstFields,   RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"CFGR2",      0x2C, 0x00000000U, 0x00003FFFU, 0x00000000U, 0x00000000U, kCfgr2Fields, RegisterKind::ReadWrite, kAnyWidth, kPureRead},
  {"CFGR3",      0x30, 0x00000000U, 0x00FF0373U, 0x00000000U, 0x00000000U, kCfgr3Fields, RegisterKind::ReadWrite, kAnyWidth, kPureRead},
};
// clang-format on

constexpr std::uint32_t kCfgrSw = 0x3U;
constexpr std::uint32_t kCfgrSws = 0xCU;
constexpr std::uint32_t kCfgrPllSrc = 1U << 16U;
// This bit is the same setting as bit 0 of PREDIV in CFGR2. It is kept only in cfgr2_ and merged
// into CFGR on reads, so the two views cannot disagree.
constexpr std::uint32_t kCfgrPllXtpre = 1U << 17U;
constexpr std::uint32_t kCfgrPllMul = 0xFU << 18U;
constexpr std::uint32_t kCfgr2Prediv = 0xFU;
constexpr std::uint32_t kCsrResetFlags = 0xFE000000U;
constexpr std::uint32_t kCsrRmvf = 1U << 24U;

// Right shifts of the AHB and APB prescalers by their CFGR codes.
constexpr unsigned kAhbShift[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 6, 7, 8, 9};
// Codes 0 to 3 leave the clock undivided and code 5 shifts by 2, a division by 4. The AHB table
// jumps from 4 to 6 between codes 11 and 12 because it has no division by 32.
constexpr unsigned kApbShift[8] = {0, 0, 0, 0, 1, 2, 3, 4};

}  // namespace

Rcc::Rcc(Scheduler& scheduler, RccOptions options)
    : RegisterBlock("RCC", kBase, 0x400U, kRegisters), scheduler_(scheduler), options_(options) {
  reset();
}

// The scheduled callbacks capture this, so none may remain queued once the object is gone.
Rcc::~Rcc() {
  cancel(hse_event_);
  cancel(pll_event_);
}

// Does nothing to the scheduler when no event is outstanding. The id is cleared as well, because
// start_pll_lock() takes a held id to mean that a lock is under way.
void Rcc::cancel(std::optional<Scheduler::Id>& id) {
  if (id) scheduler_.cancel(*id);
  id.reset();
}

// Outstanding events are cancelled first, since a start-up begun before the reset would otherwise
// set a ready flag after it. The options and the listeners survive.
void Rcc::reset() {
  cancel(hse_event_);
  cancel(pll_event_);
  cr_ = kRegisters[CR].reset;
  cfgr_ = 0;
  ahbenr_ = kRegisters[AHBENR].reset;
  apb2enr_ = 0;
  apb1enr_ = 0;
  csr_ = kRegisters[CSR].reset;
  cfgr2_ = 0;
  cfgr3_ = 0;
  clear_last_reads();
  // Notification is switched off here because the next line calls the listeners in any case, even
  // when no frequency changed; with it on they could run twice.
  update_clocks(/*notify=*/false);
  for (auto& listener : listeners_) listener();
}

// write_cr() looks at this when HSEON goes from 0 to 1, so a start-up already scheduled still
// completes.
void Rcc::set_hse_present(bool present) { options_.hse_present = present; }

void Rcc::on_clock_change(std::function<void()> listener) { listeners_.push_back(std::move(listener)); }

// Port H has bit 16, below port A at bit 17; port C, for example, is bit 19. Other letters count
// as not enabled.
bool Rcc::gpio_enabled(char port) const {
  if (port == 'H') return (ahbenr_ & (1U << 16U)) != 0U;
  if (port < 'A' || port > 'G') return false;
  return (ahbenr_ & (1U << (17U + static_cast<unsigned>(port - 'A')))) != 0U;
}

std::uint32_t Rcc::peek_register(unsigned index) const {
  switch (index) {
    case CR: return cr_;
    case CFGR: return cfgr_ | ((cfgr2_ & 1U) != 0U ? kCfgrPllXtpre : 0U);
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    case CSR: return csr_;
    case CFGR2: return cfgr2_;
    case CFGR3: return cfgr3_;
    default: return 0U;  // CIR flags never set; reset registers and BDCR stay 0
  }
}

WriteResult Rcc::write_register(unsigned index, std::uint32_t value, std::uint32_t /*lanes*/) {
  switch (index) {
    case CR: return write_cr(value);
    case CFGR: return write_cfgr(value);
    case CFGR2: return write_cfgr2(value);
    case CFGR3: return write_cfgr3(value);
    case AHBENR: ahbenr_ = value & kAhbBits; return std::nullopt;
    case APB2ENR: apb2enr_ = value & kApb2Bits; return std::nullopt;
    case APB1ENR: apb1enr_ = value & kApb1Bits; return std::nullopt;
    case CSR:
      // RMVF acts as a command: it clears the reset flags and is not stored, so it reads back as
      // 0.
      if ((value & kCsrRmvf) != 0U) csr_ &= ~kCsrResetFlags;
      return std::nullopt;
    default: return std::nullopt;  // CIR clear bits: no flag is ever set
  }
}

// HSE counts as in use also when it reaches SYSCLK through the PLL, that is when the PLL is the
// source and PLLSRC is set.
bool Rcc::hse_drives_sysclk() const {
  const ClockSource s = sysclk_source();
  return s == ClockSource::Hse || (s == ClockSource::Pll && (cfgr_ & kCfgrPllSrc) != 0U);
}

// With PLLSRC at 0 the PLL runs from HSI, which needs no waiting.
bool Rcc::pll_input_ready() const { return (cfgr_ & kCfgrPllSrc) == 0U || hse_ready(); }

bool Rcc::source_ready(ClockSource s) const {
  switch (s) {
    // HSI cannot be turned off: the table marks HSION as fixed, so a write that clears it is
    // refused before it gets here.
    case ClockSource::Hsi: return true;
    case ClockSource::Hse: return hse_ready();
    case ClockSource::Pll: return pll_ready();
  }
  return false;
}

// Works on the edges of HSEON and PLLON: writing a bit with the value it has starts and stops
// nothing. Turning off is handled before turning on, and an attempt to stop a clock that is in use
// is not an error; the bit simply stays 1.
WriteResult Rcc::write_cr(std::uint32_t value) {
  bool hse_on = (value & kCrHseOn) != 0U;
  bool pll_on = (value & kCrPllOn) != 0U;
  const bool was_hse_on = (cr_ & kCrHseOn) != 0U;
  const bool was_pll_on = (cr_ & kCrPllOn) != 0U;
  // The chip keeps an oscillator or the PLL on while it drives SYSCLK.
  if (was_hse_on && !hse_on && hse_drives_sysclk()) hse_on = true;
  if (was_pll_on && !pll_on && sysclk_source() == ClockSource::Pll) pll_on = true;

  // The lock event must go too, or it would set PLLRDY on a PLL that is off.
  if (was_pll_on && !pll_on) {
    cancel(pll_event_);
    cr_ &= ~(kCrPllOn | kCrPllRdy);
  }
  if (was_hse_on && !hse_on) {
    cancel(hse_event_);
    cr_ &= ~(kCrHseOn | kCrHseRdy);
    if ((cfgr_ & kCfgrPllSrc) != 0U) {  // the PLL loses its input
      // PLLON stays set, so hse_became_ready() starts the lock again when HSE returns. The PLL
      // cannot be driving SYSCLK at this point, because hse_on would have been forced back to true
      // above.
      cancel(pll_event_);
      cr_ &= ~kCrPllRdy;
    }
  }
  if (!was_hse_on && hse_on) {
    cr_ |= kCrHseOn;
    // Without an HSE source HSEON reads 1 but HSERDY stays 0, so software waiting for it sees its
    // own timeout.
    if (options_.hse_present) {
      hse_event_ = scheduler_.at(scheduler_.now() + options_.hse_startup, [this] {
        // The event has fired, so its id is dropped before anything else runs; otherwise a later
        // cancel() would pass on a spent id.
        hse_event_.reset();
        hse_became_ready();
      });
    }
  }
  // If one write turns on both HSE and a PLL fed by it, no lock is scheduled here because the
  // input is not ready. It begins in hse_became_ready(), so the two delays run one after the
  // other.
  if (!was_pll_on && pll_on) {
    cr_ |= kCrPllOn;
    start_pll_lock();
  }
  return std::nullopt;
}

// Can be called whenever a condition may have become true. It does nothing if the PLL is off,
// already locked, already locking or without input.
void Rcc::start_pll_lock() {
  if ((cr_ & kCrPllOn) == 0U || pll_ready() || pll_event_ || !pll_input_ready()) return;
  pll_event_ = scheduler_.at(scheduler_.now() + options_.pll_lock, [this] {
    pll_event_.reset();
    pll_locked();
  });
}

// HSERDY has to be set first, because start_pll_lock() and try_switch() both test it.
void Rcc::hse_became_ready() {
  cr_ |= kCrHseRdy;
  start_pll_lock();
  try_switch();
}

void Rcc::pll_locked() {
  cr_ |= kCrPllRdy;
  try_switch();
}

// Brings SWS in line with SW if the wanted source is ready; otherwise SYSCLK stays on the old
// source and a later ready event tries again. SW 1, for example, becomes 0x4 in the SWS field. The
// clocks are recomputed even without a switch, since write_cfgr() may have changed the prescalers.
void Rcc::try_switch() {
  const auto wanted = static_cast<ClockSource>(cfgr_ & kCfgrSw);
  if (wanted != sysclk_source() && source_ready(wanted)) {
    cfgr_ = (cfgr_ & ~kCfgrSws) | (static_cast<std::uint32_t>(wanted) << 2U);
  }
  update_clocks();
}

WriteResult Rcc::write_cfgr(std::uint32_t value) {
  if ((value & kCfgrSw) == kCfgrSw) return refuse(CFGR, "SW = 11 selects no clock source");
  const std::uint32_t pll_bits = kCfgrPllSrc | kCfgrPllMul | kCfgrPllXtpre;
  // Compares with the register as it reads, not with cfgr_, so that PLLXTPRE is judged against bit
  // 0 of PREDIV.
  const std::uint32_t changed = (value ^ peek_register(CFGR)) & pll_bits;
  if (changed != 0U && (cr_ & kCrPllOn) != 0U) {
    return refuse(CFGR, describe_bits(kCfgrFields, changed) + " can only be changed while PLLON is 0");
  }
  const std::uint32_t stored = kRegisters[CFGR].writable & ~kCfgrPllXtpre;
  // SWS keeps its old value whatever was written; try_switch() is what moves it.
  cfgr_ = (cfgr_ & kCfgrSws) | (value & stored);
  // Only bit 0 of PREDIV follows PLLXTPRE. The upper PREDIV bits and the ADC prescalers in cfgr2_
  // stay as they are.
  cfgr2_ = (cfgr2_ & ~1U) | ((value & kCfgrPllXtpre) != 0U ? 1U : 0U);
  try_switch();
  return std::nullopt;
}

WriteResult Rcc::write_cfgr2(std::uint32_t value) {
  // The ADC prescalers share this register and may change while the PLL is on; only a differing
  // PREDIV is refused.
  if (((value ^ cfgr2_) & kCfgr2Prediv) != 0U && (cr_ & kCrPllOn) != 0U) {
    return refuse(CFGR2, "PREDIV can only be changed while PLLON is 0");
  }
  cfgr2_ = value & kRegisters[CFGR2].writable;
  update_clocks();
  return std::nullopt;
}

WriteResult Rcc::write_cfgr3(std::uint32_t value) {
  if ((value & 3U) == 2U) return refuse(CFGR3, "USART1SW = LSE: the LSE is not modelled");
  cfgr3_ = value & kRegisters[CFGR3].writable;
  update_clocks();
  return std::nullopt;
}

// Derives each frequency from the stored registers. With 8 MHz on HSE, PREDIV 0 and PLLMUL code 7,
// SYSCLK is 8 * 9 = 72 MHz; PPRE1 code 4 then halves HCLK to 36 MHz for PCLK1.
void Rcc::update_clocks(bool notify) {
  std::uint32_t sys = kHsiHz;
  switch (sysclk_source()) {
    case ClockSource::Hsi: sys = kHsiHz; break;
    case ClockSource::Hse: sys = options_.hse_hz; break;
    case ClockSource::Pll: {
      const std::uint32_t input =
          (cfgr_ & kCfgrPllSrc) != 0U ? options_.hse_hz / ((cfgr2_ & kCfgr2Prediv) + 1U) : kHsiHz / 2U;
      // Code 0 multiplies by 2 and code 14 by 16. Code 15 would come to 17 and is capped at 16.
      const std::uint32_t mul = ((cfgr_ & kCfgrPllMul) >> 18U) + 2U;
      sys = input * (mul > 16U ? 16U : mul);
      break;
    }
  }
  const std::uint32_t h = sys >> kAhbShift[(cfgr_ >> 4U) & 0xFU];
  const std::uint32_t p1 = h >> kApbShift[(cfgr_ >> 8U) & 7U];
  const std::uint32_t p2 = h >> kApbShift[(cfgr_ >> 11U) & 7U];
  std::uint32_t u = p2;
  switch (cfgr3_ & 3U) {
    case 1U: u = sys; break;
    case 3U: u = kHsiHz; break;
    default: u = p2; break;
  }
  // The comparison has to precede the stores, and the listeners have to follow them: they read the
  // new frequencies back, as the flash check does through sysclk_hz().
  const bool changed = sys != sysclk_ || h != hclk_ || p1 != pclk1_ || p2 != pclk2_ || u != usart1_ck_;
  sysclk_ = sys;
  hclk_ = h;
  pclk1_ = p1;
  pclk2_ = p2;
  usart1_ck_ = u;
  if (changed && notify) {
    for (auto& listener : listeners_) listener();
  }
}

}  // namespace korvel::emu
