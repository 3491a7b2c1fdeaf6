// The machine running small probe programs: the exception model, masking,
// SysTick and IT blocks, the FP frame, the bus, faults, sleep and the idle
// skip. The probes are in probes/*.S.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "probe_fixture.hpp"

namespace korvel::emu {
namespace {

constexpr std::uint32_t kCoreHz = 8'000'000U;  // the machine's clock from reset
constexpr Time kCycle = ticks_per_cycle(kCoreHz);
constexpr Time kMs = kTicksPerSecond / 1000U;

// A peripheral at 0x40000000 that records every access it gets.
class Recorder final : public Peripheral {
 public:
  struct Access {
    std::uint32_t offset;
    unsigned width;
    bool write;
    bool operator==(const Access&) const = default;
  };
  std::string_view name() const override { return "RECORDER"; }
  std::uint32_t base() const override { return 0x40000000U; }
  std::uint32_t size() const override { return 0x400U; }
  ReadResult read(std::uint32_t offset, unsigned width) override {
    log.push_back({offset, width, false});
    return value;
  }
  WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t) override {
    log.push_back({offset, width, true});
    return std::nullopt;
  }
  void reset() override { log.clear(); }
  // The log is the test's, not the firmware's: its reads count as pure.
  bool read_is_pure(std::uint32_t) const override { return true; }
  std::vector<Access> log;
  std::uint32_t value = 0;
};

class MachineTest : public ProbeTest {
 protected:
  std::vector<std::uint32_t> log() const {
    std::vector<std::uint32_t> out;
    for (std::uint32_t i = 0; i < word("log_count"); ++i) {
      out.push_back(machine_->read_u32(sym("log_buf") + 4U * i));
    }
    return out;
  }
  bool pc_within(std::uint32_t from, std::uint32_t to) const {
    const std::uint32_t pc = machine_->reg(CoreReg::PC);
    return pc > from && pc < to;
  }
};

TEST_F(MachineTest, NestsByGroupPriorityWithoutSelfPreemption) {
  load("exceptions");
  std::vector<std::string> events;
  std::vector<std::uint32_t> entry_lr;
  std::uint32_t first_frame = 0;
  std::uint32_t first_stacked_xpsr = 0;
  m().on_exception([&](const ExceptionEvent& e) {
    events.push_back((e.entry ? "enter " : "leave ") + std::to_string(e.exception));
    if (e.entry) {
      entry_lr.push_back(m().reg(CoreReg::LR));
      if (first_frame == 0U) {
        first_frame = m().reg(CoreReg::SP);
        first_stacked_xpsr = m().read_u32(first_frame + 28U);
      }
    }
  });
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::TimeReached);
  EXPECT_EQ(m().reg(CoreReg::PC), sym("thread_done"));
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{16, 17, 0x211, 0x110, 16, 18}))
      << "IRQ1 pre-empts IRQ0 at once; IRQ0 pended while active and IRQ2 of equal priority wait";
  EXPECT_EQ(events, (std::vector<std::string>{"enter 16", "enter 17", "leave 17", "leave 16", "enter 16",
                                              "leave 16", "enter 18", "leave 18"}));
  EXPECT_EQ(entry_lr[0], 0xFFFFFFF9U) << "EXC_RETURN from thread mode on the main stack";
  EXPECT_EQ(entry_lr[1], 0xFFFFFFF1U) << "EXC_RETURN from handler mode";
  EXPECT_EQ(first_frame, 0x20007FD8U) << "the frame is 8-byte aligned below SP 0x20007FFC";
  EXPECT_NE(first_stacked_xpsr & (1U << 9U), 0U) << "stacked xPSR bit 9 records the realignment";
  EXPECT_NE(first_stacked_xpsr & (1U << 24U), 0U) << "the stacked xPSR has the Thumb bit";
  // r1-r8, r12 and SP as the thread left them.
  std::vector<std::uint32_t> saved;
  for (unsigned i = 0; i < 10; ++i) {
    saved.push_back(m().read_u32(sym("saved") + 4U * i));
  }
  EXPECT_EQ(saved, (std::vector<std::uint32_t>{1, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666,
                                                0x77777777, 0x88888888, 0xCCCCCCCC, 0x20007FFC}));
  EXPECT_EQ(m().reg(CoreReg::XPSR) & 0x1FFU, 0U) << "IPSR is 0 back in thread mode";
  EXPECT_EQ(m().current_exception(), 0U);
}

