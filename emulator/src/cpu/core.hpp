// korvel's Cortex-M4F core: the ARMv7E-M Thumb instruction set with the DSP
// extension and FPv4-SP, as the Cortex-M4 implements it, decoded once per
// halfword of code memory and run by an interpreter.
//
// Contract:
// - State holds every architectural register; the machine (exception
//   entry and return, NVIC, SCB) reads and writes it directly between
//   instructions. r[13] is the stack pointer in use; the other one is kept
//   in State::banked_sp (see State::msp()/psp()). r[15] is the address of
//   the next instruction to execute; while an instruction runs (in a Bus
//   callback) it is the address of that instruction.
// - Memory is a list of direct windows (host buffers the core reads and
//   writes itself: flash, its alias, SRAM, CCM RAM) and a Bus for every
//   other address (peripherals, the system control space). Instructions
//   are fetched from windows marked `code` only; a fetch anywhere else is
//   an instruction bus error.
// - run() executes instructions until one of the exits below. Nothing is
//   executed after an exit until the next run(); an instruction that exits
//   with a fault has changed nothing architecturally (a multiple load or
//   store may have written memory before it faulted, as on silicon).
// - The instruction hook runs before every instruction, condition-failed
//   instructions of an IT block included; request_stop() from it ends the
//   run before that instruction. request_stop() from a Bus callback ends
//   the run after the instruction in progress. With
//   set_hook_every_instruction(false) it runs only before the watched
//   instructions (watch(), Window::watched) and, with set_hook_at_limit(),
//   before the instruction at which the run's budget runs out, from where
//   it sets the next one (set_deadline); instructions_begun() counts the
//   rest.
// - The core knows nothing of exception entry, priorities or time: those
//   are the machine's. It reports what the architecture hands to the
//   exception model (SVC, BKPT, faults, a branch to EXC_RETURN in handler
//   mode, WFI/WFE) as an Exit.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "korvel/emu_private/cycle_model.hpp"
#include "korvel/emu_private/pass_log.hpp"

namespace korvel::emu::cpu {

// xPSR fields.
inline constexpr std::uint32_t kApsrN = 1U << 31U;
inline constexpr std::uint32_t kApsrZ = 1U << 30U;
inline constexpr std::uint32_t kApsrC = 1U << 29U;
inline constexpr std::uint32_t kApsrV = 1U << 28U;
inline constexpr std::uint32_t kApsrQ = 1U << 27U;
inline constexpr std::uint32_t kApsrGeMask = 0xFU << 16U;
inline constexpr std::uint32_t kApsrMask = 0xF80F0000U;  // NZCVQ and GE[3:0]
inline constexpr std::uint32_t kEpsrT = 1U << 24U;
inline constexpr std::uint32_t kEpsrIciItMask = 0x0600FC00U;  // ICI/IT [26:25] and [15:10]
inline constexpr std::uint32_t kIpsrMask = 0x1FFU;
// CONTROL bits.
inline constexpr std::uint32_t kControlNpriv = 1U << 0U;
inline constexpr std::uint32_t kControlSpsel = 1U << 1U;
inline constexpr std::uint32_t kControlFpca = 1U << 2U;
// FPCCR bits (the core needs them for lazy stacking).
inline constexpr std::uint32_t kFpccrLspact = 1U << 0U;
inline constexpr std::uint32_t kFpccrUser = 1U << 1U;
inline constexpr std::uint32_t kFpccrThread = 1U << 3U;
inline constexpr std::uint32_t kFpccrHfrdy = 1U << 4U;
inline constexpr std::uint32_t kFpccrMmrdy = 1U << 5U;
inline constexpr std::uint32_t kFpccrBfrdy = 1U << 6U;
inline constexpr std::uint32_t kFpccrMonrdy = 1U << 8U;
inline constexpr std::uint32_t kFpccrLspen = 1U << 30U;
inline constexpr std::uint32_t kFpccrAspen = 1U << 31U;

struct State {
  std::array<std::uint32_t, 16> r{};  // r13: the SP in use; r15: the next instruction
  std::uint32_t banked_sp = 0;        // the stack pointer not in use
  std::uint32_t apsr = 0;             // N Z C V Q [31:27], GE [19:16]; other bits 0
  std::uint32_t epsr = kEpsrT;        // T [24]; ICI/IT [26:25] and [15:10]
  std::uint32_t ipsr = 0;             // the exception number [8:0]; 0: thread mode
  std::uint32_t primask = 0;          // bit 0
  std::uint32_t basepri = 0;          // bits [7:0] (the implemented ones are the machine's business)
  std::uint32_t faultmask = 0;        // bit 0
  std::uint32_t control = 0;          // nPRIV, SPSEL, FPCA
  std::array<std::uint32_t, 32> s{};  // S0-S31 as raw bits (D0-D15 are pairs)
  std::uint32_t fpscr = 0;
  std::uint32_t fpccr = kFpccrAspen | kFpccrLspen;  // FPCCR: lazy stacking as at reset
  std::uint32_t fpcar = 0;                          // FPCAR: the FP part of a lazily stacked frame
  std::uint32_t fpdscr = 0;                         // FPDSCR: FPSCR defaults for a new FP context
  bool event_register = false;                      // WFE/SEV
  bool monitor_open = false;                        // the local exclusive monitor
  std::uint32_t monitor_address = 0;

