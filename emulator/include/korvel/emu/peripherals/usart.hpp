// USART1 of the STM32F303xC at 0x40013800, interrupt line 37, with its two
// wires: TX (PA9) and RX (PA10), both in alternate function 7.
//
//   korvel::emu::Usart usart(scheduler, irqs, rcc, porta);
//   korvel::emu::SerialLine host(scheduler, usart.rx_wire(), usart.tx_wire());  // serial_line.hpp
//   usart.on_transmit([&](const korvel::emu::LineByte& f, bool on_pin) { sent.push_back(f); });
//   usart.tx_wire().on_edge(...);   // every level change of TX, for a trace
//   usart.reset();
//
// Frame format: 8 data bits, no parity, 1 stop bit, 16x oversampling. The
// bit time is BRR / f_ck with f_ck the USART1 kernel clock of RCC
// (CFGR3 USART1SW), taken at each start edge and each transmitted frame.
//
// Receiver (UE and RE set): a UartReceiver (serial_wire.hpp) samples the RX
// wire at its own bit time. Bytes reach it only while PA10 is in alternate
// function 7. A completed frame sets RXNE with the byte in RDR, together
// with FE for a low stop bit and NF for disagreeing samples; when RXNE is
// still set, ORE is set instead and the byte is lost (RDR keeps the old
// one, FE/NF are not raised for the lost byte). IDLE is set once the line
// has been high for one character (10 bit times) after a frame, once per
// frame received (a new IDLE needs a new byte first). BUSY is set from the
// confirmed start bit to the frame's end. Reading RDR clears RXNE; RQR
// RXFRQ clears RXNE; ICR clears PE, FE, NF, ORE, IDLE and TC.
//
// Transmitter (UE and TE set): a TDR write clears TXE and TC; the byte moves
// into the shift register at once when it is empty (TXE sets again), and a
// frame takes 10 bit times on the TX wire. At its end the next byte moves
// in (back to back) or, with TDR empty, TC sets. The TX wire follows the
// shift register only while PA9 is in alternate function 7; otherwise it
// stays idle high (the frame still takes its time and is reported with
// on_pin false). Reported frames are numbered from 0 since reset(). A stuck transmitter (set_stuck_transmitter) moves no
// further byte out of TDR: after the next TDR write TXE and TC stay 0
// until it is released; a frame already in the shift register finishes.
// The fault stays armed across reset().
//
// TEACK = UE and TE, REACK = UE and RE, at once. Clearing UE sets every
// ISR flag back to its reset value (TXE, TC) and drops a byte waiting in
// TDR, as the chip does.
//
// The receive side can be watched byte by byte (on_receive): every frame
// the receiver completes goes into RDR or is lost to an overrun, and every
// byte in RDR is read by the core or flushed unread; with the error flags
// the core clears and the receive-data interrupt enable, this is the whole
// fate of every byte on the RX wire as the chip sees it.
//
// Interrupt line 37 is high while (RXNEIE and (RXNE or ORE)) or
// (IDLEIE and IDLE) or (TXEIE and TXE) or (TCIE and TC) or
// (EIE and (FE or NF or ORE)) or (PEIE and PE).
//
// Strict, beyond the register table: BRR is written only while UE is 0; UE
// is set only with BRR >= 16; TDR is written only with UE and TE set and
// TXE set (a write with TXE 0 would lose the waiting byte); TE or UE is not
// cleared while a frame is being sent. Every mode the model does not have
// (parity, 9 or 7 data bits, 2 stop bits, 8x oversampling, LIN, smartcard,
// IrDA, DMA, flow control, auto baud, receiver timeout, inversion, swap,
// one-bit sampling, overrun disable, address match, wake-up) is refused by
// the table: only the reset value of those fields is accepted. Accepted
// widths: 16 and 32 bits. Every access is refused while RCC APB2ENR
// USART1EN is 0: "clock of USART1 is off".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "korvel/emu/peripherals/line_byte.hpp"
#include "korvel/emu/peripherals/register_block.hpp"
#include "korvel/emu/peripherals/serial_wire.hpp"

namespace korvel::emu {

class Rcc;
class GpioPort;

// Former name of a frame the USART shifted out (line_byte.hpp).
using UsartFrame = LineByte;

// What happened on the receive side (see on_receive).
enum class UsartRxEventKind : std::uint8_t {
  Received,         // a frame went into RDR (RXNE set, FE/NF with it)
  Overrun,          // a frame was lost: RXNE was still set (ORE set)
  Read,             // the core read RDR while RXNE was set: the byte is taken
  Flushed,          // RXNE cleared without a read (RQR RXFRQ, or UE cleared)
  ErrorsCleared,    // an ICR write cleared FE, NF or ORE flags that were set
  RxInterruptOn,    // CR1 RXNEIE went from 0 to 1
  RxInterruptOff,   // CR1 RXNEIE went from 1 to 0
};

struct UsartRxEvent {
  UsartRxEventKind kind = UsartRxEventKind::Received;
  Time time = 0;
  // Received, Overrun, Read, Flushed: the frame concerned, as the receiver
  // decoded it (for Read and Flushed, the frame that was in RDR).
  LineByte frame{};
  std::uint32_t cleared = 0;  // ErrorsCleared: the ISR bits cleared (kFe, kNf, kOre)