// A thread on the process stack: its frame goes to PSP (realigned), the
// handler runs on the main stack with SPSEL clear, a nested one stacks on
// the main stack, and the return restores PSP, SPSEL and the registers.
TEST_F(MachineTest, AThreadOnTheProcessStackIsStackedThereAndGetsItBack) {
  load("process_stack");
  struct Entry {
    std::uint32_t exception, lr, sp, msp, psp, control;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;
  std::uint32_t thread_frame = 0;
  m().on_exception([&](const ExceptionEvent& e) {
    if (e.entry) {
      entries.push_back({e.exception, m().reg(CoreReg::LR), m().reg(CoreReg::SP), m().reg(CoreReg::MSP),
                         m().reg(CoreReg::PSP), m().reg(CoreReg::CONTROL)});
      if (thread_frame == 0U) {
        thread_frame = m().reg(CoreReg::PSP);
      }
    }
  });
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::TimeReached);
  EXPECT_EQ(m().reg(CoreReg::PC), sym("thread_done"));
  constexpr std::uint32_t kPsp = 0x20006004U;
  constexpr std::uint32_t kThreadFrame = 0x20005FE0U;  // 8-byte aligned below PSP - 32
  constexpr std::uint32_t kNestedFrame = 0x20007FF8U - 0x20U;  // below IRQ0's push of two words
  EXPECT_EQ(entries, (std::vector<Entry>{{16, 0xFFFFFFFDU, 0x20008000U, 0x20008000U, kThreadFrame, 0},
                                         {17, 0xFFFFFFF1U, kNestedFrame, kNestedFrame, kThreadFrame, 0}}));
  EXPECT_EQ(m().read_u32(thread_frame + 24U), sym("after_pend")) << "the return address on the process stack";
  EXPECT_NE(m().read_u32(thread_frame + 28U) & (1U << 9U), 0U) << "the stacked xPSR records the realignment";
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{0xFFFFFFFDU, 0x20007FF8U, 0U, 0xFFFFFFF1U}))
      << "IRQ0 sees the main stack and SPSEL clear";
  std::vector<std::uint32_t> saved;
  for (unsigned i = 0; i < 8; ++i) {
    saved.push_back(m().read_u32(sym("saved") + 4U * i));
  }
  EXPECT_EQ(saved, (std::vector<std::uint32_t>{1, 0x22222222, 0x33333333, 0xCCCCCCCC, 0x0EEEEEEE, kPsp, 2,
                                                0x20008000U}))
      << "r1-r3, r12, lr, SP (the process stack), CONTROL and MSP as the thread left them";
}

// Handler mode is privileged whatever CONTROL.nPRIV says, and the engine
// must know which mode it runs in after every entry and return: CPSID
// works in the handler of an unprivileged thread, not in the thread.
TEST_F(MachineTest, AHandlerIsPrivilegedAndAnUnprivilegedThreadStaysSo) {
  load("unprivileged");
  ASSERT_EQ(m().run_until([&] { return word("log_count") >= 3U; }, 10U * kMs, 100U * kCycle).reason,
            StopReason::Condition);
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{1, 1, 0}))
      << "PRIMASK after CPSID in the handler, twice, then in the thread";
  EXPECT_EQ(m().reg(CoreReg::CONTROL) & 1U, 1U) << "the thread is still unprivileged";
}

TEST_F(MachineTest, APendingInterruptWaitsForPrimaskAndBasepri) {
  load("masking");
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::TimeReached);
  EXPECT_EQ(m().reg(CoreReg::PC), sym("masking_done"));
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{1, 0x103, 4}))
      << "each interrupt is taken right after the instruction that lets it through";
  const InstructionCounts c = m().counts();
  EXPECT_EQ(c.longest_masked_window, 7U) << "PRIMASK was set for the 7 instructions after CPSID";
  EXPECT_EQ(c.masked, 7U);
  EXPECT_EQ(c.handler.at(16) + c.handler.at(17) + c.thread + c.masked, c.total);
}

TEST_F(MachineTest, SysTickInterruptsAtItsPeriodAndNeverInsideAnItBlock) {
  load("systick");
  std::vector<Time> entries;
  m().on_exception([&](const ExceptionEvent& e) {
    if (e.entry) {
      entries.push_back(e.time);
    }
  });
  ASSERT_EQ(m().run_for(10U * kMs).reason, StopReason::TimeReached);
  ASSERT_GE(entries.size(), 79U);
  EXPECT_EQ(word("ticks"), entries.size());
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Time gap = entries[i] - entries[i - 1];
    EXPECT_GE(gap + 4U * kCycle, 1000U * kCycle) << "SysTick period of 1000 clocks (entry " << i << ")";
    EXPECT_LE(gap, 1000U * kCycle + 4U * kCycle) << "an entry waits at most for the end of an IT block";
  }
  EXPECT_EQ(word("inside_it"), 0U) << "no interrupt may land inside an IT block";
  EXPECT_EQ(word("last_ipsr"), 15U) << "IPSR reads the SysTick exception in its handler";
  const std::uint32_t passes = m().reg(CoreReg::R6);
  const std::uint32_t added = m().reg(CoreReg::R4);
  EXPECT_EQ(m().reg(CoreReg::R7), 0U) << "a condition-failed instruction of an IT block executed";
  EXPECT_LE(added, 6U * passes);
  EXPECT_GE(added + 6U, 6U * passes) << "the IT blocks' instructions all executed";
  EXPECT_EQ(m().now(), m().counts().total * kCycle) << "one instruction is one core clock";
}

