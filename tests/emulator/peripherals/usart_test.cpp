/*
 * Drives a model of USART1 through its registers, as firmware would, with a simulated host on the
 * other end of its two wires. A bench sets up the clocks, pins and divisor, after which bytes flow
 * from the host through the RX wire to RDR, and from TDR through the shift register and the TX
 * wire back to the host. The tests poll the status flags while the scheduler runs, and compare
 * times, flags, interrupt level and refused accesses with what is expected. Clocks come first,
 * then pins, then the divisor, and the enable bit last, because the model refuses accesses made
 * out of turn.
 */
#include "korvel/emu/peripherals/usart.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "clock_setup.hpp"
#include "fake_board.hpp"
#include "korvel/emu/peripherals/gpio.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"

namespace korvel::emu::testing {
namespace {

namespace u {
constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, CR3 = 0x08, BRR = 0x0C, GTPR = 0x10, RTOR = 0x14, RQR = 0x18,
                        ISR = 0x1C, ICR = 0x20, RDR = 0x24, TDR = 0x28;
// The enable bits for IDLE, RXNE, TC and TXE have the same positions here as their flags have in
// ISR, for example bit 5 for both RXNEIE and RXNE.
constexpr std::uint32_t UE = 1U << 0, RE = 1U << 2, TE = 1U << 3, IDLEIE = 1U << 4, RXNEIE = 1U << 5,
                        TCIE = 1U << 6, TXEIE = 1U << 7, PEIE = 1U << 8, M0 = 1U << 12, OVER8 = 1U << 15;
constexpr std::uint32_t EIE = 1U << 0;
constexpr std::uint32_t FE = 1U << 1, NF = 1U << 2, ORE = 1U << 3, IDLE = 1U << 4,
                        RXNE = 1U << 5, TC = 1U << 6, TXE = 1U << 7, BUSY = 1U << 16, TEACK = 1U << 21,
                        REACK = 1U << 22;
// Each clear bit sits at the position of the ISR flag it clears. RXNE has none: it is cleared by
// reading RDR or by the flush request in RQR.
constexpr std::uint32_t ORECF = 1U << 3, IDLECF = 1U << 4, TCCF = 1U << 6, FECF = 1U << 1, NCF = 1U << 2;
constexpr std::uint32_t RXFRQ = 1U << 3;
}  // namespace u

constexpr Time kBit = 5000;  // 115200 baud in ticks of 576 MHz

// The board around one USART1: clocks, port A, the host end of the line.
struct Bench {
  // With `at_72mhz` false the clock setup is skipped and the chip stays on the 8 MHz it starts
  // with, so the same divisor then gives a ninth of the baud rate.
  explicit Bench(bool at_72mhz = true) {
    using namespace rcc_reg;
    if (at_72mhz) {
      EXPECT_TRUE(bring_up_72mhz(sched, rcc, flash));
    }
    set_bits(rcc, AHBENR, GPIOAEN);
    // Must come before the first USART access, which is refused while this clock is off.
    set_bits(rcc, APB2ENR, USART1EN);
    // The callback captures `this`, so a Bench must not move after construction. It records frames
    // that the pin did not carry too, with `on_pin` false.
    usart.on_transmit([this](const LineByte& f, bool on_pin) { sent.push_back(Shifted{f, on_pin}); });
  }
  // The USART1 pins as the firmware sets them up: PA9, PA10 in AF 7.
  void route(bool tx = true, bool rx = true) {
    for (const unsigned pin : {9U, 10U}) {
      if ((pin == 9U && !tx) || (pin == 10U && !rx)) continue;
      // Offset 0x24 holds four bits for each of pins 8 to 15, so pin 9 uses bits 4 to 7 and pin 10
      // bits 8 to 11. The function is chosen before the mode at offset 0x00 is switched to
      // alternate function (2), so the pin does not pass through another function on the way.
      modify(porta, 0x24, 0xFU << (4 * (pin - 8)), 7U << (4 * (pin - 8)));
      modify(porta, 0x00, 3U << (2 * pin), 2U << (2 * pin));
    }
  }
  // HAL_UART_Init's register sequence with a given divisor.
  void init(std::uint32_t brr) {
    // UE goes off first because BRR can be written only while it is 0, and comes on last because
    // setting it with BRR still 0 is refused.
    clear_bits(usart, u::CR1, u::UE);
    modify(usart, u::CR1, u::M0 | u::OVER8 | u::TE | u::RE, u::TE | u::RE);
    modify(usart, u::CR2, 3U << 12, 0U);
    write32(usart, u::BRR, brr);
    set_bits(usart, u::CR1, u::UE);
  }
  std::uint32_t isr() { return read32(usart, u::ISR); }
  // Returns the time waited since the call, or nothing after `limit`, by which time the clock has
  // moved on by that much. With `set` true it waits until every bit in `bits` is 1; with `set`
  // false, one of them being 0 is enough. The flags are looked at once at the start and then after
  // each event.
  std::optional<Time> until(std::uint32_t bits, bool set, Time limit = 10 * kMs) {
    const Time start = sched.now();
    const auto t = sched.run_until_true([&] { return ((usart.isr() & bits) == bits) == set; }, limit);
    if (!t) return std::nullopt;
    return *t - start;
  }

