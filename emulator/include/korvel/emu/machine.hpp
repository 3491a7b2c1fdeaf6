// The Cortex-M4 machine under the board: the Unicorn engine as the CPU, the
// memory map, the strict bus to the peripheral models, the system control
// space (NVIC, SCB, SysTick), the exception model, virtual time and the
// exact idle skip. The board (board.hpp) adds the STM32F303 peripherals,
// the serial line and the firmware's symbols on top.
//
//   korvel::emu::Machine m;
//   m.map(my_peripheral);                         // before the first reset
//   m.load(korvel::emu::ElfImage::load("probe.elf"));
//   m.reset();                                    // registers from the vector table
//   m.run_for(korvel::emu::milliseconds(1));
//
// The exception model (what Unicorn lacks for M-profile):
// - entry between instructions: the basic frame (r0-r3, r12, lr, return
//   address, xPSR), or the extended frame with s0-s15 and FPSCR when
//   CONTROL.FPCA is set (written at once, no lazy stacking), on the stack in
//   use, 8-byte aligned with the adjustment recorded in bit 9 of the stacked
//   xPSR; LR = EXC_RETURN; IPSR = the exception; PC = its vector (VTOR).
// - return when the core branches to an EXC_RETURN value in handler mode
//   (seen as Unicorn interrupt 8, or 3 when the engine had not noticed the
//   mode): the frame is restored, then xPSR (IT bits and IPSR), then
//   CONTROL.
// - priorities and grouping from AIRCR PRIGROUP; PRIMASK, BASEPRI and
//   FAULTMASK; an exception pre-empts only with a group priority strictly
//   more urgent than the execution priority, so no exception pre-empts
//   itself or its equal.
// - a pending exception that becomes takeable at an exception return is
//   taken by a fresh entry right after the return (simple re-entry, no
//   tail-chaining optimisation: the same frame is stacked again).
// - the check for a takeable exception runs before the next instruction
//   whenever something changed (pending set, a mask cleared, an exception
//   returned); it is never done from a memory callback.
// - faults: an undefined instruction, an invalid EXC_RETURN or an invalid
//   state become a UsageFault, escalated to HardFault unless enabled in
//   SHCSR; a fault that cannot be taken (in HardFault or NMI) is a lockup,
//   which stops the run. An access no model maps stops the run with a
//   report instead of a BusFault, so that the gap is seen.
//
// Unicorn pitfalls handled here and covered by the core tests:
// - a stop requested inside an IT block takes effect after the block: the
//   instructions run to its end are counted, so time stays exact;
//   condition-failed instructions never reach the code hook and take no
//   time (a small undercount against silicon);
// - IPSR/XPSR writes do not refresh the engine's mode: every xPSR write is
//   followed by a read-modify-write of CPSR;
// - a memory callback may fire more than once for one access: the bus
//   passes each (instruction, address, direction) to a model only once.
//   An unaligned access to a peripheral reaches the callbacks as aligned
//   pieces: the bus works the address out from the instruction (a load or
//   store of one item) and refuses it before any piece reaches the model.
// - any memory hook sends every load and store down the engine's slow
//   path, and a store to engine RAM runs its check for code in the page:
//   so no memory hook is installed and SRAM and CCM RAM are served by our
//   own callbacks. The first instruction fetched from SRAM (code put there
//   by a debugger or a test) maps SRAM as engine memory with hooks for the
//   rest of the machine's life; CCM RAM holds no code.
// - a PC written with bit 0 clear puts the engine into ARM state, and the
//   engine's xPSR lacks the Thumb bit: every PC write sets bit 0, every
//   stacked xPSR has T set.
// - a floating-point instruction while CPACR denies CP10/CP11 (the engine's
//   FPU is always on) stops the run with a report at that instruction.
//
// Time: one instruction = one cycle of the core clock (set_core_clock, the
// board takes HCLK from its RCC), in ticks of 576 MHz. Deterministic.
//
// The idle skip: a pass of a loop is proved to change nothing when it
// starts and ends at the same PC with the same registers (core, FP and
// special) and RAM as it was (every store is logged with the bytes it
// overwrote, and they must be back at the end), without an exception and
// without a peripheral access other than pure reads (no side effect; the
// value changes only by a write or an event). Such a pass is then repeated
// in bulk up to the next scheduled event, the run's end or the next check
// point: time and the instruction counts advance as if every skipped
// instruction had run. A proof of a pass with pure reads ends at the next
// event the core may see; one without peripheral access survives every
// event that does not touch the interrupt controller. Quiet events (the
// host end of the line) do not end a bulk: each is run, at its own time,
// in the pass it falls in, unless a run_until condition is watched.
//
// Proofs are kept (a few dozen, the least used go first) and relied on
// again wherever the core comes back to their head in a state that agrees
// on what the pass depends on: the RAM bytes it read before storing to
// them, its pure peripheral reads, SP, xPSR, the special registers and the
// core registers it reads before it writes them (from a decoding of the
// instructions it ran; a register it writes first, or never touches, may
// differ; the floating-point registers count unless every instruction was
// decoded). The first skipped pass then makes the stores and register
// writes of the proved one. So after an interrupt that changed nothing
// the loop reads, or after work that ends in the same loop state, the
// loop is skipped again at once. Loop heads are chosen among the PCs the
// core passes after a quiet moment, and among the heads of kept proofs;
// one is dropped when it is not seen again soon. Observers see no PRIMASK
// changes inside skipped passes.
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

