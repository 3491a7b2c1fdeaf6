// The machine's insides, shared by the files that implement it, one
// concern each (the file that defines each group is named above it). The
// parts share one state, grouped here by the part that owns it; no part
// keeps a copy of another's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus_observer.hpp"
#include "code_flags.hpp"
#include "cycle_clock.hpp"
#include "cpu/core.hpp"
#include "idle_skip.hpp"
#include "instruction_counts.hpp"
#include "registers.hpp"
#include "unmodelled_log.hpp"
#include "korvel/emu/event_scheduler.hpp"
#include "korvel/emu/hex.hpp"
#include "korvel/emu/machine.hpp"
#include "korvel/emu/system_control.hpp"
#include "korvel/emu_private/machine_observer.hpp"
#include "korvel/emu_private/thumb_decode.hpp"

namespace korvel::emu {

// Architectural bits the parts share.
inline constexpr std::uint32_t kXpsrThumb = 1U << 24U;
inline constexpr std::uint32_t kXpsrAlign = 1U << 9U;  // the stacked xPSR: the frame was realigned
inline constexpr std::uint32_t kControlSpsel = 1U << 1U;
inline constexpr std::uint32_t kControlFpca = 1U << 2U;

// UFSR bits (CFSR[31:16]).
inline constexpr std::uint32_t kUfsrUndefinstr = 1U << 0U;
inline constexpr std::uint32_t kUfsrInvstate = 1U << 1U;
inline constexpr std::uint32_t kUfsrInvpc = 1U << 2U;
inline constexpr std::uint32_t kUfsrNocp = 1U << 3U;
inline constexpr std::uint32_t kUfsrUnaligned = 1U << 8U;
inline constexpr std::uint32_t kUfsrDivbyzero = 1U << 9U;

// BFSR bits (CFSR[15:8]).
inline constexpr std::uint32_t kBfsrStkerr = 1U << 4U;

// CCR bits the core obeys.
inline constexpr std::uint32_t kCcrUnalignTrp = 1U << 3U;
inline constexpr std::uint32_t kCcrDiv0Trp = 1U << 4U;

// The one shape of a fault report's message (see fault_report.hpp): what
// was attempted, the PC, and why it was refused.
inline std::string fault_message(const std::string& what, std::uint32_t pc, const std::string& why) {
  return what + " (PC " + format_hex(pc) + "): " + why;
}
inline std::string fp_denied_message(std::uint32_t pc) {
  return fault_message("floating-point instruction", pc,
                       "CPACR denies access to CP10/CP11; the chip would take a UsageFault (NOCP)");
}

// A deadline no run reaches (the core's hook deadline while every
// instruction is hooked, or when nothing is due).
inline constexpr std::uint64_t kFarDeadline = std::uint64_t{1} << 40U;

// Why the code hook stopped the engine.
enum class StopCause { None, Interrupt, TimeReached, Check, Poll, Requested, Breakpoint, Step, Fault, Lockup };

struct Machine::Impl {
  using Idle = IdleSkipState::Phase;
  static constexpr auto kArmDelay = IdleSkipState::kArmDelay;
  static constexpr auto kCandidateWindow = IdleSkipState::kCandidateWindow;
  static constexpr auto kMaxFailures = IdleSkipState::kMaxFailures;
  static constexpr auto kIoReadLimit = IdleSkipState::kIoReadLimit;
  static constexpr auto kProofsPerHead = IdleSkipState::kProofsPerHead;
  static constexpr unsigned kMaskedContext = ContextCounts::kMasked;

  explicit Impl(MachineOptions o);


  // --- power_on.cpp: building the machine, power-on reset ------------------
  void open_core();
  void power_on();
  void sync_settings();
  void rebuild_flags(std::uint32_t from, std::uint32_t to);

  // --- memory_bus.cpp: RAM banks, regions, peripheral dispatch -------------
  struct Region {
    Peripheral* peripheral = nullptr;
    std::uint32_t base = 0;
    std::uint32_t size = 0;
  };
  // Every address outside the core's windows: the peripheral regions,
  // each access dispatched to its model at the time of its instruction.
  class PeripheralBus final : public cpu::Bus {
   public:
    explicit PeripheralBus(Impl& m) : m_(m) {}
    bool read(std::uint32_t address, unsigned size, std::uint32_t& value) override;
    bool write(std::uint32_t address, unsigned size, std::uint32_t value) override;

   private:
    Impl& m_;
  };
  void map_windows();
  static std::uint32_t ram_index(std::uint32_t address);
  std::uint8_t* host_ram(std::uint32_t address, unsigned size);
  void map_region(Peripheral& p);
  Region* region_at(std::uint32_t address);
  std::uint32_t bus_read(Region& r, std::uint32_t offset, unsigned size);
  void bus_write(Region& r, std::uint32_t offset, unsigned size, std::uint32_t value);
  bool refuse_unaligned(std::uint32_t address, unsigned size, bool write);
  void refuse_unmapped(std::uint32_t address, unsigned size, bool write, std::uint32_t value);
  // Under Unmodelled::Log an access to the peripheral region without a
  // model is logged and taken (true: a read gives 0); otherwise false.
  bool log_unmodelled(std::uint32_t address, unsigned size, bool write, std::uint32_t value);
  void record_fault(std::uint32_t pc, std::uint32_t address, unsigned width, bool write, std::string message);
  bool write_word(std::uint32_t address, std::uint32_t v);
  bool read_word(std::uint32_t address, std::uint32_t& v);