  // The order of these members matters, since each is built from ones above it. The host drives
  // the USART's RX wire and listens to its TX wire.
  FakeScheduler sched;
  FakeInterruptLines irqs;
  Rcc rcc{sched};
  FlashInterface flash{rcc};
  GpioPort porta{'A', rcc};
  Usart usart{sched, irqs, rcc, porta};
  SerialLine host{sched, usart.rx_wire(), usart.tx_wire()};
  // A frame the USART shifted out, and whether PA9 carried it.
  struct Shifted {
    LineByte frame;
    bool on_pin;
  };
  std::vector<Shifted> sent;
};

// Starts each test with both pins routed and a divisor of 625 at 72 MHz: 625 cycles of 8 ticks
// make the 5000 ticks of one bit at 115200 baud.
class UsartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.route();
    b.init(625);
  }
  Bench b;
};

// No pins or divisor are set up here, since init() would change CR1 and BRR. The interrupt line
// stays low although TXE and TC are set, because no interrupt is enabled.
TEST(Usart, RegistersLeaveResetWithTxeAndTc) {
  Bench b;
  for (const std::uint32_t off : {u::CR1, u::CR2, u::CR3, u::BRR, u::GTPR, u::RTOR, u::RDR, u::TDR}) {
    EXPECT_EQ(read32(b.usart, off), 0U) << "+0x" << std::hex << off;
  }
  EXPECT_EQ(b.isr(), 0xC0U) << "ISR leaves reset with TXE and TC";
  EXPECT_FALSE(b.irqs.high(Usart::kIrq));
}

TEST(Usart, AccessesWithItsClockOffAreRefused) {
  Bench b;
  clear_bits(b.rcc, rcc_reg::APB2ENR, rcc_reg::USART1EN);
  // Reads the model directly because read32() would report the refusal as a test failure.
  EXPECT_EQ(refusal(b.usart.read(u::ISR, 4)), "clock of USART1 is off");
}

// TEACK and REACK follow their own enable bits: with RE cleared, REACK goes and TEACK stays.
TEST_F(UsartTest, EnablingTransmitterAndReceiverAcknowledgesBoth) {
  EXPECT_EQ(b.isr() & (u::TEACK | u::REACK), u::TEACK | u::REACK);
  EXPECT_EQ(read32(b.usart, u::BRR), 625U);
  clear_bits(b.usart, u::CR1, u::RE);
  EXPECT_EQ(b.isr() & (u::TEACK | u::REACK), u::TEACK);
}

// The accepted window runs from 47,500 to 50,000 ticks after the start edge, which is the second
// half of the stop bit.
TEST_F(UsartTest, ByteFromTheHostArrivesInRdrAtTheStopBit) {
  b.host.send(std::string_view("S"));
  const Time start = b.sched.now();
  const auto rxne = b.until(u::RXNE, true);
  ASSERT_TRUE(rxne) << "RXNE must set when the byte completes";
  EXPECT_GT(*rxne, 9 * kBit + kBit / 2) << "not before the middle of the stop bit";
  EXPECT_LT(*rxne, 10 * kBit) << "before the stop bit ends";
  EXPECT_EQ(read32(b.usart, u::RDR), static_cast<std::uint32_t>('S'));
  EXPECT_EQ(b.isr() & u::RXNE, 0U) << "reading RDR clears RXNE";
  EXPECT_EQ(b.isr() & (u::FE | u::NF | u::ORE), 0U);
  (void)start;
}

