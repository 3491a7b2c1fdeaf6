// The Cortex-M4 machine under the board: korvel's own Cortex-M4F core, the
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
// How the core, the exception model, virtual time and the exact idle skip
// work: emulator/README.md.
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
#include "korvel/emu/timing.hpp"
#include "korvel/emu/unmodelled.hpp"
#include "korvel/emu/event_scheduler.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/system_control.hpp"

namespace korvel::emu {

namespace cpu {
class Core;
}
class InstructionObserver;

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
  bool operator==(const InstructionCounts&) const = default;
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

// Cycles by execution context, as InstructionCounts counts instructions:
// under Timing::Cycles the core clock cycles the cost model charged
// (exception entry and return go to the handler), under
// Timing::Instructions one per instruction.
struct CycleCounts {
  std::uint64_t total = 0;
  std::uint64_t thread = 0;                   // thread mode, PRIMASK clear
  std::uint64_t masked = 0;                   // any mode, PRIMASK set
  std::map<unsigned, std::uint64_t> handler;  // by exception number, PRIMASK clear
  std::uint64_t skipped = 0;                  // of total, counted by the idle skip
  std::uint64_t handler_total() const;
  bool operator==(const CycleCounts&) const = default;
};

struct MachineOptions {
  bool idle_skip = true;
  Timing timing = Timing::Instructions;
  // An access to the peripheral region where no model is mapped: stop the
  // run with a report, or read 0, ignore the write and log it.
  Unmodelled unmodelled = Unmodelled::Stop;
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
  // What later accesses to unmapped peripheral addresses do (see
  // MachineOptions::unmodelled), and the log of those made under
  // Unmodelled::Log: one entry per address, by rising address, kept across
  // resets until cleared.
  void set_unmodelled(Unmodelled mode);
  std::vector<UnmodelledAccess> unmodelled_accesses() const;
  void clear_unmodelled_accesses();

  // The clock instructions and SysTick run on (HCLK).
  void set_core_clock(std::uint32_t hz);
  std::uint32_t core_clock() const;
  // What the cycle model costs flash and peripheral accesses by (FLASH ACR
  // LATENCY and PRFTBE; the AHB and APB clocks). Used under Timing::Cycles
  // only; the reset state is 0 wait states with the prefetch on and 8 MHz
  // everywhere.
  void set_flash_timing(unsigned wait_states, bool prefetch);
  void set_bus_clocks(std::uint32_t hclk_hz, std::uint32_t pclk1_hz, std::uint32_t pclk2_hz);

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
  CycleCounts cycle_counts() const;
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
  // The tests' view into the machine (emu_private/machine_observer.hpp).
  friend cpu::Core& machine_core(Machine& machine);
  friend void observe_instructions(Machine& machine, InstructionObserver* observer);

  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::emu
