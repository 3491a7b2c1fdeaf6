// A cycle-approximate cost model of the Cortex-M4 core of the STM32F303xC:
// what each executed instruction, exception entry and exception return
// costs in core clock (HCLK) cycles, from the core's published timings, the
// flash wait states with the prefetch buffer, and the bus to the
// peripherals. What it models and what it leaves out: emulator/README.md.
//
//   korvel::emu::CycleModel model;
//   model.set_flash({.wait_states = 2, .prefetch = true});     // FLASH ACR
//   model.set_clocks({72'000'000, 36'000'000, 72'000'000});    // HCLK, PCLK1, PCLK2
//   cycles += model.instruction({.address = pc, .first = h0, .second = h1});
//
// The model is fed the instructions in the order the core executes them.
// It keeps the little state that couples neighbours (the fetch buffer, a
// load that the next access can pipeline with, a pending buffered write, a
// pipeline refill); every cost depends only on that state, the settings and
// the inputs, so it is deterministic. Costs are at least 1 per instruction.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/emu_private/thumb_timing.hpp"

namespace korvel::emu {

// Published figures at zero wait states, used by the model and by clients
// that reason about its results.
inline constexpr std::uint32_t kExceptionEntryCycles = 12;   // request to the first handler instruction
inline constexpr std::uint32_t kExceptionReturnCycles = 10;  // unstacking to the first instruction after
inline constexpr std::uint32_t kTailChainCycles = 6;         // from one handler straight into the next
inline constexpr std::uint32_t kFpFrameExtraWords = 17;      // s0-s15 and FPSCR of the extended frame
inline constexpr std::uint32_t kDivideMinCycles = 2;
inline constexpr std::uint32_t kDivideMaxCycles = 12;
inline constexpr std::uint32_t kFpDivideCycles = 14;         // VDIV, VSQRT
inline constexpr unsigned kFlashLineBytes = 8;               // the flash is read 64 bits at a time

// Where an address lies, as far as its access time goes.
enum class MemoryRegion : std::uint8_t {
  Flash,       // main flash and its alias at 0: LATENCY wait states
  Sram,        // SRAM on the system bus: no wait states
  Ccm,         // CCM SRAM: no wait states
  Apb1,        // 0x40000000: peripherals at PCLK1 through a bridge
  Apb2,        // 0x40010000: peripherals at PCLK2 (USART1, SYSCFG) through a bridge
  Ahb,         // RCC, FLASH interface, GPIO, ADC: peripherals at HCLK
  PrivatePeripheral,  // 0xE0000000: NVIC, SCB, SysTick inside the core
  Other,       // system memory, option bytes, unmapped: costed as SRAM
};

MemoryRegion region_of(std::uint32_t address);

// FLASH ACR as it is set: LATENCY and PRFTBE.
struct FlashTiming {
  unsigned wait_states = 0;
  bool prefetch = true;  // the reset state
};

// The bus clocks in Hz; the reset state is the 8 MHz HSI for all three.
struct BusClocks {
  std::uint32_t hclk_hz = 8'000'000;
  std::uint32_t pclk1_hz = 8'000'000;
  std::uint32_t pclk2_hz = 8'000'000;
};

// One executed instruction, as the core's code hook sees it.
struct ExecutedInstruction {
  std::uint32_t address = 0;  // its PC
  std::uint16_t first = 0;    // the halfword at the PC
  std::uint16_t second = 0;   // the one after it (32-bit encodings)
  // The next instruction executed is not the one after it: a taken
  // branch, a load to PC, a data-processing write to PC, TBB/TBH.
  bool wrote_pc = false;
  // A condition-failed instruction of an IT block: it passes through the
  // pipeline (1 cycle) and does nothing else.
  bool condition_failed = false;
  // The first address the instruction read or wrote, for a load or store;
  // a PC-relative one (a literal) is found from the encoding when absent.
  // Absent otherwise: the access is costed as one to SRAM.
  std::optional<std::uint32_t> data_address;
  // SDIV, UDIV: Rn and Rm as they were before it ran.
  std::uint32_t dividend = 0;
  std::uint32_t divisor = 0;
};

// The cost of SDIV or UDIV for these operands: early termination on the
// size of the quotient (kDivideMinCycles to kDivideMaxCycles).
std::uint32_t divide_cycles(std::uint32_t dividend, std::uint32_t divisor, bool is_signed);

class CycleModel {
 public:
  // The state that couples an instruction to its neighbours; times are in
  // cycles from now. Two passes of a loop that leave the same state cost the
  // same, so a proof of an idle pass may repeat its cycles.
  struct State {
    std::optional<std::uint32_t> fetch_line;  // flash line the core fetches from
    std::uint32_t next_line_ready_in = 0;     // prefetch of the line after it
    std::uint16_t pipelined_load_writes = 0;  // registers a just-finished load writes (bit n: rn); 0: none
    bool pipelined_load = false;              // the last instruction was a load of one item, not to PC
    bool pipelined_store = false;             // the last instruction was a store of one item
    std::uint32_t write_buffer_busy_for = 0;  // a buffered peripheral write still on the bus
    bool refill_pending = false;              // the last instruction redirected the fetch (branch)

    bool operator==(const State&) const = default;
  };

  void set_flash(FlashTiming flash);
  void set_clocks(BusClocks clocks);
  const FlashTiming& flash() const { return flash_; }
  const BusClocks& clocks() const { return clocks_; }

  // The cost of one instruction, fetch stalls included.
  std::uint32_t instruction(const ExecutedInstruction& executed);
  // Same, with its timing class already decoded (a cache of thumb_timing).
  std::uint32_t instruction(const ExecutedInstruction& executed, const ThumbTiming& timing);

  // Exception entry: stacking (8 words, and kFpFrameExtraWords more when the
  // extended frame is written at entry), the vector read at
  // `vector_address` (VTOR + 4 * exception). The wait states of the
  // handler's first fetch go to that instruction.
  std::uint32_t exception_entry(std::uint32_t vector_address, bool fp_frame);
  // Exception return: unstacking, with the extended frame when `fp_frame`.
  // The wait states of the fetch at the return address go to that
  // instruction.
  std::uint32_t exception_return(bool fp_frame);
  // From one handler straight into the next pending one, in place of an
  // exception return and an entry with nothing run between them.
  std::uint32_t tail_chain(std::uint32_t vector_address);

  // The core stands still (sleep, a debugger halt) for `cycles`: pending
  // fetches and writes complete, nothing is charged.
  void idle(std::uint64_t cycles);

  const State& state() const { return state_; }
  // The state at reset: nothing fetched, nothing pending.
  void reset();

 private:
  std::uint32_t fetch(std::uint32_t address, unsigned bytes);
  std::uint32_t apb_cycles(MemoryRegion region) const;
  void elapse(std::uint32_t cycles);
  void redirect();

  FlashTiming flash_;
  BusClocks clocks_;
  State state_;
};

}  // namespace korvel::emu