TEST_F(MachineTest, AStopInsideAnItBlockTakesEffectAfterIt) {
  load("systick");
  const std::uint32_t it_start = sym("it_start");
  const std::uint32_t it_end = sym("it_end");
  const std::uint32_t it2_end = sym("it2_end");
  for (Time t = 1; t < 300U; ++t) {
    const RunResult r = m().run_until_time(t * kCycle);
    ASSERT_EQ(r.reason, StopReason::TimeReached);
    EXPECT_FALSE(pc_within(it_start, it_end) || pc_within(it_end + 2U, it2_end))
        << "stopped inside an IT block at PC " << r.pc;
    EXPECT_EQ(m().now(), m().counts().total * kCycle) << "every executed instruction is counted once";
    EXPECT_GE(m().now(), t * kCycle);
  }
  EXPECT_EQ(m().reg(CoreReg::R7), 0U);
}

TEST_F(MachineTest, TheExtendedFrameKeepsTheThreadsFpRegisters) {
  load("fp");
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::TimeReached);
  ASSERT_EQ(m().reg(CoreReg::PC), sym("fp_done"));
  EXPECT_EQ(word("exc_return"), 0xFFFFFFE9U) << "EXC_RETURN of an extended frame from thread mode";
  EXPECT_EQ(std::bit_cast<float>(m().read_u32(sym("results"))), 3.0F) << "s0 and s1 came back";
  EXPECT_EQ(std::bit_cast<float>(m().read_u32(sym("results") + 4U)), 7.0F) << "s15 came back, s16 untouched";
  EXPECT_NE(m().reg(CoreReg::CONTROL) & 4U, 0U) << "CONTROL.FPCA is restored";
}

TEST_F(MachineTest, FpUseWhileCpacrDeniesItIsReported) {
  load("fp_denied");
  const RunResult r = m().run_for(kMs);
  EXPECT_EQ(r.reason, StopReason::CpuError);
  ASSERT_TRUE(m().fault());
  EXPECT_NE(m().fault()->message.find("CPACR"), std::string::npos) << m().fault()->message;
  EXPECT_EQ(m().fault()->pc, sym("fp_use"));
}

TEST_F(MachineTest, EachPeripheralAccessReachesTheModelOnce) {
  using A = Recorder::Access;
  const std::vector<A> expected = {{0x00, 4, false}, {0x04, 4, true},  {0x08, 1, false}, {0x0C, 2, true},
                                   {0x00, 4, false}, {0x04, 4, false}, {0x20, 4, true},  {0x24, 4, true},
                                   {0x28, 4, true},  {0x30, 4, false}, {0x34, 4, false}, {0x38, 4, true},
                                   {0x3C, 4, true},  {0x40, 4, false}};
  for (const bool stepping : {false, true}) {
    SCOPED_TRACE(stepping ? "one instruction at a time" : "in one run");
    Recorder rec;
    load("bus", {}, &rec);
    if (stepping) {
      while (m().reg(CoreReg::PC) != sym("aligned_done")) {
        ASSERT_EQ(m().step().reason, StopReason::Step);
      }
    } else {
      m().add_breakpoint(sym("aligned_done"));
      ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint);
      m().clear_breakpoints();
    }
    EXPECT_EQ(rec.log, expected);
    const RunResult r = m().run_for(kMs);
    EXPECT_EQ(r.reason, StopReason::BusError);
    ASSERT_TRUE(m().fault());
    EXPECT_EQ(m().fault()->address, 0x40000081U);
    EXPECT_NE(m().fault()->message.find("unaligned"), std::string::npos) << m().fault()->message;
    EXPECT_EQ(rec.log.size(), expected.size()) << "the refused access does not reach the model";
  }
}

TEST_F(MachineTest, AnAccessNoModelMapsStopsTheRunNamingAddressAndPc) {
  load("bus");
  const RunResult r = m().run_for(kMs);
  ASSERT_EQ(r.reason, StopReason::BusError);
  const FaultReport& f = *m().fault();
  EXPECT_EQ(f.address, 0x40000000U);
  EXPECT_EQ(f.pc, sym("first_access")) << "the first load from the peripheral";
  EXPECT_FALSE(f.write);
  EXPECT_NE(f.message.find("0x40000000"), std::string::npos) << f.message;
  EXPECT_NE(f.message.find("PC 0x08"), std::string::npos) << f.message;
  EXPECT_EQ(m().now(), m().counts().total * kCycle) << "the refused instruction did not complete";
}

