/*
 * Exercises the GPIO port model through its registers and checks register values, pin levels,
 * output callbacks and the text of refused accesses. The ports share one Rcc, which gates their
 * accesses, so the fixture turns the port clocks on before a test body runs. Tests then configure
 * pins by read-modify-write, as firmware does, and look at the result both in the registers and
 * through the port's own queries. Refusals are compared as strings, so a change of wording in the
 * model shows up here.
 */
#include "korvel/emu/peripherals/gpio.hpp"

#include <gtest/gtest.h>

#include "clock_setup.hpp"
#include "fake_board.hpp"
#include "korvel/emu/peripherals/rcc.hpp"

namespace korvel::emu::testing {
namespace {

using namespace rcc_reg;
namespace reg {
constexpr std::uint32_t MODER = 0x00, OTYPER = 0x04, OSPEEDR = 0x08, PUPDR = 0x0C, IDR = 0x10, ODR = 0x14,
                        BSRR = 0x18, LCKR = 0x1C, AFRL = 0x20, AFRH = 0x24, BRR = 0x28;
}

class GpioTest : public ::testing::Test {
 protected:
  // Members are built in this order: the Rcc takes the scheduler and the ports take the Rcc, so
  // neither may move below its users.
  FakeScheduler sched;
  Rcc rcc{sched};
  GpioPort porta{'A', rcc};
  GpioPort portb{'B', rcc};
  GpioPort portc{'C', rcc};
  GpioPort portf{'F', rcc};
  void SetUp() override { set_bits(rcc, AHBENR, GPIOCEN | GPIOFEN | GPIOAEN | GPIOBEN); }
};

TEST_F(GpioTest, PortsLeaveResetWithTheDebugPinsSetUp) {
  // MODER, OSPEEDR and PUPDR hold two bits per pin. Port A's 0xA8000000 is 10 (alternate) for pins
  // 13, 14 and 15, and its 0x64000000 is pull-up, pull-down, pull-up for those pins. Port B's
  // 0x280 puts pins 3 and 4 in alternate mode.
  const struct {
    GpioPort* port;
    std::uint32_t base, moder, ospeedr, pupdr;
  } cases[] = {
      {&porta, 0x48000000U, 0xA8000000U, 0x0C000000U, 0x64000000U},
      {&portb, 0x48000400U, 0x00000280U, 0x000000C0U, 0x00000100U},
      {&portc, 0x48000800U, 0U, 0U, 0U},
      {&portf, 0x48001400U, 0U, 0U, 0U},
  };
  for (const auto& c : cases) {
    GpioPort& p = *c.port;
    EXPECT_EQ(p.base(), c.base) << p.name();
    EXPECT_EQ(read32(p, reg::MODER), c.moder) << p.name() << " MODER";
    EXPECT_EQ(read32(p, reg::OSPEEDR), c.ospeedr) << p.name() << " OSPEEDR";
    EXPECT_EQ(read32(p, reg::PUPDR), c.pupdr) << p.name() << " PUPDR";
    // IDR is left out of the zero check because pull-ups make it non-zero, as PA13 shows below.
    for (const std::uint32_t off : {reg::OTYPER, reg::ODR, reg::LCKR, reg::AFRL, reg::AFRH}) {
      EXPECT_EQ(read32(p, off), 0U) << p.name() << " +0x" << std::hex << off;
    }
  }
  EXPECT_EQ(porta.mode(13), PinMode::Alternate) << "PA13 is SWDIO";
  EXPECT_EQ(read32(porta, reg::IDR) & (1U << 13), 1U << 13) << "PA13 reads its pull-up";
}

TEST_F(GpioTest, AccessesWithThePortClockOffAreRefused) {
  clear_bits(rcc, AHBENR, GPIOBEN);
  EXPECT_EQ(refusal(portb.read(reg::ODR, 4)), "clock of GPIOB is off");
  EXPECT_EQ(refusal(portb.write(reg::BSRR, 4, 1U << 6)), "clock of GPIOB is off");
}

TEST_F(GpioTest, LedPinIsDrivenLowBeforeItBecomesAnOutput) {
  std::vector<std::pair<unsigned, bool>> changes;
  // Registered before the first write, so a pulse at any step of the setup would be recorded.
  portb.on_output_change([&](unsigned pin, bool level) { changes.emplace_back(pin, level); });
  write32(portb, reg::BRR, 1U << 6);                   // HAL_GPIO_WritePin(..., GPIO_PIN_RESET)
  modify(portb, reg::OSPEEDR, 3U << 12, 0U);
  modify(portb, reg::OTYPER, 1U << 6, 0U);
  modify(portb, reg::PUPDR, 3U << 12, 0U);
  modify(portb, reg::MODER, 3U << 12, 1U << 12);       // output
  EXPECT_EQ(portb.mode(6), PinMode::Output);
  EXPECT_FALSE(portb.level(6));
  EXPECT_TRUE(changes.empty()) << "the LED shows no pulse while it is set up";
  const std::uint32_t odr = read32(portb, reg::ODR);   // HAL_GPIO_TogglePin
  // The toggle puts a set pin into the reset half and a clear pin into the set half. Here ODR bit
  // 6 is 0, so the value is 0x40 and the pin goes high.
  write32(portb, reg::BSRR, ((odr & (1U << 6)) << 16U) | (~odr & (1U << 6)));
  EXPECT_TRUE(portb.level(6));
  ASSERT_EQ(changes.size(), 1U);
  EXPECT_EQ(changes[0], std::make_pair(6U, true));
}

TEST_F(GpioTest, BsrrSetWinsAndBrrResets) {
  modify(portc, reg::MODER, 0xFFFFU, 0x5555U);  // PC0..7 outputs
  // The steps build on each other: 0x0F, then 0x1F, then 0x1E once bit 0 is reset, then 0x18 once
  // BRR clears bits 1 and 2.
  const struct {
    std::uint32_t offset, value, odr_after;
  } steps[] = {
      {reg::ODR, 0x000FU, 0x000FU},
      {reg::BSRR, 0x00F00000U | 0x0010U, 0x001FU},  // reset 4..7 and set 4: set wins
      {reg::BSRR, 0x00010000U, 0x001EU},
      {reg::BRR, 0x0006U, 0x0018U},
  };
  for (const auto& s : steps) {
    write32(portc, s.offset, s.value);
    EXPECT_EQ(read32(portc, reg::ODR), s.odr_after) << "after writing 0x" << std::hex << s.value;
    EXPECT_EQ(read32(portc, reg::IDR) & 0xFFU, s.odr_after) << "IDR follows the outputs";
  }
  EXPECT_EQ(read32(portc, reg::BSRR), 0U) << "BSRR reads 0";
  // An accepted write returns no refusal, hence the false. Offset +2 covers bits 31:16, so 0x0008
  // resets pin 3 and ODR goes from 0x18 to 0x10.
  ASSERT_FALSE(portc.write(reg::BSRR + 2, 2, 0x0008U)) << "a halfword write to the reset half";
  EXPECT_EQ(read32(portc, reg::ODR), 0x0010U);
}

TEST_F(GpioTest, InputsReadTheirPullOrWhatDrivesThem) {
  modify(portf, reg::PUPDR, 0xFU, 0x9U);  // PF0 pull-up, PF1 pull-down
  EXPECT_EQ(read32(portf, reg::IDR) & 3U, 1U);
  // An external level overrides the pull-down; taking it away with nullopt lets the pull decide
  // again.
  portf.set_external(1, true);
  EXPECT_EQ(read32(portf, reg::IDR) & 3U, 3U);
  portf.set_external(1, std::nullopt);
  EXPECT_EQ(read32(portf, reg::IDR) & 3U, 1U);
  // PF0 still has its pull-up, so the 0 comes from the analog mode.
  modify(portf, reg::MODER, 3U, 3U);  // PF0 analog
  EXPECT_EQ(read32(portf, reg::IDR) & 1U, 0U) << "an analog pin reads 0";
}

TEST_F(GpioTest, AlternateFunctionsOfTheUsartPins) {
  // HAL_GPIO_Init for PA9 and PA10: speed, type, pull, AF 7, then mode AF.
  for (const unsigned pin : {9U, 10U}) {
    modify(porta, reg::OSPEEDR, 3U << (2 * pin), 2U << (2 * pin));
    modify(porta, reg::OTYPER, 1U << pin, 0U);
    modify(porta, reg::PUPDR, 3U << (2 * pin), 0U);
    // AFRH holds four bits for each of pins 8 to 15: pin 9 gives 0x70 and pin 10 gives 0x700,
    // together 0x770.
    modify(porta, reg::AFRH, 0xFU << (4 * (pin - 8)), 7U << (4 * (pin - 8)));
    modify(porta, reg::MODER, 3U << (2 * pin), 2U << (2 * pin));
  }
  EXPECT_EQ(read32(porta, reg::AFRH), 0x00000770U);
  for (const unsigned pin : {9U, 10U}) {
    EXPECT_EQ(porta.mode(pin), PinMode::Alternate);
    EXPECT_EQ(porta.alternate(pin), 7U);
    EXPECT_TRUE(porta.routed_to(pin, 7));
  }
  EXPECT_FALSE(porta.routed_to(8, 7));
}

TEST_F(GpioTest, RegistersRefuseWhatThePortDoesNotHave) {
  // The value keeps PB4's reset pull-up (0x100), so the new field for pin 6 is the one refused.
  EXPECT_EQ(refusal(portb.write(reg::PUPDR, 4, 0x00000100U | (3U << 12))),
            "GPIOB PUPDR: reserved value 11 in PUPDR6");
  EXPECT_EQ(refusal(portb.write(reg::IDR, 4, 0)), "GPIOB IDR: write to a read-only register");
  EXPECT_EQ(refusal(portb.write(reg::ODR, 4, 1U << 16)), "GPIOB ODR: write of 1 to reserved bit 16");
  // rfind with position 0 finding 0 is a prefix test; the rest of the message is free to change.
  EXPECT_EQ(refusal(portb.write(reg::LCKR, 4, 1U << 16)).rfind("GPIOB LCKR: LCKK is not modelled", 0), 0U);
  EXPECT_EQ(refusal(portb.read(0x2C, 4)), "GPIOB: no register at offset 0x2C");
}

}  // namespace
}  // namespace korvel::emu::testing
