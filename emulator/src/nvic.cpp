// The NVIC: its register table, and the exception state of the system
// control space (device interrupt lines, pending, enabled and active
// exceptions, priorities and grouping, which exception is taken next,
// entry and return bookkeeping).
#include "korvel/emu/scs/nvic.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu::scs {

using namespace exception;

namespace {

// clang-format off
constexpr ScsRegister<Nvic> kRegisters[] = {
  // name   offset       words widths     reset read                 write                pure
  {"ICTR",  Nvic::kIctr, 1,    kWordOnly, 0U,   &Nvic::ictr,         nullptr,             true},
  {"ISER",  Nvic::kIser, 8,    kWordOnly, 0U,   &Nvic::enabled_word, &Nvic::set_enable,    true},
  {"ICER",  Nvic::kIcer, 8,    kWordOnly, 0U,   &Nvic::enabled_word, &Nvic::clear_enable,  true},
  {"ISPR",  Nvic::kIspr, 8,    kWordOnly, 0U,   &Nvic::pending_word, &Nvic::set_pending,   true},
  {"ICPR",  Nvic::kIcpr, 8,    kWordOnly, 0U,   &Nvic::pending_word, &Nvic::clear_pending, true},
  {"IABR",  Nvic::kIabr, 8,    kWordOnly, 0U,   &Nvic::active_word,  nullptr,             true},
  {"IPR",   Nvic::kIpr,  60,   kAnyWidth, 0U,   &Nvic::ipr,          nullptr,             true, &Nvic::write_ipr},
  {"STIR",  Nvic::kStir, 1,    kWordOnly, 0U,   nullptr,             &Nvic::stir,          true},
};
// clang-format on

// The bits of bank word `word` that name interrupts the chip has.
constexpr std::uint32_t existing_irqs(unsigned word) {
  // With 82 interrupts the last bank word keeps 82 % 32 = 18 bits, a mask of 0x3FFFF. The formula
  // needs a count that is not a multiple of 32, since a remainder of 0 would give an empty mask.
  return word < Nvic::kIrqWords - 1U    ? 0xFFFFFFFFU
         : word == Nvic::kIrqWords - 1U ? ((1U << (kIrqCount % 32U)) - 1U)
                                        : 0U;
}

}  // namespace

const std::span<const ScsRegister<Nvic>> Nvic::registers{kRegisters};

ReadResult Nvic::read(std::uint32_t offset, unsigned width) {
  return read_register(*this, registers, scs_base_, offset, width);
}

WriteResult Nvic::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  return write_register(*this, registers, scs_base_, offset, width, value);
}

bool Nvic::read_is_pure(std::uint32_t /*offset*/) const {
  return true;  // its registers change only by writes, events and exception entry or return
}

// The line levels are dropped too, so a device that still holds its line high is seen again only
// at its next set_level call.
void Nvic::reset() {
  irq_enabled_ = {};
  irq_pending_ = {};
  irq_line_ = {};
  irq_active_ = {};
  priority_ = {};
  active_ = {};
  system_pending_ = {};
  nesting_ = 0;
  stack_ = {};
  prigroup_ = 0;
}

// --- registers ---------------------------------------------------------------

std::uint32_t Nvic::ictr(unsigned /*word*/) { return kIrqWords - 1U; }

// The table gives each bank 8 words, more than the arrays hold; the words past kIrqWords read as
// 0.
std::uint32_t Nvic::enabled_word(unsigned word) { return word < kIrqWords ? irq_enabled_[word] : 0U; }
std::uint32_t Nvic::pending_word(unsigned word) { return word < kIrqWords ? irq_pending_[word] : 0U; }
std::uint32_t Nvic::active_word(unsigned word) { return word < kIrqWords ? irq_active_[word] : 0U; }

// The setters call this before they touch any state, so a refused write changes nothing. For a
// bank word past the last interrupt the mask is 0: writing 0 passes and any other value is
// refused.
std::optional<AccessError> Nvic::check_irqs(std::string_view bank, unsigned word, std::uint32_t value) const {
  if ((value & ~existing_irqs(word)) != 0U) {
    return refuse(std::string(bank) + std::to_string(word),
                  "write of " + format_hex(value) + " names interrupts this chip does not have (it has 0 to 81)");
  }
  return std::nullopt;
}

// Ones set and zeros leave alone, so a write of 0 is accepted without reporting a change.
WriteResult Nvic::set_enable(unsigned word, std::uint32_t value) {
  if (auto refused = check_irqs("ISER", word, value)) {
    return refused;
  }
  if (word < kIrqWords && value != 0U) {
    irq_enabled_[word] |= value;
    changed();
  }
  return std::nullopt;
}

WriteResult Nvic::clear_enable(unsigned word, std::uint32_t value) {
  if (auto refused = check_irqs("ICER", word, value)) {
    return refused;
  }
  if (word < kIrqWords && value != 0U) {
    irq_enabled_[word] &= ~value;
    changed();
  }
  return std::nullopt;
}

