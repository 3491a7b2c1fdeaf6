// The system control space on its own: priorities and grouping, which
// exception is taken, strictness of the registers, SysTick's counter, and
// the register tables of its three devices.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <variant>

#include "korvel/emu/event_scheduler.hpp"
#include "korvel/emu/scs/nvic.hpp"
#include "korvel/emu/scs/scb.hpp"
#include "korvel/emu/scs/systick.hpp"
#include "korvel/emu/system_control.hpp"

namespace korvel::emu {
namespace {

using namespace exception;

// Drives the system control space without a core: the tests pend, activate and deactivate
// exceptions themselves and move the scheduler's clock by hand. Offsets count from 0xE000E000, so
// 0xD90 is the register at 0xE000ED90.
class SystemControlTest : public ::testing::Test {
 protected:
  void SetUp() override { scs.reset(); }

  void write(std::uint32_t offset, std::uint32_t value, unsigned width = 4) {
    // A write gives back nothing when it is accepted and a reason when it is refused.
    const WriteResult r = scs.write(offset, width, value);
    ASSERT_FALSE(r) << r->reason;
  }
  // A function that returns a value cannot use ASSERT, so a refused read is recorded as a failure
  // and gives 0.
  std::uint32_t read(std::uint32_t offset, unsigned width = 4) {
    ReadResult r = scs.read(offset, width);
    EXPECT_TRUE(std::holds_alternative<std::uint32_t>(r));
    return std::holds_alternative<std::uint32_t>(r) ? std::get<std::uint32_t>(r) : 0U;
  }
  std::string refusal(std::uint32_t offset, std::uint32_t value, unsigned width = 4) {
    const WriteResult r = scs.write(offset, width, value);
    return r ? r->reason : std::string();
  }
  // AIRCR takes a write only with the key 0x05FA in its upper half; PRIGROUP sits in bits 10:8.
  // For g = 3 the word is 0x05FA0300.
  void set_prigroup(std::uint32_t g) { write(0xD0C, 0x05FA0000U | (g << 8U)); }

