// Unicorn 2.0.1 opened as the core's tests lay out a Cortex-M4, and the
// single step with its writes and peripheral accesses.
#include "oracle.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvel::emu::cpu::lockstep {
namespace {

// Unicorn's interrupt numbers for the Cortex-M4 (QEMU's EXCP_*).
constexpr std::uint32_t kIntrUndefined = 1;
constexpr std::uint32_t kIntrSvc = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;
constexpr std::uint32_t kIntrDataAbort = 4;
constexpr std::uint32_t kIntrBreakpoint = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;
constexpr std::uint32_t kIntrNoCoprocessor = 17;
constexpr std::uint32_t kIntrInvalidState = 18;
constexpr std::uint32_t kIntrUnaligned = 22;

constexpr std::uint32_t kExcReturnFloor = 0xFFFFFF00U;
// Where a step of repeated code ends outside IT blocks: nothing is mapped
// there in any layout (a branch there ends the step, and the next one
// faults at the fetch, as a branch to nowhere does).
constexpr std::uint32_t kParkAddress = 0x30000000U;
// Each step that ends at the address after its instruction leaves a
// translation in the engine's code buffer, which 2.0.1 reclaims only by a
// flush once it is full; runs of a few million such steps were seen to
// crash in it (or in the next uc_ctl_remove_cache), and a flush asked for
// (uc_ctl_flush_tlb) makes all of the buffer's gigabyte resident. So after
// this many such steps the oracle opens a fresh engine.
constexpr std::uint64_t kMovingEndsPerEngine = 100'000;
constexpr std::uint16_t kWfi = 0xBF30U;
constexpr std::uint16_t kWfe = 0xBF20U;

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30U)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27U)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31U);
}

std::uint32_t size_mask(unsigned size) { return size >= 4U ? ~0U : (1U << (8U * size)) - 1U; }

bool is_32_bit_instruction(std::uint16_t first) { return (first >> 11U) >= 0x1DU; }

}  // namespace

bool in_flash(std::uint32_t address) { return address - kFlashBase < kFlashSize; }
bool in_ram(std::uint32_t address) { return address - kSramBase < kSramSize || address - kCcmBase < kCcmSize; }
bool in_peripheral(std::uint32_t address) { return address - kPeripheralBase < kPeripheralSize; }

bool Oracle::in_peripherals(std::uint32_t address) const {
  return std::any_of(layout_.peripherals.begin(), layout_.peripherals.end(),
                     [&](const AddressRange& r) { return r.contains(address); });
}

std::uint32_t PeripheralSource::read(std::uint64_t step, std::uint32_t address, unsigned size) const {
  std::uint32_t value = 0;
  for (unsigned i = 0; i < size; ++i) {
    const std::uint64_t byte = mix(seed_ ^ mix(step) ^ (static_cast<std::uint64_t>(address + i) << 20U)) & 0xFFU;
    value |= static_cast<std::uint32_t>(byte) << (8U * i);
  }
  return value;
}