  bool handler_mode() const { return ipsr != 0U; }
  // The stack in use is the process stack in thread mode with SPSEL set.
  bool on_process_stack() const { return !handler_mode() && (control & kControlSpsel) != 0U; }
  std::uint32_t msp() const { return on_process_stack() ? banked_sp : r[13]; }
  std::uint32_t psp() const { return on_process_stack() ? r[13] : banked_sp; }
  void set_msp(std::uint32_t v) { (on_process_stack() ? banked_sp : r[13]) = v & ~3U; }
  void set_psp(std::uint32_t v) { (on_process_stack() ? r[13] : banked_sp) = v & ~3U; }
  std::uint32_t xpsr() const { return apsr | epsr | ipsr; }
  // The three parts at once, as an exception return restores them. The
  // stack in use follows the new mode.
  void set_xpsr(std::uint32_t v) {
    const bool was_process = on_process_stack();
    apsr = v & kApsrMask;
    epsr = v & (kEpsrT | kEpsrIciItMask);
    ipsr = v & kIpsrMask;
    rebank(was_process);
  }
  // IPSR alone (exception entry): the stack in use follows the mode.
  void set_ipsr(std::uint32_t v) {
    const bool was_process = on_process_stack();
    ipsr = v & kIpsrMask;
    rebank(was_process);
  }
  // CONTROL as MSR and exception return write it: SPSEL takes effect in
  // thread mode only.
  void set_control(std::uint32_t v) {
    const bool was_process = on_process_stack();
    control = v & (kControlNpriv | kControlSpsel | kControlFpca);
    rebank(was_process);
  }
  std::uint32_t it_state() const { return ((epsr >> 25U) & 3U) | ((epsr >> 8U) & 0xFCU); }
  bool in_it_block() const { return (it_state() & 0xFU) != 0U; }