// The idle skip repeats polling passes that read only pure registers, so
// a register the table calls pure must read without changing anything.
TEST_F(UsartTest, OnlyReadsThatChangeNothingArePure) {
  b.host.send(std::string_view("S"));
  // A byte has to be waiting, or a read of RDR would have no RXNE to clear and its side effect
  // would not show.
  ASSERT_TRUE(b.until(u::RXNE, true));
  const std::uint32_t offsets[] = {u::CR1, u::CR2, u::CR3, u::BRR, u::GTPR, u::RTOR,
                                   u::RQR, u::ISR, u::ICR, u::RDR, u::TDR};
  // Snapshots the registers the model calls pure, in the order of `offsets`. ISR comes before RDR
  // there, so if RDR were wrongly called pure, the first snapshot would still hold RXNE while
  // later ones would not, and the comparison would fail.
  auto state = [&] {
    std::vector<std::uint32_t> v;
    for (const std::uint32_t off : offsets) {
      if (b.usart.read_is_pure(off)) v.push_back(read32(b.usart, off));
    }
    return v;
  };
  const std::vector<std::uint32_t> before = state();
  for (const std::uint32_t off : offsets) {
    if (b.usart.read_is_pure(off)) {
      (void)read32(b.usart, off);
      EXPECT_EQ(state(), before) << "a pure read at +0x" << std::hex << off << " changed the USART";
    }
  }
  EXPECT_TRUE(b.usart.read_is_pure(u::ISR)) << "polling ISR for TXE/TC must be skippable";
  EXPECT_FALSE(b.usart.read_is_pure(u::RDR)) << "reading RDR clears RXNE: not a pure read";
  (void)read32(b.usart, u::RDR);
  EXPECT_EQ(b.isr() & u::RXNE, 0U);
  EXPECT_FALSE(b.usart.read_is_pure(0x2CU)) << "no register there";
}

// The rate is the kernel clock divided by BRR: 72 MHz / 69 is 1,043,478 baud and 8 MHz / 625 is
// 12,800, against the host's 115,200. 8 MHz / 69 gives 115,942, close enough to receive every
// byte.
TEST(Usart, DivisorAndKernelClockMustMatchTheHostsRate) {
  const struct {
    bool at_72mhz;
    std::uint32_t brr;
    bool clean;
    const char* what;
  } cases[] = {
      {true, 625, true, "BRR 625 at 72 MHz is 115200 baud"},
      {true, 69, false, "BRR 69 at 72 MHz is nine times too fast"},
      {false, 625, false, "BRR 625 at 8 MHz is nine times too slow"},
      {false, 69, true, "BRR 69 at 8 MHz is 0.64 % fast, within tolerance"},
  };
  const std::string text = "S,7,0A1B,C6\r\n";
  for (const auto& c : cases) {
    Bench b(c.at_72mhz);
    b.route();
    b.init(c.brr);
    b.host.send(std::string_view(text));
    std::string got;
    bool flags = false;
    // The condition always returns false, so this runs for the full 20 ms and uses the condition
    // as a receive loop after each event. Error flags are noted before they are cleared, and RDR
    // is read as soon as RXNE is seen so that a matching rate causes no overrun.
    b.sched.run_until_true(
        [&] {
          if ((b.usart.isr() & u::RXNE) != 0U) {
            flags = flags || (b.usart.isr() & (u::FE | u::NF | u::ORE)) != 0U;
            write32(b.usart, u::ICR, u::FECF | u::NCF | u::ORECF);
            got.push_back(static_cast<char>(read32(b.usart, u::RDR)));
          }
          return false;
        },
        20 * kMs);
    EXPECT_EQ(got == text && !flags, c.clean) << c.what << ": received \"" << got << "\"";
  }
}

// The first wait is long enough for x to pass on the wire entirely. Finding y in RDR afterwards
// shows that x was lost and not kept until the pin was routed.
TEST(Usart, BytesReachTheReceiverOnlyThroughAlternateFunction7) {
  Bench b;
  b.route(true, false);  // PA10 left as an input
  b.init(625);
  b.host.send(std::string_view("x"));
  EXPECT_FALSE(b.until(u::RXNE, true, 2 * kMs)) << "PA10 not in AF 7: no byte arrives";
  b.route();
  b.host.send(std::string_view("y"));
  ASSERT_TRUE(b.until(u::RXNE, true, 2 * kMs));
  EXPECT_EQ(read32(b.usart, u::RDR), static_cast<std::uint32_t>('y'));
}