TEST_F(MachineTest, SvcIsTakenAtOnceAndAFaultInHardFaultLocksUp) {
  load("faults");
  const RunResult r = m().run_for(kMs);
  EXPECT_EQ(r.reason, StopReason::Halted);
  EXPECT_TRUE(m().locked_up());
  EXPECT_EQ(word("svc_return"), sym("after_svc")) << "SVC stacks the address after it";
  EXPECT_EQ(word("fault_pc"), sym("udf_thread")) << "the fault stacks the faulting instruction";
  EXPECT_EQ(m().exception_entries().at(11), 1U);
  EXPECT_EQ(m().exception_entries().at(3), 1U);
  EXPECT_NE(m().read_u32(0xE000ED28U) & (1U << 16U), 0U) << "CFSR UNDEFINSTR";
  EXPECT_NE(m().read_u32(0xE000ED2CU) & (1U << 30U), 0U) << "HFSR FORCED: UsageFault is not enabled";
  EXPECT_EQ(m().run_for(kMs).reason, StopReason::Halted) << "a locked-up core stays stopped";
}

// Where the stack pointer puts a frame: wholly in CCM RAM it is stacked
// there as in SRAM; one that reaches below SRAM, or lies where no memory
// is, stops the run with a report that names it, and none of it is
// written.
TEST_F(MachineTest, AFrameIsStackedWhereverRamIsAndNowhereElse) {
  struct Case {
    std::uint32_t sp;
    bool stacked;
    std::uint32_t frame;
  };
  for (const Case c : {Case{kCcmBase + kCcmSize, true, kCcmBase + kCcmSize - 32U},
                       Case{kSramBase + 16U, false, kSramBase - 16U}, Case{0x30000000U, false, 0x30000000U - 32U}}) {
    SCOPED_TRACE(testing::Message() << "SP 0x" << std::hex << c.sp);
    load("faults");
    m().set_reg(CoreReg::SP, c.sp);
    const RunResult r = m().run_for(kMs);
    if (c.stacked) {
      EXPECT_EQ(r.reason, StopReason::Halted) << "the probe ends locked up, as from the main stack in SRAM";
      EXPECT_EQ(word("svc_return"), sym("after_svc"));
      EXPECT_EQ(word("fault_pc"), sym("udf_thread"));
      EXPECT_EQ(m().read_u32(c.frame + 24U), sym("udf_thread")) << "the last frame stacked, in CCM RAM";
      continue;
    }
    EXPECT_EQ(r.reason, StopReason::BusError);
    ASSERT_TRUE(m().fault());
    EXPECT_EQ(m().fault()->address, c.frame);
    EXPECT_TRUE(m().fault()->write);
    EXPECT_NE(m().fault()->message.find("stacking the frame of exception 11"), std::string::npos)
        << m().fault()->message;
    EXPECT_EQ(m().read_u32(kSramBase + 12U), 0U) << "no word of the frame went to SRAM";
  }
}

// An exception return with an EXC_RETURN value that is not one, or that
// does not fit the nesting (to handler mode from the only active
// exception), is a UsageFault (INVPC), escalated to HardFault since
// UsageFault is not enabled; the same from HardFault locks the core up.
TEST_F(MachineTest, AnInvalidExceptionReturnEndsInHardFaultOrLockup) {
  constexpr std::uint32_t kCfsrInvpc = 1U << 18U;
  constexpr std::uint32_t kHfsrForced = 1U << 30U;
  auto put = [&](const char* name, std::uint32_t value) {
    m().write_memory(sym(name), std::span(reinterpret_cast<const std::uint8_t*>(&value), sizeof value));
  };
  for (const std::uint32_t exc_return :
       {0xFFFFFFF1U, 0xFFFFFFF0U, 0xFFFFFFFFU, 0xFFFFFFE5U, 0xFFFFFFE1U, 0xFFFFFFF5U, 0xFFFFFF00U}) {
    SCOPED_TRACE(testing::Message() << "EXC_RETURN 0x" << std::hex << exc_return);
    load("bad_return");
    put("irq0_return", exc_return);
    const RunResult r = m().run_for(kMs);
    ASSERT_EQ(r.reason, StopReason::TimeReached) << (m().fault() ? m().fault()->message : "");
    EXPECT_EQ(r.pc, sym("hardfault_stay"));
    EXPECT_EQ(m().current_exception(), 3U);
    EXPECT_EQ(word("hardfault_runs"), 1U);
    EXPECT_NE(m().read_u32(0xE000ED28U) & kCfsrInvpc, 0U) << "CFSR INVPC";
    EXPECT_NE(m().read_u32(0xE000ED2CU) & kHfsrForced, 0U) << "HFSR FORCED";
    EXPECT_EQ(m().now(), m().counts().total * kCycle) << "time went on with the instructions, skipped ones too";

    // The engine hands over the branch target without its bit 0.
    const std::uint32_t kind = (exc_return | 1U) & 0xFU;
    if (kind == 0x1U || kind == 0x9U || kind == 0xDU) {
      continue;  // HardFault entered from IRQ0's handler may return to it with this value
    }
    load("bad_return");
    put("irq0_return", exc_return);
    put("hardfault_return", exc_return);
    EXPECT_EQ(m().run_for(kMs).reason, StopReason::Halted) << "an invalid return from HardFault";
    EXPECT_TRUE(m().locked_up());
    EXPECT_EQ(word("hardfault_runs"), 1U);
  }
}

