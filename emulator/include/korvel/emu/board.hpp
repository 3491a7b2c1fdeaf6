// The korvel board: an STM32F303xC with an 8 MHz crystal, the user LED on
// PB6 and USART1 on PA9/PA10 wired to a host serial line, running a real
// firmware ELF image instruction by instruction.
//
//   korvel::emu::Board board;                  // a board with a crystal
//   board.load_elf("korvel_chunk.elf");        // programs flash, power-on reset
//   board.run_for(korvel::emu::milliseconds(20));
//   board.send("S,1,0A,4D\r\n");               // host bytes back to back at line rate
//   board.run_until([&] { return board.transmitted_text().ends_with("\n"); },
//                   korvel::emu::milliseconds(10));
//   board.read_u32("accepted_lines");          // any global by its symbol name
//
// What the board is made of:
// - korvel's own Cortex-M4F core (emulator/src/cpu), with the exception
//   model (NVIC, SCB, SysTick, stacking, EXC_RETURN, priorities, PRIMASK)
//   of the machine;
// - memory: flash 256 KiB at 0x08000000 with its boot alias at 0, SRAM
//   40 KiB at 0x20000000, CCM RAM 8 KiB at 0x10000000;
// - the peripheral models RCC, FLASH, PWR, SYSCFG, GPIO A/B/C/F and USART1
//   behind a strict bus: an access that no model maps or that a model
//   refuses stops the run with a report naming the address, width and PC
//   (or, with BoardOptions::unmodelled = Log, one to an unmapped address
//   of the peripheral region reads 0 and is logged);
// - virtual time in ticks of 576 MHz (see peripheral.hpp). Every executed
//   instruction takes one cycle of the core clock (HCLK, equal to SYSCLK
//   with the AHB prescaler at /1), taken from the emulated RCC, or with
//   BoardOptions::timing = Timing::Cycles what the cycle-approximate cost
//   model charges (the flash wait states from FLASH ACR). Runs are
//   deterministic: the same image and the same input give the same trace.
// - the exact idle skip: a pass of a polling loop (the main loop, a wait
//   for a flag) that provably changes nothing (only pure peripheral reads,
//   no exception, registers and RAM the same at its end as at its start)
//   is repeated in bulk up to the next scheduled event instead of being
//   executed; time and instruction counts advance as if every skipped
//   instruction had run. Proofs are kept and relied on again wherever the
//   loop comes back in a state that agrees on what the pass reads (see
//   emulator/README.md).
//
// The library runs as fast as it can; a front end that wants real time
// paces itself between slices (run_for in small steps, or a poll callback).
// All calls except request_stop() must come from one thread.
//
// What the board needs from the peripheral models (peripherals/):
// - Rcc: construct with the scheduler and an option "no crystal";
//   hclk_hz()/sysclk_hz() and a clock-change notification.
// - GpioPort: an output-change observer (PB6 is the LED; PA9 is TX).
// - Usart: the host side of the serial line (send bytes back to back or
//   with gaps, framing or noise error on a chosen byte, stuck transmitter),
//   transmitted bytes with the times of their start bit and stop bit end,
//   and observers of the TX and RX wire levels.
// - For the idle skip of busy-wait loops (HAL_UART_Transmit polling ISR for
//   TXE/TC, HAL waits polling RCC CR): which register reads are "pure", i.e.
//   have no side effect and return a value that changes only through a bus
//   write or inside a scheduled event action, never because time passed.
//   Each model's register table marks them (kPureRead): every register of
//   RCC, FLASH ACR and GPIO, and of USART1 all but RDR (reading it clears
//   RXNE).
// - The host end of the line (SerialLine) never changes a register the
//   core sees inside its own events; its events are quiet for the skip.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/emu/history.hpp"
#include "korvel/emu/machine.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/peripherals/line_byte.hpp"
#include "korvel/emu/time.hpp"

namespace korvel::emu {

class Rcc;
class GpioPort;
class Usart;
class SerialLine;

struct BoardOptions {
  bool hse_present = true;      // false: a board without crystal; HSERDY never sets
  bool idle_skip = true;        // the exact idle skip (off: every instruction is executed)
  std::uint32_t host_baud = 115200;  // the host side of the serial line
  // How time follows the code: one cycle per instruction, or the
  // cycle-approximate cost model (flash wait states from FLASH ACR, bus
  // clocks from RCC); see emulator/README.md.
  Timing timing = Timing::Instructions;
  // An access to the peripheral region where no model is mapped (a timer,
  // an ADC, ...): Stop ends the run with a report; Log reads 0, ignores
  // the write and lists it in unmodelled_accesses().
  Unmodelled unmodelled = Unmodelled::Stop;
  // Entries each history keeps (transmitted(), led_history(), host().sent()
  // and host().received()): past it the older half is dropped and counted
  // (history_drops()), so a user who never drains runs in flat memory.
  // kUnlimitedHistory keeps everything; 0 keeps nothing (observers only).
  std::size_t history_limit = kDefaultHistoryLimit;