// The engine's callbacks, with the exact signatures it calls them by.
struct OracleHooks {
  static void on_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t value, void* user) {
    auto& o = *static_cast<Oracle*>(user);
    const auto bytes = static_cast<unsigned>(size);
    const std::uint64_t mask = bytes >= 8U ? ~std::uint64_t{0} : (std::uint64_t{1} << (8U * bytes)) - 1U;
    const MemoryWrite w{static_cast<std::uint32_t>(address), bytes, static_cast<std::uint64_t>(value) & mask};
    if (std::find(o.current_.writes.begin(), o.current_.writes.end(), w) == o.current_.writes.end()) {
      o.current_.writes.push_back(w);
    }
  }

  static bool on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int, std::int64_t, void* user) {
    auto& o = *static_cast<Oracle*>(user);
    if (!o.invalid_seen_) {
      o.invalid_seen_ = true;
      o.invalid_address_ = static_cast<std::uint32_t>(address);
      o.invalid_write_ = type == UC_MEM_WRITE_UNMAPPED || type == UC_MEM_WRITE_PROT;
    }
    return false;
  }

  static void on_interrupt(uc_engine* uc, std::uint32_t number, void* user) {
    auto& o = *static_cast<Oracle*>(user);
    if (o.current_.interrupt == OracleStep::kNoInterrupt) {
      o.current_.interrupt = number;
      o.interrupt_pc_ = o.read_reg(UC_ARM_REG_PC);
    }
    // Unicorn traps some of these again and again without an instruction,
    // and may lose a stop asked for here: send it to the step's end
    // address, where it stops before translating anything.
    o.write_reg(UC_ARM_REG_PC, o.park_address_ | 1U);
    uc_emu_stop(uc);
  }

  static std::uint64_t on_peripheral_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    const auto& region = *static_cast<const Oracle::MmioRegion*>(user);
    Oracle& o = *region.oracle;
    const auto address = region.base + static_cast<std::uint32_t>(offset);
    const std::uint32_t value = o.reads_->read(o.steps_, address, size) & size_mask(size);
    o.note_bus(BusAccess{address, size, value, false});
    return value;
  }

  static void on_peripheral_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    const auto& region = *static_cast<const Oracle::MmioRegion*>(user);
    region.oracle->note_bus(BusAccess{region.base + static_cast<std::uint32_t>(offset), size,
                                      static_cast<std::uint32_t>(value) & size_mask(size), true});
  }
};

Oracle::Oracle(const OracleLayout& layout)
    : layout_(layout), flash_(kFlashSize, 0xFFU), sram_(kSramSize, 0U), ccm_(kCcmSize, 0U) {
  for (const AddressRange& range : layout_.peripherals) {
    mmio_.push_back(MmioRegion{this, range.base});
  }
  open_engine();
}

void Oracle::open_engine() {
  // Plain Thumb mode and the model before any other call: UC_MODE_MCLASS
  // gives a Cortex-M33, and a later model call fails.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  try {
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
    check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    if (layout_.flash_alias) {
      check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map the flash alias");
    }
    check(uc_mem_map_ptr(uc_, kSramBase, kSramSize, UC_PROT_ALL, sram_.data()), "map SRAM");
    check(uc_mem_map_ptr(uc_, kCcmBase, kCcmSize, UC_PROT_ALL, ccm_.data()), "map CCM RAM");
    for (std::size_t i = 0; i < mmio_.size(); ++i) {
      MmioRegion& region = mmio_[i];
      check(uc_mmio_map(uc_, region.base, layout_.peripherals[i].size, &OracleHooks::on_peripheral_read, &region,
                        &OracleHooks::on_peripheral_write, &region),
            "map peripherals");
    }
    uc_hook hook = 0;
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OracleHooks::on_write), this,
                      kSramBase, kSramBase + kSramSize - 1U),
          "SRAM write hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OracleHooks::on_write), this,
                      kCcmBase, kCcmBase + kCcmSize - 1U),
          "CCM RAM write hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&OracleHooks::on_invalid), this, 1,
                      0),
          "invalid access hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&OracleHooks::on_interrupt), this, 1, 0),
          "interrupt hook");
  } catch (...) {
    uc_close(uc_);
    uc_ = nullptr;
    throw;
  }
}

Oracle::~Oracle() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

// A fresh engine in the same state over the same memory, its code buffer
// empty.
void Oracle::reopen_engine() {
  const State s = state();
  const bool fetch_fault_pending = fetch_fault_pending_;
  uc_close(uc_);
  uc_ = nullptr;
  open_engine();
  set_state(s);
  fetch_fault_pending_ = fetch_fault_pending;
  moving_ends_ = 0;
}

std::uint32_t Oracle::read_reg(int reg) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, reg, &value);
  return value;
}

void Oracle::write_reg(int reg, std::uint32_t value) { uc_reg_write(uc_, reg, &value); }

