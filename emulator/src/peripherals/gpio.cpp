/*
 * Models one GPIO port: its registers and the levels of its 16 pins. Levels are not stored;
 * levels() derives them from mode, output data, output type, pull and outside drive, and an IDR
 * read returns that result. Code that may move a pin takes levels() first, makes its change and
 * passes the old value to changed(), which tells the observer about each pin that differs. Bus
 * accesses arrive through RegisterBlock, which applies the tables below and the clock check before
 * write_register() runs.
 */
#include "korvel/emu/peripherals/gpio.hpp"

#include <stdexcept>

#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu {

namespace {

constexpr BitField kModerFields[] = {
    {"MODER0", 0, 2},   {"MODER1", 2, 2},   {"MODER2", 4, 2},   {"MODER3", 6, 2},
    {"MODER4", 8, 2},   {"MODER5", 10, 2},  {"MODER6", 12, 2},  {"MODER7", 14, 2},
    {"MODER8", 16, 2},  {"MODER9", 18, 2},  {"MODER10", 20, 2}, {"MODER11", 22, 2},
    {"MODER12", 24, 2}, {"MODER13", 26, 2}, {"MODER14", 28, 2}, {"MODER15", 30, 2},
};
constexpr BitField kPupdrFields[] = {
    {"PUPDR0", 0, 2},   {"PUPDR1", 2, 2},   {"PUPDR2", 4, 2},   {"PUPDR3", 6, 2},
    {"PUPDR4", 8, 2},   {"PUPDR5", 10, 2},  {"PUPDR6", 12, 2},  {"PUPDR7", 14, 2},
    {"PUPDR8", 16, 2},  {"PUPDR9", 18, 2},  {"PUPDR10", 20, 2}, {"PUPDR11", 22, 2},
    {"PUPDR12", 24, 2}, {"PUPDR13", 26, 2}, {"PUPDR14", 28, 2}, {"PUPDR15", 30, 2},
};
constexpr BitField kLckrFields[] = {{"LCK", 0, 16}, {"LCKK", 16}};

// The values are row positions in the register tables, so the order here must match the order of
// the rows.
enum Index : unsigned { MODER, OTYPER, OSPEEDR, PUPDR, IDR, ODR, BSRR, LCKR, AFRL, AFRH, BRR };

constexpr std::uint32_t kAll = 0xFFFFFFFFU;
constexpr std::uint32_t kPins = 0x0000FFFFU;

// Port A and B leave reset with the debug port's pins set up; every table
// entry but the three reset values is the same for all ports.
#define KORVEL_GPIO_TABLE(moder, ospeedr, pupdr)                                                      \
  {                                                                                                   \
    /* name      offset reset    writable read-only fixed fields */                                   \
    {"MODER",   0x00, moder,   kAll,  0,     0,      kModerFields, RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"OTYPER",  0x04, 0,       kPins, 0,     0,      {},           RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"OSPEEDR", 0x08, ospeedr, kAll,  0,     0,      {},           RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"PUPDR",   0x0C, pupdr,   kAll,  0,     0,      kPupdrFields, RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"IDR",     0x10, 0,       0,     kPins, 0,      {},           RegisterKind::ReadOnly,  kAnyWidth, kPureRead}, \
    {"ODR",     0x14, 0,       kPins, 0,     0,      {},           RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"BSRR",    0x18, 0,       kAll,  0,     0,      {},           RegisterKind::WriteOnly, kAnyWidth, kPureRead}, \
    {"LCKR",    0x1C, 0,       0,     0,     0x1FFFFU, kLckrFields, RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"AFRL",    0x20, 0,       kAll,  0,     0,      {},           RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"AFRH",    0x24, 0,       kAll,  0,     0,      {},           RegisterKind::ReadWrite, kAnyWidth, kPureRead}, \
    {"BRR",     0x28, 0,       kPins, 0,     0,      {},           RegisterKind::WriteOnly, kAnyWidth, kPureRead}, \
  }

// In the two-bit fields, MODER 0xA8000000 puts pins 13, 14 and 15 in mode 10, alternate function.
// PUPDR 0x64000000 pulls 13 and 15 up and 14 down, and OSPEEDR sets pin 13 to 11.
constexpr RegisterInfo kPortA[] = KORVEL_GPIO_TABLE(0xA8000000U, 0x0C000000U, 0x64000000U);
// Here pins 3 and 4 start in alternate function mode, pin 4 has its pull-up on and pin 3 has speed
// 11.
constexpr RegisterInfo kPortB[] = KORVEL_GPIO_TABLE(0x00000280U, 0x000000C0U, 0x00000100U);
constexpr RegisterInfo kOther[] = KORVEL_GPIO_TABLE(0U, 0U, 0U);
#undef KORVEL_GPIO_TABLE

std::span<const RegisterInfo> table_of(char port) {
  if (port == 'A') return kPortA;
  if (port == 'B') return kPortB;
  return kOther;
}

std::string name_of(char port) { return std::string("GPIO") + port; }

}  // namespace

// Ports lie 0x400 apart, so port D is at 0x48000C00. A letter outside A to F throws, which also
// ends the construction of such a port.
std::uint32_t GpioPort::base_of(char port) {
  if (port < 'A' || port > 'F') throw std::invalid_argument("no GPIO port " + std::string(1, port));
  return 0x48000000U + 0x400U * static_cast<std::uint32_t>(port - 'A');
}