WriteResult Nvic::set_pending(unsigned word, std::uint32_t value) {
  if (auto refused = check_irqs("ISPR", word, value)) {
    return refused;
  }
  if (word < kIrqWords && value != 0U) {
    irq_pending_[word] |= value;
    changed();
  }
  return std::nullopt;
}

WriteResult Nvic::clear_pending(unsigned word, std::uint32_t value) {
  if (auto refused = check_irqs("ICPR", word, value)) {
    return refused;
  }
  if (word < kIrqWords && value != 0U) {
    // A line that is still high keeps its interrupt pending.
    irq_pending_[word] &= ~(value & ~(irq_line_[word] & ~irq_active_[word]));
    changed();
  }
  return std::nullopt;
}

// Packs four priority bytes with the lowest interrupt in the low byte: word 1 holds interrupts 4
// to 7, and interrupt 6 sits in bits 16 to 23.
std::uint32_t Nvic::ipr(unsigned word) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < 4U; ++i) {
    const unsigned e = kFirstIrq + 4U * word + i;
    if (e < kCount) {  // beyond the chip's interrupts: reads 0
      v |= static_cast<std::uint32_t>(priority_[e]) << (8U * i);
    }
  }
  return v;
}

// Goes byte by byte, since the bank takes any access width: a halfword at kIpr + 5 sets the
// priorities of interrupts 5 and 6. Bytes past the last interrupt may be written as 0, so a
// whole-word write can cover the end of the bank.
WriteResult Nvic::write_ipr(std::uint32_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const unsigned e = kFirstIrq + (offset + i - kIpr);
    const std::uint32_t byte = (value >> (8U * i)) & 0xFFU;
    const std::string reg = "IPR of interrupt " + std::to_string(e - kFirstIrq);
    if (e >= kCount) {
      if (byte != 0U) {
        return refuse(reg, "write of " + format_hex(byte) + " to a priority that does not exist");
      }
      continue;
    }
    if ((byte & 0x0FU) != 0U) {
      return refuse(reg, "write of " + format_hex(byte) + ": only the top 4 priority bits are implemented");
    }
    priority_[e] = static_cast<std::uint8_t>(byte);
  }
  changed();
  return std::nullopt;
}

// The value is an interrupt number, not a bit mask. The interrupt becomes pending even when it is
// disabled, and then waits until it is enabled.
WriteResult Nvic::stir(unsigned /*word*/, std::uint32_t value) {
  if (value >= kIrqCount) {
    return refuse("STIR", "write of " + std::to_string(value) + ": this chip has interrupts 0 to 81");
  }
  pend(kFirstIrq + value);
  return std::nullopt;
}

bool Nvic::any_irq_pending() const {
  for (unsigned w = 0; w < kIrqWords; ++w) {
    if (irq_pending_[w] != 0U) {
      return true;
    }
  }
  return false;
}

// --- exception state ---------------------------------------------------------

void Nvic::set_level(unsigned irq_number, bool high) {
  if (irq_number >= kIrqCount) {
    return;
  }
  const unsigned w = irq_number / 32U;
  const std::uint32_t bit = 1U << (irq_number % 32U);
  const std::uint32_t before = irq_line_[w];
  irq_line_[w] = high ? (before | bit) : (before & ~bit);
  // Together with clear_pending and deactivate this keeps a rule: an interrupt whose line is high
  // and which is not active is pending. Lowering the line does not withdraw a pending bit already
  // set.
  if (high && (irq_active_[w] & bit) == 0U) {
    irq_pending_[w] |= bit;
  }
  if (irq_line_[w] != before) {
    changed();
  }
}

// Numbers below kFirstIrq index the system flags, higher ones the interrupt bank words. An
// interrupt number the chip lacks sets nothing.
void Nvic::pend(unsigned e) {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    if (n < kIrqCount) {
      irq_pending_[n / 32U] |= 1U << (n % 32U);
    }
  } else {
    system_pending_[e] = true;
  }
  changed();
}

bool Nvic::pending(unsigned e) const {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    return n < kIrqCount && (irq_pending_[n / 32U] & (1U << (n % 32U))) != 0U;
  }
  return system_pending_[e];
}

bool Nvic::active(unsigned e) const { return e < kCount && active_[e]; }

// System exceptions have no enable bit here and count as enabled.
bool Nvic::enabled(unsigned e) const {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    return n < kIrqCount && (irq_enabled_[n / 32U] & (1U << (n % 32U))) != 0U;
  }
  return true;
}

// The fixed priorities are negative, so they rank above every configurable one, which is a byte
// from 0 up. Lower means more urgent.
int Nvic::priority(unsigned e) const {
  switch (e) {
    case kReset:
      return -3;
    case kNmi:
      return -2;
    case kHardFault:
      return -1;
    default:
      return priority_[e];
  }
}