  friend bool operator==(const BoardOptions&, const BoardOptions&) = default;
};

// Where the firmware has stopped for good, if it has.
enum class HaltKind {
  None,           // running
  ErrorHandler,   // PC inside Error_Handler with PRIMASK set
  FaultHandler,   // PC inside NMI, HardFault, MemManage, BusFault or UsageFault handler
  DefaultHandler, // PC inside Default_Handler (an unexpected interrupt)
  Lockup,         // a fault while HardFault (or NMI) was active: the core stops
};

struct HaltInfo {
  HaltKind kind = HaltKind::None;
  std::string function;      // the symbol the PC lies in
  unsigned exception = 0;    // the active exception number (0 in thread mode)
  Time since = 0;            // board time when the halt was first seen by halt()

  friend bool operator==(const HaltInfo&, const HaltInfo&) = default;
};

std::string_view to_string(HaltKind kind);

// Former names of the line's byte and its faults (peripherals/line_byte.hpp):
// a byte the board transmitted on USART1 TX as the host decoded it, a byte
// the host puts on the board's RX line (value, fault, gap_before) and its
// faults.
using TxByte = LineByte;
using HostByte = LineByte;
using LineFault = ByteFault;

// Entries the histories dropped to stay under BoardOptions::history_limit,
// since reset().
struct HistoryDrops {
  std::uint64_t transmitted = 0;
  std::uint64_t led = 0;
  std::uint64_t sent = 0;       // host().sent()
  std::uint64_t received = 0;   // host().received()

  friend bool operator==(const HistoryDrops&, const HistoryDrops&) = default;
};

struct Symbol {
  std::string name;
  std::uint32_t address = 0;   // bit 0 clear for functions
  std::uint32_t size = 0;
  bool function = false;

  friend bool operator==(const Symbol&, const Symbol&) = default;
};

class Board {
 public:
  explicit Board(BoardOptions options = {});
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // --- image and reset -------------------------------------------------
  // Programs the image's loadable segments (by load address) into flash or
  // RAM, reads its symbols and makes a power-on reset. Throws
  // std::runtime_error when the file is not an ARM ELF image or a segment
  // falls outside the memory map.
  void load_elf(const std::filesystem::path& path);
  // Power-on reset: RAM cleared, every model at its reset state, board time
  // back to 0, histories and counts cleared. Flash keeps the image.
  void reset();
  const BoardOptions& options() const;

  // --- running -----------------------------------------------------------
  Time now() const;
  RunResult run_for(Time duration);
  RunResult run_until_time(Time when);
  // Runs until `condition` is true (checked every `check_every` of board
  // time and after every byte the board transmits), or `timeout` has passed.
  RunResult run_until(const std::function<bool()>& condition, Time timeout,
                      Time check_every = microseconds(50));
  // Executes exactly one instruction (or takes one exception entry).
  RunResult step();
  // The same with options: step(StepOptions{.take_interrupts = false})
  // executes the next instruction and takes no pending interrupt before or
  // after it (a debugger's step; see StepOptions in machine.hpp).
  RunResult step(StepOptions options);
  // The core stands still for `duration` (as under a debugger halt) while
  // time, the peripherals and the host line go on: the way to make the
  // USART overrun.
  void hold(Time duration);
  // The same up to board time `until` (nothing when it has passed): for a
  // debugger that keeps the core halted while the board's time goes on.
  // Interrupts that become pending stay pending; the idle skip forgets the
  // loop pass it was measuring.
  void advance_halted(Time until);
  // Safe from any thread and from callbacks: the current run returns with
  // StopRequested at the next instruction boundary that the run loop looks at.
  void request_stop();
  // Called every `every` of board time during runs; returning true stops the
  // run with StopRequested. One callback; an empty function removes it.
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

  // Set after a run stopped with BusError or CpuError.
  const std::optional<FaultReport>& fault() const;
  // Whether the firmware spins in a place it never leaves (see HaltKind).
  HaltInfo halt() const;
  // Runs until halt() is not None or `timeout` has passed.
  RunResult run_until_halted(Time timeout);

  // --- registers and memory ------------------------------------------
  std::uint32_t reg(CoreReg r) const;
  void set_reg(CoreReg r, std::uint32_t value);
  std::uint32_t fp_reg(unsigned n) const;     // s0..s31, raw bits
  void set_fp_reg(unsigned n, std::uint32_t bits);