// 0xFFFFFFFD is a valid return to thread mode on the process stack, which
// the probe never set up (PSP 0): the frame read from the vector table
// lacks the Thumb bit, and the fault that follows ends in HardFault. The
// run ends at its time limit.
TEST_F(MachineTest, AReturnToAProcessStackNeverSetUpEndsInHardFault) {
  load("bad_return");
  const std::uint32_t exc_return = 0xFFFFFFFDU;
  m().write_memory(sym("irq0_return"), std::span(reinterpret_cast<const std::uint8_t*>(&exc_return), 4));
  const RunResult r = m().run_for(kMs);
  ASSERT_EQ(r.reason, StopReason::TimeReached) << (m().fault() ? m().fault()->message : "");
  EXPECT_EQ(r.pc, sym("hardfault_stay"));
  EXPECT_NE(m().read_u32(0xE000ED28U) & (1U << 17U), 0U) << "CFSR INVSTATE";
}

TEST_F(MachineTest, WfiSleepsUntilTheNextInterrupt) {
  load("sleep");
  const Time end = 10U * kMs + 100U * kCycle;  // the 8th tick is due 10000 clocks after each before it
  ASSERT_EQ(m().run_until_time(end).reason, StopReason::TimeReached);
  EXPECT_EQ(word("ticks"), 8U) << "SysTick every 10000 clocks at 8 MHz";
  EXPECT_EQ(m().reg(CoreReg::R4), 8U) << "the thread ran once after each interrupt";
  EXPECT_LT(m().counts().total, 200U) << "no instructions run while asleep";
  EXPECT_EQ(m().now(), end);
}

struct Observed {
  std::vector<std::uint32_t> regs;
  std::uint32_t ticks, work;
  Time now;
  InstructionCounts counts;
  std::map<unsigned, std::uint64_t> entries;
};

TEST_F(MachineTest, TheIdleSkipIsExact) {
  auto observe = [&](bool skip) {
    Recorder rec;
    load("idle", {.idle_skip = skip}, &rec);
    // The polled register changes at 17 ms, by an event.
    m().scheduler().at(17U * kMs + 3U, [&] { rec.value = 1; });
    EXPECT_EQ(m().run_for(40U * kMs).reason, StopReason::TimeReached);
    Observed o;
    for (CoreReg r : {CoreReg::R0, CoreReg::R1, CoreReg::R2, CoreReg::R5, CoreReg::R6, CoreReg::R7, CoreReg::R8,
                      CoreReg::SP, CoreReg::PC, CoreReg::XPSR, CoreReg::PRIMASK}) {
      o.regs.push_back(m().reg(r));
    }
    o.ticks = word("ticks");
    o.work = word("work");
    o.now = m().now();
    o.counts = m().counts();
    o.entries = m().exception_entries();
    return o;
  };
  const Observed with = observe(true);
  const Observed without = observe(false);
  EXPECT_GT(with.counts.skipped, with.counts.total * 9U / 10U) << "the skip must take the idle passes";
  EXPECT_EQ(without.counts.skipped, 0U);
  EXPECT_EQ(with.regs, without.regs);
  EXPECT_EQ(with.ticks, without.ticks);
  EXPECT_EQ(with.work, without.work);
  EXPECT_EQ(with.work, 5U) << "ticks 8..40, and the change of the polled register, seen";
  EXPECT_EQ(with.now, without.now);
  EXPECT_EQ(with.counts.total, without.counts.total);
  EXPECT_EQ(with.counts.thread, without.counts.thread);
  EXPECT_EQ(with.counts.masked, without.counts.masked);
  EXPECT_EQ(with.counts.handler, without.counts.handler);
  EXPECT_EQ(with.counts.longest_masked_window, without.counts.longest_masked_window);
  EXPECT_EQ(with.entries, without.entries);
}