// Keeps the bits that decide preemption and drops the subpriority. With prigroup_ 4 the mask is
// 0xE0, so priority 0x70 falls in group 0x60. With 7 the mask is 0 and all configurable priorities
// share one group.
int Nvic::group_of(std::uint32_t value) const {
  const std::uint32_t mask = (0xFFU << (prigroup_ + 1U)) & 0xFFU;
  return static_cast<int>(value & mask);
}

// Negative priorities bypass the mask, which would turn them into ordinary positive groups.
int Nvic::group_priority(unsigned e) const {
  const int p = priority(e);
  return p < 0 ? p : group_of(static_cast<std::uint32_t>(p));
}

// Looks at the whole stack, not just its top, because the newest exception need not be the most
// urgent: priorities can be rewritten while handlers are active.
int Nvic::active_priority() const {
  int best = kThreadPriority;
  for (unsigned i = 0; i < nesting_; ++i) {
    best = std::min(best, group_priority(stack_[i]));
  }
  return best;
}

unsigned Nvic::highest_pending() const {
  // Asked before nearly every pass the idle skip repeats, and mostly
  // nothing is pending: the flags as two words first.
  static_assert(sizeof system_pending_ == 2U * sizeof(std::uint64_t));
  std::array<std::uint64_t, 2> system{};
  // Copying the bytes reads the flags as words without breaking the aliasing rules.
  std::memcpy(system.data(), system_pending_.data(), sizeof system);
  std::uint32_t irqs = 0;
  for (unsigned w = 0; w < kIrqWords; ++w) {
    irqs |= irq_pending_[w] & irq_enabled_[w];
  }
  if ((system[0] | system[1]) == 0U && irqs == 0U) {
    return 0;
  }
  unsigned best = 0;
  int best_group = 0;
  int best_prio = 0;
  auto consider = [&](unsigned e) {
    const int g = group_priority(e);
    const int p = priority(e);
    // While best is 0 nothing has been considered, so the zeros in best_group and best_prio are
    // not compared. Group decides first, then the full priority: under mask 0xE0, 0x40 beats 0x50
    // although both are in group 0x40. The comparisons are strict and the scan rises, so a full
    // tie goes to the lower exception number.
    if (best == 0 || g < best_group || (g == best_group && p < best_prio)) {
      best = e;
      best_group = g;
      best_prio = p;
    }
  };
  for (unsigned e = kNmi; e < kFirstIrq; ++e) {
    if (system_pending_[e]) {
      consider(e);
    }
  }
  for (unsigned w = 0; w < kIrqWords; ++w) {
    std::uint32_t bits = irq_pending_[w] & irq_enabled_[w];
    while (bits != 0U) {
      const unsigned b = static_cast<unsigned>(std::countr_zero(bits));
      // Clears the lowest set bit, the one just found, so the loop runs once per pending
      // interrupt.
      bits &= bits - 1U;
      consider(kFirstIrq + w * 32U + b);
    }
  }
  return best;
}

// Testing the best candidate is enough, since no other has a lower group. The comparison is
// strict: under mask 0xE0, a pending 0x40 does not interrupt execution at group 0x40, even if the
// running handler has 0x50.
unsigned Nvic::takeable(int execution_priority) const {
  const unsigned e = highest_pending();
  if (e != 0 && group_priority(e) < execution_priority) {
    return e;
  }
  return 0;
}

// Entry moves the exception from pending to active and puts it on top of the stack. The caller
// passes an exception number below kCount, as takeable returns; 0 means none and must not come
// here.
void Nvic::activate(unsigned e) {
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    irq_pending_[n / 32U] &= ~(1U << (n % 32U));
    irq_active_[n / 32U] |= 1U << (n % 32U);
  } else {
    system_pending_[e] = false;
  }
  active_[e] = true;
  stack_[nesting_++] = e;
  changed();
}

// An exception that is not active, or out of range, is ignored, so the stack and the active flags
// stay in step.
void Nvic::deactivate(unsigned e) {
  if (e >= kCount || !active_[e]) {
    return;
  }
  active_[e] = false;
  if (e >= kFirstIrq) {
    const unsigned n = e - kFirstIrq;
    const std::uint32_t bit = 1U << (n % 32U);
    irq_active_[n / 32U] &= ~bit;
    if ((irq_line_[n / 32U] & bit) != 0U) {
      irq_pending_[n / 32U] |= bit;  // level still high: pending again
    }
  }
  // The exception need not be on top. With a stack of 5, 20, 33, ending 20 finds it at i = 2,
  // moves 33 down to index 1 and leaves a depth of 2.
  for (unsigned i = nesting_; i > 0; --i) {
    if (stack_[i - 1] == e) {
      std::copy(stack_.begin() + i, stack_.begin() + nesting_, stack_.begin() + (i - 1));
      --nesting_;
      break;
    }
  }
  changed();
}

// The most recently entered exception still active, or 0 when there is none.
unsigned Nvic::current() const { return nesting_ == 0 ? 0 : stack_[nesting_ - 1]; }

}  // namespace korvel::emu::scs