// The clock message is built once and kept as a member, because clock_off_reason() returns a
// pointer into it.
GpioPort::GpioPort(char port, const Rcc& rcc)
    : RegisterBlock(name_of(port), base_of(port), 0x400U, table_of(port)), port_(port), rcc_(rcc),
      clock_off_("clock of " + name_of(port) + " is off") {
  reset();
}

const char* GpioPort::clock_off_reason() const { return rcc_.gpio_enabled(port_) ? nullptr : clock_off_.c_str(); }

// Restores the registers but leaves external_mask_ and external_level_ alone: what drives the pins
// from outside does not go away with a port reset. Pins whose level moves as a result are
// reported.
void GpioPort::reset() {
  const std::uint32_t before = levels();
  const auto table = registers();
  moder_ = table[MODER].reset;
  otyper_ = 0;
  ospeedr_ = table[OSPEEDR].reset;
  pupdr_ = table[PUPDR].reset;
  odr_ = 0;
  afr_ = 0;
  clear_last_reads();
  changed(before);
}

std::uint32_t GpioPort::levels() const {
  std::uint32_t out = 0;
  for (unsigned pin = 0; pin < 16U; ++pin) {
    const std::uint32_t bit = 1U << pin;
    const PinMode m = mode(pin);
    bool high = false;
    // An analog pin reads low whatever drives it.
    if (m == PinMode::Analog) {
      high = false;
    } else if (m == PinMode::Output && ((odr_ & bit) == 0U || (otyper_ & bit) == 0U)) {
      high = (odr_ & bit) != 0U;  // push-pull, or open drain pulling low
    } else if ((external_mask_ & bit) != 0U) {
      // Reached by pins that do not drive: inputs, alternate functions and open-drain outputs
      // whose data bit is 1. An outside level takes precedence over the pull.
      high = (external_level_ & bit) != 0U;
    } else {
      // With no outside level the pull decides, and a pin without pull-up reads low. An open-drain
      // output set to 1 with its pull-up on therefore reads high.
      high = pull(pin) == PinPull::Up;
    }
    if (high) out |= bit;
  }
  return out;
}

// An empty level releases the pin. Its old bit in external_level_ may remain, since levels()
// ignores it while the mask bit is clear. The pin number must be below 16.
void GpioPort::set_external(unsigned pin, std::optional<bool> level) {
  const std::uint32_t before = levels();
  const std::uint32_t bit = 1U << pin;
  if (level) {
    external_mask_ |= bit;
    external_level_ = *level ? (external_level_ | bit) : (external_level_ & ~bit);
  } else {
    external_mask_ &= ~bit;
  }
  changed(before);
}

// Must be called after the new state is stored, since it computes the levels again. The loop ends
// once no differing bit is left, and pins are reported in ascending order.
void GpioPort::changed(std::uint32_t before) {
  if (!observer_) return;
  const std::uint32_t after = levels();
  std::uint32_t diff = before ^ after;
  for (unsigned pin = 0; diff != 0U; ++pin, diff >>= 1U) {
    if ((diff & 1U) != 0U) observer_(pin, (after >> pin & 1U) != 0U);
  }
}

std::uint32_t GpioPort::peek_register(unsigned index) const {
  switch (index) {
    case MODER: return moder_;
    case OTYPER: return otyper_;
    case OSPEEDR: return ospeedr_;
    case PUPDR: return pupdr_;
    case IDR: return levels();
    case ODR: return odr_;
    case AFRL: return static_cast<std::uint32_t>(afr_);
    case AFRH: return static_cast<std::uint32_t>(afr_ >> 32U);
    default: return 0U;  // LCKR stays 0; BSRR and BRR read 0
  }
}

WriteResult GpioPort::write_register(unsigned index, std::uint32_t value, std::uint32_t /*lanes*/) {
  // The levels are needed only for the comparison in changed(), which returns at once without an
  // observer, so the pin walk is skipped then.
  const std::uint32_t before = observer_ ? levels() : 0U;
  switch (index) {
    case MODER: moder_ = value; break;
    case OTYPER: otyper_ = value; break;
    case OSPEEDR: ospeedr_ = value; break;
    // Both bits of a field are set exactly when value & (value >> 1) has the field's low bit set.
    // The 0x55555555 mask drops hits that span two fields. For 0xC this gives 0x4, widened to 0xC
    // for the message, which names PUPDR1. The refusal comes before the store, so the old pulls
    // remain.
    case PUPDR: {
      // 11 in a pin's field is reserved.
      const std::uint32_t both = value & (value >> 1U) & 0x55555555U;
      if (both != 0U) return refuse(index, "reserved value 11 in " + describe_bits(info(index).fields, both | (both << 1U)));
      pupdr_ = value;
      break;
    }
    case ODR: odr_ = value; break;
    // The upper half clears pins and the lower half sets them. Setting is applied last, so
    // 0x00010001 leaves pin 0 high.
    case BSRR: odr_ = (odr_ & ~(value >> 16U)) | (value & kPins); break;
    // afr_ holds both registers as one 64-bit value, four bits per pin, so each write must
    // preserve the other half.
    case AFRL: afr_ = (afr_ & 0xFFFFFFFF00000000ULL) | value; break;
    case AFRH: afr_ = (afr_ & 0xFFFFFFFFULL) | (static_cast<std::uint64_t>(value) << 32U); break;
    case BRR: odr_ &= ~value; break;
    default: break;  // LCKR: only its reset value passes the table
  }
  changed(before);
  return std::nullopt;
}

}  // namespace korvel::emu
