// The ledger against the real images: it closes on a run with faults and
// on an overrun that a hold caused after it ended, and every counter it
// checks, put one off by the test, leaves bytes unaccounted or a problem
// named.
#include "ledger.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <ostream>
#include <string>
#include <vector>

#include "korvel/protocol/frame.hpp"

namespace korvel::soak {
namespace {

using emu::Board;
using emu::ByteFault;
using emu::LineByte;

struct Image {
  const char* name;
  const char* path;
};
void PrintTo(const Image& image, std::ostream* os) { *os << image.name; }

class LedgerTest : public ::testing::TestWithParam<Image> {
 protected:
  void SetUp() override { start(); }

  // A fresh board and ledger, and the run.
  void start() {
    ledger_.reset();
    board_.load_elf(GetParam().path);
    ledger_ = std::make_unique<Ledger>(board_);
    // Frames, one with a framing error in its middle, and the core held
    // long enough for an overrun.
    std::vector<LineByte> bytes;
    for (std::uint32_t seq = 1; seq <= 6; ++seq) {
      for (const char c : protocol::request_line(seq, "0A1B")) {
        bytes.push_back(LineByte{static_cast<std::uint8_t>(c), ByteFault::None, 0});
      }
    }
    bytes[20].fault = ByteFault::Framing;
    ASSERT_EQ(board_.run_for(emu::milliseconds(5)).reason, emu::StopReason::TimeReached);
    board_.send(bytes);
    ASSERT_EQ(board_.run_for(emu::milliseconds(3)).reason, emu::StopReason::TimeReached);
    ledger_->holding(true);
    board_.hold(emu::milliseconds(1));
    ledger_->holding(false);
    ASSERT_EQ(board_.run_for(emu::milliseconds(20)).reason, emu::StopReason::TimeReached);
  }