#include "korvel/emu/elf_image.hpp"
#include "korvel/emu/fault_report.hpp"
#include "korvel/emu/run_result.hpp"
#include "korvel/emu/stop_reason.hpp"
#include "korvel/emu/time.hpp"
#include "korvel/emu/event_scheduler.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/system_control.hpp"

namespace korvel::emu {

inline constexpr std::uint32_t kFlashBase = 0x08000000U;
inline constexpr std::uint32_t kFlashSize = 256U * 1024U;
inline constexpr std::uint32_t kSramBase = 0x20000000U;
inline constexpr std::uint32_t kSramSize = 40U * 1024U;
inline constexpr std::uint32_t kCcmBase = 0x10000000U;
inline constexpr std::uint32_t kCcmSize = 8U * 1024U;

// Core registers by their architectural names.
enum class CoreReg : unsigned {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12,
  SP, LR, PC, XPSR, MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL, FPSCR,
};

// Instruction counts by execution context. Skipped instructions (idle
// skip) are included in the counts and also reported apart.
struct InstructionCounts {
  std::uint64_t total = 0;
  std::uint64_t thread = 0;                   // thread mode, PRIMASK clear
  std::uint64_t masked = 0;                   // any mode, PRIMASK set
  std::map<unsigned, std::uint64_t> handler;  // by exception number, PRIMASK clear
  std::uint64_t skipped = 0;                  // of total, counted by the idle skip
  std::uint64_t longest_masked_window = 0;    // instructions from setting PRIMASK to clearing it
  std::uint64_t handler_total() const;
};

struct Level {
  Time time = 0;
  bool high = false;
};

struct ExceptionEvent {
  Time time = 0;
  unsigned exception = 0;     // the exception entered or left
  bool entry = true;          // false: exception return
  unsigned active_after = 0;  // the exception active afterwards (0: thread mode)
};

// How the idle skip fared: loop passes proved null, snapshots taken to
// try, and the instructions it skipped (also in InstructionCounts).
struct IdleSkipStats {
  std::uint64_t proofs = 0;
  std::uint64_t reuses = 0;  // proofs relied on again where the core came back to their head
  std::uint64_t snapshots = 0;
  std::uint64_t skips = 0;
  std::uint64_t skipped = 0;
};

struct MachineOptions {
  bool idle_skip = true;
};

// How step() executes its instruction. take_interrupts = false is a
// debugger's step with interrupts masked (as DHCSR C_MASKINTS does): a
// pending PendSV, SysTick or device interrupt is not taken before or after
// the instruction and stays pending; NMI, SVCall and the faults the
// instruction raises are taken as always. PRIMASK, BASEPRI and FAULTMASK
// are not touched.
struct StepOptions {
  bool take_interrupts = true;
};

class Machine {
 public:
  explicit Machine(MachineOptions options = {});
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // Puts a peripheral on the bus at its base (1 KiB aligned, whole KiB in
  // size). Its read_is_pure() tells the idle skip which reads have no side
  // effect. The machine resets it with every reset().
  void map(Peripheral& peripheral);
  // Programs the image's segments (by load address) into flash or RAM.
  // Throws std::runtime_error for a segment outside flash, SRAM or CCM RAM.
  void load(const ElfImage& image);
  // Power-on reset: RAM cleared, the system control space and every mapped
  // peripheral reset, time 0, counts cleared, MSP and PC from the vector
  // table at address 0. Flash keeps its contents.
  void reset();
  const MachineOptions& options() const;
  void set_idle_skip(bool on);