// RXNE and ORE are cleared in different ways: reading RDR clears the first, while the second needs
// ORECF.
TEST_F(UsartTest, SecondByteWhileRxneIsSetOverrunsAndIsLost) {
  b.host.send(std::string_view("12"));
  ASSERT_TRUE(b.until(u::RXNE, true));
  ASSERT_TRUE(b.until(u::ORE, true)) << "the second byte completes while RXNE is set";
  EXPECT_EQ(b.isr() & u::RXNE, u::RXNE);
  EXPECT_EQ(read32(b.usart, u::RDR), static_cast<std::uint32_t>('1')) << "RDR keeps the unread byte";
  EXPECT_EQ(b.isr() & (u::RXNE | u::ORE), u::ORE) << "ORE stays until ORECF";
  write32(b.usart, u::ICR, u::ORECF);
  EXPECT_EQ(b.isr() & u::ORE, 0U);
  b.sched.advance(1 * kMs);
  EXPECT_EQ(b.isr() & u::RXNE, 0U) << "the lost byte never shows up";
}

TEST_F(UsartTest, FlushRequestDiscardsTheReceivedByte) {
  b.host.send(std::string_view("q"));
  ASSERT_TRUE(b.until(u::RXNE, true));
  write32(b.usart, u::RQR, u::RXFRQ);
  EXPECT_EQ(b.isr() & u::RXNE, 0U);
}

TEST_F(UsartTest, IdleIsSetOneCharacterAfterTheLastStopBitAndOnlyOnce) {
  // Clears an IDLE that may already be set, so that the one found below belongs to this burst.
  write32(b.usart, u::ICR, u::IDLECF);
  b.host.send(std::string_view("abc"));
  std::optional<Time> idle_at;
  b.sched.run_until_true(
      [&] {
        // Reading each byte as it arrives keeps the burst free of overruns. Three bytes end at bit
        // 30, so IDLE is due at bit 40.
        if ((b.usart.isr() & u::RXNE) != 0U) (void)read32(b.usart, u::RDR);
        if ((b.usart.isr() & u::IDLE) != 0U) idle_at = b.sched.now();
        return idle_at.has_value();
      },
      5 * kMs);
  ASSERT_TRUE(idle_at) << "IDLE must set after the burst";
  ASSERT_EQ(b.host.sent().size(), 3U);
  EXPECT_EQ(*idle_at, b.host.sent()[2].end + 10 * kBit) << "10 bit times after the last stop bit";
  write32(b.usart, u::ICR, u::IDLECF);
  EXPECT_FALSE(b.until(u::IDLE, true, 5 * kMs)) << "no second IDLE without a new byte";
  b.host.send(std::string_view("d"));
  EXPECT_TRUE(b.until(u::IDLE, true, 5 * kMs)) << "a new byte arms IDLE again";
}

// RXNE rises before the stop bit ends, and IDLE is due a whole character after that end. Clearing
// the flag in between must not cancel the detection already under way.
TEST_F(UsartTest, ClearingIdleBeforeItIsDetectedStillLetsItCome) {
  b.host.send(std::string_view("z"));
  ASSERT_TRUE(b.until(u::RXNE, true));
  (void)read32(b.usart, u::RDR);
  write32(b.usart, u::ICR, u::IDLECF);  // as the receive-to-idle arming does
  EXPECT_TRUE(b.until(u::IDLE, true, 1 * kMs));
}

TEST_F(UsartTest, FramingAndNoiseErrorsComeWithTheByte) {
  b.host.fault_on_byte(0, ByteFault::Framing);
  b.host.fault_on_byte(1, ByteFault::Noise);
  b.host.send(std::string_view("FN"));
  ASSERT_TRUE(b.until(u::RXNE, true));
  EXPECT_EQ(b.isr() & (u::FE | u::NF), u::FE) << "FE rises with RXNE";
  EXPECT_EQ(read32(b.usart, u::RDR), static_cast<std::uint32_t>('F'));
  // FE stays set until it is cleared here; otherwise the next check would find FE beside NF.
  write32(b.usart, u::ICR, u::FECF);
  ASSERT_TRUE(b.until(u::RXNE, true));
  EXPECT_EQ(b.isr() & (u::FE | u::NF), u::NF) << "NF rises with RXNE";
  EXPECT_EQ(read32(b.usart, u::RDR), static_cast<std::uint32_t>('N')) << "a noisy byte keeps its value";
  write32(b.usart, u::ICR, u::NCF);
  EXPECT_EQ(b.isr() & (u::FE | u::NF), 0U);
}