  // Plain memory (flash, its alias, SRAM, CCM RAM) and, for reads and
  // writes of 1, 2 or 4 aligned bytes, the peripheral registers as the core
  // would access them. Throws std::out_of_range, touching nothing, for a
  // range not wholly inside one of them (also one whose end passes 2^32);
  // an empty range is a no-op at any address.
  void read_memory(std::uint32_t address, std::span<std::uint8_t> out) const;
  std::vector<std::uint8_t> read_memory(std::uint32_t address, std::size_t length) const;
  void write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes);
  std::uint32_t read_u32(std::uint32_t address) const;
  std::uint16_t read_u16(std::uint32_t address) const;
  std::uint8_t read_u8(std::uint32_t address) const;
  void write_u32(std::uint32_t address, std::uint32_t value);

  // Globals by ELF symbol name. The sized reads check the symbol's size
  // and throw std::out_of_range for an unknown name or a size mismatch.
  std::optional<Symbol> symbol(std::string_view name) const;
  Symbol symbol_or_throw(std::string_view name) const;
  std::optional<Symbol> symbol_at(std::uint32_t address) const;  // the function or object containing it
  std::uint32_t read_u32(std::string_view name) const;
  std::uint16_t read_u16(std::string_view name) const;
  std::uint8_t read_u8(std::string_view name) const;
  std::vector<std::uint8_t> read_symbol(std::string_view name) const;  // the whole object
  void write_u32(std::string_view name, std::uint32_t value);

  // --- the host side of the serial line ------------------------------
  void send(std::string_view text);                    // back to back at line rate
  void send(std::span<const std::uint8_t> bytes);      // back to back at line rate
  void send(std::span<const LineByte> bytes);          // value, fault and gap_before of each
  void send_with_gaps(std::string_view text, Time gap);
  bool host_idle() const;                              // everything queued has left the host
  // Whether the board takes what the host sends now, as the line shows it:
  // USART1's receiver listens on PA10. Bytes sent before are lost.
  bool receiving() const;
  Time bit_time() const;                               // of the host line
  void set_stuck_transmitter(bool stuck);              // USART1's shift register never finishes
  // The bytes the host decoded from USART1 TX since reset() or the last
  // clear (the most recent, up to the history limit), with their times.
  const std::vector<LineByte>& transmitted() const;
  std::string transmitted_text() const;
  void clear_transmitted();
  // Called with every byte the host decodes from TX, at its stop bit,
  // whatever the history keeps. One observer; an empty function removes it.
  void on_transmitted(std::function<void(const LineByte&)> observer);
  // The histories (transmitted(), led_history(), host().sent() and
  // host().received()) keep at most BoardOptions::history_limit entries
  // each; a client that reads them drains what it has consumed. Clears all
  // four; observers, counts and drop counts are untouched.
  void clear_histories();
  HistoryDrops history_drops() const;
  // Bytes of memory the four histories hold now (reserved, not only used).
  std::size_t history_bytes() const;

  // --- observation -----------------------------------------------------
  bool led() const;                                    // PB6 output level
  // Its changes with their times since reset() or the last clear (the most
  // recent, up to the history limit).
  const std::vector<Level>& led_history() const;
  void clear_led_history();
  void on_led(std::function<void(const Level&)> observer);
  void on_tx_wire(std::function<void(const Level&)> observer);
  void on_rx_wire(std::function<void(const Level&)> observer);
  void on_exception(std::function<void(const ExceptionEvent&)> observer);
  void on_primask(std::function<void(const Level&)> observer);  // high: PRIMASK set
  // Handlers taken so far, by exception number (entries, not instructions).
  const std::map<unsigned, std::uint64_t>& exception_entries() const;
  InstructionCounts counts() const;
  // Core clock cycles by context (one per instruction under Timing::Instructions).
  CycleCounts cycle_counts() const;
  void reset_counts();
  // Under Unmodelled::Log: every peripheral address without a model that
  // the core has accessed, once each with its counts, by rising address
  // (kept across resets). The mode may change between runs.
  std::vector<UnmodelledAccess> unmodelled_accesses() const;
  void set_unmodelled(Unmodelled mode);

  // --- the models, for tools that need more --------------------------
  Rcc& rcc();
  GpioPort& gpio(char port);   // 'A', 'B', 'C' or 'F'
  Usart& usart1();
  SerialLine& host();          // the host end of the serial line: what it sent, with times
  Scheduler& scheduler();
  Machine& machine();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::emu
