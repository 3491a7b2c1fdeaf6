// Unicorn 2.0.1 as the reference for the instruction semantics of the
// Cortex-M4F: one engine opened as the core's tests lay out memory, stepped
// one architectural instruction at a time, with the memory writes and
// peripheral accesses of each step.
//
//   Oracle oracle;
//   oracle.load(kFlashBase, code);
//   oracle.set_state(state);
//   const OracleStep step = oracle.step();   // step.exit, step.writes, step.bus
//   const State after = oracle.state();
//
// Contract:
// - Memory: flash at kFlashBase (read and execute only; with
//   OracleLayout::flash_alias also at 0), SRAM and CCM RAM (read, write,
//   execute), and the peripheral regions of the layout, whose reads a
//   PeripheralReads serves and whose accesses are logged. Everything else
//   is unmapped.
// - set_state()/state() carry every register Unicorn has: r0-r15, APSR
//   (NZCVQ and GE), the IT bits, IPSR, PRIMASK, BASEPRI, FAULTMASK,
//   CONTROL, MSP and PSP, S0-S31 and FPSCR. The fields Unicorn does not
//   hold (FPCCR, FPCAR, FPDSCR, the event register, the exclusive monitor)
//   come back as set_state() left them. A state in handler mode must have
//   CONTROL.SPSEL clear, as every state the architecture reaches does.
// - step() executes exactly one instruction, a condition-failed one of an
//   IT block included, and tells what ended it in the core's own terms
//   (cpu::ExitInfo: Limit for an instruction that simply retired). A
//   branch to where nothing can be fetched retires; the next step is the
//   fetch fault at its target, as in the core.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "cpu/core.hpp"

struct uc_struct;

namespace korvel::emu::cpu::lockstep {

// The memory map of the core's tests, for the oracle and the core alike.
inline constexpr std::uint32_t kFlashBase = 0x08000000U;
inline constexpr std::uint32_t kFlashSize = 256U * 1024U;
inline constexpr std::uint32_t kSramBase = 0x20000000U;
inline constexpr std::uint32_t kSramSize = 40U * 1024U;
inline constexpr std::uint32_t kCcmBase = 0x10000000U;
inline constexpr std::uint32_t kCcmSize = 8U * 1024U;
inline constexpr std::uint32_t kPeripheralBase = 0x40000000U;
inline constexpr std::uint32_t kPeripheralSize = 64U * 1024U;

bool in_flash(std::uint32_t address);
bool in_ram(std::uint32_t address);  // SRAM or CCM RAM
bool in_peripheral(std::uint32_t address);

// One store to RAM as the instruction made it (or as the engine reported
// it: see the known differences for unaligned stores).
struct MemoryWrite {
  std::uint32_t address = 0;
  unsigned size = 0;  // bytes: 1, 2, 4 or 8
  std::uint64_t value = 0;
  bool operator==(const MemoryWrite&) const = default;
};

// One access to the peripheral region.
struct BusAccess {
  std::uint32_t address = 0;
  unsigned size = 0;  // bytes
  std::uint32_t value = 0;
  bool write = false;
  bool operator==(const BusAccess&) const = default;
};

// A range of addresses: [base, base + size).
struct AddressRange {
  std::uint32_t base = 0;
  std::uint32_t size = 0;
  bool contains(std::uint32_t address) const { return address - base < size; }
};

// What the oracle maps besides flash, SRAM and CCM RAM. The default is the
// core tests' map.
struct OracleLayout {
  // Served by the peripheral reads and logged; each 1 KiB aligned in base
  // and size (Unicorn's MMIO needs it), none overlapping memory.
  std::vector<AddressRange> peripherals{{kPeripheralBase, kPeripheralSize}};
  bool flash_alias = false;  // flash also at 0, as the boot alias (read and execute only)
};

// Where the oracle's peripheral reads get their values.
class PeripheralReads {
 public:
  virtual ~PeripheralReads() = default;
  // The value of `size` bytes at `address` (little endian) during step
  // `step` of the oracle.
  virtual std::uint32_t read(std::uint64_t step, std::uint32_t address, unsigned size) const = 0;
};

// Random values from a seed: a byte per address that may change from step
// to step, so that a read split into pieces gives the same value as the
// whole.
class PeripheralSource final : public PeripheralReads {
 public:
  explicit PeripheralSource(std::uint64_t seed = 0) : seed_(seed) {}
  void set_seed(std::uint64_t seed) { seed_ = seed; }
  std::uint32_t read(std::uint64_t step, std::uint32_t address, unsigned size) const override;

