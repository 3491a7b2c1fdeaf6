/*
 * Emulates the USART1 register block, turning register accesses into frames on a wire and frames
 * into status flags and interrupts. A write to TDR moves into the shift register when it is free,
 * which drives the frame's edges and schedules frame_sent() at its end. In the other direction the
 * receiver calls frame(), line_idle() and busy(), which update isr_. The interrupt line is derived
 * from isr_, cr1_ and cr3_ in update_irq(), so code that changes a flag or enable feeding it must
 * call that afterwards. Accesses the model does not support are refused with a message.
 */
#include "korvel/emu/peripherals/usart.hpp"

#include "korvel/emu/peripherals/gpio.hpp"
#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu {

namespace {

constexpr BitField kCr1Fields[] = {
    {"UE", 0},      {"UESM", 1},    {"RE", 2},       {"TE", 3},      {"IDLEIE", 4},  {"RXNEIE", 5},
    {"TCIE", 6},    {"TXEIE", 7},   {"PEIE", 8},     {"PS", 9},      {"PCE", 10},    {"WAKE", 11},
    {"M0", 12},     {"MME", 13},    {"CMIE", 14},    {"OVER8", 15},  {"DEDT", 16, 5}, {"DEAT", 21, 5},
    {"RTOIE", 26},  {"EOBIE", 27},  {"M1", 28},
};
constexpr BitField kCr2Fields[] = {
    {"ADDM7", 4},  {"LBDL", 5},    {"LBDIE", 6},   {"LBCL", 8},     {"CPHA", 9},      {"CPOL", 10},
    {"CLKEN", 11}, {"STOP", 12, 2}, {"LINEN", 14}, {"SWAP", 15},    {"RXINV", 16},    {"TXINV", 17},
    {"DATAINV", 18}, {"MSBFIRST", 19}, {"ABREN", 20}, {"ABRMOD", 21, 2}, {"RTOEN", 23}, {"ADD", 24, 8},
};
constexpr BitField kCr3Fields[] = {
    {"EIE", 0},    {"IREN", 1},   {"IRLP", 2},    {"HDSEL", 3},   {"NACK", 4},    {"SCEN", 5},
    {"DMAR", 6},   {"DMAT", 7},   {"RTSE", 8},    {"CTSE", 9},    {"CTSIE", 10},  {"ONEBIT", 11},
    {"OVRDIS", 12}, {"DDRE", 13}, {"DEM", 14},    {"DEP", 15},    {"SCARCNT", 17, 3}, {"WUS", 20, 2},
    {"WUFIE", 22},
};
constexpr BitField kBrrFields[] = {{"DIV_Fraction", 0, 4}, {"DIV_Mantissa", 4, 12}};
constexpr BitField kGtprFields[] = {{"PSC", 0, 8}, {"GT", 8, 8}};
constexpr BitField kRtorFields[] = {{"RTO", 0, 24}, {"BLEN", 24, 8}};
constexpr BitField kRqrFields[] = {{"ABRRQ", 0}, {"SBKRQ", 1}, {"MMRQ", 2}, {"RXFRQ", 3}, {"TXFRQ", 4}};
constexpr BitField kIcrFields[] = {
    {"PECF", 0}, {"FECF", 1},  {"NCF", 2},    {"ORECF", 3},  {"IDLECF", 4}, {"TCCF", 6},
    {"LBDCF", 8}, {"CTSCF", 9}, {"RTOCF", 11}, {"EOBCF", 12}, {"CMCF", 17},  {"WUCF", 20},
};
constexpr BitField kDataFields[] = {{"DATA", 0, 8}, {"DR8", 8}};

// These follow the row order of kRegisters and serve as the register index in the switches below,
// so a row and its enumerator must move together.
enum Index : unsigned { CR1, CR2, CR3, BRR, GTPR, RTOR, RQR, ISR, ICR, RDR, TDR };

// clang-format off
constexpr RegisterInfo kRegisters[] = {
  // name    offset reset        writable     read-only    fixed        fields
  {"CR1",    0x00, 0x00000000U, 0x000001FDU, 0x00000000U, 0x1FFFFE02U, kCr1Fields,  RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
  {"CR2",    0x04, 0x00000000U, 0x00000000U, 0x00000000U, 0xFFFFFF70U, kCr2Fields,  RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
  {"CR3",    0x08, 0x00000000U, 0x00000001U, 0x00000000U, 0x007EFFFEU, kCr3Fields,  RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
  {"BRR",    0x0C, 0x00000000U, 0x0000FFFFU, 0x00000000U, 0x00000000U, kBrrFields,  RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
  {"GTPR",   0x10, 0x00000000U, 0x00000000U, 0x00000000U, 0x0000FFFFU, kGtprFields, RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
  {"RTOR",   0x14, 0x00000000U, 0x00000000U, 0x00000000U, 0xFFFFFFFFU, kRtorFields, RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
  {"RQR",    0x18, 0x00000000U, 0x00000008U, 0x00000000U, 0x00000017U, kRqrFields,  RegisterKind::WriteOnly, kHalfOrWord, kPureRead},
  {"ISR",    0x1C, 0x000000C0U, 0x00000000U, 0x007FDFFFU, 0x00000000U, {},          RegisterKind::ReadOnly,  kHalfOrWord, kPureRead},
  {"ICR",    0x20, 0x00000000U, 0x00121B5FU, 0x00000000U, 0x00000000U, kIcrFields,  RegisterKind::WriteOnly, kHalfOrWord, kPureRead},
  {"RDR",    0x24, 0x00000000U, 0x00000000U, 0x000001FFU, 0x00000000U, kDataFields, RegisterKind::ReadOnly,  kHalfOrWord},
  {"TDR",    0x28, 0x00000000U, 0x000000FFU, 0x00000000U, 0x00000100U, kDataFields, RegisterKind::ReadWrite, kHalfOrWord, kPureRead},
};
// clang-format on

constexpr std::uint32_t kUe = Usart::kCr1Ue;
constexpr std::uint32_t kRe = Usart::kCr1Re;
constexpr std::uint32_t kTe = Usart::kCr1Te;
constexpr std::uint32_t kIdleie = Usart::kCr1Idleie;
constexpr std::uint32_t kRxneie = Usart::kCr1Rxneie;
constexpr std::uint32_t kTcie = Usart::kCr1Tcie;
constexpr std::uint32_t kTxeie = Usart::kCr1Txeie;
constexpr std::uint32_t kPeie = Usart::kCr1Peie;
constexpr std::uint32_t kEie = 1U << 0U;  // CR3
constexpr std::uint32_t kRxfrq = 1U << 3U;
// TXE and TC set, matching the reset column of ISR: the transmitter begins empty, and write_tdr()
// relies on TXE being 1 to accept the first byte.
constexpr std::uint32_t kIsrReset = 0xC0U;
constexpr unsigned kFrameBits = 10U;

}  // namespace

// The receiver gets this object as its client but is not started here; update_receiver() does that
// once UE and RE are both set.
Usart::Usart(Scheduler& scheduler, InterruptLines& irqs, const Rcc& rcc, const GpioPort& porta)
    : RegisterBlock("USART1", kBase, 0x400U, kRegisters), scheduler_(scheduler), irqs_(irqs), rcc_(rcc),
      porta_(porta), receiver_(scheduler, rx_wire_, *this) {
  isr_ = kIsrReset;
}

Usart::~Usart() {
  if (tx_event_) scheduler_.cancel(*tx_event_);
}

void Usart::reset() {
  // Stopping may call back into busy(), which edits isr_, so it comes before the registers are
  // given their reset values.
  receiver_.stop();
  // Without this, frame_sent() would later run for a frame that the reset has dropped.
  if (tx_event_) scheduler_.cancel(*tx_event_);
  tx_event_.reset();
  tx_wire_.reset(scheduler_.now());
  cr1_ = 0;
  cr3_ = 0;
  brr_ = 0;
  isr_ = kIsrReset;
  rdr_ = 0;
  rdr_frame_ = {};
  tdr_ = 0;
  shifting_ = false;
  frames_shifted_ = 0;
  clear_last_reads();
  irq_level_ = false;
  // The level is forced low directly instead of through update_irq(), which passes on nothing but
  // changes.
  irqs_.set_level(kIrq, false);
}

const char* Usart::clock_off_reason() const { return rcc_.usart1_enabled() ? nullptr : "clock of USART1 is off"; }

// Computed anew on each call. The receiver asks for it when it finds a start edge, so a new
// divisor applies from the next frame.
BitClock Usart::bit_clock() const { return BitClock::from_divisor(brr_, rcc_.usart1_kernel_hz()); }

// The receiver asks this once per frame, when it confirms the start bit; routing the pin away
// later in the frame does not stop that frame.
bool Usart::connected() const { return porta_.routed_to(kRxPin, kAlternate); }

void Usart::set_stuck_transmitter(bool stuck) {
  stuck_ = stuck;
  // A byte written while the transmitter was stuck is still in TDR with TXE at 0, and releasing
  // the transmitter sends it at once.
  if (!stuck_ && !shifting_ && (isr_ & kTxe) == 0U) {
    load_shift_register();
    update_irq();
  }
}

// Looks at the stored values without side effects, unlike read_register(), where reading RDR
// consumes the byte.
std::uint32_t Usart::peek_register(unsigned index) const {
  switch (index) {
    case CR1: return cr1_;
    case CR3: return cr3_;
    case BRR: return brr_;
    case ISR: return isr_;
    case RDR: return rdr_;
    case TDR: return tdr_;
    default: return 0U;  // CR2, GTPR, RTOR hold only their reset values
  }
}

std::uint32_t Usart::read_register(unsigned index) {
  // Reading RDR clears RXNE but leaves the value in place, so a second read returns the same byte
  // without another Read event.
  if (index == RDR && (isr_ & kRxne) != 0U) {
    isr_ &= ~kRxne;
    update_irq();
    report(UsartRxEventKind::Read, rdr_frame_);
  }
  return peek_register(index);
}

WriteResult Usart::write_register(unsigned index, std::uint32_t value, std::uint32_t /*lanes*/) {
  switch (index) {
    case CR1: return write_cr1(value);
    case CR3:
      cr3_ = value;
      update_irq();
      return std::nullopt;
    case BRR:
      if ((cr1_ & kUe) != 0U) return refuse(BRR, "BRR can only be written while UE is 0");
      brr_ = value;
      return std::nullopt;
    case RQR:
      // Throws away the unread byte by clearing RXNE alone; error flags such as ORE stay until
      // they are cleared through ICR.
      if ((value & kRxfrq) != 0U) {
        const bool waiting = (isr_ & kRxne) != 0U;
        isr_ &= ~kRxne;
        update_irq();
        if (waiting) report(UsartRxEventKind::Flushed, rdr_frame_);
      }
      return std::nullopt;
    case ICR: {
      // Taken before the flags go away, so the report names just the errors that were really set.
      // With ORE alone set, writing 0xA (FE and ORE) reports 0x8.
      const std::uint32_t errors = isr_ & value & (kFe | kNf | kOre);
      isr_ &= ~(value & (kPe | kFe | kNf | kOre | kIdle | kTc));
      update_irq();
      if (errors != 0U) report(UsartRxEventKind::ErrorsCleared, rdr_frame_, errors);
      return std::nullopt;
    }
    case TDR: return write_tdr(value);
    default: return std::nullopt;  // CR2, GTPR, RTOR: only their reset values pass the table
  }
}

WriteResult Usart::write_cr1(std::uint32_t value) {
  const bool ue = (value & kUe) != 0U;
  const bool was_ue = (cr1_ & kUe) != 0U;
  // Checking on the rising edge of UE is enough, because BRR cannot be written while UE is 1.
  if (ue && !was_ue && brr_ < 16U) {
    return refuse(CR1, "UE set while BRR is " + std::to_string(brr_) + ": BRR must be at least 16");
  }
  // Both refusals come before cr1_ is touched, so a refused write leaves the registers as they
  // were.
  if (shifting_ && (!ue || (value & kTe) == 0U)) {
    return refuse(CR1, "clearing UE or TE while a frame is being sent is not modelled");
  }
  const bool was_rxneie = (cr1_ & kRxneie) != 0U;
  // Remembered now because turning UE off overwrites isr_, and the loss of an unread byte must
  // still be reported.
  const bool waiting = (isr_ & kRxne) != 0U;
  cr1_ = value;
  if (was_ue && !ue) {
    // The chip stops at once and sets the status flags back to their reset values.
    isr_ = kIsrReset;
    if (waiting) report(UsartRxEventKind::Flushed, rdr_frame_);
  }
  const bool rxneie = (cr1_ & kRxneie) != 0U;
  if (rxneie != was_rxneie) {
    report(rxneie ? UsartRxEventKind::RxInterruptOn : UsartRxEventKind::RxInterruptOff, rdr_frame_);
  }
  isr_ &= ~(kTeack | kReack);
  if (ue && (cr1_ & kTe) != 0U) isr_ |= kTeack;
  if (ue && (cr1_ & kRe) != 0U) isr_ |= kReack;
  // Must follow the assignment to cr1_, which it reads to decide whether the receiver runs.
  update_receiver();
  // A byte left waiting in TDR (stuck transmitter, or TE set again) goes out when it can.
  if (!shifting_ && !stuck_ && (isr_ & kTxe) == 0U && (isr_ & kTeack) != 0U) load_shift_register();
  update_irq();
  return std::nullopt;
}

// Acts on changes alone, so CR1 writes that leave UE and RE set do not disturb a frame being
// received. Switching off drops a frame in progress.
void Usart::update_receiver() {
  const bool on = (cr1_ & kUe) != 0U && (cr1_ & kRe) != 0U;
  if (on && !receiver_.running()) {
    receiver_.start();
  } else if (!on && receiver_.running()) {
    receiver_.stop();
    isr_ &= ~kBusy;
  }
}

WriteResult Usart::write_tdr(std::uint32_t value) {
  if ((cr1_ & (kUe | kTe)) != (kUe | kTe)) {
    return refuse(TDR, "TDR written while the transmitter is off (UE and TE must be 1)");
  }
  if ((isr_ & kTxe) == 0U) {
    return refuse(TDR, "TDR written while TXE is 0: the byte waiting in TDR would be lost");
  }
  tdr_ = value & 0xFFU;
  // If the shift register is free, the load below sets TXE again at once, so software can queue a
  // second byte while the first is going out.
  isr_ &= ~(kTxe | kTc);
  if (!shifting_ && !stuck_) load_shift_register();
  update_irq();
  return std::nullopt;
}

// Drives the complete frame ahead of time, least significant bit first: start edge now, data bit n
// at n + 1 bits, stop bit at 9 bits, end at 10. The pin routing is read once and holds for the
// whole frame. If the pin is not routed, no edges are made, but the frame still takes its time and
// is reported with on_pin false.
void Usart::load_shift_register() {
  const Time start = scheduler_.now();
  const BitClock clock = bit_clock();
  shift_.value = static_cast<std::uint8_t>(tdr_);
  shift_.start = start;
  shift_.end = start + clock.bits(kFrameBits);
  shift_.index = frames_shifted_++;
  shift_on_pin_ = porta_.routed_to(kTxPin, kAlternate);
  shifting_ = true;
  isr_ |= kTxe;
  isr_ &= ~kTc;
  if (shift_on_pin_) {
    tx_wire_.drive(start, false);
    for (unsigned bit = 0; bit < 8U; ++bit) {
      tx_wire_.drive(start + clock.bits(bit + 1U), ((static_cast<unsigned>(shift_.value) >> bit) & 1U) != 0U);
    }
    tx_wire_.drive(start + clock.bits(kFrameBits - 1U), true);
  }
  tx_event_ = scheduler_.at(shift_.end, [this] {
    tx_event_.reset();
    frame_sent();
  });
}

void Usart::frame_sent() {
  shifting_ = false;
  // Copied first because loading the next byte overwrites shift_ and shift_on_pin_, and the
  // callback needs the frame that has just ended.
  const LineByte sent = shift_;
  const bool on_pin = shift_on_pin_;
  if ((isr_ & kTxe) == 0U && !stuck_ && (cr1_ & (kUe | kTe)) == (kUe | kTe)) {
    // The event runs at the frame's end, so the new start bit begins exactly there, with no gap
    // and without TC being set.
    load_shift_register();  // back to back
  } else if ((isr_ & kTxe) != 0U) {
    isr_ |= kTc;
  }
  update_irq();
  if (on_transmit_) on_transmit_(sent, on_pin);
}

void Usart::frame(const LineByte& f) {
  // An unread byte blocks the new one: ORE is set, while RDR, FE and NF stay unchanged. The
  // Overrun event carries the lost frame, not the one kept in RDR.
  const bool lost = (isr_ & kRxne) != 0U;
  if (lost) {
    isr_ |= kOre;  // the byte is lost; RDR keeps the unread one
  } else {
    rdr_ = f.value;
    rdr_frame_ = f;
    isr_ |= kRxne;
    if (has(f.fault, ByteFault::Framing)) isr_ |= kFe;
    if (has(f.fault, ByteFault::Noise)) isr_ |= kNf;
  }
  update_irq();
  report(lost ? UsartRxEventKind::Overrun : UsartRxEventKind::Received, f);
}

void Usart::report(UsartRxEventKind kind, const LineByte& frame, std::uint32_t cleared) {
  if (on_receive_) on_receive_(UsartRxEvent{kind, scheduler_.now(), frame, cleared});
}

void Usart::line_idle() {
  isr_ |= kIdle;
  update_irq();
}

// No update_irq() is needed, because BUSY is not among the flags that raise the interrupt.
void Usart::busy(bool on) {
  if (on) {
    isr_ |= kBusy;
  } else {
    isr_ &= ~kBusy;
  }
}

// The line is a level: it stays high while an enabled flag remains set. ORE counts under both
// RXNEIE and EIE, so reading RDR after an overrun does not lower the line; ORE must be cleared as
// well. The interrupt controller is told of changes alone.
void Usart::update_irq() {
  const std::uint32_t f = isr_;
  const bool level = ((cr1_ & kRxneie) != 0U && (f & (kRxne | kOre)) != 0U) ||
                     ((cr1_ & kIdleie) != 0U && (f & kIdle) != 0U) ||
                     ((cr1_ & kTxeie) != 0U && (f & kTxe) != 0U) ||
                     ((cr1_ & kTcie) != 0U && (f & kTc) != 0U) ||
                     ((cr3_ & kEie) != 0U && (f & (kFe | kNf | kOre)) != 0U) ||
                     ((cr1_ & kPeie) != 0U && (f & kPe) != 0U);
  if (level != irq_level_) {
    irq_level_ = level;
    irqs_.set_level(kIrq, level);
  }
}

}  // namespace korvel::emu