  // --- exceptions.cpp: entry, return, faults, lockup, priorities, masks ----
  unsigned takeable_now() const;
  int execution_priority() const;
  void recheck_mask(MaskKind kind);
  void refresh_masks(bool current_instruction_counted);
  void fp_granted();
  void check_fp_use();
  void core_exit(const cpu::ExitInfo& exit);
  void fault_exit(const cpu::ExitInfo& exit);
  void take_synchronous(unsigned e, std::uint32_t return_pc);
  void usage_fault(std::uint32_t ufsr, std::uint32_t pc);
  void escalate(std::uint32_t pc);
  bool write_frame(std::uint32_t frame, std::span<const std::uint32_t> words);
  bool read_frame(std::uint32_t frame, std::span<std::uint32_t> words);
  bool enter(unsigned e);
  // return_pc: the instruction that loaded EXC_RETURN.
  void exception_return(std::uint32_t exc_return, std::uint32_t return_pc);
  bool wake_from_sleep() const;

  // --- instruction_counts.cpp: counts by context, masked windows -----------
  void set_primask_state(bool pm, bool current_instruction_counted);
  void update_context();

  // --- idle_skip.cpp: loop heads, proofs, bulk skips -----------------------
  // The instructions of the pass being proved, in the order they ran.
  void trace_pc(std::uint32_t pc) {
    if (skip.trace_length < skip.trace.size()) {
      skip.trace[skip.trace_length++] = pc;
    } else {
      skip.activity = true;  // too long to prove
    }
  }
  void set_tracing(bool on);
  void read_regs(RegSet& out, bool fp) const;
  RegisterUse register_use_at(std::uint32_t pc) const;
  bool register_liveness(std::uint16_t& live, std::uint16_t& dead, bool& flags_live) const;
  void choose_checked(Proof& p, bool all) const;
  bool registers_agree(const Proof& p) const;
  void flag_head(std::uint32_t pc, bool on);
  bool proof_at(std::uint32_t pc) const;
  void set_head(std::uint32_t pc);
  void clear_head();
  void clear_proofs();
  void restart_pass_log();
  void take_snapshot();
  void begin_idle_watch();
  void start_candidate(std::uint32_t pc);
  void idle_housekeeping(std::uint32_t pc);
  void at_loop_head(std::uint32_t pc);
  void visit_head();
  void leave_unmeasured();
  bool store_proof();
  void narrow_to_tested_bits(IoRead& r, std::uint16_t dead, RegSet& care) const;
  bool same_io_reads(const Proof& p) const;
  bool io_reads_hold(const std::vector<IoRead>& reads) const;
  bool reuse_proof(std::uint32_t pc);
  bool skip_passes();
  bool run_ahead(const Proof& p, Time when);
  std::uint32_t read_seen_at(const std::vector<IoRead>& reads, std::size_t i, Time t) const;
  void end_replay();
  void leave_held_values(const Proof& p);
  void advance_passes(const Proof& p, std::uint64_t k);
  void invalidate_idle();

  // --- cycle_clock.cpp: cycle-approximate time (Timing::Cycles) ------------
  void read_code(std::uint32_t pc, std::uint16_t& first, std::uint16_t& second) const;
  void hook_timed(std::uint32_t pc);
  void charge_pending();
  void charge_cycles(std::uint32_t cycles, std::size_t context);
  void timed_idle(Time ticks);
  void charge_exception_entry(unsigned e, bool fp_frame);
  void charge_exception_return(bool fp_frame, std::size_t context);
  void reset_cycle_clock();

  // --- run_loop.cpp: the code hook, the run loop ---------------------------
  // kTimed: Timing::Cycles, which charges the instruction hooked before.
  template <bool kTimed>
  static void on_code(void* user, std::uint32_t pc);
  void look_at(std::uint32_t pc, std::uint8_t f);
  void catch_up();
  // The time the next instruction begun starts at is time_base + (lag + 1) * ticks_per_instruction.
  void sync_time_base() { time_base = *now + last_instruction_ticks - ticks_per_instruction; }
  // The core hooks every instruction while an observer watches, and under
  // Timing::Cycles while a pass is traced (else the core keeps the trace);
  // back to the watched ones, the deadline is set again.
  void update_every_instruction() {
    every_instruction = ((timed && skip.tracing) || instruction_observer != nullptr) ? 1U : 0U;
    core.set_hook_every_instruction(timed || every_instruction != 0U);
    if (every_instruction == 0U) {
      look_again(attention);
    }
  }
  // Instructions begun by the core and not yet in time and the counts
  // (Timing::Instructions; 0 under Timing::Cycles, whose hook counts).
  std::uint64_t lag() const {
    const std::uint64_t begun = core.instructions_begun();
    return timed || begun <= lag_base ? 0U : begun - lag_base;
  }
  // The run loop looks again at `when` (the code hook, before the first
  // instruction to start at or after it): the one way the parts ask for
  // attention. look_again(): before the next instruction.
  void look_again(Time when = 0);
  // Of the instruction hooked or executing now (the current lag), how many
  // instructions on the hook must run again for `attention`.
  std::uint64_t instructions_to_attention(std::uint64_t current) const;
  // The PC of the instruction making an access (or hooked last, outside a run).
  std::uint32_t access_pc() const { return in_core_run ? cpu_state.r[15] : last_pc; }
  void stop(StopCause why);
  void attend(std::uint32_t pc, std::uint8_t f);
  void recompute_attention();
  void dispatch_events();
  StopReason run(Time until, const std::function<bool()>* condition, Time check_every, bool single_step);
  void settle_last_instruction(const cpu::ExitInfo& exit);