 private:
  std::uint64_t seed_;
};

// What one step of the oracle did.
struct OracleStep {
  ExitInfo exit;                  // Exit::Limit: the instruction retired
  std::vector<MemoryWrite> writes;  // stores to RAM, in order
  std::vector<BusAccess> bus;       // peripheral accesses, in order, each once
  std::uint32_t engine_error = 0;   // the uc_err uc_emu_start returned
  static constexpr std::uint32_t kNoInterrupt = ~0U;
  std::uint32_t interrupt = kNoInterrupt;  // Unicorn's interrupt number
};

class Oracle {
 public:
  // Throws std::runtime_error when Unicorn refuses the layout.
  explicit Oracle(const OracleLayout& layout = {});
  ~Oracle();
  Oracle(const Oracle&) = delete;
  Oracle& operator=(const Oracle&) = delete;

  // Flash to 0xFF, RAM to zero, no translations kept, the step count to 0.
  void clear();
  // Copies `bytes` into flash, SRAM or CCM RAM (one region); drops the
  // engine's translations of them. false: outside those regions.
  bool load(std::uint32_t address, std::span<const std::uint8_t> bytes);
  // Reads mapped memory (flash and its alias, SRAM, CCM RAM). false:
  // outside them.
  bool read(std::uint32_t address, std::span<std::uint8_t> out) const;
  // The host buffers behind flash, SRAM and CCM RAM.
  std::span<const std::uint8_t> flash() const { return flash_; }
  std::span<const std::uint8_t> sram() const { return sram_; }
  std::span<const std::uint8_t> ccm() const { return ccm_; }

  void set_state(const State& state);
  State state() const;

  // The oracle's own random source, which serves the peripheral reads
  // unless set_peripheral_reads() named another.
  PeripheralSource& peripherals() { return peripherals_; }
  // The source of the peripheral reads from now on; it must outlive its
  // use. nullptr: peripherals() again.
  void set_peripheral_reads(const PeripheralReads* reads) { reads_ = reads != nullptr ? reads : &peripherals_; }
  // For code that runs the same instructions again and again (a firmware
  // image): the engine keeps its translations from step to step, a few
  // times faster. Off (the default) for code that runs once, where each
  // translation kept would span the rest of its block and be used once.
  void set_repeated_code(bool repeated) { repeated_code_ = repeated; }
  const OracleLayout& layout() const { return layout_; }
  bool in_peripherals(std::uint32_t address) const;
  // The step number PeripheralReads::read is asked with; step() adds one.
  std::uint64_t steps() const { return steps_; }

  OracleStep step();

 private:
  friend struct OracleHooks;  // the engine's callbacks (oracle.cpp)
  void open_engine();
  void reopen_engine();
  void note_bus(const BusAccess& access);
  std::uint32_t read_reg(int reg) const;
  void write_reg(int reg, std::uint32_t value);
  // xPSR, and the engine's mode rebuilt from it.
  void write_xpsr(std::uint32_t xpsr) const;

  // One peripheral region as its MMIO callbacks see it.
  struct MmioRegion {
    Oracle* oracle = nullptr;
    std::uint32_t base = 0;
  };

  OracleLayout layout_;
  uc_struct* uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<std::uint8_t> sram_;
  std::vector<std::uint8_t> ccm_;
  std::deque<MmioRegion> mmio_;  // stable addresses: the callbacks hold them
  PeripheralSource peripherals_;
  const PeripheralReads* reads_ = &peripherals_;
  bool repeated_code_ = false;
  State passed_through_;  // the fields Unicorn does not hold
  std::uint64_t steps_ = 0;

  // The step under way.
  OracleStep current_;
  bool invalid_seen_ = false;
  std::uint32_t invalid_address_ = 0;
  bool invalid_write_ = false;
  std::uint32_t interrupt_pc_ = 0;
  std::uint32_t park_address_ = 0;  // where the step under way ends
  std::uint64_t moving_ends_ = 0;   // steps of this engine that ended at the address after their instruction
  // A branch the last step completed went where nothing can be fetched:
  // the engine noticed in that step, the architecture faults in the next.
  bool fetch_fault_pending_ = false;
  std::uint32_t fetch_fault_address_ = 0;  // the fetch that failed, at the target or past it
};

}  // namespace korvel::emu::cpu::lockstep
