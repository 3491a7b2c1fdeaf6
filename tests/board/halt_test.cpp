// Where the firmware stops for good, and the strict bus: a board without a
// crystal, an access to a peripheral the board does not have, a fault.
#include "board_fixture.hpp"

#include "korvel/emu/peripherals/gpio.hpp"

namespace korvel::board_test {
namespace {

constexpr std::uint32_t kRccCr = 0x40021000U;
constexpr std::uint32_t kHseOn = 1U << 16U;
constexpr std::uint32_t kScratch = 0x20009000U;  // SRAM above the stack, unused by the image

class HaltTest : public BoardTest {
 protected:
  // Puts a few Thumb instructions into spare SRAM and makes the core run them.
  void run_code_at_scratch(std::vector<std::uint16_t> code, std::uint32_t literal) {
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t h : code) {
      bytes.push_back(static_cast<std::uint8_t>(h));
      bytes.push_back(static_cast<std::uint8_t>(h >> 8U));
    }
    while (bytes.size() % 4U != 0U) {
      bytes.push_back(0);
    }
    for (unsigned i = 0; i < 4U; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(literal >> (8U * i)));
    }
    board().write_memory(kScratch, bytes);
    board().set_reg(CoreReg::PC, kScratch);
  }
};

TEST_P(HaltTest, ABoardWithoutCrystalHaltsInErrorHandlerAfterTheHseTimeOut) {
  Board b(BoardOptions{.hse_present = false});
  b.load_elf(GetParam().path);
  ASSERT_EQ(b.run_until([&] { return (b.read_u32(kRccCr) & kHseOn) != 0U; }, milliseconds(10), microseconds(1)).reason,
            StopReason::Condition);
  const Time hse_on = b.now();
  const RunResult r =
      b.run_until([&] { return b.halt().kind != HaltKind::None; }, milliseconds(200), microseconds(10));
  ASSERT_EQ(r.reason, StopReason::Condition) << "the firmware must halt without a crystal";
  const HaltInfo h = b.halt();
  EXPECT_EQ(h.kind, HaltKind::ErrorHandler) << "it halts in " << h.function;
  EXPECT_TRUE(b.machine().primask()) << "Error_Handler masks interrupts";
  const Time waited = b.now() - hse_on;
  EXPECT_GT(waited, milliseconds(100)) << "HAL_RCC_OscConfig waits more than HSE_STARTUP_TIMEOUT (100 ms)";
  EXPECT_LT(waited, milliseconds(102)) << "and not much more";
  EXPECT_EQ(b.gpio('B').mode(6), PinMode::Input) << "the LED pin is still in its reset state";
  EXPECT_EQ(b.usart1().cr1(), 0U) << "USART1 is still in its reset state";
  EXPECT_EQ(b.run_for(milliseconds(50)).reason, StopReason::TimeReached);
  EXPECT_EQ(b.halt().kind, HaltKind::ErrorHandler) << "only a reset leaves Error_Handler";
  EXPECT_TRUE(b.transmitted().empty());
}

TEST_P(HaltTest, AnAccessToAPeripheralTheBoardLacksStopsTheRunWithAReport) {
  boot();
  // ldr r0, [pc, #4]; movs r1, #1; str r1, [r0]; b .   with r0 = GPIOG (absent on this board)
  run_code_at_scratch({0x4801, 0x2101, 0x6001, 0xE7FE}, 0x48001800U);
  const RunResult r = board().run_for(milliseconds(1));
  ASSERT_EQ(r.reason, StopReason::BusError);
  ASSERT_TRUE(board().fault());
  const FaultReport& f = *board().fault();
  EXPECT_EQ(f.address, 0x48001800U);
  EXPECT_EQ(f.pc, kScratch + 4U) << "the report names the storing instruction";
  EXPECT_EQ(f.width, 4U);
  EXPECT_TRUE(f.write);
  EXPECT_NE(f.message.find("0x48001800"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("0x20009004"), std::string::npos) << f.message;
  EXPECT_EQ(board().run_for(milliseconds(1)).reason, StopReason::BusError) << "the board stays stopped until reset";
}

TEST_P(HaltTest, ARegisterAModelDoesNotKnowStopsTheRunWithItsReason) {
  boot();
  // ldr r0, [pc, #4]; ldr r1, [r0]; b .   reading USART1 + 0x30, past TDR
  run_code_at_scratch({0x4801, 0x6801, 0xE7FE}, 0x40013830U);
  ASSERT_EQ(board().run_for(milliseconds(1)).reason, StopReason::BusError);
  const FaultReport& f = *board().fault();
  EXPECT_EQ(f.address, 0x40013830U);
  EXPECT_EQ(f.pc, kScratch + 2U);
  EXPECT_FALSE(f.write);
  EXPECT_NE(f.message.find("USART1"), std::string::npos) << f.message;
}

TEST_P(HaltTest, CodeRunsFromSramAndFromCcmRam) {
  boot();
  // movs r0, #42; b .   in CCM RAM, which sits on the instruction bus
  const std::vector<std::uint8_t> ccm_code = {0x2A, 0x20, 0xFE, 0xE7};
  board().write_memory(0x10000000U, ccm_code);
  // ldr r0, [pc, #0]; bx r0   from SRAM to CCM RAM
  run_code_at_scratch({0x4800, 0x4700}, 0x10000001U);
  const RunResult r = board().run_for(milliseconds(1));
  ASSERT_EQ(r.reason, StopReason::TimeReached) << describe_stop(r);
  EXPECT_EQ(board().reg(CoreReg::R0), 42U) << "the instruction in CCM RAM ran";
  EXPECT_EQ(board().reg(CoreReg::PC), 0x10000002U) << "and the core stays in its loop there";
}

TEST_P(HaltTest, AnUndefinedInstructionEndsInTheHardFaultHandler) {
  boot();
  run_code_at_scratch({0xDE00}, 0);  // UDF #0
  const RunResult r = board().run_until_halted(milliseconds(5));
  ASSERT_EQ(r.reason, StopReason::Condition) << describe_stop(r);
  const HaltInfo h = board().halt();
  EXPECT_EQ(h.kind, HaltKind::FaultHandler);
  EXPECT_EQ(h.function, "HardFault_Handler");
  EXPECT_EQ(h.exception, 3U);
}

INSTANTIATE_TEST_SUITE_P(Images, HaltTest, ::testing::Values(kChunk, kByte), image_name);

}  // namespace
}  // namespace korvel::board_test