  Board board_;
  std::unique_ptr<Ledger> ledger_;
};

TEST_P(LedgerTest, ClosesOnARunWithALineFaultAndAnOverrun) {
  ledger_->close();
  const LedgerTotals& t = ledger_->totals();
  EXPECT_EQ(t.unaccounted, 0U);
  EXPECT_TRUE(ledger_->problems().empty()) << ledger_->problems().front();
  EXPECT_EQ(t.host_bytes, 6U * 13U);
  EXPECT_GT(t.faulty, 0U) << "the faulty byte and its reception are lost";
  EXPECT_GT(t.hold_overrun, 0U) << "bytes overrun while the core is held";
  EXPECT_EQ(t.offered, t.rx_bytes);
  EXPECT_GT(t.fed, 0U);
  EXPECT_EQ(t.lines, t.model);
  EXPECT_GT(t.lines.accepted_lines, 0U);
}

// Seed 7 of korvel_chunk, round 21968: a byte lands in RDR, the USART1
// handler is entered, and the core is held one instruction later; the
// next byte completes a few cycles after the hold ends, before the handler
// has read RDR. The overrun comes while the core runs, but the byte it
// could not read in time waited through the hold: the hold's.
TEST_P(LedgerTest, BlamesAHoldForAnOverrunRightAfterItOfAByteThatCameBeforeIt) {
  const std::uint8_t two_bytes[] = {'S', ','};
  const std::uint32_t handler = board_.symbol_or_throw("USART1_IRQHandler").address;

  // Into the handler for the first byte, one instruction, and the hold
  // begins: `hold_end` is when it ends (0 for as long as it takes the
  // second byte to complete, which `complete` then tells).
  const auto run = [&](Board& board, emu::Time hold_end, Ledger* ledger) {
    ASSERT_EQ(board.run_for(emu::milliseconds(5)).reason, emu::StopReason::TimeReached);
    board.send(std::span<const std::uint8_t>(two_bytes));
    board.add_breakpoint(handler);
    ASSERT_EQ(board.run_for(emu::milliseconds(1)).reason, emu::StopReason::Breakpoint);
    board.remove_breakpoint(handler);
    ASSERT_EQ(board.step().reason, emu::StopReason::Step);
    ASSERT_NE(board.usart1().isr() & emu::Usart::kRxne, 0U) << "the first byte waits in RDR";
    if (ledger != nullptr) ledger->holding(true);
    board.advance_halted(hold_end != 0U ? hold_end : board.now() + emu::milliseconds(1));
    if (ledger != nullptr) ledger->holding(false);
    ASSERT_EQ(board.run_for(emu::milliseconds(20)).reason, emu::StopReason::TimeReached);
  };

  emu::Time complete = 0;  // when the second byte's frame completes
  {
    Board dry;
    dry.load_elf(GetParam().path);
    dry.usart1().on_receive([&complete](const emu::UsartRxEvent& e) {
      if (e.kind == emu::UsartRxEventKind::Overrun) complete = e.time;
    });
    run(dry, 0U, nullptr);
  }
  ASSERT_NE(complete, 0U) << "held long, the second byte overruns the first";

  ledger_.reset();
  Board board;
  board.load_elf(GetParam().path);
  Ledger ledger(board);
  run(board, complete - emu::nanoseconds(30), &ledger);
  ledger.close();
  const LedgerTotals& t = ledger.totals();
  EXPECT_EQ(t.lost_without_cause, 0U);
  EXPECT_EQ(t.unaccounted, 0U);
  EXPECT_GE(t.hold_overrun, 1U) << "the overrun is the hold's";
  EXPECT_EQ(t.hold_overrun + t.offered, 2U) << "with the reception it ended, if any; the rest reached the ring";
  EXPECT_TRUE(ledger.problems().empty()) << ledger.problems().front();
}

// Seed 7 of korvel_chunk, round 9206: after a reset, traffic and the core
// held from the moment the receiver is on, before reception is armed, until
// bytes overrun in RDR, so that the first arming finds the overrun flag up. The
// overruns are the hold's, and so is the reception that the pending overrun
// ends once armed, with the byte it read.
TEST_P(LedgerTest, BlamesAHoldFromTheReceiverSwitchingOnForTheOverrunTheFirstArmingFinds) {
  ledger_.reset();
  Board board;
  board.load_elf(GetParam().path);
  Ledger ledger(board);
  constexpr std::uint32_t kReceiverOn = emu::Usart::kCr1Ue | emu::Usart::kCr1Re;
  ASSERT_EQ(board.run_until([&] { return (board.usart1().cr1() & kReceiverOn) == kReceiverOn; },
                            emu::milliseconds(50), emu::nanoseconds(100))
                .reason,
            emu::StopReason::Condition);
  ASSERT_EQ(board.usart1().cr1() & emu::Usart::kCr1Rxneie, 0U) << "reception is not armed yet";
  std::string traffic;
  for (std::uint32_t seq = 1; seq <= 8; ++seq) traffic += protocol::request_line(seq, "0A1B");
  board.send(traffic);
  ledger.holding(true);
  board.hold(board.bit_time() * 10U * 4U);
  ledger.holding(false);
  ASSERT_NE(board.usart1().isr() & emu::Usart::kOre, 0U) << "bytes overran while the core was held";
  ASSERT_EQ(board.run_for(emu::milliseconds(20)).reason, emu::StopReason::TimeReached);
  ledger.close();
  const LedgerTotals& t = ledger.totals();
  EXPECT_EQ(t.lost_without_cause, 0U);
  EXPECT_EQ(t.unaccounted, 0U);
  EXPECT_GE(t.hold_overrun, 2U) << "the overruns and the reception the pending one ends";
  EXPECT_GT(t.fed, 0U) << "the link resynchronised and took the lines after";
  EXPECT_TRUE(ledger.problems().empty()) << ledger.problems().front();
}

struct Tamper {
  const char* name;
  const char* word;
  std::uint32_t add;
  std::optional<std::uint64_t> unaccounted;  // bytes the ledger must miss, where that is certain
  const char* problem;                       // part of the message it must give
};

// A board whose counter is one off must not close its ledger.
TEST_P(LedgerTest, ACounterOneOffIsCaught) {
  for (const Tamper& c : {
           Tamper{"a byte counted that never came", "rx_bytes", 1U, 1U, "rx_bytes"},
           Tamper{"a drop counted that never happened", "ring_drops", 1U, 1U, "did not move together"},
           Tamper{"a flushed byte counted that was never queued", "discarded_on_resync", 1U, std::nullopt,
                  "discarded_on_resync grew by 1"},
           Tamper{"a valid line counted twice", "accepted_lines", 1U, 0U, "the line counters"},
       }) {
    SCOPED_TRACE(c.name);
    start();
    board_.write_u32(c.word, board_.read_u32(c.word) + c.add);
    ledger_->close();
    if (c.unaccounted) {
      EXPECT_EQ(ledger_->totals().unaccounted, *c.unaccounted);
    }
    bool named = false;
    std::string all;
    for (const std::string& p : ledger_->problems()) {
      named = named || p.find(c.problem) != std::string::npos;
      all += "\n  " + p;
    }
    EXPECT_TRUE(named) << "no problem mentions \"" << c.problem << "\":" << all;
  }
}

std::string image_name(const ::testing::TestParamInfo<Image>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Images, LedgerTest,
                         ::testing::Values(Image{"korvel_chunk", KORVEL_CHUNK_ELF}, Image{"korvel_byte", KORVEL_BYTE_ELF}),
                         image_name);

}  // namespace
}  // namespace korvel::soak