// After each tick the idle pass starts from a state that differs from the
// proved one in what the pass never reads: registers it writes first or
// never touches and a word below the stack it only stores to; but a proof
// made while polling one flag must not stand for polling the other.
TEST_F(MachineTest, AProofIsReliedOnAgainWhereThePassFindsWhatItReads) {
  struct Seen {
    std::vector<std::uint32_t> regs;
    std::uint32_t ticks, flag, seen_r4, below_stack;
    Time now;
    InstructionCounts counts;
  };
  auto observe = [&](bool skip) {
    load("reuse", {.idle_skip = skip});
    EXPECT_EQ(m().run_for(42U * kMs).reason, StopReason::TimeReached);
    Seen o;
    for (CoreReg r : {CoreReg::R0, CoreReg::R1, CoreReg::R2, CoreReg::R3, CoreReg::R4, CoreReg::R5, CoreReg::R6, CoreReg::R7,
                      CoreReg::SP, CoreReg::PC, CoreReg::XPSR}) {
      o.regs.push_back(m().reg(r));
    }
    o.ticks = word("ticks");
    o.flag = word("flag");
    o.seen_r4 = word("seen_r4");
    o.below_stack = m().read_u32(m().reg(CoreReg::SP) - 8U);
    o.now = m().now();
    o.counts = m().counts();
    return o;
  };
  const Seen with = observe(true);
  const IdleSkipStats stats = m().idle_skip_stats();
  const Seen without = observe(false);
  EXPECT_EQ(with.ticks, 41U);
  EXPECT_EQ(with.regs[7], 20U) << "work on both flags on every 4th tick";
  EXPECT_GT(stats.reuses, 30U) << "the proof holds again after every tick";
  EXPECT_LT(stats.proofs, 10U) << "so the pass is not proved again each time";
  EXPECT_GT(with.counts.skipped, with.counts.total * 9U / 10U);
  EXPECT_EQ(with.regs, without.regs);
  EXPECT_EQ(with.ticks, without.ticks);
  EXPECT_EQ(with.flag, without.flag);
  EXPECT_EQ(with.seen_r4, without.seen_r4) << "the register the skipped passes set";
  EXPECT_EQ(with.below_stack, without.below_stack) << "the store the skipped passes made";
  EXPECT_EQ(with.now, without.now);
  EXPECT_EQ(with.counts.total, without.counts.total);
  EXPECT_EQ(with.counts.thread, without.counts.thread);
  EXPECT_EQ(with.counts.handler, without.counts.handler);
}

// The idle pass sets the condition flags before it reads them, and the
// work between idle stretches leaves other flags each time: the proof
// holds again all the same, and the skipped passes leave the flags a pass
// run would (each SysTick frame shows them).
TEST_F(MachineTest, AProofLeavesOutTheFlagsAPassSetsBeforeItReadsThem) {
  struct Seen {
    std::vector<std::uint32_t> regs;
    std::uint32_t ticks, stacked_xpsr;
    Time now;
    InstructionCounts counts;
    IdleSkipStats stats;
  };
  auto observe = [&](bool skip) {
    load("flags", {.idle_skip = skip});
    EXPECT_EQ(m().run_for(42U * kMs).reason, StopReason::TimeReached);
    Seen o;
    for (CoreReg r : {CoreReg::R0, CoreReg::R1, CoreReg::R2, CoreReg::R7, CoreReg::SP, CoreReg::PC, CoreReg::XPSR}) {
      o.regs.push_back(m().reg(r));
    }
    o.ticks = word("ticks");
    o.stacked_xpsr = word("stacked_xpsr");
    o.now = m().now();
    o.counts = m().counts();
    o.stats = m().idle_skip_stats();
    return o;
  };
  const Seen with = observe(true);
  const Seen without = observe(false);
  EXPECT_EQ(with.ticks, 41U);
  EXPECT_EQ(with.regs[3], 41U) << "work after every tick";
  EXPECT_GT(with.stats.reuses, 30U) << "the proof holds again after the work";
  EXPECT_LT(with.stats.proofs, 5U);
  // With the flags counted, the first idle pass after the work would end
  // with other flags than it started with, and a second one be measured.
  EXPECT_LT(with.stats.snapshots, 2U * with.ticks) << "the first idle pass after the work is skipped";
  EXPECT_GT(with.counts.skipped, with.counts.total * 9U / 10U);
  EXPECT_EQ(with.regs, without.regs);
  EXPECT_EQ(with.stacked_xpsr, without.stacked_xpsr) << "the flags the skipped passes left";
  EXPECT_EQ(with.ticks, without.ticks);
  EXPECT_EQ(with.now, without.now);
  EXPECT_EQ(with.counts.total, without.counts.total);
  EXPECT_EQ(with.counts.thread, without.counts.thread);
  EXPECT_EQ(with.counts.handler, without.counts.handler);
}

