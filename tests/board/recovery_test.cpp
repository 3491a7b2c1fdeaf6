// Line faults and losses: framing and noise errors, overrun, a stuck
// transmitter and a full ring, each followed by recovery and a working link.
#include "board_fixture.hpp"

namespace korvel::board_test {
namespace {

constexpr std::uint32_t kErrorNe = 0x02U;
constexpr std::uint32_t kErrorFe = 0x04U;
constexpr std::uint32_t kErrorOre = 0x08U;

std::vector<LineByte> with_fault(std::string_view text, std::size_t k, ByteFault fault) {
  std::vector<LineByte> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes.push_back(LineByte{static_cast<std::uint8_t>(text[i]), i == k ? fault : ByteFault::None, 0});
  }
  return bytes;
}

using RecoveryTest = BoardTest;

struct LineErrorCase {
  ByteFault fault;
  std::uint32_t error_bit;
  const char* name;
};

TEST_P(RecoveryTest, ALineErrorRestartsReceptionAndTheNextLineWorks) {
  for (const LineErrorCase& c : {LineErrorCase{ByteFault::Framing, kErrorFe, "framing error"},
                                 LineErrorCase{ByteFault::Noise, kErrorNe, "noise error"}}) {
    SCOPED_TRACE(c.name);
    boot();
    board().send(with_fault("S,1,0A,4D\r\n", 4, c.fault));
    settle();
    EXPECT_EQ(board().transmitted_text(), "") << "the line with the " << c.name << " is not answered";
    EXPECT_EQ(word("uart_errors"), 1U) << "one error report counts once";
    EXPECT_EQ(word("uart_error_flags"), c.error_bit);
    EXPECT_EQ(word("recoveries"), 1U) << "the recovery service restarts reception once";
    EXPECT_EQ(word("recovery_pending"), 0U);
    EXPECT_EQ(exchange("S,2,0A,4E\r\n"), "A,2,4E\r\n") << "the link must work again at the next line";
    EXPECT_EQ(word("invalid_lines"), 0U) << "the rest of the faulty line is discarded without counting";
    EXPECT_EQ(word("uart_error_flags"), c.error_bit) << "uart_error_flags keeps its bits after recovery";
  }
}

TEST_P(RecoveryTest, AnErrorWhileBytesWaitInTheRingDiscardsThem) {
  boot();
  Board& b = board();
  // A has the longest acknowledgement, which holds the main loop for 17
  // characters; B follows A back to back, then, after an idle gap, C
  // starts with a framing error.
  b.send("S,4294967295,00,24\r\n");
  b.send("S,2,0A,4E\r\n");
  std::vector<LineByte> c = with_fault("S,3,0A,4F\r\n", 0, ByteFault::Framing);
  c[0].gap_before = b.bit_time() * 20U;
  b.send(c);
  settle();
  EXPECT_EQ(b.transmitted_text(), "A,4294967295,24\r\n") << "B was discarded, C was broken";
  // Queued at the resynchronisation: A's LF (the CR started the reply) and
  // B; in korvel_chunk also C, which the idle line after it delivered while
  // the main loop was still sending (an error alone does not end a chunk).
  const std::uint32_t queued = GetParam().chunked ? 1U + 11U + 11U : 1U + 11U;
  EXPECT_EQ(word("discarded_on_resync"), queued) << "the bytes waiting in the ring are discarded, not fed";
  EXPECT_EQ(word("uart_errors"), 1U);
  EXPECT_EQ(word("recoveries"), 1U);
  // The first terminator after the resynchronisation ends the discarding.
  EXPECT_EQ(exchange("\r\nS,4,0A,50\r\n"), "A,4,50\r\n");
  EXPECT_EQ(word("accepted_lines"), 2U);
  EXPECT_EQ(word("invalid_lines"), 0U);
  EXPECT_EQ(word("sequence_discontinuities"), 1U) << "lost frames show up as a gap at the next valid frame";
}

TEST_P(RecoveryTest, AnOverrunWhileTheCoreStandsStillIsRecovered) {
  boot();
  Board& b = board();
  b.send("S,1,0A,4D\r\n");
  b.hold(b.bit_time() * 10U * 12U);  // the whole line arrives while the core stands still
  settle();
  EXPECT_EQ(b.transmitted_text(), "");
  EXPECT_EQ(word("uart_errors"), 1U);
  EXPECT_NE(word("uart_error_flags") & kErrorOre, 0U) << "the overrun must be reported";
  EXPECT_EQ(word("recoveries"), 1U);
  // The first terminator after the recovery only ends the discarding.
  EXPECT_EQ(exchange("S,2,0A,4E\r\nS,3,0A,4F\r\n"), "A,3,4F\r\n");
  EXPECT_EQ(word("accepted_lines"), 1U);
}

// Traffic and the core held from the moment the receiver is on, before
// reception is armed, until bytes overrun in RDR: the first arming finds
// the overrun flag up. Its interrupt must come once the reception is fully
// armed; served between the enables, it ended the reception and the arming
// then switched RXNEIE on again with the error interrupt off and no
// reception running, and the byte read under it was lost with no error.
TEST_P(RecoveryTest, AnOverrunLeftFromBeforeTheFirstArmingIsServedOnlyOnceReceptionIsArmed) {
  constexpr std::uint32_t kCr3Eie = 1U << 0U;  // USART CR3: error interrupt enable
  power_on();
  Board& b = board();
  std::vector<std::uint32_t> eie_at_rxneie_on;
  b.usart1().on_receive([&](const UsartRxEvent& e) {
    if (e.kind == UsartRxEventKind::RxInterruptOn) eie_at_rxneie_on.push_back(b.usart1().cr3() & kCr3Eie);
  });
  constexpr std::uint32_t kReceiverOn = Usart::kCr1Ue | Usart::kCr1Re;
  ASSERT_EQ(b.run_until([&] { return (b.usart1().cr1() & kReceiverOn) == kReceiverOn; }, milliseconds(50),
                        nanoseconds(100))
                .reason,
            StopReason::Condition);
  ASSERT_EQ(b.usart1().cr1() & kUsartCr1Rxneie, 0U) << "the receiver is on before reception is armed";
  std::string traffic;
  for (std::uint32_t seq = 1; seq <= 8; ++seq) traffic += protocol::request_line(seq, "0A1B");
  b.send(traffic);
  b.hold(b.bit_time() * 10U * 4U);
  ASSERT_NE(b.usart1().isr() & Usart::kOre, 0U) << "bytes overran while the core was held";
  settle();
  b.usart1().on_receive({});
  ASSERT_FALSE(eie_at_rxneie_on.empty());
  for (std::size_t i = 0; i < eie_at_rxneie_on.size(); ++i) {
    EXPECT_NE(eie_at_rxneie_on[i], 0U) << "RXNEIE switched on without the error interrupt, arming " << i;
  }
  EXPECT_EQ(word("uart_errors"), 1U);
  EXPECT_EQ(word("uart_error_flags"), kErrorOre);
  EXPECT_EQ(word("recoveries"), 1U);
  EXPECT_EQ(exchange("\r\n" + protocol::request_line(9, "0A")), "A,9,55\r\n");
}

TEST_P(RecoveryTest, AStuckTransmitterTimesOutAndAFullRingResynchronises) {
  boot();
  Board& b = board();
  b.set_stuck_transmitter(true);
  b.send("S,1,0A,4D\r\n");
  ASSERT_EQ(b.run_until([&] { return !b.led_history().empty(); }, milliseconds(5)).reason, StopReason::Condition)
      << "the frame must be accepted";
  const Time reply_start = b.led_history().back().time;  // the LED toggles right before the reply is sent
  // 300 printable bytes while the main loop waits for the transmitter.
  b.send(std::string(300, 'x'));
  const RunResult r = b.run_until([&] { return word("tx_failures") == 1U; }, milliseconds(150), microseconds(10));
  ASSERT_EQ(r.reason, StopReason::Condition) << "the blocked acknowledgement must fail after its time-out";
  const Time waited = b.now() - reply_start;
  EXPECT_GT(waited, milliseconds(100)) << "the time-out is more than 100 ticks";
  EXPECT_LT(waited, milliseconds(101) + microseconds(100)) << "and at most 101 ticks";
  EXPECT_EQ(word("accepted_lines"), 1U) << "a frame whose acknowledgement fails still counts as accepted";
  EXPECT_EQ(word("rx_bytes"), 311U) << "rx_bytes counts the bytes the full ring dropped";
  // The ring holds 255 bytes: the frame's LF (its CR started the reply) and
  // 254 of the x; the other 46 are dropped.
  EXPECT_EQ(word("ring_drops"), 300U - 254U) << "a full ring drops the newest byte";
  EXPECT_EQ(word("loss_epoch"), word("ring_drops"));
  settle();
  EXPECT_EQ(word("discarded_on_resync"), 255U) << "the resynchronisation flushes the full ring";
  EXPECT_EQ(word("seen_loss_epoch"), word("loss_epoch"));
  EXPECT_EQ(word("recoveries"), 0U) << "a ring loss alone does not restart reception";
  b.set_stuck_transmitter(false);
  b.clear_transmitted();
  const std::string reply = exchange("\r\nS,2,0A,4E\r\n");
  EXPECT_TRUE(reply.ends_with("A,2,4E\r\n")) << "after resynchronisation the next line is answered, got \"" << reply
                                              << "\"";
  EXPECT_EQ(word("line_overflows"), 0U) << "the discarded bytes never formed a line";
}

INSTANTIATE_TEST_SUITE_P(Images, RecoveryTest, ::testing::Values(kChunk, kByte, kChunkCycles, kByteCycles), image_name);

}  // namespace
}  // namespace korvel::board_test