// The receive-side trace names the fate of every byte on the RX wire: in
// RDR or lost to an overrun, then read by the core or flushed unread, with
// the error flags the core clears and the receive-data interrupt enable.
TEST_F(UsartTest, ReceiveTraceTellsWhatBecameOfEveryByte) {
  using K = UsartRxEventKind;
  // Keeps the fields of an event that the test compares. The defaulted comparison lets the whole
  // list be checked in one step, order included.
  struct Seen {
    K kind;
    char value;
    bool framing;
    std::uint32_t cleared;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  b.usart.on_receive([&](const UsartRxEvent& e) {
    seen.push_back(Seen{e.kind, static_cast<char>(e.frame.value), has(e.frame.fault, ByteFault::Framing), e.cleared});
  });
  // Enabled before any byte is sent, so the first event carries the value 0.
  set_bits(b.usart, u::CR1, u::RXNEIE);
  b.host.fault_on_byte(0, ByteFault::Framing);
  b.host.send(std::string_view("abc"));
  b.sched.advance(1 * kMs);                       // b and c find RXNE set
  ASSERT_EQ(b.isr() & (u::RXNE | u::ORE), u::RXNE | u::ORE);
  write32(b.usart, u::ICR, u::FECF | u::ORECF);   // FE is set, ORE is set
  (void)read32(b.usart, u::RDR);                  // a, with its framing error
  (void)read32(b.usart, u::RDR);                  // RXNE clear: no byte taken
  b.host.send(std::string_view("d"));
  ASSERT_TRUE(b.until(u::RXNE, true));
  write32(b.usart, u::RQR, u::RXFRQ);             // d is flushed unread
  write32(b.usart, u::RQR, u::RXFRQ);             // nothing waits: no event
  write32(b.usart, u::ICR, u::FECF | u::NCF);     // nothing set: no event
  clear_bits(b.usart, u::CR1, u::RXNEIE);
  b.host.send(std::string_view("e"));
  ASSERT_TRUE(b.until(u::RXNE, true));
  clear_bits(b.usart, u::CR1, u::UE);             // UE off drops e
  // ErrorsCleared names a, the byte waiting in RDR, and not the lost b or c, and its mask holds
  // just the flags that were set. RxInterruptOff still carries d, the last byte that was in RDR,
  // although it has been flushed.
  const std::vector<Seen> expected{
      {K::RxInterruptOn, 0, false, 0U},  {K::Received, 'a', true, 0U},
      {K::Overrun, 'b', false, 0U},      {K::Overrun, 'c', false, 0U},
      {K::ErrorsCleared, 'a', true, Usart::kFe | Usart::kOre},
      {K::Read, 'a', true, 0U},          {K::Received, 'd', false, 0U},
      {K::Flushed, 'd', false, 0U},      {K::RxInterruptOff, 'd', false, 0U},
      {K::Received, 'e', false, 0U},     {K::Flushed, 'e', false, 0U},
  };
  EXPECT_EQ(seen, expected);
}

// A frame is 10 x 625 x 8 = 50,000 ticks. A moves straight into the shift register, so TXE stays 1
// for it, while B has to wait in TDR. TXE therefore returns after one frame and TC after two.
TEST_F(UsartTest, TransmitFollowsTheShiftRegister) {
  const Time t0 = b.sched.now();
  write32(b.usart, u::TDR, 'A');
  EXPECT_EQ(b.isr() & (u::TXE | u::TC), u::TXE) << "TDR moves into the empty shift register at once; TC clears";
  write32(b.usart, u::TDR, 'B');
  EXPECT_EQ(b.isr() & (u::TXE | u::TC), 0U) << "B waits in TDR";
  const Time frame = 10 * 625 * (kTicksPerSecond / 72'000'000U);  // 10 bits of 625 kernel cycles
  ASSERT_TRUE(b.until(u::TXE, true));
  EXPECT_EQ(b.sched.now() - t0, frame) << "B moves in when A's stop bit ends";
  EXPECT_EQ(b.isr() & u::TC, 0U);
  ASSERT_TRUE(b.until(u::TC, true));
  EXPECT_EQ(b.sched.now() - t0, 2 * frame) << "TC when the shift register empties with TDR empty";
  ASSERT_EQ(b.sent.size(), 2U);
  EXPECT_EQ(b.sent[0].frame.start, t0);
  EXPECT_EQ(b.sent[0].frame.end, t0 + frame);
  EXPECT_EQ(b.sent[1].frame.start, t0 + frame) << "back to back";
  EXPECT_TRUE(b.sent[1].on_pin);
  EXPECT_EQ(b.sent[1].frame.index, 1U) << "the USART numbers the frames it shifts out";
  b.sched.advance(1 * kMs);
  EXPECT_EQ(b.host.received_text(), "AB") << "the host decodes the TX wire";
  ASSERT_EQ(b.host.received().size(), 2U);
  EXPECT_EQ(b.host.received()[0].start, t0);
  write32(b.usart, u::ICR, u::TCCF);
  EXPECT_EQ(b.isr() & u::TC, 0U);
}

TEST_F(UsartTest, TxWireFollowsTheBitTime) {
  std::vector<std::pair<Time, bool>> edges;
  // Registered before the write because the falling edge of the start bit comes at once, at t0.
  // Data goes out lowest bit first, so even-numbered edges fall and odd-numbered ones rise.
  b.usart.tx_wire().on_edge([&](Time t, bool high) { edges.emplace_back(t, high); });
  const Time t0 = b.sched.now();
  write32(b.usart, u::TDR, 0x55);  // 0 1010101 0 1: a level change every bit
  b.sched.advance(1 * kMs);
  ASSERT_EQ(edges.size(), 10U);
  for (std::size_t i = 0; i < edges.size(); ++i) {
    EXPECT_EQ(edges[i].first, t0 + i * kBit) << "edge " << i;
    EXPECT_EQ(edges[i].second, i % 2U == 1U);
  }
}

// The transmitter runs whether or not the pin is routed: TC still sets and the frame is still
// reported, but with `on_pin` false.
TEST(Usart, TxWireStaysIdleWithoutAlternateFunction7) {
  Bench b;
  b.route(false, true);
  b.init(625);
  write32(b.usart, u::TDR, 'x');
  ASSERT_TRUE(b.until(u::TC, true));
  b.sched.advance(1 * kMs);
  EXPECT_TRUE(b.host.received().empty()) << "PA9 not in AF 7: nothing reaches the host";
  ASSERT_EQ(b.sent.size(), 1U);
  EXPECT_FALSE(b.sent[0].on_pin);
}

// At 69 cycles a bit lasts 552 ticks, so a whole frame is little longer than one bit of the host.
// All six frames take 33,120 ticks, less than one host frame of 50,000.
TEST(Usart, WrongDivisorGarblesWhatTheHostReceives) {
  Bench b;
  b.route();
  b.init(69);
  for (const char c : std::string_view("A,7,C6")) {
    // A write to TDR while TXE is 0 is refused, so each byte waits for the one before it to move
    // on.
    ASSERT_TRUE(b.until(u::TXE, true));
    write32(b.usart, u::TDR, static_cast<std::uint8_t>(c));
  }
  b.sched.advance(2 * kMs);
  EXPECT_NE(b.host.received_text(), "A,7,C6");
}

// While stuck, the byte stays in TDR, which holds both flags at 0. On release it goes out without
// a second write.
TEST_F(UsartTest, StuckTransmitterHoldsTxeAndTcLow) {
  b.usart.set_stuck_transmitter(true);
  write32(b.usart, u::TDR, 'A');
  EXPECT_FALSE(b.until(u::TXE, true, 200 * kMs)) << "TXE stays 0 with the transmitter stuck";
  EXPECT_EQ(b.isr() & u::TC, 0U);
  EXPECT_TRUE(b.host.received().empty());
  b.usart.set_stuck_transmitter(false);
  EXPECT_TRUE(b.until(u::TC, true));
  b.sched.advance(1 * kMs);
  EXPECT_EQ(b.host.received_text(), "A") << "released, the waiting byte goes out";
}

TEST_F(UsartTest, InterruptLineFollowsFlagsAndEnables) {
  struct Case {
    const char* what;
    // Bits to set in CR1 and CR3 once `make` has brought the flags about, so the line has to react
    // to an enable that arrives after its flag.
    std::uint32_t cr1, cr3;
    std::function<void(Bench&)> make;
    bool high;
  };
  auto received = [](Bench& x) {
    x.host.send(std::string_view("r"));
    EXPECT_TRUE(x.until(u::RXNE, true));
  };
  // The first byte is read after the overrun, which clears RXNE and leaves ORE as the sole receive
  // flag that can raise the line.
  auto overrun_read = [](Bench& x) {
    x.host.send(std::string_view("rs"));
    EXPECT_TRUE(x.until(u::ORE, true));
    (void)read32(x.usart, u::RDR);
  };
  auto framing = [](Bench& x) {
    // bytes_queued() is the index the next byte will get, so the fault lands on the byte sent on
    // the next line.
    x.host.fault_on_byte(x.host.bytes_queued(), ByteFault::Framing);
    x.host.send(std::string_view("f"));
    EXPECT_TRUE(x.until(u::RXNE, true));
    (void)read32(x.usart, u::RDR);
  };
  auto idle = [](Bench& x) {
    x.host.send(std::string_view("i"));
    EXPECT_TRUE(x.until(u::RXNE, true));
    (void)read32(x.usart, u::RDR);
    EXPECT_TRUE(x.until(u::IDLE, true));
  };
  // The first byte goes to the shift register and the second stays in TDR, so TXE and TC are both
  // 0.
  auto sending = [](Bench& x) {
    write32(x.usart, u::TDR, 't');
    write32(x.usart, u::TDR, 'u');
  };
  auto nothing = [](Bench&) {};
  const Case cases[] = {
      {"nothing enabled, byte received", 0, 0, received, false},
      {"RXNEIE with RXNE", u::RXNEIE, 0, received, true},
      {"RXNEIE with ORE alone", u::RXNEIE, 0, overrun_read, true},
      {"EIE with ORE alone", 0, u::EIE, overrun_read, true},
      {"EIE with FE", 0, u::EIE, framing, true},
      {"RXNEIE after FE byte read", u::RXNEIE, 0, framing, false},
      {"IDLEIE with IDLE", u::IDLEIE, 0, idle, true},
      {"RXNEIE with IDLE only", u::RXNEIE, 0, idle, false},
      {"TXEIE with idle transmitter", u::TXEIE, 0, nothing, true},
      {"TCIE with idle transmitter", u::TCIE, 0, nothing, true},
      {"TXEIE with TDR full", u::TXEIE, 0, sending, false},
      {"TCIE while sending", u::TCIE, 0, sending, false},
      {"PEIE (parity never set)", u::PEIE, 0, nothing, false},
  };
  for (const Case& c : cases) {
    // A new bench for each case, because flags and enables left by one case would change the line
    // level of the next.
    auto x = std::make_unique<Bench>();
    x->route();
    x->init(625);
    c.make(*x);
    set_bits(x->usart, u::CR1, c.cr1);
    set_bits(x->usart, u::CR3, c.cr3);
    EXPECT_EQ(x->irqs.high(Usart::kIrq), c.high) << c.what;
    EXPECT_EQ(x->usart.irq_level(), c.high) << c.what;
  }
}

// RXNE and ORE are both set before UE goes off. The exact value also shows TEACK and REACK gone,
// although TE and RE are still 1 in CR1.
TEST_F(UsartTest, ClearingUeSetsTheFlagsBackToReset) {
  b.host.send(std::string_view("12"));
  ASSERT_TRUE(b.until(u::ORE, true));
  clear_bits(b.usart, u::CR1, u::UE);
  EXPECT_EQ(b.isr(), 0xC0U);
}

// BUSY rises within the first bit, once the start bit has been sampled low. When it falls the byte
// is already in RDR, so RXNE is set.
TEST_F(UsartTest, BusyFromStartBitToStopBit) {
  b.host.send(std::string_view("b"));
  const auto busy = b.until(u::BUSY, true);
  ASSERT_TRUE(busy);
  EXPECT_LT(*busy, kBit) << "BUSY once the start bit is confirmed";
  ASSERT_TRUE(b.until(u::BUSY, false));
  EXPECT_EQ(b.isr() & u::RXNE, u::RXNE);
}

TEST_F(UsartTest, AccessesTheChipWouldMishandleAreRefused) {
  // The fixture has UE, TE and RE set, which is why the BRR write is refused. The CR1 rows keep
  // those three bits as they are, so the one bit added is the cause of the refusal.
  const struct {
    std::uint32_t offset;
    std::uint32_t value;
    const char* reason;
  } cases[] = {
      {u::BRR, 69, "USART1 BRR: BRR can only be written while UE is 0"},
      {u::CR1, u::UE | u::TE | u::RE | u::M0, "USART1 CR1: M0 is not modelled"},
      {u::CR1, u::UE | u::TE | u::RE | u::OVER8, "USART1 CR1: OVER8 is not modelled"},
      {u::CR1, u::UE | u::TE | u::RE | (1U << 29), "USART1 CR1: write of 1 to reserved bit 29"},
      {u::CR2, 2U << 12, "USART1 CR2: STOP is not modelled"},
      {u::CR3, 1U << 12, "USART1 CR3: OVRDIS is not modelled"},
      {u::CR3, 1U << 6, "USART1 CR3: DMAR is not modelled"},
      {u::ISR, 0, "USART1 ISR: write to a read-only register"},
      {u::RDR, 0, "USART1 RDR: write to a read-only register"},
      {u::TDR, 0x100, "USART1 TDR: DR8 is not modelled"},
      {u::RQR, 1U << 1, "USART1 RQR: SBKRQ is not modelled"},
      {u::ICR, 1U << 5, "USART1 ICR: write of 1 to reserved bit 5"},
      {u::RTOR, 1, "USART1 RTOR: RTO is not modelled"},
      {0x2C, 0, "USART1: no register at offset 0x2C"},
  };
  for (const auto& c : cases) {
    const std::string got = refusal(b.usart.write(c.offset, 4, c.value));
    // Finding the reason at position 0 makes this a prefix check, so a message may go on after the
    // text listed.
    EXPECT_EQ(got.rfind(c.reason, 0), 0U) << "expected \"" << c.reason << "\", got \"" << got << "\"";
  }
  EXPECT_FALSE(refusal(b.usart.read(u::ISR, 1)).empty()) << "USART registers take 16 and 32-bit accesses";
  // A 16-bit read returns the lower half of ISR, so TEACK and REACK in bits 21 and 22 drop out and
  // TXE and TC remain.
  EXPECT_EQ(std::get<std::uint32_t>(b.usart.read(u::ISR, 2)), 0x00C0U);
}

// With a in the shift register and b in TDR there is no room for c, and turning TE off would cut a
// frame short. The same CR1 write is accepted once TC is set, and with TE then 0 a write to TDR is
// refused.
TEST(Usart, TransmitterRulesOfTheChip) {
  Bench b;
  b.route();
  EXPECT_EQ(refusal(b.usart.write(u::CR1, 4, u::UE)), "USART1 CR1: UE set while BRR is 0: BRR must be at least 16");
  b.init(625);
  write32(b.usart, u::TDR, 'a');
  write32(b.usart, u::TDR, 'b');
  EXPECT_EQ(refusal(b.usart.write(u::TDR, 4, 'c')),
            "USART1 TDR: TDR written while TXE is 0: the byte waiting in TDR would be lost");
  EXPECT_EQ(refusal(b.usart.write(u::CR1, 4, u::UE | u::RE)),
            "USART1 CR1: clearing UE or TE while a frame is being sent is not modelled");
  ASSERT_TRUE(b.until(u::TC, true));
  write32(b.usart, u::CR1, u::UE | u::RE);
  EXPECT_EQ(refusal(b.usart.write(u::TDR, 4, 'd')),
            "USART1 TDR: TDR written while the transmitter is off (UE and TE must be 1)");
}

TEST_F(UsartTest, ResetCutsAFrameAndSilencesTheLine) {
  // A zero byte holds the line low from the start bit to the stop bit, so two bits in the wire is
  // low and the reset has to raise it.
  write32(b.usart, u::TDR, 0x00);
  b.sched.advance(2 * kBit);
  b.usart.reset();
  EXPECT_TRUE(b.usart.tx_wire().final_level()) << "the TX wire is back to idle high";
  EXPECT_EQ(b.isr() & 0xFFFFU, 0xC0U);
  EXPECT_FALSE(b.irqs.high(Usart::kIrq));
  // Runs well past the 50,000 ticks at which the frame would have ended, so an end-of-frame event
  // that survived the reset would show up in `sent`.
  b.sched.advance(1 * kMs);
  EXPECT_TRUE(b.sent.empty()) << "the cut frame is not reported as sent";
}

}  // namespace
}  // namespace korvel::emu::testing