 private:
  void rebank(bool was_process) {
    if (was_process != on_process_stack()) {
      const std::uint32_t in_use = r[13];
      r[13] = banked_sp;
      banked_sp = in_use;
    }
  }
};

// Settings of the system control block the core obeys.
struct Settings {
  bool unaligned_trap = false;  // CCR.UNALIGN_TRP
  bool divide_by_zero_trap = false;  // CCR.DIV_0_TRP
  bool fp_access = false;       // CPACR grants CP10 and CP11 (full access)
  bool fp_privileged_only = false;  // CPACR grants CP10 and CP11 to privileged code only
};

// A range of addresses backed by a host buffer.
struct Window {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  std::uint8_t* host = nullptr;
  bool writable = false;  // stores reach the buffer; to a read-only window a store is a bus error
  bool code = false;      // instructions may be fetched from it
  // Where the window lies in the RAM the idle skip's log indexes, or -1
  // for memory that is not RAM (flash).
  std::int64_t log_index = -1;
  bool watched = false;  // every instruction fetched from it is watched (see Core::watch)
};

// Every address outside the windows.
class Bus {
 public:
  virtual ~Bus() = default;
  // One access as the instruction makes it (size 1, 2 or 4; any
  // alignment). false: nothing answers, the access is a bus error.
  virtual bool read(std::uint32_t address, unsigned size, std::uint32_t& value) = 0;
  virtual bool write(std::uint32_t address, unsigned size, std::uint32_t value) = 0;
};

enum class Exit : std::uint8_t {
  Stopped,          // request_stop()
  Limit,            // the instruction limit of run() was reached
  Svc,              // SVC executed: r[15] is the address after it; value: its immediate
  Breakpoint,       // BKPT: r[15] is the BKPT itself; value: its immediate
  ExceptionReturn,  // an EXC_RETURN value loaded into the PC in handler mode; value: it. The
                    // instruction completed (POP/LDM wrote SP and its registers); r[15] is the value;
                    // address: the instruction's own.
  Sleep,            // WFI, or WFE with the event register clear: r[15] is the address after it;
                    // value: 0 WFI, 1 WFE
  Fault,            // a synchronous fault: r[15] is the faulting instruction, `fault` says which
};

enum class Fault : std::uint8_t {
  None,
  UndefinedInstruction,  // UFSR.UNDEFINSTR
  InvalidState,          // UFSR.INVSTATE (EPSR.T clear, or an IT bit pattern that cannot be)
  Unaligned,             // UFSR.UNALIGNED
  DivideByZero,          // UFSR.DIVBYZERO
  NoCoprocessor,         // UFSR.NOCP
  BusError,              // a data access the windows and the Bus refuse: address, write
  FetchError,            // an instruction fetch outside the code windows: address
  LazyStackingError,     // the deferred FP stacking was refused at address
};

struct ExitInfo {
  Exit exit = Exit::Stopped;
  Fault fault = Fault::None;
  std::uint32_t value = 0;
  std::uint32_t address = 0;  // the faulting data or fetch address
  std::uint8_t size = 0;       // bytes of the faulting access (0: a fetch)
  bool write = false;
};

// What the instruction just executed did, for the cycle model: filled for
// every instruction when Core::set_record_timing(true).
struct Retired {
  ExecutedInstruction executed;
  ThumbTiming timing;
};

using InstructionHook = void (*)(void* user, std::uint32_t pc);

// The budget of a run and the count of the instructions begun, which the
// machine reads at every hook (kept apart so that reading it is inline).
struct RunBudget {
  // Instructions the run may still execute; a handler that must end the
  // run loop early parks the rest (Cpu::park()).
  std::uint64_t remaining = 0;
  std::uint64_t parked = 0;
  bool leaving = false;  // park() was called since the loop last looked
  bool in_hook = false;  // the hook is running
  // The instructions begun (their handler entered) are begun_before +
  // budget - remaining - parked + uncounted: budget is what this run was
  // given, uncounted the instructions under way whose share of `remaining`
  // is not taken yet (the one hooked or executing, and an IT instruction
  // whose block runs).
  std::uint64_t begun_before = 0;
  std::uint64_t budget = 0;
  std::uint64_t uncounted = 0;
  std::uint64_t begun() const { return begun_before + budget - remaining - parked + uncounted; }
  // The hook runs again, at the latest, before the instruction `n` (>= 1)
  // after the one hooked or executing now.
  void set_deadline(std::uint64_t n) {
    if (in_hook) {
      const std::uint64_t r = n + uncounted - 1U;
      budget = budget - remaining + r;
      remaining = r;
    } else {
      budget = budget - (remaining + parked) + n;
      parked = n - 1U;
      remaining = 1U;
      leaving = true;
    }
  }
};

class Core {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  State& state() { return state_; }
  const State& state() const { return state_; }
  Settings& settings() { return settings_; }