  // The clock instructions and SysTick run on (HCLK).
  void set_core_clock(std::uint32_t hz);
  std::uint32_t core_clock() const;

  // --- running -----------------------------------------------------------
  Time now() const;
  RunResult run_until_time(Time when);
  RunResult run_for(Time duration);
  RunResult run_until(const std::function<bool()>& condition, Time timeout, Time check_every);
  RunResult step();
  RunResult step(StepOptions options);
  // The core stands still for `duration` (as under a debugger halt) while
  // time and the peripheral models go on.
  void hold(Time duration);
  void request_stop();  // any thread
  void set_poll(std::function<bool()> poll, Time every);
  // A run stops with Breakpoint before the instruction at `address` (bit 0
  // ignored) executes, anywhere code may run: flash at no cost, SRAM and
  // the flash alias at 0 checked on every instruction fetched outside
  // flash. Also the first instruction of an exception handler: the stop
  // comes after the exception entry. A run that starts at a breakpoint
  // executes that instruction first (the way to go on from it).
  void add_breakpoint(std::uint32_t address);
  void remove_breakpoint(std::uint32_t address);
  void clear_breakpoints();

  const std::optional<FaultReport>& fault() const;
  // Stops the run at the next instruction boundary with this report, for a
  // model that finds a fault outside a bus access (the flash wait states
  // after a clock switch).
  void report_fault(std::string message);
  bool locked_up() const;
  // The innermost active exception (0 in thread mode) and the masks.
  unsigned current_exception() const;
  bool primask() const;
  // Whether the core is asleep in WFI.
  bool sleeping() const;

  // --- registers and memory --------------------------------------------
  std::uint32_t reg(CoreReg r) const;
  void set_reg(CoreReg r, std::uint32_t value);
  std::uint32_t fp_reg(unsigned n) const;
  void set_fp_reg(unsigned n, std::uint32_t bits);
  // Flash (and its alias at 0), SRAM, CCM RAM; and single aligned 1, 2 or
  // 4 byte accesses to peripheral registers as the core makes them (a
  // refused access throws std::runtime_error with the model's reason).
  // Throws std::out_of_range, touching nothing, for a range that is not
  // wholly inside one of them (also one whose end passes 2^32); an empty
  // range is a no-op at any address.
  void read_memory(std::uint32_t address, std::span<std::uint8_t> out) const;
  void write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::uint32_t read_u32(std::uint32_t address) const;

  // --- observation -----------------------------------------------------
  InstructionCounts counts() const;
  IdleSkipStats idle_skip_stats() const;
  void reset_counts();
  const std::map<unsigned, std::uint64_t>& exception_entries() const;
  void on_exception(std::function<void(const ExceptionEvent&)> observer);
  void on_primask(std::function<void(const Level&)> observer);
  // Called after every transmitted byte or other event a model wants the
  // run loop to look at; makes run_until check its condition at once.
  void notify();

  EventScheduler& scheduler();
  SystemControl& system_control();
  InterruptLines& interrupt_lines();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::emu