  friend bool operator==(const UsartRxEvent&, const UsartRxEvent&) = default;
};

class Usart final : public RegisterBlock, private UartReceiver::Client {
 public:
  static constexpr std::uint32_t kBase = 0x40013800U;
  static constexpr unsigned kIrq = 37;
  static constexpr unsigned kTxPin = 9;   // PA9
  static constexpr unsigned kRxPin = 10;  // PA10
  static constexpr unsigned kAlternate = 7;

  // CR1 bits
  static constexpr std::uint32_t kCr1Ue = 1U << 0U, kCr1Re = 1U << 2U, kCr1Te = 1U << 3U, kCr1Idleie = 1U << 4U,
                                 kCr1Rxneie = 1U << 5U, kCr1Tcie = 1U << 6U, kCr1Txeie = 1U << 7U,
                                 kCr1Peie = 1U << 8U;
  // ISR bits
  static constexpr std::uint32_t kPe = 1U << 0U, kFe = 1U << 1U, kNf = 1U << 2U, kOre = 1U << 3U,
                                 kIdle = 1U << 4U, kRxne = 1U << 5U, kTc = 1U << 6U, kTxe = 1U << 7U,
                                 kBusy = 1U << 16U, kTeack = 1U << 21U, kReack = 1U << 22U;

  Usart(Scheduler& scheduler, InterruptLines& irqs, const Rcc& rcc, const GpioPort& porta);
  ~Usart() override;
  Usart(const Usart&) = delete;
  Usart& operator=(const Usart&) = delete;

  void reset() override;

  Wire& tx_wire() { return tx_wire_; }
  Wire& rx_wire() { return rx_wire_; }
  // One observer of each frame shifted out, at its stop bit's end; on_pin:
  // PA9 was in alternate function 7, so the frame was on the TX wire. An
  // empty function removes it.
  void on_transmit(std::function<void(const LineByte& frame, bool on_pin)> observer) {
    on_transmit_ = std::move(observer);
  }
  // One observer of the receive side; an empty function removes it. It is
  // called inside the access or event that caused it, after the flags have
  // changed; it may look at isr() and cr1() but must not access registers.
  void on_receive(std::function<void(const UsartRxEvent&)> observer) { on_receive_ = std::move(observer); }
  void set_stuck_transmitter(bool stuck);
  bool stuck_transmitter() const { return stuck_; }

  std::uint32_t isr() const { return isr_; }
  std::uint32_t cr1() const { return cr1_; }
  std::uint32_t cr3() const { return cr3_; }
  std::uint32_t brr() const { return brr_; }
  bool irq_level() const { return irq_level_; }
  // The line's bit time now: BRR / f_ck.
  BitClock bit_clock() const override;

 protected:
  const char* clock_off_reason() const override;
  std::uint32_t read_register(unsigned index) override;
  std::uint32_t peek_register(unsigned index) const override;
  WriteResult write_register(unsigned index, std::uint32_t value, std::uint32_t lanes) override;

 private:
  // UartReceiver::Client
  bool connected() const override;
  void frame(const LineByte& f) override;
  void line_idle() override;
  void busy(bool on) override;

  WriteResult write_cr1(std::uint32_t value);
  WriteResult write_tdr(std::uint32_t value);
  void load_shift_register();
  void frame_sent();
  void update_receiver();
  void update_irq();
  void report(UsartRxEventKind kind, const LineByte& frame, std::uint32_t cleared = 0U);

  Scheduler& scheduler_;
  InterruptLines& irqs_;
  const Rcc& rcc_;
  const GpioPort& porta_;
  Wire tx_wire_{"usart1_tx"};
  Wire rx_wire_{"usart1_rx"};
  UartReceiver receiver_;

  std::uint32_t cr1_ = 0, cr3_ = 0, brr_ = 0, isr_ = 0, rdr_ = 0, tdr_ = 0;
  bool shifting_ = false;
  bool stuck_ = false;
  bool irq_level_ = false;
  LineByte shift_{};
  bool shift_on_pin_ = false;
  std::uint64_t frames_shifted_ = 0;
  LineByte rdr_frame_{};  // the frame whose byte is in RDR
  std::function<void(const UsartRxEvent&)> on_receive_;
  std::optional<Scheduler::Id> tx_event_;
  std::function<void(const LineByte&, bool)> on_transmit_;
};

}  // namespace korvel::emu