  // --- state -----------------------------------------------------------------
  MachineOptions options;
  cpu::Core core;
  cpu::State& cpu_state = core.state();
  PeripheralBus peripheral_bus{*this};

  // memory
  std::vector<std::uint8_t> flash;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kSramSize + kCcmSize, 0U);  // SRAM, then CCM RAM
  std::span<std::uint8_t> sram{ram.data(), kSramSize};
  std::span<std::uint8_t> ccm{ram.data() + kSramSize, kCcmSize};
  std::vector<std::uint8_t> insn_flags;  // per halfword of flash: code_flags.hpp
  std::vector<Region> regions;  // in the order mapped
  UnmodelledLog unmodelled_log;
  Region* last_region = nullptr;

  // time and the run loop
  EventScheduler scheduler;
  SystemControl scs{scheduler};
  Time* now = nullptr;
  std::uint32_t core_hz = 8'000'000U;
  Time ticks_per_instruction = ticks_per_cycle(8'000'000U);
  Time last_instruction_ticks = 0;  // of the instruction last hooked, added when the next one starts
  // Timing::Instructions: instructions hooked since time and counts last
  // caught up, and the time they count from (see sync_time_base).
  std::uint64_t lag_base = 0;  // core.instructions_begun() when time and the counts last caught up
  Time time_base = 0;
  bool in_core_run = false;
  std::uint8_t every_instruction = 0;  // hook each instruction: an observer (and under Timing::Cycles a pass traced)
  Time attention = 0;               // the code hook looks closer from this time on
  Time stop_time = kNever;
  Time check_time = kNever;
  Time poll_time = kNever;
  Time poll_every = 0;
  Time request_poll_interval = 200U * (kTicksPerSecond / 1'000'000U);
  std::function<bool()> poll;
  std::atomic<bool> stop_requested{false};
  bool notified = false;
  bool condition_active = false;
  std::uint64_t instruction_number = 0;  // of the instruction last hooked
  std::uint64_t hooks_before = 0;
  std::uint64_t run_start_instruction = 0;
  std::uint32_t last_pc = 0;
  std::uint32_t resume_pc = 0;
  bool resume_passes_break = true;  // the first instruction at resume_pc runs even at a breakpoint
  StopCause stop_cause = StopCause::None;
  bool step_mode = false;
  bool step_masks_interrupts = false;  // step(StepOptions{.take_interrupts = false}) in progress
  std::vector<std::uint32_t> breakpoints;

  // exceptions and masks
  std::uint8_t mask_recheck = kNoMask;
  bool irq_check = true;
  bool primask_value = false;
  std::uint32_t basepri_value = 0;
  bool faultmask_value = false;
  bool fp_ok = false;
  bool sleeping_now = false;
  std::map<unsigned, std::uint64_t> entries;
  std::function<void(const ExceptionEvent&)> exception_observer;
  std::function<void(const Level&)> primask_observer;
  InstructionObserver* instruction_observer = nullptr;  // tests only
  bool observed_pending = false;  // the instruction hooked last is still to be reported

  // faults
  std::optional<FaultReport> fault;
  bool pending_fault = false;
  bool cpu_error = false;
  bool lockup = false;
  std::uint32_t lockup_pc = 0;

  ContextCounts counts;
  IdleSkipState skip{ram};
  // The idle skip as the bus's observer (idle_skip.cpp).
  class SkipBusObserver final : public BusObserver {
   public:
    explicit SkipBusObserver(Impl& m) : m_(m) {}
    std::optional<std::uint32_t> answer_for(Peripheral& p, std::uint32_t offset, unsigned size) override;
    void read(Peripheral& p, std::uint32_t offset, unsigned size, std::uint32_t value, bool pure) override;
    void writing(Peripheral& p, std::uint32_t offset, unsigned size, std::uint32_t value) override;
    void unmodelled(std::uint32_t address, unsigned size, bool write) override;

   private:
    Impl& m_;
  };
  SkipBusObserver skip_bus_observer{*this};
  BusObserver* bus_observer = &skip_bus_observer;
  // Timing::Cycles (fixed when the machine is built)
  bool timed = false;
  CycleClock cyc;
};

}  // namespace korvel::emu