void Oracle::clear() {
  std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
  std::fill(sram_.begin(), sram_.end(), std::uint8_t{0});
  std::fill(ccm_.begin(), ccm_.end(), std::uint8_t{0});
  uc_ctl_remove_cache(uc_, std::uint64_t{kFlashBase}, std::uint64_t{kFlashBase} + kFlashSize);
  if (layout_.flash_alias) {
    uc_ctl_remove_cache(uc_, 0, kFlashSize);
  }
  uc_ctl_remove_cache(uc_, std::uint64_t{kSramBase}, std::uint64_t{kSramBase} + kSramSize);
  uc_ctl_remove_cache(uc_, std::uint64_t{kCcmBase}, std::uint64_t{kCcmBase} + kCcmSize);
  steps_ = 0;
  fetch_fault_pending_ = false;
}

bool Oracle::load(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const auto place = [&](std::uint32_t base, std::vector<std::uint8_t>& buffer) {
    const std::uint32_t offset = address - base;
    if (offset >= buffer.size() || bytes.size() > buffer.size() - offset) {
      return false;
    }
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + offset);
    uc_ctl_remove_cache(uc_, std::uint64_t{address}, std::uint64_t{address} + bytes.size());
    if (base == kFlashBase && layout_.flash_alias) {
      uc_ctl_remove_cache(uc_, std::uint64_t{offset}, std::uint64_t{offset} + bytes.size());
    }
    return true;
  };
  return place(kFlashBase, flash_) || place(kSramBase, sram_) || place(kCcmBase, ccm_);
}

bool Oracle::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  const auto take = [&](std::uint32_t base, const std::vector<std::uint8_t>& buffer) {
    const std::uint32_t offset = address - base;
    if (offset >= buffer.size() || out.size() > buffer.size() - offset) {
      return false;
    }
    std::copy_n(buffer.begin() + offset, out.size(), out.begin());
    return true;
  };
  return take(kFlashBase, flash_) || (layout_.flash_alias && take(0, flash_)) || take(kSramBase, sram_) ||
         take(kCcmBase, ccm_);
}

void Oracle::write_xpsr(std::uint32_t xpsr) const {
  // An xPSR write does not rebuild the engine's mode (handler or thread,
  // and with it privilege); a write of the same flags through APSR_NZCV
  // does, and changes nothing else.
  std::uint32_t value = xpsr;
  uc_reg_write(uc_, UC_ARM_REG_XPSR, &value);
  value = xpsr & 0xF0000000U;
  uc_reg_write(uc_, UC_ARM_REG_APSR_NZCV, &value);
}

// The engine reads and writes MSP, PSP, the masks and CONTROL as MRS and
// MSR do: unprivileged, they read as zero and ignore writes; in handler
// mode a CONTROL write leaves SPSEL alone. So CONTROL is cleared from
// handler mode, SPSEL set in privileged thread mode, the other special
// registers written there, and the mode and privilege wanted come last.
void Oracle::set_state(const State& s) {
  // A fetch fault still to come belongs to the PC it was found at.
  fetch_fault_pending_ = fetch_fault_pending_ && (read_reg(UC_ARM_REG_PC) & ~1U) == (s.r[15] & ~1U);
  passed_through_ = s;
  write_xpsr(1U);
  write_reg(UC_ARM_REG_CONTROL, 0U);  // privileged; SPSEL stays as it was in handler mode
  write_xpsr(0U);
  write_reg(UC_ARM_REG_CONTROL, s.control & (kControlSpsel | kControlFpca));
  write_reg(UC_ARM_REG_MSP, s.msp());
  write_reg(UC_ARM_REG_PSP, s.psp());
  write_reg(UC_ARM_REG_PRIMASK, s.primask);
  write_reg(UC_ARM_REG_BASEPRI, s.basepri);
  write_reg(UC_ARM_REG_FAULTMASK, s.faultmask);
  write_xpsr(s.apsr | (s.epsr & kEpsrIciItMask) | s.ipsr);
  write_reg(UC_ARM_REG_CONTROL, s.control);
  write_reg(UC_ARM_REG_APSR_NZCVQG, s.apsr);  // GE is not taken from an xPSR write
  for (int i = 0; i <= 12; ++i) {
    write_reg(UC_ARM_REG_R0 + i, s.r[static_cast<std::size_t>(i)]);
  }
  write_reg(UC_ARM_REG_LR, s.r[14]);
  for (int i = 0; i < 32; ++i) {
    write_reg(UC_ARM_REG_S0 + i, s.s[static_cast<std::size_t>(i)]);
  }
  write_reg(UC_ARM_REG_FPSCR, s.fpscr);
  write_reg(UC_ARM_REG_PC, s.r[15] | 1U);
}

