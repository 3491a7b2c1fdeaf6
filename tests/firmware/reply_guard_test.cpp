// The reply-length guard is in both images: when the formatting of an
// acknowledgement gives a length outside 1 to 31, the frame still counts as
// accepted and toggles the LED, a transmit failure is counted, and nothing
// is sent. A compiler that proves the length from the format string would
// drop the test and send what the buffer holds; here the C library's
// formatting function is made to fail in the emulator.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "korvel/emu/board.hpp"

namespace korvel::image {
namespace {

using namespace korvel::emu;

struct ImageParam {
  const char* name;
  const char* path;
};

void PrintTo(const ImageParam& param, std::ostream* os) { *os << param.name; }

constexpr const char* kRequest = "S,1,0A,4D\r\n";
constexpr const char* kReply = "A,1,4D\r\n";

// The formatting function the firmware's acknowledgement calls: newlib's
// integer-only variant when the compiler picked it, else snprintf.
std::optional<Symbol> formatting_function(const Board& board) {
  for (const char* name : {"sniprintf", "snprintf"}) {
    if (auto sym = board.symbol(name)) {
      return sym;
    }
  }
  return std::nullopt;
}

struct Outcome {
  std::string sent;
  std::uint32_t accepted_lines = 0;
  std::uint32_t tx_failures = 0;
  std::size_t led_changes = 0;
  bool formatted = false;  // the firmware called the formatting function
};

// Boots the image, sends one valid frame and, when `forced` is set, returns
// that value from the formatting call instead of running it.
Outcome answer_with(const char* image, std::optional<std::int32_t> forced) {
  Board board;
  board.load_elf(image);
  board.run_for(milliseconds(10));
  const std::size_t led_before = board.led_history().size();
  const auto format = formatting_function(board);
  Outcome out;
  if (!format) {
    ADD_FAILURE() << "the image has no snprintf";
    return out;
  }
  board.add_breakpoint(format->address);
  board.send(kRequest);
  const RunResult hit = board.run_for(milliseconds(20));
  out.formatted = hit.reason == StopReason::Breakpoint;
  if (out.formatted && forced) {
    const std::uint32_t caller = board.reg(CoreReg::LR);
    const auto in = board.symbol_at(caller & ~1U);
    EXPECT_TRUE(in && (in->name == "main" || in->name.find("Process_Line") != std::string::npos))
        << "the formatting call must come from the frame check";
    board.set_reg(CoreReg::R0, static_cast<std::uint32_t>(*forced));
    board.set_reg(CoreReg::PC, caller);
  }
  board.clear_breakpoints();
  EXPECT_EQ(board.run_for(milliseconds(20)).reason, StopReason::TimeReached);
  out.sent = board.transmitted_text();
  out.accepted_lines = board.read_u32("accepted_lines");
  out.tx_failures = board.read_u32("tx_failures");
  out.led_changes = board.led_history().size() - led_before;
  return out;
}

class ReplyGuard : public ::testing::TestWithParam<ImageParam> {};

TEST_P(ReplyGuard, AReplyThatFormatsNormallyIsSent) {
  const Outcome out = answer_with(GetParam().path, std::nullopt);
  EXPECT_TRUE(out.formatted) << "the acknowledgement must be formatted by the C library";
  EXPECT_EQ(out.sent, kReply);
  EXPECT_EQ(out.accepted_lines, 1U);
  EXPECT_EQ(out.tx_failures, 0U);
  EXPECT_EQ(out.led_changes, 1U);
}

TEST_P(ReplyGuard, ALengthOutside1To31SendsNothingAndCountsATransmitFailure) {
  // A failed formatting (negative), nothing formatted, one past the buffer's
  // 31 characters, and a text the buffer cut short.
  for (const std::int32_t length : {-1, 0, 32, 40}) {
    SCOPED_TRACE("formatted length " + std::to_string(length));
    const Outcome out = answer_with(GetParam().path, length);
    ASSERT_TRUE(out.formatted) << "the acknowledgement must be formatted by the C library";
    EXPECT_TRUE(out.sent.empty()) << out.sent.size()
                                  << " bytes were sent: the guard after the formatting must be in the image";
    EXPECT_EQ(out.tx_failures, 1U);
    EXPECT_EQ(out.accepted_lines, 1U) << "the frame is accepted whatever happens to its reply";
    EXPECT_EQ(out.led_changes, 1U) << "the LED toggles whatever happens to the reply";
  }
}

TEST_P(ReplyGuard, LengthsAtTheBoundsAreSent) {
  // 1 and 31 pass the guard: that many bytes of the buffer go out.
  for (const std::int32_t length : {1, 31}) {
    SCOPED_TRACE("formatted length " + std::to_string(length));
    const Outcome out = answer_with(GetParam().path, length);
    ASSERT_TRUE(out.formatted);
    EXPECT_EQ(out.sent.size(), static_cast<std::size_t>(length));
    EXPECT_EQ(out.tx_failures, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(Firmware, ReplyGuard,
                         ::testing::Values(ImageParam{"korvel_chunk", KORVEL_CHUNK_ELF},
                                           ImageParam{"korvel_byte", KORVEL_BYTE_ELF}),
                         [](const ::testing::TestParamInfo<ImageParam>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace korvel::image