  // Windows must not overlap (windows over the same host bytes, an alias,
  // may); adding one drops every decode. Not from inside run().
  void add_window(const Window& w);
  // The setters below take effect from the next instruction on, also when
  // called during run() (from the hook or a Bus callback). Writes to
  // settings() do too, but for unaligned_trap, which a Bus callback may
  // change (a store to CCR) with effect from the next instruction, and
  // anything else before run().
  void set_bus(Bus* bus);
  void set_instruction_hook(InstructionHook hook, void* user) { hook_ = hook; hook_user_ = user; }
  // true (the default): the hook runs before every instruction. false:
  // only before the watched ones (and the deadline, below).
  void set_hook_every_instruction(bool on);
  // While `length` is set, the address of every instruction begun (and of
  // one the hook stops in front of) is appended to `buffer` at *length,
  // before its hook; past the buffer's end only *length grows, to one past
  // it (a trace too long). nullptr: no trace. Only while a hook is set.
  void set_pc_trace(std::span<std::uint32_t> buffer, std::size_t* length);
  // The hook runs before the instruction at `address` whatever
  // set_hook_every_instruction says (a breakpoint, a loop head, an
  // instruction whose effect the hook must look at).
  void watch(std::uint32_t address, bool on);
  // true: where run()'s limit runs out, the hook runs before the next
  // instruction (the deadline) in place of the run ending with
  // Exit::Limit; it ends so only if the hook sets no new deadline. A limit
  // of 0 hooks the first instruction.
  void set_hook_at_limit(bool on);
  // From the hook or a Bus callback: the hook runs again, at the latest,
  // before the instruction `instructions` (>= 1) after the one hooked or
  // executing now (with set_hook_at_limit).
  void set_deadline(std::uint64_t instructions) { budget_.set_deadline(instructions > 0U ? instructions : 1U); }
  // The instructions whose execution began, over all runs: those that
  // executed, failed their IT condition or exited (a fault, BKPT included);
  // from the hook, the instruction about to run too; from a Bus callback,
  // the instruction making the access.
  std::uint64_t instructions_begun() const { return budget_.begun(); }
  // While set, every load and store to a window with a log_index is
  // reported to `log` (before the access), at log_index + offset.
  void set_pass_log(PassLog* log);
  void set_record_timing(bool on) { record_timing_ = on; }
  const Retired& retired() const { return retired_; }

  // Runs at most `limit` instructions.
  ExitInfo run(std::uint64_t limit = ~std::uint64_t{0});
  void request_stop() { stop_requested_ = true; }

  // Debugger and loader access through the windows and the Bus, with the
  // decodes of what it overwrites dropped. false where nothing answers.
  bool read_memory(std::uint32_t address, std::span<std::uint8_t> out);
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Drops the decodes of [address, address + size): the host wrote code
  // memory behind the core's back.
  void invalidate(std::uint32_t address, std::uint32_t size);

  // A disassembly of the instruction at `address` ("adds r0, r0, #1"), for
  // fault messages; "" where nothing is mapped.
  std::string disassemble(std::uint32_t address);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  State& state_;  // the interpreter's own (impl_)
  Settings settings_;
  InstructionHook hook_ = nullptr;
  void* hook_user_ = nullptr;
  bool record_timing_ = false;
  bool& stop_requested_;  // the interpreter's own (impl_)
  RunBudget& budget_;     // the interpreter's own (impl_)
  Retired retired_;
};

}  // namespace korvel::emu::cpu