State Oracle::state() const {
  State s = passed_through_;
  for (int i = 0; i <= 12; ++i) {
    s.r[static_cast<std::size_t>(i)] = read_reg(UC_ARM_REG_R0 + i);
  }
  s.r[13] = read_reg(UC_ARM_REG_SP);
  s.r[14] = read_reg(UC_ARM_REG_LR);
  s.r[15] = read_reg(UC_ARM_REG_PC);
  const std::uint32_t xpsr = read_reg(UC_ARM_REG_XPSR);  // with GE
  s.apsr = xpsr & kApsrMask;
  s.epsr = kEpsrT | (xpsr & kEpsrIciItMask);
  s.ipsr = xpsr & kIpsrMask;
  s.control = read_reg(UC_ARM_REG_CONTROL);
  // Read in handler mode, which is privileged (the engine banks the stack
  // pointers by the mode an xPSR write gives).
  write_xpsr(1U);
  const std::uint32_t msp = read_reg(UC_ARM_REG_MSP);
  const std::uint32_t psp = read_reg(UC_ARM_REG_PSP);
  s.banked_sp = s.on_process_stack() ? msp : psp;
  s.primask = read_reg(UC_ARM_REG_PRIMASK);
  s.basepri = read_reg(UC_ARM_REG_BASEPRI);
  s.faultmask = read_reg(UC_ARM_REG_FAULTMASK);
  write_xpsr(xpsr);
  for (int i = 0; i < 32; ++i) {
    s.s[static_cast<std::size_t>(i)] = read_reg(UC_ARM_REG_S0 + i);
  }
  s.fpscr = read_reg(UC_ARM_REG_FPSCR);
  return s;
}

void Oracle::note_bus(const BusAccess& access) {
  // The engine may call back more than once for one access; no
  // instruction makes the same access twice.
  if (std::find(current_.bus.begin(), current_.bus.end(), access) == current_.bus.end()) {
    current_.bus.push_back(access);
  }
}