  EventScheduler sched;
  // Declared after sched because it is constructed from it, and so also destroyed before it.
  SystemControl scs{sched};
};

TEST_F(SystemControlTest, OnlyAMoreUrgentGroupPreempts) {
  set_prigroup(3);  // 4 bits of pre-emption priority, as the firmware sets it
  // Priorities are one byte per interrupt from 0x400, and a lower value is more urgent. The word
  // at 0x100 then enables interrupts 0 and 1.
  write(0x400 + 0, 0x20, 1);
  write(0x400 + 1, 0x30, 1);
  write(0x100, 0x3);
  scs.pend(irq(1));
  // takeable() only answers which exception would be taken, 0 for none; the state changes when
  // activate() is called.
  EXPECT_EQ(scs.takeable(kThreadPriority), irq(1U));
  scs.activate(irq(1));
  scs.pend(irq(0));
  EXPECT_EQ(scs.takeable(scs.active_priority()), irq(0U)) << "0x20 pre-empts 0x30";
  scs.activate(irq(0));
  scs.pend(irq(0));
  EXPECT_EQ(scs.takeable(scs.active_priority()), 0U) << "no exception pre-empts itself";
  // Interrupt 0 was pended again while active. Once it ends, interrupt 1 is current again at 0x30,
  // and the waiting 0x20 may pre-empt it.
  scs.deactivate(irq(0));
  EXPECT_EQ(scs.current(), irq(1U));
  EXPECT_EQ(scs.takeable(scs.active_priority()), irq(0U));
}

TEST_F(SystemControlTest, SubPrioritiesDoNotPreempt) {
  // 0x10 and 0x20 both have 0 in bits 7:6, so they share a group; their sub-priorities are 1 and
  // 2.
  set_prigroup(5);  // bits 7:6 group, 5:4 sub-priority
  write(0x400 + 0, 0x10, 1);
  write(0x400 + 1, 0x20, 1);
  write(0x100, 0x3);
  scs.pend(irq(1));
  scs.activate(irq(1));
  scs.pend(irq(0));
  EXPECT_EQ(scs.takeable(scs.active_priority()), 0U) << "0x10 and 0x20 are one group under PRIGROUP 5";
  scs.deactivate(irq(1));
  // Interrupt 0 is still pending from before, so now both wait and the sub-priority decides
  // between them.
  scs.pend(irq(1));
  EXPECT_EQ(scs.takeable(kThreadPriority), irq(0U)) << "the lower sub-priority goes first";
}

TEST_F(SystemControlTest, EqualPrioritiesGoByExceptionNumber) {
  write(0x100, 0x6);
  // Pended in the opposite order to the expected one, so arrival order cannot explain the result.
  // No priority was written since reset, which leaves the two equal.
  scs.pend(irq(2));
  scs.pend(irq(1));
  EXPECT_EQ(scs.takeable(kThreadPriority), irq(1U));
  EXPECT_EQ((read(0xD04) >> 12U) & 0x1FFU, irq(1U)) << "ICSR VECTPENDING";
}

TEST_F(SystemControlTest, APendingButDisabledInterruptIsNotTaken) {
  scs.pend(irq(5));
  EXPECT_EQ(scs.takeable(kThreadPriority), 0U);
  // The interrupt is not pended again: enabling it is enough, because the earlier pend was
  // remembered.
  write(0x100, 1U << 5U);
  EXPECT_EQ(scs.takeable(kThreadPriority), irq(5U));
  EXPECT_EQ(scs.takeable(0), 0U) << "nothing pre-empts execution priority 0 (PRIMASK)";
}

TEST_F(SystemControlTest, AHighLineIsPendingAgainAfterItsHandler) {
  // The second enable word covers interrupts 32 to 63, so 37 is bit 5.
  write(0x100 + 4, 1U << 5U);  // interrupt 37
  scs.set_level(37, true);
  ASSERT_EQ(scs.takeable(kThreadPriority), irq(37U));
  scs.activate(irq(37));
  EXPECT_FALSE(scs.pending(irq(37))) << "entry clears pending";
  scs.deactivate(irq(37));
  EXPECT_TRUE(scs.pending(irq(37))) << "a level still high pends again";
  scs.activate(irq(37));
  // The line drops while the handler is active, so its end finds nothing to pend again.
  scs.set_level(37, false);
  scs.deactivate(irq(37));
  EXPECT_FALSE(scs.pending(irq(37)));
}

struct Refusal {
  std::uint32_t offset;
  std::uint32_t value;
  unsigned width;
  const char* what;
};

TEST_F(SystemControlTest, RefusesWhatTheChipDoesNotHave) {
  const Refusal cases[] = {
      {0x108, 1U << 18U, 4, "ISER2 bit 18 is interrupt 82, which the chip lacks"},
      {0xD0C, 0x00000300U, 4, "AIRCR without VECTKEY"},
      {0xD0C, 0x05FA0004U, 4, "AIRCR SYSRESETREQ"},
      {0x400, 0x21U, 1, "a priority in the unimplemented low bits"},
      {0x300, 1U, 4, "IABR is read-only"},
      {0xD88, 1U << 24U, 4, "CPACR beyond CP10/CP11"},
      {0xD08, 0x08000040U, 4, "VTOR not 128-byte aligned"},
      {0x014, 0x01000000U, 4, "SysTick RELOAD has 24 bits"},
      {0x104, 1U, 2, "ISER as a halfword"},
      {0xD90, 0U, 4, "the MPU is not modelled"},
  };
  for (const Refusal& c : cases) {
    EXPECT_FALSE(refusal(c.offset, c.value, c.width).empty()) << c.what;
  }
  EXPECT_NE(refusal(0xD90, 0U).find("0xE000ED90"), std::string::npos) << "the refusal names the address";
}

TEST_F(SystemControlTest, SysTickCountsDownOnTheCoreClockAndReloads) {
  scs.set_core_clock(8'000'000U);
  const Time cycle = ticks_per_cycle(8'000'000U);
  // RELOAD is set first, then any write to the current value clears it, and only then does 7
  // switch on the counter, its interrupt and the core clock as its source.
  write(0x014, 99);
  write(0x018, 0);
  write(0x010, 7);
  sched.clock() = 10 * cycle;
  // The first clock loads 99, so after 10 clocks the counter has come down to 90.
  EXPECT_EQ(read(0x018), 90U);
  EXPECT_EQ(sched.next_time(), 100U * cycle) << "with RVR = 99 the counter reaches 0 after 100 clocks";
  sched.clock() = 100U * cycle;
  // Moving the clock does not run events by itself; the expiry has to be dispatched before SysTick
  // is pending.
  sched.dispatch_until(sched.clock());
  EXPECT_TRUE(scs.pending(kSysTick));
  EXPECT_NE(read(0x010) & (1U << 16U), 0U) << "COUNTFLAG is set at 0";
  EXPECT_EQ(read(0x010) & (1U << 16U), 0U) << "and cleared by the read";
  EXPECT_EQ(sched.next_time(), 200U * cycle);
  // A faster core clock shortens what is left of the period.
  sched.clock() = 150U * cycle;
  // At 150 clocks, 50 counts of the second period are left. The count is kept and the event moves
  // to 50 of the shorter cycles from now.
  scs.set_core_clock(72'000'000U);
  EXPECT_EQ(sched.next_time(), 150U * cycle + 50U * ticks_per_cycle(72'000'000U));
}

enum class ScsDevice { SysTick, Nvic, Scb };

// The device the system control space hands an offset to.
ScsDevice device_at(std::uint32_t offset) {
  if (offset >= scs::SysTick::kFirst && offset < scs::SysTick::kEnd) {
    return ScsDevice::SysTick;
  }
  // Scb takes whatever the other two do not claim, so a row of its table placed in their ranges
  // shows up as a wrong device.
  return scs::Nvic::holds(offset) ? ScsDevice::Nvic : ScsDevice::Scb;
}

// Every word of every row is word-aligned, inside the SCS, in no other
// row, and handed to the device whose table holds it.
template <class Device>
void expect_rows_reach_their_device(std::span<const scs::ScsRegister<Device>> table, ScsDevice device) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const scs::ScsRegister<Device>& row = table[i];
    EXPECT_EQ(row.offset % 4U, 0U) << row.name;
    // The end is exclusive: a single word at 0xFFC ends at 0x1000 and still fits.
    EXPECT_LE(row.offset + 4U * row.words, 0x1000U) << row.name << " lies beyond the SCS";
    for (std::uint32_t word = 0; word < row.words; ++word) {
      const std::uint32_t offset = row.offset + 4U * word;
      EXPECT_EQ(device_at(offset), device) << row.name << " word " << word << " goes to another device";
      // Compared by address, so finding another row fails even when its contents are the same.
      EXPECT_EQ(scs::find_register(table, offset), &row) << row.name << " word " << word << " overlaps another row";
    }
    EXPECT_TRUE(row.read != nullptr || row.write != nullptr) << row.name << " has no behaviour";
    EXPECT_EQ(row.write_lanes != nullptr, scs::takes_lanes(row.widths))
        << row.name << ": a row takes narrow accesses exactly when it has a lanes write";
  }
}

TEST(ScsRegisterTables, EveryRowIsReachedThroughTheSystemControlSpace) {
  expect_rows_reach_their_device(scs::SysTick::registers, ScsDevice::SysTick);
  expect_rows_reach_their_device(scs::Nvic::registers, ScsDevice::Nvic);
  expect_rows_reach_their_device(scs::Scb::registers, ScsDevice::Scb);
}

}  // namespace
}  // namespace korvel::emu