// A polling pass depends only on the bits of the status it tests: events
// that change other bits do not make the pass be proved again, and the
// skipped passes leave what a pass run would, the status it last read in
// r3 included (an exception that comes where a skip ends stacks it).
TEST_F(MachineTest, AProofOfAPollingPassHoldsWhileTheBitsItTestsDo) {
  constexpr Time kUs = kTicksPerSecond / 1'000'000U;
  struct Seen {
    std::vector<std::uint32_t> regs;
    std::uint32_t first, second, stacked_r3, ticks;
    Time now;
    InstructionCounts counts;
    IdleSkipStats stats;
  };
  auto observe = [&](bool skip, Time until) {
    Recorder status;
    load("poll", {.idle_skip = skip}, &status);
    // Bits 8 and up, which no loop tests, count up every 50 us (at odd
    // times, so that some changes fall inside a pass); bit 0 comes at 3 ms,
    // bit 1 at 6 ms.
    for (Time t = 50U * kUs + 3U; t < 9U * kMs; t += 50U * kUs + 7U) {
      m().scheduler().at(t, [&status] { status.value += 0x100U; });
    }
    m().scheduler().at(3U * kMs + 5U, [&status] { status.value |= 1U; });
    m().scheduler().at(6U * kMs + 9U, [&status] { status.value |= 2U; });
    EXPECT_EQ(m().run_for(until).reason, StopReason::TimeReached);
    Seen o;
    for (CoreReg r : {CoreReg::R0, CoreReg::R1, CoreReg::R2, CoreReg::R3, CoreReg::R4, CoreReg::R5, CoreReg::R6,
                      CoreReg::R7, CoreReg::SP, CoreReg::PC, CoreReg::XPSR}) {
      o.regs.push_back(m().reg(r));
    }
    o.first = word("seen_first");
    o.second = word("seen_second");
    o.stacked_r3 = word("stacked_r3");
    o.ticks = word("ticks");
    o.now = m().now();
    o.counts = m().counts();
    o.stats = m().idle_skip_stats();
    return o;
  };
  // Inside the first loop, inside the second, and after both.
  for (const Time until : {2U * kMs + 333U, 5U * kMs + 77U, 9U * kMs}) {
    SCOPED_TRACE(until);
    const Seen with = observe(true, until);
    const Seen without = observe(false, until);
    EXPECT_GT(with.counts.skipped, with.counts.total * 8U / 10U) << "the polling passes are skipped";
    if (until < 3U * kMs) {
      // Only the first loop is held to it: the skip may choose the second
      // loop's head between the load and the test, where r3 is an input of
      // the pass and every change of it counts.
      EXPECT_GT(with.stats.reuses, 30U) << "after every change of the bits no loop tests";
      EXPECT_LT(with.stats.proofs, 10U) << "so the pass is not proved again each time";
    }
    EXPECT_EQ(with.regs, without.regs);
    EXPECT_EQ(with.first, without.first);
    EXPECT_EQ(with.second, without.second);
    EXPECT_EQ(with.stacked_r3, without.stacked_r3);
    EXPECT_EQ(with.ticks, without.ticks);
    EXPECT_EQ(with.now, without.now);
    EXPECT_EQ(with.counts.total, without.counts.total);
    EXPECT_EQ(with.counts.thread, without.counts.thread);
  }
}

// Events that change only bits the polling loop does not test are run
// inside the skip, ahead of the core. Placed at every distance before a
// SysTick, some fall after the read of the last pass skipped before the
// pass that SysTick interrupts: the register that keeps the status must
// hold what that pass read, not what the event left (the frame stacks it
// when SysTick comes at the next pass's first instruction).
TEST_F(MachineTest, EventsRunAheadOfTheCoreLeaveWhatEachPassRead) {
  constexpr Time kSysTick = 401U * kCycle;
  auto observe = [&](bool skip) {
    Recorder status;
    load("poll", {.idle_skip = skip}, &status);
    for (Time k = 1; k < 150U; ++k) {
      m().scheduler().at(k * kSysTick + 2000U - 20U * k, [&status] { status.value += 0x100U; });
    }
    EXPECT_EQ(m().run_for(8U * kMs).reason, StopReason::TimeReached);
    return std::array<std::uint64_t, 5>{word("stacked_r3"), word("ticks"), m().reg(CoreReg::R3), m().now(),
                                        m().counts().total};
  };
  const auto with = observe(true);
  const auto without = observe(false);
  EXPECT_EQ(with[1], 159U);
  EXPECT_EQ(with, without);
}