OracleStep Oracle::step() {
  if (moving_ends_ >= kMovingEndsPerEngine) {
    reopen_engine();
  }
  current_ = OracleStep{};
  invalid_seen_ = false;
  interrupt_pc_ = 0;
  const std::uint32_t pc = read_reg(UC_ARM_REG_PC) & ~1U;
  if (fetch_fault_pending_) {
    fetch_fault_pending_ = false;
    ++steps_;
    current_.exit.exit = Exit::Fault;
    current_.exit.fault = Fault::FetchError;
    current_.exit.address = fetch_fault_address_;
    return current_;
  }
  const std::uint32_t xpsr = read_reg(UC_ARM_REG_XPSR);
  const bool handler_mode = (xpsr & kIpsrMask) != 0U;
  std::array<std::uint8_t, 2> first{};
  const bool fetchable = read(pc, first);
  const auto first_halfword = static_cast<std::uint16_t>(first[0] | (first[1] << 8U));
  const std::uint32_t length = fetchable && is_32_bit_instruction(first_halfword) ? 4U : 2U;
  // One instruction: the count stops after an instruction that ran; the
  // end address after one that an IT block skipped, which the count never
  // sees (with the count alone a whole IT block would run). The engine
  // drops its translation at the end address of every run, so with an end
  // address that moves from step to step it translates afresh at each
  // step; for repeated code the end is a fixed address outside IT blocks.
  const bool it_instruction = fetchable && (first_halfword & 0xFF00U) == 0xBF00U && (first_halfword & 0xFU) != 0U;
  const bool in_it_block = (xpsr & kEpsrIciItMask) != 0U;
  park_address_ = repeated_code_ && !it_instruction && !in_it_block ? kParkAddress : pc + length;
  if (park_address_ != kParkAddress) {
    ++moving_ends_;
  }
  ExitInfo& exit = current_.exit;
  const uc_err err = uc_emu_start(uc_, pc | 1U, park_address_, 0, 1);
  const auto branched_to_nothing = [&](std::uint32_t target, std::uint32_t fetch_address) {
    // The instruction completed; the engine failed at the fetch after it.
    exit.exit = Exit::Limit;
    write_reg(UC_ARM_REG_PC, target | 1U);
    fetch_fault_pending_ = true;
    fetch_fault_address_ = fetch_address;
  };
  current_.engine_error = static_cast<std::uint32_t>(err);
  ++steps_;
  exit.exit = Exit::Limit;
  const auto fault = [&](Fault kind) {
    exit.exit = Exit::Fault;
    exit.fault = kind;
    write_reg(UC_ARM_REG_PC, pc | 1U);  // the faulting instruction, as the core reports it
  };
  const std::uint32_t n = current_.interrupt;
  if (n != OracleStep::kNoInterrupt) {
    if ((n == kIntrExceptionExit || n == kIntrPrefetchAbort) && interrupt_pc_ >= kExcReturnFloor && handler_mode) {
      exit.exit = Exit::ExceptionReturn;
      exit.value = interrupt_pc_;
      write_reg(UC_ARM_REG_PC, interrupt_pc_);
    } else if (n == kIntrPrefetchAbort && (interrupt_pc_ - pc) >= length) {
      branched_to_nothing(interrupt_pc_, interrupt_pc_);  // in thread mode EXC_RETURN values are plain addresses
    } else if (n == kIntrSvc) {
      exit.exit = Exit::Svc;
      exit.value = first_halfword & 0xFFU;
      write_reg(UC_ARM_REG_PC, (pc + length) | 1U);
    } else if (n == kIntrBreakpoint) {
      exit.exit = Exit::Breakpoint;
      exit.value = first_halfword & 0xFFU;
      write_reg(UC_ARM_REG_PC, pc | 1U);
    } else if (n == kIntrNoCoprocessor) {
      fault(Fault::NoCoprocessor);
    } else if (n == kIntrInvalidState) {
      fault(Fault::InvalidState);
    } else if (n == kIntrUnaligned) {
      fault(Fault::Unaligned);
    } else if (n == kIntrDataAbort) {
      fault(Fault::Unaligned);  // an exclusive access not aligned (unmapped accesses end the run instead)
    } else if (n == kIntrUndefined) {
      fault(Fault::UndefinedInstruction);
    } else if (n == kIntrPrefetchAbort) {
      fault(Fault::FetchError);
      exit.address = interrupt_pc_;
    } else {
      fault(Fault::None);  // an interrupt this oracle does not know: `interrupt` says which
    }
    return current_;
  }
  switch (err) {
    case UC_ERR_OK:
      if (fetchable && first_halfword == kWfi) {
        exit.exit = Exit::Sleep;
        exit.value = 0;
      } else if (fetchable && first_halfword == kWfe) {
        exit.exit = Exit::Sleep;
        exit.value = 1;
      }
      break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
    case UC_ERR_READ_PROT:
    case UC_ERR_WRITE_PROT:
      fault(Fault::BusError);
      exit.address = invalid_address_;
      exit.write = invalid_write_;
      break;
    case UC_ERR_FETCH_UNMAPPED:
    case UC_ERR_FETCH_PROT:
      if (invalid_seen_ && invalid_address_ - pc >= length) {
        // The engine's PC is the target: the failed fetch may be the
        // second halfword of a 32-bit instruction there.
        branched_to_nothing(read_reg(UC_ARM_REG_PC) & ~1U, invalid_address_);
      } else {
        fault(Fault::FetchError);
        exit.address = invalid_seen_ ? invalid_address_ : pc;
      }
      break;
    case UC_ERR_INSN_INVALID:
      fault(Fault::UndefinedInstruction);
      break;
    default:
      fault(Fault::None);  // `engine_error` says what
      break;
  }
  return current_;
}

}  // namespace korvel::emu::cpu::lockstep