// An event that sets the bit the polling loop tests, run ahead at every
// place of a pass in turn: the pass it falls in is run for real, and its
// read before the event's time still finds the bit clear, so the loop
// leaves at the same pass, at the same time, as without the skip.
TEST_F(MachineTest, APassAnEventRunAheadChangesRunsAsItWouldHave) {
  for (Time offset = 0; offset < 6U * kCycle; offset += kCycle / 2U) {
    SCOPED_TRACE(offset);
    auto observe = [&](bool skip) {
      Recorder status;
      load("poll", {.idle_skip = skip}, &status);
      m().scheduler().at(2U * kMs + offset, [&status] { status.value |= 1U; });
      m().add_breakpoint(sym("second_loop"));
      EXPECT_EQ(m().run_for(3U * kMs).reason, StopReason::Breakpoint);
      return std::array<std::uint64_t, 4>{word("seen_first"), m().reg(CoreReg::R3), m().now(), m().counts().total};
    };
    const auto with = observe(true);
    const auto without = observe(false);
    EXPECT_EQ(with[0], 1U) << "the first loop saw its bit";
    EXPECT_EQ(with, without);
  }
}

TEST_F(MachineTest, AProofOfAPassWithFloatingPointHoldsOnlyWhileItsRegistersDo) {
  auto observe = [&](bool skip) {
    load("fp_loop", {.idle_skip = skip});
    EXPECT_EQ(m().run_for(4U * kMs + 500U * kCycle).reason, StopReason::TimeReached);
    const InstructionCounts idle = m().counts();
    EXPECT_EQ(m().run_for(6U * kMs).reason, StopReason::TimeReached);
    return std::array<std::uint64_t, 4>{m().fp_reg(0), m().fp_reg(16), idle.skipped, m().counts().total};
  };
  const auto with = observe(true);
  const auto without = observe(false);
  EXPECT_GT(with[2], with[3] * 3U / 10U) << "the idle passes of the first 4 ms were skipped";
  EXPECT_EQ(with[0], without[0]) << "s0 after the passes that changed it";
  EXPECT_EQ(with[1], without[1]);
  EXPECT_EQ(with[3], without[3]);
}

TEST(ElfImage, FindsSymbolsByNameAndAddress) {
  const ElfImage image = ElfImage::load(std::string(KORVEL_PROBE_DIR) + "/exceptions.elf");
  const auto reset = image.symbol("reset");
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->function);
  EXPECT_EQ(reset->address & 1U, 0U) << "function addresses without the Thumb bit";
  const auto buf = image.symbol("log_buf");
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->address, 0x20000004U);
  EXPECT_FALSE(image.symbol("no_such_symbol"));
  EXPECT_THROW(ElfImage::load(std::string(KORVEL_PROBE_DIR) + "/missing.elf"), std::runtime_error);
}

TEST_F(MachineTest, CodeRunsFromSramAndCcmRamAndAStoreOverItChangesWhatRuns) {
  load("ram_code");
  m().add_breakpoint(sym("ram_done"));
  const RunResult r = m().run_for(kMs);
  ASSERT_EQ(r.reason, StopReason::Breakpoint) << (m().fault() ? m().fault()->message : "");
  EXPECT_EQ(log(), (std::vector<std::uint32_t>{5U + 37U, 6U + 37U, 7U + 100U}));
}

TEST_F(MachineTest, TheGeFlagsOfTheInterruptedCodeSurviveAnException) {
  load("ge_flags");
  m().add_breakpoint(sym("ge_done"));
  ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint) << (m().fault() ? m().fault()->message : "");
  EXPECT_EQ(m().exception_entries().at(exception::irq(0)), 1U);
  const std::vector<std::uint32_t> logged = log();
  ASSERT_EQ(logged.size(), 2U);
  EXPECT_EQ(logged[0] & 0x000F0000U, 0x00050000U) << "APSR.GE after the return";
  EXPECT_EQ(logged[1], 0xAA22CC44U) << "SEL by the thread's GE flags";
}

TEST_F(MachineTest, LazyStackingKeepsTheThreadsFpRegistersAcrossHandlersWithAndWithoutFp) {
  for (const bool lazy : {true, false}) {
    SCOPED_TRACE(lazy ? "lazy stacking (reset)" : "FPCCR.LSPEN cleared: the FP part stacked at entry");
    load("lazy_fp");
    if (!lazy) {
      m().write_memory(0xE000EF34U, std::span<const std::uint8_t>(
                                        std::array<std::uint8_t, 4>{0x00, 0x00, 0x00, 0x80}));  // ASPEN only
    }
    m().add_breakpoint(sym("lazy_done"));
    ASSERT_EQ(m().run_for(kMs).reason, StopReason::Breakpoint) << (m().fault() ? m().fault()->message : "");
    EXPECT_EQ(log(), (std::vector<std::uint32_t>{std::bit_cast<std::uint32_t>(1.0F), std::bit_cast<std::uint32_t>(1.0F),
                                                 std::bit_cast<std::uint32_t>(3.0F)}));
    EXPECT_EQ(m().read_u32(0xE000EF34U) & 1U, 0U) << "no deferred stacking is left pending (FPCCR.LSPACT)";
  }
}

}  // namespace
}  // namespace korvel::emu
