#include "korvel/emu/machine.hpp"

#include "pass_log.hpp"
#include "thumb_decode.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvel::emu {
namespace {

using namespace exception;

// Per halfword of flash: what the code hook must look at for an
// instruction that starts there.
constexpr std::uint8_t kFlagBreak = 1U;      // a breakpoint
constexpr std::uint8_t kFlagLoopHead = 2U;   // the idle skip's loop head
constexpr std::uint8_t kFlagOutside = 0x80U; // not in flash: decode from memory
constexpr std::uint8_t kFlagFpInsn = 0x20U;  // a floating-point instruction, watched while CPACR denies it
constexpr std::uint8_t kFlagFpHead = 0x40U;  // a loop head whose snapshots take the FP registers too
// Bits 2..4: an instruction that changes a mask; re-read it after it runs.
constexpr unsigned kMaskShift = 2U;
constexpr std::uint8_t kFlagMaskField = 7U << kMaskShift;
enum MaskKind : std::uint8_t { kNoMask = 0, kPrimaskChange = 1, kBasepriChange = 2, kFaultmaskChange = 3, kAllMasks = 4 };

constexpr std::uint32_t kEngineExit = 0xFFFFFFFFU;  // never a Thumb PC
constexpr std::uint32_t kXpsrThumb = 1U << 24U;
constexpr std::uint32_t kXpsrAlign = 1U << 9U;
constexpr std::uint32_t kControlSpsel = 1U << 1U;
constexpr std::uint32_t kControlFpca = 1U << 2U;

constexpr unsigned kMaskedContext = kCount;  // index of the masked counter

// Unicorn interrupt numbers on ARM (QEMU's EXCP_*).
constexpr std::uint32_t kIntrUdef = 1;
constexpr std::uint32_t kIntrSwi = 2;
constexpr std::uint32_t kIntrPrefetchAbort = 3;
constexpr std::uint32_t kIntrBkpt = 7;
constexpr std::uint32_t kIntrExceptionExit = 8;
constexpr std::uint32_t kIntrNocp = 17;
constexpr std::uint32_t kIntrInvstate = 18;
constexpr std::uint32_t kIntrUnaligned = 22;

// UFSR bits (CFSR[31:16]).
constexpr std::uint32_t kUfsrUndefinstr = 1U << 0U;
constexpr std::uint32_t kUfsrInvstate = 1U << 1U;
constexpr std::uint32_t kUfsrInvpc = 1U << 2U;
constexpr std::uint32_t kUfsrNocp = 1U << 3U;
constexpr std::uint32_t kUfsrUnaligned = 1U << 8U;

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

// A coprocessor 10/11 (floating-point) instruction.
bool fp_instruction(std::uint16_t first, std::uint16_t second) {
  return (first & 0xEC00U) == 0xEC00U && ((second >> 8U) & 0xEU) == 0xAU;
}

// Which mask an instruction (first and second halfword) may change.
MaskKind mask_kind(std::uint16_t first, std::uint16_t second) {
  if ((first & 0xFFECU) == 0xB660U) {  // CPSIE/CPSID with I and/or F
    return (first & 1U) != 0U ? kAllMasks : kPrimaskChange;
  }
  if ((first & 0xFFF0U) == 0xF380U && (second & 0xFF00U) == 0x8800U) {  // MSR <special>, Rn
    switch (second & 0xFFU) {
      case 0x10U: return kPrimaskChange;
      case 0x11U:
      case 0x12U: return kBasepriChange;
      case 0x13U: return kFaultmaskChange;
      default: return kNoMask;
    }
  }
  return kNoMask;
}

// Registers the idle skip compares between two passes.
constexpr std::array<int, 56> kSnapshotRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,  UC_ARM_REG_R3,      UC_ARM_REG_R4,
    UC_ARM_REG_R5,  UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,      UC_ARM_REG_R9,
    UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP,      UC_ARM_REG_LR,
    UC_ARM_REG_PC,  UC_ARM_REG_XPSR, UC_ARM_REG_MSP, UC_ARM_REG_PSP,    UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL, UC_ARM_REG_FPSCR,
    UC_ARM_REG_S0,  UC_ARM_REG_S1,  UC_ARM_REG_S2,  UC_ARM_REG_S3,      UC_ARM_REG_S4,
    UC_ARM_REG_S5,  UC_ARM_REG_S6,  UC_ARM_REG_S7,  UC_ARM_REG_S8,      UC_ARM_REG_S9,
    UC_ARM_REG_S10, UC_ARM_REG_S11, UC_ARM_REG_S12, UC_ARM_REG_S13,     UC_ARM_REG_S14,
    UC_ARM_REG_S15, UC_ARM_REG_S16, UC_ARM_REG_S17, UC_ARM_REG_S18,     UC_ARM_REG_S19,
    UC_ARM_REG_S20, UC_ARM_REG_S21, UC_ARM_REG_S22, UC_ARM_REG_S23,     UC_ARM_REG_S24,
    UC_ARM_REG_S25, UC_ARM_REG_S26, UC_ARM_REG_S27, UC_ARM_REG_S28,     UC_ARM_REG_S29,
    UC_ARM_REG_S30, UC_ARM_REG_S31,
};

int uc_reg_of(CoreReg r) {
  switch (r) {
    case CoreReg::R0: return UC_ARM_REG_R0;
    case CoreReg::R1: return UC_ARM_REG_R1;
    case CoreReg::R2: return UC_ARM_REG_R2;
    case CoreReg::R3: return UC_ARM_REG_R3;
    case CoreReg::R4: return UC_ARM_REG_R4;
    case CoreReg::R5: return UC_ARM_REG_R5;
    case CoreReg::R6: return UC_ARM_REG_R6;
    case CoreReg::R7: return UC_ARM_REG_R7;
    case CoreReg::R8: return UC_ARM_REG_R8;
    case CoreReg::R9: return UC_ARM_REG_R9;
    case CoreReg::R10: return UC_ARM_REG_R10;
    case CoreReg::R11: return UC_ARM_REG_R11;
    case CoreReg::R12: return UC_ARM_REG_R12;
    case CoreReg::SP: return UC_ARM_REG_SP;
    case CoreReg::LR: return UC_ARM_REG_LR;
    case CoreReg::PC: return UC_ARM_REG_PC;
    case CoreReg::XPSR: return UC_ARM_REG_XPSR;
    case CoreReg::MSP: return UC_ARM_REG_MSP;
    case CoreReg::PSP: return UC_ARM_REG_PSP;
    case CoreReg::PRIMASK: return UC_ARM_REG_PRIMASK;
    case CoreReg::BASEPRI: return UC_ARM_REG_BASEPRI;
    case CoreReg::FAULTMASK: return UC_ARM_REG_FAULTMASK;
    case CoreReg::CONTROL: return UC_ARM_REG_CONTROL;
    case CoreReg::FPSCR: return UC_ARM_REG_FPSCR;
  }
  return UC_ARM_REG_INVALID;
}

enum class Halt { None, Interrupt, Time, Check, Poll, Requested, Breakpoint, Step, Fault, Lockup };

}  // namespace

std::string_view to_string(StopReason reason) {
  switch (reason) {
    case StopReason::TimeReached: return "time reached";
    case StopReason::Condition: return "condition met";
    case StopReason::StopRequested: return "stop requested";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Step: return "step";
    case StopReason::Halted: return "halted";
    case StopReason::BusError: return "bus error";
    case StopReason::CpuError: return "cpu error";
  }
  return "?";
}

std::uint64_t InstructionCounts::handler_total() const {
  std::uint64_t sum = 0;
  for (const auto& [e, n] : handler) {
    sum += n;
  }
  return sum;
}

struct Machine::Impl {
  struct Region {
    Impl* machine = nullptr;
    Peripheral* peripheral = nullptr;
    std::uint32_t base = 0;
  };
  struct Access {
    std::uint64_t serial;
    std::uint32_t address;
    bool write;
    std::uint32_t value;
  };
  enum class Idle { Off, Waiting, Candidate, Proven };

  explicit Impl(MachineOptions o) : options(o) {
    flash.assign(kFlashSize, 0xFFU);
    insn_flags.assign(kFlashSize / 2U, 0U);
    now = &scheduler.clock();
    open_engine();
    scs.on_change([this] {
      irq_check = true;
      attention = 0;
      activity = true;
    });
    scheduler.on_earlier([this](Time when) { attention = std::min(attention, when); });
  }

  ~Impl() {
    if (uc != nullptr) {
      uc_close(uc);
    }
  }

  // --- engine ------------------------------------------------------------

  void check(uc_err err, const char* what) const {
    if (err != UC_ERR_OK) {
      throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
    }
  }

  void open_engine() {
    check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "open");
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M4), "cpu model");
    // Flash is read and executed; a store to it stops the run with a report.
    check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash");
    check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash.data()), "map flash alias");
    // RAM is served by our own callbacks: with no memory hook at all the
    // engine takes its fast path for flash, and a store to RAM costs less
    // than the engine's check for code in the page it writes.
    check(uc_mmio_map(uc, kSramBase, kSramSize, &Impl::ram_read, &sram_bank, &Impl::ram_write, &sram_bank),
          "map SRAM");
    check(uc_mmio_map(uc, kCcmBase, kCcmSize, &Impl::ram_read, &ccm_bank, &Impl::ram_write, &ccm_bank),
          "map CCM RAM");
    uc_hook h = 0;
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&Impl::on_code), this, 1, 0), "code hook");
    check(uc_hook_add(uc, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&Impl::on_intr), this, 1, 0), "intr hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&Impl::on_invalid), this, 1, 0),
          "invalid-access hook");
    map_region(scs);
  }

  // A RAM bank: where it starts in `ram`.
  struct Bank {
    Impl* machine;
    std::uint32_t index;
  };

  // While the idle skip proves a loop pass, RAM accesses also go to its log.
  static std::uint64_t ram_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    const Bank& b = *static_cast<const Bank*>(user);
    Impl& m = *b.machine;
    const auto i = b.index + static_cast<std::uint32_t>(offset);
    if (m.tracing) {
      m.pass_log.read(i, size);
    }
    std::uint64_t v = 0;
    std::memcpy(&v, m.ram.data() + i, std::min<std::size_t>(size, sizeof v));
    return v;
  }

  static void ram_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    const Bank& b = *static_cast<const Bank*>(user);
    Impl& m = *b.machine;
    const auto i = b.index + static_cast<std::uint32_t>(offset);
    if (m.tracing) {
      m.pass_log.write(i, size);
    }
    std::memcpy(m.ram.data() + i, &value, std::min<std::size_t>(size, sizeof value));
  }

  // Code runs from SRAM (a debugger or a test put it there): from now on
  // SRAM is plain memory to the engine, and the idle skip's log gets its
  // accesses from memory hooks. Every memory access then takes the
  // engine's slow path, so this is not the mode to be in by default.
  void map_sram_for_code() {
    check(uc_mem_unmap(uc, kSramBase, kSramSize), "unmap SRAM");
    check(uc_mem_map_ptr(uc, kSramBase, kSramSize, UC_PROT_ALL, sram.data()), "map SRAM for code");
    uc_hook h = 0;
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_READ, reinterpret_cast<void*>(&Impl::on_sram_read), this, kSramBase,
                      kSramBase + kSramSize - 1U),
          "SRAM read hook");
    check(uc_hook_add(uc, &h, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_sram_write), this, kSramBase,
                      kSramBase + kSramSize - 1U),
          "SRAM write hook");
    // Code translated so far reaches RAM without hooks: translate it again
    // (a flush of every translation takes much longer).
    for (const std::uint64_t base : {std::uint64_t{kFlashBase}, std::uint64_t{0}}) {
      check(uc_ctl(uc, UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), base, base + kFlashSize), "drop translations");
    }
    sram_code = true;
  }

  static void on_sram_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
    Impl& m = *static_cast<Impl*>(user);
    if (m.tracing) {
      m.pass_log.read(static_cast<std::uint32_t>(address) - kSramBase, static_cast<unsigned>(size));
    }
  }

  static bool on_sram_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
    Impl& m = *static_cast<Impl*>(user);
    if (m.tracing) {
      m.pass_log.write(static_cast<std::uint32_t>(address) - kSramBase, static_cast<unsigned>(size));
    }
    return true;
  }

  // SRAM, then CCM RAM, as one array; anything else lies beyond its end.
  static std::uint32_t ram_index(std::uint32_t address) {
    if (address - kSramBase < kSramSize) {
      return address - kSramBase;
    }
    if (address - kCcmBase < kCcmSize) {
      return kSramSize + (address - kCcmBase);
    }
    return kSramSize + kCcmSize;
  }

  std::uint8_t* host_ram(std::uint32_t address, unsigned size) {
    const std::uint32_t i = ram_index(address);
    if (i < ram.size() && ram_index(address + size - 1U) == i + size - 1U) {
      return ram.data() + i;
    }
    return nullptr;
  }

  void map_region(Peripheral& p) {
    if ((p.base() & 0x3FFU) != 0U || (p.size() & 0x3FFU) != 0U || p.size() == 0U) {
      throw std::invalid_argument(std::string(p.name()) + ": a peripheral block must be 1 KiB aligned");
    }
    auto region = std::make_unique<Region>();
    region->machine = this;
    region->peripheral = &p;
    region->base = p.base();
    check(uc_mmio_map(uc, p.base(), p.size(), &Impl::mmio_read, region.get(), &Impl::mmio_write, region.get()),
          "map peripheral");
    regions.push_back(std::move(region));
  }

  std::uint32_t rd(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc, r, &v);
    return v;
  }
  void wr(int r, std::uint32_t v) { uc_reg_write(uc, r, &v); }
  // A PC write with bit 0 clear would put the engine into ARM state.
  void write_pc(std::uint32_t pc) { wr(UC_ARM_REG_PC, pc | 1U); }

  // IPSR/XPSR writes do not refresh the engine's idea of the mode; a
  // read-modify-write of CPSR does.
  void write_xpsr(std::uint32_t v) {
    wr(UC_ARM_REG_XPSR, v);
    wr(UC_ARM_REG_CPSR, rd(UC_ARM_REG_CPSR));
  }

  // --- the hot path --------------------------------------------------------

  static void on_code(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
    Impl& m = *static_cast<Impl*>(user);
    *m.now += m.last_tpc;
    m.last_tpc = m.tpc;
    ++*m.ctx_count;
    m.last_counted = m.ctx_count;
    ++m.serial;
    m.last_pc = static_cast<std::uint32_t>(address);
    const std::uint64_t off = address - kFlashBase;
    const std::uint8_t f = off < kFlashSize ? m.insn_flags[off >> 1U] : kFlagOutside;
    if (m.tracing) {
      m.trace_pc(static_cast<std::uint32_t>(address));
    }
    if (f != 0U || *m.now >= m.attention) {
      m.slow(static_cast<std::uint32_t>(address), f);
    }
  }

  void stop(Halt why) {
    if (halt == Halt::None) {
      halt = why;
    }
    attention = 0;
    uc_emu_stop(uc);
  }

  void slow(std::uint32_t pc, std::uint8_t f) {
    if (halt != Halt::None) {
      // A stop is on its way (deferred to the end of an IT block), or one
      // asked for in the interrupt hook was lost by the engine: ask again.
      uc_emu_stop(uc);
      return;
    }
    if ((f & kFlagOutside) != 0U) {
      activity = true;  // code outside flash may change under a proof
      f = 0;
      std::array<std::uint16_t, 2> insn{};
      if (uc_mem_read(uc, pc, insn.data(), 4) == UC_ERR_OK || uc_mem_read(uc, pc, insn.data(), 2) == UC_ERR_OK) {
        f = static_cast<std::uint8_t>((static_cast<unsigned>(mask_kind(insn[0], insn[1])) << kMaskShift) |
                                      (fp_instruction(insn[0], insn[1]) ? kFlagFpInsn : 0U));
      }
      if (std::find(breakpoints.begin(), breakpoints.end(), pc) != breakpoints.end()) {
        f = static_cast<std::uint8_t>(f | kFlagBreak);
      }
    }
    if (mask_recheck != kNoMask) {
      const auto kind = static_cast<MaskKind>(mask_recheck);
      mask_recheck = kNoMask;
      recheck_mask(kind);
    }
    if (step_mode) {
      if (serial > run_start_serial + 1U) {
        stop(Halt::Step);
        return;
      }
    }
    if ((f & kFlagBreak) != 0U && !(resume_passes_break && pc == resume_pc && serial == run_start_serial + 1U)) {
      stop(Halt::Breakpoint);
      return;
    }
    if ((f & kFlagMaskField) != 0U) {
      mask_recheck = static_cast<std::uint8_t>((f & kFlagMaskField) >> kMaskShift);
    }
    if (pending_fault) {
      stop(Halt::Fault);
      return;
    }
    if ((f & kFlagFpInsn) != 0U && !fp_ok) {
      if (scs.fp_access()) {
        fp_granted();
      } else {
        cpu_error = true;
        record_fault(pc, 0, 0, false,
                     "floating-point instruction at PC " + hex(pc) +
                         " while CPACR denies access to CP10/CP11: the chip would take a UsageFault (NOCP)");
        stop(Halt::Fault);
        return;
      }
    }
    if ((f & kFlagLoopHead) != 0U) {
      at_loop_head(pc);
    }
    if (*now >= scheduler.next_time()) {
      dispatch_events();
    }
    if (irq_check) {
      irq_check = false;
      if (takeable_now() != 0U) {
        stop(Halt::Interrupt);
        return;
      }
    }
    if (*now >= stop_time) {
      stop(Halt::Time);
      return;
    }
    if (*now >= check_time) {
      stop(Halt::Check);
      return;
    }
    if (*now >= poll_time) {
      stop(Halt::Poll);
      return;
    }
    if (stop_requested.load(std::memory_order_relaxed) || (notified && condition_active)) {
      stop(Halt::Requested);
      return;
    }
    idle_housekeeping(pc);
    recompute_attention();
  }

  void recompute_attention() {
    Time a = std::min({scheduler.next_time(), stop_time, check_time, poll_time});
    if (idle == Idle::Waiting) {
      a = std::min(a, arm_time);
    } else if (idle == Idle::Candidate || idle == Idle::Proven) {
      a = std::min(a, candidate_deadline);
    }
    if (mask_recheck != kNoMask || irq_check || pending_fault || step_mode) {
      a = 0;
    }
    // Poll the cross-thread stop flag now and then.
    a = std::min(a, *now + request_poll_interval);
    attention = a;
  }

  void dispatch_events() {
    if (scheduler.dispatch_until(*now) != 0U && pass_pure_reads) {
      activity = true;  // a proof that read peripherals ends at an event the core may see
    }
  }

  // The exception to take before the next instruction, 0 for none. While a
  // step masks interrupts only NMI, the faults and SVCall (the exceptions
  // numbered below PendSV) are taken; PendSV, SysTick and the device
  // interrupts stay pending.
  unsigned takeable_now() const {
    const int p = execution_priority();
    if (!step_masks_interrupts) {
      return scs.takeable(p);
    }
    unsigned best = 0;
    for (unsigned e = kNmi; e < kPendSv; ++e) {
      if (scs.pending(e) && scs.group_priority(e) < p &&
          (best == 0U || scs.group_priority(e) < scs.group_priority(best) ||
           (scs.group_priority(e) == scs.group_priority(best) && scs.priority(e) < scs.priority(best)))) {
        best = e;
      }
    }
    return best;
  }

  int execution_priority() const {
    int p = scs.active_priority();
    if (basepri_value != 0U) {
      p = std::min(p, scs.group_of(basepri_value));
    }
    if (primask_value) {
      p = std::min(p, 0);
    }
    if (faultmask_value) {
      p = std::min(p, -1);
    }
    return p;
  }

  // After an instruction that may have changed one mask: read only that one.
  void recheck_mask(MaskKind kind) {
    switch (kind) {
      case kPrimaskChange: {
        const bool pm = (rd(UC_ARM_REG_PRIMASK) & 1U) != 0U;
        if (pm != primask_value) {
          set_primask_state(pm, true);
          if (!pm) {
            irq_check = true;
          }
        }
        return;
      }
      case kBasepriChange:
        basepri_value = rd(UC_ARM_REG_BASEPRI) & 0xFFU;
        irq_check = true;
        return;
      case kFaultmaskChange:
        faultmask_value = (rd(UC_ARM_REG_FAULTMASK) & 1U) != 0U;
        irq_check = true;
        return;
      default:
        refresh_masks(true);
        return;
    }
  }

  void refresh_masks(bool current_instruction_counted) {
    const bool pm = (rd(UC_ARM_REG_PRIMASK) & 1U) != 0U;
    basepri_value = rd(UC_ARM_REG_BASEPRI) & 0xFFU;
    faultmask_value = (rd(UC_ARM_REG_FAULTMASK) & 1U) != 0U;
    irq_check = true;
    if (pm != primask_value) {
      set_primask_state(pm, current_instruction_counted);
    }
  }

  void set_primask_state(bool pm, bool current_instruction_counted) {
    std::uint64_t* old_ctx = ctx_count;
    primask_value = pm;
    update_context();
    if (current_instruction_counted && old_ctx != ctx_count) {
      --*old_ctx;
      ++*ctx_count;
      last_counted = ctx_count;
    }
    if (pm) {
      window_start = counts[kMaskedContext] - (current_instruction_counted ? 1U : 0U);
    } else {
      longest_window = std::max(longest_window, counts[kMaskedContext] - window_start);
    }
    if (primask_observer) {
      primask_observer(Level{*now, pm});
    }
  }

  void update_context() {
    const unsigned e = scs.current();
    ctx_count = &counts[primask_value ? kMaskedContext : e];
  }

  // CPACR grants the FPU: stop watching floating-point instructions.
  void fp_granted() {
    fp_ok = true;
    for (std::uint8_t& f : insn_flags) {
      f = static_cast<std::uint8_t>(f & ~kFlagFpInsn);
    }
  }

  void check_fp_use() {
    if (scs.fp_access()) {
      fp_granted();
      return;
    }
    if ((rd(UC_ARM_REG_CONTROL) & kControlFpca) != 0U) {
      cpu_error = true;
      record_fault(last_pc, 0, 0, false,
                   "floating-point instruction at PC " + hex(last_pc) +
                       " while CPACR denies access to CP10/CP11: the chip would take a UsageFault (NOCP)");
    }
  }

  // --- the bus -------------------------------------------------------------

  static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto& r = *static_cast<Region*>(user);
    return r.machine->bus_read(r, static_cast<std::uint32_t>(offset), size);
  }

  static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto& r = *static_cast<Region*>(user);
    r.machine->bus_write(r, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
  }

  const Access* repeated(std::uint32_t address, bool write) const {
    for (unsigned i = 0; i < access_count; ++i) {
      const Access& a = accesses[i];
      if (a.serial == serial && a.address == address && a.write == write) {
        return &a;
      }
    }
    return nullptr;
  }

  void remember(std::uint32_t address, bool write, std::uint32_t value) {
    if (access_count > 0 && accesses[0].serial != serial) {
      access_count = 0;
    }
    if (access_count < accesses.size()) {
      accesses[access_count++] = Access{serial, address, write, value};
    }
  }

  std::uint32_t bus_read(Region& r, std::uint32_t offset, unsigned size) {
    const std::uint32_t address = r.base + offset;
    if (const Access* a = repeated(address, false)) {
      return a->value;  // the engine fired the callback again for the same access
    }
    if (pending_fault || (size > 1U && unaligned(false))) {
      return 0;
    }
    ReadResult res = r.peripheral->read(offset, size);
    if (const auto* err = std::get_if<AccessError>(&res)) {
      record_fault(last_pc, address, size, false,
                   err->reason + " (" + std::to_string(size) + "-byte read at " + hex(address) + ", PC " +
                       hex(last_pc) + ")");
      return 0;
    }
    const std::uint32_t v = std::get<std::uint32_t>(res);
    if (r.peripheral->read_is_pure(offset)) {
      pass_pure_reads = true;
      if (tracing) {
        if (io_reads.size() < kIoReadLimit) {
          io_reads.push_back(IoRead{r.peripheral, offset, size, v});
        } else {
          activity = true;
        }
      }
    } else {
      activity = true;
    }
    remember(address, false, v);
    return v;
  }

  void bus_write(Region& r, std::uint32_t offset, unsigned size, std::uint32_t value) {
    const std::uint32_t address = r.base + offset;
    if (repeated(address, true) != nullptr) {
      return;
    }
    if (pending_fault || (size > 1U && unaligned(true))) {
      return;
    }
    activity = true;
    remember(address, true, value);
    if (auto err = r.peripheral->write(offset, size, value)) {
      record_fault(last_pc, address, size, true,
                   err->reason + " (" + std::to_string(size) + "-byte write of " + hex(value) + " at " +
                       hex(address) + ", PC " + hex(last_pc) + ")");
    }
  }

  // The chip faults on an unaligned access to a peripheral register. The
  // engine hands such an access over in aligned pieces, so the address is
  // worked out from the instruction (a load or store of one item; the
  // engine itself faults the others when unaligned).
  bool unaligned(bool write) {
    std::array<std::uint16_t, 2> insn{};
    if (last_pc - kFlashBase <= kFlashSize - 4U) {
      std::memcpy(insn.data(), flash.data() + (last_pc - kFlashBase), 4);
    } else if (uc_mem_read(uc, last_pc, insn.data(), 4) != UC_ERR_OK) {
      return false;
    }
    const SingleTransfer t = single_transfer(insn[0], insn[1]);
    if (t.size < 2U) {
      return false;
    }
    const std::uint32_t base = t.base == 15U ? (last_pc + 4U) & ~3U : rd(kSnapshotRegs[t.base]);
    const std::uint32_t offset = t.index >= 0 ? rd(kSnapshotRegs[static_cast<unsigned>(t.index)]) << t.shift : t.offset;
    const std::uint32_t address = t.post ? base : (t.add ? base + offset : base - offset);
    const unsigned size = t.size;
    if ((address % size) == 0U) {
      return false;
    }
    if (!pending_fault) {
      record_fault(last_pc, address, size, write,
                   "unaligned " + std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " + hex(address) +
                       " (PC " + hex(last_pc) +
                       "): peripheral registers take only aligned accesses (the chip would fault)");
    }
    return true;
  }

  static bool on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user) {
    Impl& m = *static_cast<Impl*>(user);
    const auto a = static_cast<std::uint32_t>(address);
    const auto w = static_cast<unsigned>(size);
    if ((type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) && a - kSramBase < kSramSize && !m.sram_code) {
      m.fetch_from_sram = true;  // the run loop maps SRAM for code and goes on
      return false;
    }
    std::string what;
    bool write = false;
    switch (type) {
      case UC_MEM_WRITE_UNMAPPED:
      case UC_MEM_WRITE_PROT:
        write = true;
        what = std::to_string(w) + "-byte write of " + hex(static_cast<std::uint32_t>(value)) + " at " + hex(a);
        break;
      case UC_MEM_FETCH_UNMAPPED:
      case UC_MEM_FETCH_PROT:
        what = "instruction fetch at " + hex(a);
        break;
      default:
        what = std::to_string(w) + "-byte read at " + hex(a);
        break;
    }
    if (!m.pending_fault) {
      const bool protection = type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT || type == UC_MEM_READ_PROT ||
                              (type == UC_MEM_FETCH_UNMAPPED && a - kCcmBase < kCcmSize);
      m.record_fault(m.last_pc, a, w, write,
                     what + " (PC " + hex(m.last_pc) + "): " +
                         (protection ? "flash is read-only and CCM RAM holds no code on this board"
                                     : "no memory or peripheral model at this address"));
    }
    return false;
  }

  void record_fault(std::uint32_t pc, std::uint32_t address, unsigned width, bool write, std::string message) {
    if (!fault) {
      fault = FaultReport{pc, address, width, write, std::move(message)};
    }
    pending_fault = true;
    attention = 0;
  }

  // --- exceptions ------------------------------------------------------------

  static void on_intr(uc_engine*, std::uint32_t intno, void* user) {
    static_cast<Impl*>(user)->interrupt(intno);
  }

  void interrupt(std::uint32_t intno) {
    const std::uint32_t pc = rd(UC_ARM_REG_PC);
    switch (intno) {
      case kIntrExceptionExit:
      case kIntrPrefetchAbort:
        if (pc >= 0xFFFFFF00U && scs.current() != 0U) {
          exception_return(pc | 1U);
          return;
        }
        if (intno == kIntrExceptionExit) {
          break;
        }
        record_fault(last_pc, pc, 0, false,
                     "instruction fetch from " + hex(pc) + " (PC " + hex(last_pc) +
                         "): not executable here (in thread mode an EXC_RETURN value is no return)");
        park_at_returning_instruction();
        stop(Halt::Fault);
        return;
      case kIntrSwi:
        take_synchronous(kSvCall, pc);
        return;
      case kIntrUdef:
        usage_fault(kUfsrUndefinstr, pc);
        return;
      case kIntrInvstate:
        usage_fault(kUfsrInvstate, pc);
        return;
      case kIntrNocp:
        usage_fault(kUfsrNocp, pc);
        return;
      case kIntrUnaligned:
        usage_fault(kUfsrUnaligned, pc);
        return;
      case kIntrBkpt:
        stop(Halt::Breakpoint);
        return;
      default:
        break;
    }
    record_fault(pc, 0, 0, false,
                 "the engine raised exception " + std::to_string(intno) + " at PC " + hex(pc) +
                     ", which this machine does not model");
    cpu_error = true;
    stop(Halt::Fault);
  }

  // The engine traps a branch to 0xFFFFFFxx again and again without running
  // an instruction, deaf to a stop: point it back at the branch, where the
  // code hook sees the stop before the branch runs a second time (the
  // count of that hook is taken back after the run).
  void park_at_returning_instruction() { write_pc(last_pc); }

  // SVCall and faults are taken at once: pended, and the run loop enters
  // them before the next instruction.
  void take_synchronous(unsigned e, std::uint32_t return_pc) {
    if (scs.group_priority(e) < execution_priority()) {
      scs.pend(e);
    } else {
      escalate(return_pc);
    }
    stop(Halt::Interrupt);
  }

  void usage_fault(std::uint32_t ufsr, std::uint32_t pc) {
    scs.record_usage_fault(ufsr);
    write_pc(pc);
    if (scs.fault_enabled(kUsageFault) && scs.group_priority(kUsageFault) < execution_priority()) {
      scs.pend(kUsageFault);
      stop(Halt::Interrupt);
      return;
    }
    escalate(pc);
    stop(Halt::Interrupt);
  }

  void escalate(std::uint32_t pc) {
    if (execution_priority() <= -1) {
      lockup = true;
      lockup_pc = pc;
      stop(Halt::Lockup);
      return;
    }
    scs.record_forced_hard_fault();
    scs.pend(kHardFault);
  }

  // Stacking and unstacking go straight to the RAM buffers (the engine is
  // told nothing: no code runs from the stack); anything else through it.
  bool write_word(std::uint32_t address, std::uint32_t v) {
    if ((address & 3U) == 0U) {
      if (std::uint8_t* p = host_ram(address, 4)) {
        std::memcpy(p, &v, 4);
        return true;
      }
    }
    return uc_mem_write(uc, address, &v, 4) == UC_ERR_OK;
  }
  bool read_word(std::uint32_t address, std::uint32_t& v) {
    if ((address & 3U) == 0U) {
      if (const std::uint8_t* p = host_ram(address, 4)) {
        std::memcpy(&v, p, 4);
        return true;
      }
      if (address - kFlashBase < kFlashSize - 3U || address < kFlashSize - 3U) {
        std::memcpy(&v, flash.data() + (address >= kFlashBase ? address - kFlashBase : address), 4);
        return true;
      }
    }
    return uc_mem_read(uc, address, &v, 4) == UC_ERR_OK;
  }

  // Exception entry, between instructions. Returns false when the run
  // must stop (a fault while stacking, a bad vector, lockup).
  bool enter(unsigned e) {
    static constexpr std::array<int, 11> kEntryRegs = {UC_ARM_REG_R0,  UC_ARM_REG_R1,      UC_ARM_REG_R2,
                                                        UC_ARM_REG_R3,  UC_ARM_REG_R12,     UC_ARM_REG_LR,
                                                        UC_ARM_REG_PC,  UC_ARM_REG_XPSR,    UC_ARM_REG_CONTROL,
                                                        UC_ARM_REG_MSP, UC_ARM_REG_PSP};
    std::array<std::uint32_t, kEntryRegs.size()> v{};
    std::array<void*, kEntryRegs.size()> ptrs{};
    for (std::size_t i = 0; i < v.size(); ++i) {
      ptrs[i] = &v[i];
    }
    uc_reg_read_batch(uc, const_cast<int*>(kEntryRegs.data()), ptrs.data(), static_cast<int>(v.size()));
    const std::uint32_t control = v[8];
    // The engine keeps the Thumb bit apart; the core is always in Thumb state.
    const std::uint32_t xpsr = v[7] | kXpsrThumb;
    const std::uint32_t return_address = v[6];
    const bool handler_mode = (xpsr & 0x1FFU) != 0U;
    const bool use_psp = !handler_mode && (control & kControlSpsel) != 0U;
    const bool fpca = (control & kControlFpca) != 0U;
    if (fpca && !scs.fp_access()) {
      check_fp_use();
      return false;
    }
    const std::uint32_t sp = use_psp ? v[10] : v[9];
    const std::uint32_t frame_size = fpca ? 0x68U : 0x20U;
    const bool realign = (sp & 4U) != 0U;  // CCR.STKALIGN is always set
    const std::uint32_t frame = (sp - frame_size) & ~7U;
    const std::array<std::uint32_t, 8> basic = {
        v[0], v[1], v[2], v[3], v[4], v[5], return_address, (xpsr & ~kXpsrAlign) | (realign ? kXpsrAlign : 0U)};
    bool ok = true;
    for (unsigned i = 0; i < basic.size(); ++i) {
      ok = ok && write_word(frame + 4U * i, basic[i]);
    }
    if (fpca) {
      for (unsigned i = 0; i < 16U; ++i) {
        ok = ok && write_word(frame + 0x20U + 4U * i, rd(UC_ARM_REG_S0 + static_cast<int>(i)));
      }
      ok = ok && write_word(frame + 0x60U, rd(UC_ARM_REG_FPSCR));
      ok = ok && write_word(frame + 0x64U, 0U);
    }
    if (!ok) {
      record_fault(return_address, frame, 4, true,
                   "stacking the frame of exception " + std::to_string(e) + " to " + hex(frame) + " (SP " + hex(sp) +
                       ", PC " + hex(return_address) + "): no RAM there");
      return false;
    }
    std::uint32_t vector = 0;
    if (!read_word(scs.vtor() + 4U * e, vector)) {
      record_fault(return_address, scs.vtor() + 4U * e, 4, false,
                   "vector of exception " + std::to_string(e) + " at " + hex(scs.vtor() + 4U * e) + " is not in memory");
      return false;
    }
    // The new stack pointer, then thread/handler state.
    wr(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, frame);
    wr(UC_ARM_REG_CONTROL, control & ~(kControlFpca | kControlSpsel));
    const std::uint32_t exc_return =
        0xFFFFFFE1U | (handler_mode ? 0U : 8U) | (use_psp ? 4U : 0U) | (fpca ? 0U : 0x10U);
    wr(UC_ARM_REG_LR, exc_return);
    write_xpsr((xpsr & 0xF80F0000U) | kXpsrThumb | e);
    write_pc(vector);
    scs.activate(e);
    activity = true;
    ++entries[e];
    update_context();
    if (exception_observer) {
      exception_observer(ExceptionEvent{*now, e, true, e});
    }
    if ((vector & 1U) == 0U) {
      // Executing the handler would fault at once (INVSTATE).
      scs.record_usage_fault(kUfsrInvstate);
      escalate(vector);
      return !lockup;
    }
    return true;
  }

  void exception_return(std::uint32_t exc_return) {
    const unsigned e = scs.current();
    const bool valid = exc_return == 0xFFFFFFF1U || exc_return == 0xFFFFFFF9U || exc_return == 0xFFFFFFFDU ||
                       exc_return == 0xFFFFFFE1U || exc_return == 0xFFFFFFE9U || exc_return == 0xFFFFFFEDU;
    const bool to_thread = (exc_return & 8U) != 0U;
    if (!valid || (to_thread && scs.active_count() > 1U) || (!to_thread && scs.active_count() <= 1U)) {
      // A UsageFault (INVPC) on the instruction that tried to return: the
      // frame the fault stacks returns to it.
      scs.record_usage_fault(kUfsrInvpc);
      park_at_returning_instruction();
      escalate(last_pc);
      stop(Halt::Interrupt);
      return;
    }
    const bool use_psp = (exc_return & 4U) != 0U;
    const bool extended = (exc_return & 0x10U) == 0U;
    const std::uint32_t sp = rd(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP);
    std::array<std::uint32_t, 8> f{};
    bool ok = true;
    for (unsigned i = 0; i < f.size(); ++i) {
      ok = ok && read_word(sp + 4U * i, f[i]);
    }
    std::array<std::uint32_t, 17> fp{};
    if (extended) {
      for (unsigned i = 0; i < fp.size(); ++i) {
        ok = ok && read_word(sp + 0x20U + 4U * i, fp[i]);
      }
    }
    if (!ok) {
      record_fault(last_pc, sp, 4, false, "unstacking the frame of exception " + std::to_string(e) + " from " +
                                              hex(sp) + ": no RAM there");
      stop(Halt::Fault);
      return;
    }
    scs.deactivate(e);
    if (e != kNmi) {
      wr(UC_ARM_REG_FAULTMASK, 0U);
      faultmask_value = false;
    }
    const std::uint32_t new_sp = sp + (extended ? 0x68U : 0x20U) + ((f[7] & kXpsrAlign) != 0U ? 4U : 0U);
    static constexpr std::array<int, 6> kFrameRegs = {UC_ARM_REG_R0, UC_ARM_REG_R1,  UC_ARM_REG_R2,
                                                       UC_ARM_REG_R3, UC_ARM_REG_R12, UC_ARM_REG_LR};
    std::array<void*, kFrameRegs.size()> ptrs{};
    for (std::size_t i = 0; i < ptrs.size(); ++i) {
      ptrs[i] = &f[i];
    }
    uc_reg_write_batch(uc, const_cast<int*>(kFrameRegs.data()), ptrs.data(), static_cast<int>(ptrs.size()));
    if (extended) {
      for (unsigned i = 0; i < 16U; ++i) {
        wr(UC_ARM_REG_S0 + static_cast<int>(i), fp[i]);
      }
      wr(UC_ARM_REG_FPSCR, fp[16]);
    }
    wr(use_psp ? UC_ARM_REG_PSP : UC_ARM_REG_MSP, new_sp);
    write_xpsr(f[7] & ~kXpsrAlign);
    const std::uint32_t control = rd(UC_ARM_REG_CONTROL);
    std::uint32_t new_control = control & ~(kControlSpsel | kControlFpca);
    if (to_thread && use_psp) {
      new_control |= kControlSpsel;
    }
    if (extended) {
      new_control |= kControlFpca;
    }
    wr(UC_ARM_REG_CONTROL, new_control);
    write_pc(f[6]);
    activity = true;
    irq_check = true;
    attention = 0;
    update_context();
    if (exception_observer) {
      exception_observer(ExceptionEvent{*now, e, false, scs.current()});
    }
    if ((f[7] & kXpsrThumb) == 0U) {
      scs.record_usage_fault(kUfsrInvstate);
      escalate(f[6]);
      stop(Halt::Interrupt);
    }
  }

  // --- the idle skip -------------------------------------------------------

  using RegSet = std::array<std::uint32_t, kSnapshotRegs.size()>;

  struct Snapshot {
    RegSet regs{};
    bool fp = false;  // the FP registers were taken too
    std::uint64_t serial = 0;
    std::uint64_t unmasked = 0;  // the count of the head's context (PRIMASK clear)
    std::uint64_t masked = 0;
    Time time = 0;
  };

  // A pure peripheral read of a pass and the value it gave.
  struct IoRead {
    Peripheral* peripheral;
    std::uint32_t offset;
    unsigned size;
    std::uint32_t value;
  };

  // A proved pass: started at `head_pc` with these registers, RAM bytes and
  // peripheral values, it runs `instructions` instructions in `ticks` and
  // leaves everything as it found it, except that it stores `writes` (the
  // values those bytes hold after it) and sets the `dead` registers. The
  // proof holds wherever the core comes back to the head in a state that
  // agrees on what the pass reads: the `live` core registers, every other
  // register but the untouched ones, and the bytes and peripheral values
  // it read.
  struct Proof {
    std::uint32_t head_pc = 0;  // 0: a free slot
    std::uint16_t live = 0;     // r0-r12 and lr the pass reads before it writes them
    std::uint16_t dead = 0;     // those it writes first
    unsigned context = 0;
    int priority = 0;
    Time tpc = 0;
    RegSet regs{};
    std::vector<int> checked;  // the registers that must agree (engine ids)
    std::vector<std::uint32_t> checked_values;
    std::vector<PassLog::Byte> reads;
    std::vector<PassLog::Byte> writes;
    std::vector<IoRead> io_reads;
    std::uint64_t instructions = 0;
    Time ticks = 0;
    std::uint64_t unmasked = 0;  // instructions counted in the head's context
    std::uint64_t masked = 0;
    std::uint64_t last_use = 0;
  };

  // The registers before FPSCR in kSnapshotRegs: core, xPSR, the stack
  // pointers and the special registers.
  static constexpr std::size_t kIntegerRegs = 23;
  static_assert(kSnapshotRegs[kIntegerRegs] == UC_ARM_REG_FPSCR);

  // All of them, or (fp false) the integer ones with the rest left 0.
  void read_regs(RegSet& out, bool fp) const {
    out = {};
    std::array<void*, kSnapshotRegs.size()> ptrs{};
    for (std::size_t i = 0; i < out.size(); ++i) {
      ptrs[i] = &out[i];
    }
    uc_reg_read_batch(uc, const_cast<int*>(kSnapshotRegs.data()), ptrs.data(),
                      static_cast<int>(fp ? out.size() : kIntegerRegs));
  }

  // The instructions of the pass being proved, in the order they ran.
  void trace_pc(std::uint32_t pc) {
    if (trace_length < trace.size()) {
      trace[trace_length++] = pc;
    } else {
      activity = true;  // too long to prove
    }
  }

  RegisterUse register_use_at(std::uint32_t pc) const {
    const std::uint32_t off = pc - kFlashBase;
    if (off + 4U > kFlashSize) {
      return register_use(0xDE00U, 0);  // UDF: not known
    }
    std::uint16_t first = 0;
    std::uint16_t second = 0;
    std::memcpy(&first, flash.data() + off, 2);
    std::memcpy(&second, flash.data() + off + 2U, 2);
    return register_use(first, second);
  }

  // Over the traced pass: the core registers (r0-r12, lr) it reads before
  // it writes them and those it writes first. A write under an IT condition
  // may not happen, so it makes the register live.
  // Returns whether an instruction was not decoded.
  bool register_liveness(std::uint16_t& live, std::uint16_t& dead) const {
    constexpr std::uint16_t kTracked = 0x5FFFU;  // r0-r12, lr
    std::uint16_t seen = 0;
    live = 0;
    dead = 0;
    unsigned conditional = 0;
    bool unknown = false;
    for (std::size_t i = 0; i < trace_length; ++i) {
      const RegisterUse u = register_use_at(trace[i]);
      if (u.unknown) {
        live = static_cast<std::uint16_t>(live | ~seen);
        unknown = true;
        break;
      }
      const auto read_first = static_cast<std::uint16_t>(u.reads & ~seen);
      live = static_cast<std::uint16_t>(live | read_first);
      seen = static_cast<std::uint16_t>(seen | read_first);
      const auto written_first = static_cast<std::uint16_t>(u.writes & ~seen);
      if (conditional > 0U) {
        live = static_cast<std::uint16_t>(live | written_first);
      } else {
        dead = static_cast<std::uint16_t>(dead | written_first);
      }
      seen = static_cast<std::uint16_t>(seen | written_first);
      conditional = u.it_count != 0U ? u.it_count : (conditional > 0U ? conditional - 1U : 0U);
    }
    live &= kTracked;
    dead &= kTracked;
    return unknown;
  }

  // The registers a proof must find as they were: the live core registers,
  // SP, xPSR and the special registers; the floating-point ones only if
  // the pass ran an instruction not decoded (the decoded ones never touch
  // them). PC agrees by construction.
  void choose_checked(Proof& p, bool all) const {
    p.checked.clear();
    p.checked_values.clear();
    for (std::size_t i = 0; i < kSnapshotRegs.size(); ++i) {
      const bool core = i < 16U && i != 13U;
      if (i == 15U || (core && ((static_cast<unsigned>(p.live) >> i) & 1U) == 0U) || (!all && i >= kIntegerRegs)) {
        continue;
      }
      p.checked.push_back(kSnapshotRegs[i]);
      p.checked_values.push_back(p.regs[i]);
    }
  }

  bool registers_agree(const Proof& p) const {
    std::array<std::uint32_t, kSnapshotRegs.size()> now_values{};
    std::array<void*, kSnapshotRegs.size()> ptrs{};
    const std::size_t n = p.checked.size();
    for (std::size_t i = 0; i < n; ++i) {
      ptrs[i] = &now_values[i];
    }
    uc_reg_read_batch(uc, const_cast<int*>(p.checked.data()), ptrs.data(), static_cast<int>(n));
    return std::equal(p.checked_values.begin(), p.checked_values.end(), now_values.begin());
  }

  // The code hook looks closer at a head: the one being proved and every
  // one a proof starts at.
  void flag_head(std::uint32_t pc, bool on) {
    const std::uint32_t off = pc - kFlashBase;
    if (pc == 0U || off >= kFlashSize) {
      return;
    }
    std::uint8_t& f = insn_flags[off >> 1U];
    f = static_cast<std::uint8_t>(on ? (f | kFlagLoopHead) : (f & ~kFlagLoopHead));
  }

  bool proof_at(std::uint32_t pc) const {
    return std::any_of(proof_cache.begin(), proof_cache.end(), [pc](const Proof& p) { return p.head_pc == pc; });
  }

  void set_head(std::uint32_t pc) {
    clear_head();
    if (pc - kFlashBase >= kFlashSize) {
      return;
    }
    head_pc = pc;
    head_context = scs.current();
    flag_head(pc, true);
  }

  void clear_head() {
    if (head_pc != 0U && !proof_at(head_pc)) {
      flag_head(head_pc, false);
    }
    head_pc = 0;
    proven = nullptr;
  }

  void clear_proofs() {
    for (Proof& p : proof_cache) {
      const std::uint32_t pc = p.head_pc;
      p.head_pc = 0;
      if (pc != head_pc) {
        flag_head(pc, false);
      }
    }
    proven = nullptr;
  }

  void restart_pass_log() {
    pass_log.restart();
    io_reads.clear();
  }

  void take_snapshot() {
    ++snapshots;
    snap.fp = head_pc - kFlashBase < kFlashSize && (insn_flags[(head_pc - kFlashBase) >> 1U] & kFlagFpHead) != 0U;
    read_regs(snap.regs, snap.fp);
    restart_pass_log();
    tracing = true;
    trace_length = 0;
    trace_pc(head_pc);  // the hook saw the head before it was chosen
    snap.serial = serial;
    snap.unmasked = counts[head_context];
    snap.masked = counts[kMaskedContext];
    snap.time = *now;
    activity = false;
    pass_pure_reads = false;
    candidate_deadline = *now + kCandidateWindow * tpc;
  }

  void begin_idle_watch() {
    idle = Idle::Waiting;
    tracing = false;
    arm_time = *now + kArmDelay * tpc;
    clear_head();
    failures = 0;
  }

  void start_candidate(std::uint32_t pc) {
    set_head(pc);
    take_snapshot();
    idle = Idle::Candidate;
  }

  void idle_housekeeping(std::uint32_t pc) {
    if (idle == Idle::Waiting && *now >= arm_time) {
      if (pc - kFlashBase < kFlashSize && halt == Halt::None) {
        start_candidate(pc);
      } else {
        arm_time = *now + kArmDelay * tpc;
      }
    } else if ((idle == Idle::Candidate || idle == Idle::Proven) && *now >= candidate_deadline) {
      if (scs.current() != head_context && (head_context == 0U || scs.active(head_context))) {
        // A handler pre-empts the head's loop, which has not been left for good.
        candidate_deadline = *now + kCandidateWindow * tpc;
        return;
      }
      begin_idle_watch();  // the head was not seen again: choose another
    }
  }

  void at_loop_head(std::uint32_t pc) {
    if (pc == head_pc) {
      visit_head();
    } else if (idle == Idle::Proven && !activity) {
      return;  // inside the pass in force
    } else if (!reuse_proof(pc)) {
      // Another loop's head, and none of its proofs holds here: prove it
      // unless another pass is being proved.
      if (idle != Idle::Waiting && !activity) {
        return;
      }
      start_candidate(pc);
    }
    // The head must come back soon, measured from where it was last seen
    // (after any skip).
    candidate_deadline =
        *now + (idle == Idle::Proven ? 8U * proven->instructions + 4U * kArmDelay : kCandidateWindow) * tpc;
  }

  void visit_head() {
    if (idle == Idle::Candidate) {
      if (!activity && serial != snap.serial && !pass_log.overflowed() && same_as_snapshot() && store_proof()) {
        ++proofs;
      } else {
        if (reuse_proof(head_pc)) {
          return;
        }
        if (++failures > kMaxFailures) {
          begin_idle_watch();
          return;
        }
        take_snapshot();
        return;
      }
    } else if (idle == Idle::Proven) {
      // The pass since the last visit ran for real: from the proved state
      // (or one that agrees on what the pass reads, which the pass turns
      // into the proved one) it is the proved pass unless something else
      // happened meanwhile.
      if (activity) {
        if (reuse_proof(head_pc)) {
          return;
        }
        idle = Idle::Candidate;
        failures = 0;
        take_snapshot();
        return;
      }
      restart_pass_log();
    } else {
      return;
    }
    skip_passes();
  }

  bool same_as_snapshot() {
    if (!pass_log.restored()) {
      return false;
    }
    RegSet regs{};
    read_regs(regs, snap.fp);
    return regs == snap.regs;
  }

  // The pass just seen from the snapshot changed nothing: keep it, unless
  // it ran an instruction not decoded, which may use the FP registers the
  // snapshot left out (the head's snapshots take them from now on).
  bool store_proof() {
    --trace_length;  // the head again: the next pass
    std::uint16_t live = 0;
    std::uint16_t dead = 0;
    const bool undecoded = register_liveness(live, dead);
    tracing = false;
    if (undecoded && !snap.fp) {
      insn_flags[(head_pc - kFlashBase) >> 1U] |= kFlagFpHead;
      return false;
    }
    Proof* slot = nullptr;
    for (Proof& p : proof_cache) {
      if (p.head_pc == head_pc && p.regs == snap.regs && p.reads == pass_log.reads() && same_io_reads(p)) {
        slot = &p;  // the same proof again
        break;
      }
    }
    if (slot == nullptr) {
      slot = &*std::min_element(proof_cache.begin(), proof_cache.end(), [](const Proof& a, const Proof& b) {
        return (a.head_pc == 0U ? 0U : a.last_use + 1U) < (b.head_pc == 0U ? 0U : b.last_use + 1U);
      });
      const std::uint32_t old_pc = slot->head_pc;
      slot->head_pc = 0;
      if (old_pc != head_pc && old_pc != 0U && !proof_at(old_pc)) {
        flag_head(old_pc, false);
      }
    }
    Proof& p = *slot;
    p.head_pc = head_pc;
    p.context = head_context;
    p.priority = execution_priority();
    p.tpc = tpc;
    p.regs = snap.regs;
    p.reads = pass_log.reads();
    p.writes = pass_log.writes();
    p.io_reads = io_reads;
    p.live = live;
    p.dead = dead;
    choose_checked(p, undecoded);
    p.instructions = serial - snap.serial;
    p.ticks = *now - snap.time;
    p.unmasked = counts[head_context] - snap.unmasked;
    p.masked = counts[kMaskedContext] - snap.masked;
    p.last_use = ++use_clock;
    proven = &p;
    idle = Idle::Proven;
    activity = false;
    restart_pass_log();
    return true;
  }

  bool same_io_reads(const Proof& p) const {
    return std::equal(p.io_reads.begin(), p.io_reads.end(), io_reads.begin(), io_reads.end(),
                      [](const IoRead& a, const IoRead& b) {
                        return a.peripheral == b.peripheral && a.offset == b.offset && a.size == b.size &&
                               a.value == b.value;
                      });
  }

  bool io_reads_hold(const std::vector<IoRead>& reads) const {
    for (const IoRead& r : reads) {
      const ReadResult res = r.peripheral->read(r.offset, r.size);
      const auto* v = std::get_if<std::uint32_t>(&res);
      if (v == nullptr || *v != r.value) {
        return false;
      }
    }
    return true;
  }

  // The core is at `pc` where proofs start: if one holds, rely on it.
  bool reuse_proof(std::uint32_t pc) {
    if (idle == Idle::Off || !proof_at(pc) || scs.highest_pending() != 0U) {
      return false;  // a pending exception could be taken inside a pass
    }
    const unsigned context = scs.current();
    const int priority = execution_priority();
    for (Proof& p : proof_cache) {
      if (p.head_pc != pc || p.context != context || p.priority != priority || p.tpc != tpc ||
          !pass_log.hold(p.reads) || !io_reads_hold(p.io_reads) || !registers_agree(p)) {
        continue;
      }
      tracing = false;
      set_head(pc);
      proven = &p;
      p.last_use = ++use_clock;
      idle = Idle::Proven;
      failures = 0;
      activity = false;
      pass_pure_reads = !p.io_reads.empty();
      ++reuses;
      if (skip_passes()) {
        // The first skipped pass stored these; the rest changed nothing.
        for (const PassLog::Byte& b : p.writes) {
          ram[b.index] = b.value;
        }
        for (unsigned i = 0; i < 16U; ++i) {
          if (((static_cast<unsigned>(p.dead) >> i) & 1U) != 0U) {
            wr(kSnapshotRegs[i], p.regs[i]);
          }
        }
      }
      restart_pass_log();
      return true;
    }
    return false;
  }

  // Repeat the proved pass in bulk up to the next point that must be seen.
  bool skip_passes() {
    const Proof& p = *proven;
    if (p.ticks == 0U) {
      return false;
    }
    bool any = false;
    for (;;) {
      const Time hard = std::min({scheduler.next_loud_time(), stop_time, check_time, poll_time});
      const Time next = scheduler.next_time();
      const Time target = std::min(hard, next);
      if (target > *now && (target - *now) >= p.ticks) {
        advance_passes(p, (target - *now) / p.ticks);
        any = true;
      }
      // An event of the host end of the line due before the next pass ends
      // changes nothing the pass sees: run it now (it keeps its own time)
      // and go on. Not while a condition is watched, which it may make
      // true sooner than the core would look.
      if (next >= hard || *now + p.ticks > hard || condition_active) {
        return any;
      }
      scheduler.dispatch_until(next);
      if (scheduler.next_time() == next) {
        return any;
      }
    }
  }

  void advance_passes(const Proof& p, std::uint64_t k) {
    *now += k * p.ticks;
    counts[p.context] += k * p.unmasked;
    counts[kMaskedContext] += k * p.masked;
    if (primask_value) {
      window_start += k * p.masked;
    }
    skipped += k * p.instructions;
    ++skips;
    if (!p.io_reads.empty()) {
      pass_pure_reads = true;  // the next event ends this proof
    }
  }

  void invalidate_idle() {
    activity = true;
    if (idle == Idle::Proven || idle == Idle::Candidate) {
      idle = Idle::Candidate;
    }
    clear_proofs();
  }

  // --- the run loop --------------------------------------------------------

  StopReason run(Time until, const std::function<bool()>* condition, Time check_every, bool single_step) {
    stop_time = until;
    const Time check_period = condition != nullptr ? std::max<Time>(check_every, 1U) : 0U;
    check_time = condition != nullptr ? *now + check_period : kNever;
    condition_active = condition != nullptr;
    auto finish = [&](StopReason r) {
      stop_time = kNever;
      check_time = kNever;
      condition_active = false;
      notified = false;
      return r;
    };
    if (condition != nullptr && (*condition)()) {
      return finish(StopReason::Condition);
    }
    bool stepped = false;
    // The instruction the run starts at executes even at a breakpoint (the
    // way to go on from one); the first of a handler entered meanwhile stops.
    resume_passes_break = true;
    for (;;) {
      if (fault) {
        return finish(cpu_error ? StopReason::CpuError : StopReason::BusError);
      }
      if (lockup) {
        return finish(StopReason::Halted);
      }
      if (*now >= scheduler.next_time()) {
        dispatch_events();
      }
      if (stop_requested.exchange(false)) {
        notified = false;
        return finish(StopReason::StopRequested);
      }
      if (notified) {
        notified = false;
        if (condition != nullptr && (*condition)()) {
          return finish(StopReason::Condition);
        }
      }
      if (*now >= poll_time) {
        poll_time = poll ? *now + poll_every : kNever;
        if (poll && poll()) {
          return finish(StopReason::StopRequested);
        }
      }
      if (*now >= check_time) {
        check_time = *now + check_period;
        if ((*condition)()) {
          return finish(StopReason::Condition);
        }
      }
      if (*now >= stop_time) {
        return finish(StopReason::TimeReached);
      }
      refresh_masks(false);
      irq_check = false;
      if (const unsigned e = takeable_now(); e != 0U) {
        sleeping_now = false;
        if (!enter(e)) {
          if (lockup) {
            return finish(StopReason::Halted);
          }
          continue;
        }
        resume_passes_break = false;
        if (single_step) {
          return finish(StopReason::Step);
        }
        continue;
      }
      if (sleeping_now) {
        if (wake_from_sleep()) {
          sleeping_now = false;
          continue;
        }
        const Time t = std::min({scheduler.next_time(), stop_time, check_time, poll_time});
        if (t == kNever) {
          return finish(StopReason::Halted);
        }
        *now = std::max(*now, t);
        continue;
      }
      if (single_step && stepped) {
        return finish(StopReason::Step);
      }
      halt = Halt::None;
      step_mode = single_step;
      run_start_serial = serial;
      resume_pc = rd(UC_ARM_REG_PC);
      hooks_before = serial;
      recompute_attention();
      const uc_err err = uc_emu_start(uc, resume_pc | 1U, kEngineExit, 0, 0);
      settle_last_instruction();
      if (!fp_ok) {
        check_fp_use();
      }
      step_mode = false;
      const Halt why = halt;
      halt = Halt::None;
      if (err != UC_ERR_OK && fetch_from_sram) {
        fetch_from_sram = false;
        map_sram_for_code();
        continue;
      }
      if (err != UC_ERR_OK) {
        if (!fault) {
          if (err == UC_ERR_INSN_INVALID) {
            usage_fault(kUfsrUndefinstr, rd(UC_ARM_REG_PC));
            halt = Halt::None;
            continue;
          }
          record_fault(rd(UC_ARM_REG_PC), 0, 0, false,
                       std::string("the engine stopped: ") + uc_strerror(err) + " at PC " + hex(rd(UC_ARM_REG_PC)));
          cpu_error = true;
        }
        continue;
      }
      switch (why) {
        case Halt::Breakpoint:
          return finish(StopReason::Breakpoint);
        case Halt::Step:
          return finish(StopReason::Step);
        case Halt::Lockup:
          return finish(StopReason::Halted);
        case Halt::None: {
          // The engine returned by itself: WFI.
          std::uint16_t insn = 0;
          const std::uint32_t pc = rd(UC_ARM_REG_PC);
          if (uc_mem_read(uc, pc - 2U, &insn, 2) == UC_ERR_OK && insn == 0xBF30U) {
            sleeping_now = true;
          }
          break;
        }
        default:
          break;
      }
      if (single_step) {
        stepped = true;
        if (why != Halt::Interrupt) {
          return finish(StopReason::Step);
        }
      }
    }
  }

  // After uc_emu_start: the last hooked instruction ran unless the engine
  // stopped in front of it.
  void settle_last_instruction() {
    if (serial == hooks_before) {
      return;
    }
    if (rd(UC_ARM_REG_PC) == last_pc && !lockup) {
      --*last_counted;
      --serial;
      last_tpc = 0;
      return;
    }
    *now += last_tpc;
    last_tpc = 0;
  }

  bool wake_from_sleep() const {
    const unsigned e = scs.highest_pending();
    if (e == 0U) {
      return false;
    }
    int p = scs.active_priority();
    if (basepri_value != 0U) {
      p = std::min(p, scs.group_of(basepri_value));
    }
    return scs.group_priority(e) < p;  // would pre-empt with PRIMASK ignored
  }

  void power_on() {
    scheduler.clear();
    clear_proofs();
    clear_head();
    std::fill(sram.begin(), sram.end(), 0U);
    std::fill(ccm.begin(), ccm.end(), 0U);
    counts = {};
    entries.clear();
    skipped = 0;
    longest_window = 0;
    window_start = 0;
    fault.reset();
    pending_fault = false;
    cpu_error = false;
    lockup = false;
    sleeping_now = false;
    last_tpc = 0;
    serial = 0;
    access_count = 0;
    stop_requested = false;
    notified = false;
    poll_time = poll ? poll_every : kNever;
    fp_ok = false;
    rebuild_flags(0, kFlashSize);
    for (const auto& r : regions) {
      r->peripheral->reset();  // SCS first (mapped first), then the models
    }
    for (int r = UC_ARM_REG_R0; r <= UC_ARM_REG_R12; ++r) {
      wr(r, 0U);
    }
    for (int r = UC_ARM_REG_S0; r <= UC_ARM_REG_S31; ++r) {
      wr(r, 0U);
    }
    wr(UC_ARM_REG_FPSCR, 0U);
    wr(UC_ARM_REG_PRIMASK, 0U);
    wr(UC_ARM_REG_BASEPRI, 0U);
    wr(UC_ARM_REG_FAULTMASK, 0U);
    wr(UC_ARM_REG_CONTROL, 0U);
    write_xpsr(kXpsrThumb);
    std::uint32_t msp = 0;
    std::uint32_t pc = 0;
    std::memcpy(&msp, flash.data(), 4);
    std::memcpy(&pc, flash.data() + 4, 4);
    wr(UC_ARM_REG_MSP, msp & ~3U);
    wr(UC_ARM_REG_PSP, 0U);
    wr(UC_ARM_REG_LR, 0xFFFFFFFFU);
    write_pc(pc);
    primask_value = false;
    basepri_value = 0;
    faultmask_value = false;
    update_context();
    *now = 0;
    irq_check = true;
    mask_recheck = kNoMask;
    if (options.idle_skip) {
      begin_idle_watch();
    } else {
      idle = Idle::Off;
        clear_head();
    }
  }

  void rebuild_flags(std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t off = from & ~1U; off < to && off + 1U < kFlashSize; off += 2U) {
      std::uint16_t h = 0;
      std::memcpy(&h, flash.data() + off, 2);
      std::uint8_t& f = insn_flags[off >> 1U];
      std::uint16_t h2 = 0;
      if (off + 3U < kFlashSize) {
        std::memcpy(&h2, flash.data() + off + 2U, 2);
      }
      f = static_cast<std::uint8_t>((f & (kFlagBreak | kFlagLoopHead | kFlagFpHead)) | (static_cast<unsigned>(mask_kind(h, h2)) << kMaskShift) |
                                    (!fp_ok && fp_instruction(h, h2) ? kFlagFpInsn : 0U));
    }
  }

  // --- state -----------------------------------------------------------------

  static constexpr std::uint64_t kArmDelay = 16;          // quiet instructions before a head is chosen
  static constexpr std::uint64_t kCandidateWindow = 512;  // instructions to come back to the head
  static constexpr unsigned kMaxFailures = 16;

  MachineOptions options;
  uc_engine* uc = nullptr;
  std::vector<std::uint8_t> flash;
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kSramSize + kCcmSize, 0U);  // SRAM, then CCM RAM
  std::span<std::uint8_t> sram{ram.data(), kSramSize};
  std::span<std::uint8_t> ccm{ram.data() + kSramSize, kCcmSize};
  Bank sram_bank{this, 0};
  Bank ccm_bank{this, kSramSize};
  bool sram_code = false;       // SRAM mapped as memory, for code in it
  bool fetch_from_sram = false;  // the engine stopped at code in SRAM
  std::vector<std::uint8_t> insn_flags;
  std::vector<std::unique_ptr<Region>> regions;

  EventScheduler scheduler;
  SystemControl scs{scheduler};
  Time* now = nullptr;
  std::uint32_t core_hz = 8'000'000U;
  Time tpc = ticks_per_cycle(8'000'000U);
  Time last_tpc = 0;
  Time attention = 0;
  Time stop_time = kNever;
  Time check_time = kNever;
  Time poll_time = kNever;
  Time poll_every = 0;
  Time request_poll_interval = microseconds_ticks(200);
  std::function<bool()> poll;
  std::atomic<bool> stop_requested{false};
  bool notified = false;
  bool condition_active = false;

  static constexpr Time microseconds_ticks(std::uint64_t us) { return us * (kTicksPerSecond / 1'000'000U); }

  std::array<std::uint64_t, kCount + 1> counts{};
  std::uint64_t* ctx_count = &counts[0];
  std::uint64_t* last_counted = &counts[0];
  std::uint64_t serial = 0;
  std::uint64_t hooks_before = 0;
  std::uint64_t run_start_serial = 0;
  std::uint64_t skipped = 0;
  std::uint64_t window_start = 0;
  std::uint64_t longest_window = 0;
  std::map<unsigned, std::uint64_t> entries;
  std::uint32_t last_pc = 0;
  std::uint32_t resume_pc = 0;
  bool resume_passes_break = true;  // the first instruction at resume_pc runs even at a breakpoint

  Halt halt = Halt::None;
  bool step_mode = false;
  bool step_masks_interrupts = false;  // step(StepOptions{.take_interrupts = false}) in progress
  std::uint8_t mask_recheck = kNoMask;
  bool irq_check = true;
  bool primask_value = false;
  std::uint32_t basepri_value = 0;
  bool faultmask_value = false;
  bool fp_ok = false;
  bool sleeping_now = false;

  std::optional<FaultReport> fault;
  bool pending_fault = false;
  bool cpu_error = false;
  bool lockup = false;
  std::uint32_t lockup_pc = 0;

  std::array<Access, 16> accesses{};
  unsigned access_count = 0;

  Idle idle = Idle::Off;
  std::uint32_t head_pc = 0;
  unsigned head_context = 0;
  Time arm_time = 0;
  Time candidate_deadline = 0;
  unsigned failures = 0;
  bool activity = true;
  bool tracing = false;
  std::array<std::uint32_t, 1024> trace{};
  std::size_t trace_length = 0;
  PassLog pass_log{ram};
  std::vector<IoRead> io_reads;
  bool pass_pure_reads = false;
  Snapshot snap;
  static constexpr std::size_t kProofSlots = 32;
  static constexpr std::size_t kIoReadLimit = 64;
  std::array<Proof, kProofSlots> proof_cache{};
  Proof* proven = nullptr;  // the proof in force while Proven
  std::uint64_t use_clock = 0;
  std::uint64_t proofs = 0;
  std::uint64_t reuses = 0;
  std::uint64_t snapshots = 0;
  std::uint64_t skips = 0;

  std::function<void(const ExceptionEvent&)> exception_observer;
  std::function<void(const Level&)> primask_observer;
  std::vector<std::uint32_t> breakpoints;
};

// --- Machine -----------------------------------------------------------------

Machine::Machine(MachineOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->power_on();
}

Machine::~Machine() = default;

void Machine::map(Peripheral& peripheral) {
  impl_->map_region(peripheral);
}

void Machine::load(const ElfImage& image) {
  for (const ElfSegment& seg : image.segments()) {
    const std::uint32_t a = seg.load_address;
    const auto n = static_cast<std::uint32_t>(seg.bytes.size());
    auto fits = [&](std::uint32_t base, std::uint32_t size) { return a >= base && a - base + n <= size; };
    if (!fits(kFlashBase, kFlashSize) && !fits(kSramBase, kSramSize) && !fits(kCcmBase, kCcmSize)) {
      throw std::runtime_error(image.path().string() + ": segment at " + hex(a) + " of " + std::to_string(n) +
                               " bytes lies outside flash, SRAM and CCM RAM");
    }
    write_memory(a, seg.bytes);
  }
}

void Machine::reset() { impl_->power_on(); }

const MachineOptions& Machine::options() const { return impl_->options; }

void Machine::set_idle_skip(bool on) {
  impl_->options.idle_skip = on;
  if (on) {
    if (impl_->idle == Impl::Idle::Off) {
      impl_->begin_idle_watch();
    }
  } else {
    impl_->idle = Impl::Idle::Off;
    impl_->clear_head();
    impl_->clear_proofs();
  }
}

void Machine::set_core_clock(std::uint32_t hz) {
  if (hz == 0U || hz == impl_->core_hz) {
    return;
  }
  impl_->core_hz = hz;
  impl_->tpc = ticks_per_cycle(hz);
  impl_->scs.set_core_clock(hz);
  impl_->invalidate_idle();
}

std::uint32_t Machine::core_clock() const { return impl_->core_hz; }

Time Machine::now() const { return *impl_->now; }

RunResult Machine::run_until_time(Time when) {
  const StopReason r = impl_->run(when, nullptr, 0, false);
  return RunResult{r, now(), reg(CoreReg::PC)};
}

RunResult Machine::run_for(Time duration) { return run_until_time(now() + duration); }

RunResult Machine::run_until(const std::function<bool()>& condition, Time timeout, Time check_every) {
  const StopReason r = impl_->run(now() + timeout, &condition, check_every, false);
  return RunResult{r, now(), reg(CoreReg::PC)};
}

RunResult Machine::step() {
  const StopReason r = impl_->run(kNever, nullptr, 0, true);
  return RunResult{r, now(), reg(CoreReg::PC)};
}

RunResult Machine::step(StepOptions options) {
  struct Masking {
    explicit Masking(bool& flag, bool on) : flag_(flag) { flag_ = on; }
    ~Masking() { flag_ = false; }
    Masking(const Masking&) = delete;
    Masking& operator=(const Masking&) = delete;
    bool& flag_;
  } masking(impl_->step_masks_interrupts, !options.take_interrupts);
  return step();
}

void Machine::hold(Time duration) {
  Impl& m = *impl_;
  const Time end = *m.now + duration;
  while (m.scheduler.next_time() <= end) {
    *m.now = std::max(*m.now, m.scheduler.next_time());
    m.scheduler.dispatch_until(*m.now);
  }
  *m.now = end;
  m.invalidate_idle();
  m.irq_check = true;
  m.attention = 0;
}

void Machine::request_stop() { impl_->stop_requested.store(true); }

void Machine::set_poll(std::function<bool()> poll, Time every) {
  impl_->poll = std::move(poll);
  impl_->poll_every = std::max<Time>(every, 1U);
  impl_->poll_time = impl_->poll ? now() + impl_->poll_every : kNever;
}

void Machine::add_breakpoint(std::uint32_t address) {
  const std::uint32_t a = address & ~1U;
  if (a - kFlashBase < kFlashSize) {
    impl_->insn_flags[(a - kFlashBase) >> 1U] |= kFlagBreak;
  }
  impl_->breakpoints.push_back(a);
  impl_->invalidate_idle();
}

void Machine::remove_breakpoint(std::uint32_t address) {
  const std::uint32_t a = address & ~1U;
  auto& bps = impl_->breakpoints;
  bps.erase(std::remove(bps.begin(), bps.end(), a), bps.end());
  if (a - kFlashBase < kFlashSize) {
    impl_->insn_flags[(a - kFlashBase) >> 1U] &= static_cast<std::uint8_t>(~kFlagBreak);
  }
}

void Machine::clear_breakpoints() {
  for (std::uint32_t a : std::vector<std::uint32_t>(impl_->breakpoints)) {
    remove_breakpoint(a);
  }
}

const std::optional<FaultReport>& Machine::fault() const { return impl_->fault; }

void Machine::report_fault(std::string message) {
  impl_->record_fault(impl_->last_pc, 0, 0, false, std::move(message) + " (PC " + hex(impl_->last_pc) + ")");
}
bool Machine::locked_up() const { return impl_->lockup; }
unsigned Machine::current_exception() const { return impl_->scs.current(); }
bool Machine::primask() const { return (impl_->rd(UC_ARM_REG_PRIMASK) & 1U) != 0U; }
bool Machine::sleeping() const { return impl_->sleeping_now; }

std::uint32_t Machine::reg(CoreReg r) const {
  const std::uint32_t v = impl_->rd(uc_reg_of(r));
  return r == CoreReg::XPSR ? (v | kXpsrThumb) : v;
}

void Machine::set_reg(CoreReg r, std::uint32_t value) {
  if (r == CoreReg::XPSR) {
    impl_->write_xpsr(value);
  } else {
    if (r == CoreReg::PC) {
      impl_->write_pc(value);
    } else {
      impl_->wr(uc_reg_of(r), value);
    }
  }
  impl_->invalidate_idle();
  impl_->irq_check = true;
  impl_->attention = 0;
}

std::uint32_t Machine::fp_reg(unsigned n) const {
  if (n > 31U) {
    throw std::out_of_range("FP register s" + std::to_string(n));
  }
  return impl_->rd(UC_ARM_REG_S0 + static_cast<int>(n));
}

void Machine::set_fp_reg(unsigned n, std::uint32_t bits) {
  if (n > 31U) {
    throw std::out_of_range("FP register s" + std::to_string(n));
  }
  impl_->wr(UC_ARM_REG_S0 + static_cast<int>(n), bits);
  impl_->invalidate_idle();
}

namespace {

// Whether [address, address + length) lies inside [base, base + size),
// computed without wrapping at 2^32.
bool within(std::uint32_t address, std::size_t length, std::uint32_t base, std::uint32_t size) {
  return address >= base && std::uint64_t{address - base} + length <= size;
}

std::out_of_range no_memory(std::uint32_t address, std::size_t length) {
  return std::out_of_range("no memory at " + hex(address) + " (" + std::to_string(length) + " bytes)");
}

}  // namespace

void Machine::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
  const std::size_t n = out.size();
  if (n == 0U) {
    return;
  }
  if (within(address, n, kFlashBase, kFlashSize)) {
    std::memcpy(out.data(), impl_->flash.data() + (address - kFlashBase), n);
  } else if (within(address, n, 0, kFlashSize)) {
    std::memcpy(out.data(), impl_->flash.data() + address, n);
  } else if (within(address, n, kSramBase, kSramSize)) {
    std::memcpy(out.data(), impl_->sram.data() + (address - kSramBase), n);
  } else if (within(address, n, kCcmBase, kCcmSize)) {
    std::memcpy(out.data(), impl_->ccm.data() + (address - kCcmBase), n);
  } else {
    for (const auto& r : impl_->regions) {
      Peripheral& p = *r->peripheral;
      if (within(address, n, p.base(), p.size()) && (n == 1U || n == 2U || n == 4U) && (address % n) == 0U) {
        const auto width = static_cast<unsigned>(n);
        ReadResult res = p.read(address - p.base(), width);
        if (const auto* err = std::get_if<AccessError>(&res)) {
          throw std::runtime_error(err->reason);
        }
        const std::uint32_t v = std::get<std::uint32_t>(res);
        std::memcpy(out.data(), &v, n);
        impl_->invalidate_idle();
        return;
      }
    }
    throw no_memory(address, n);
  }
}

void Machine::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0U) {
    return;
  }
  if (within(address, n, kFlashBase, kFlashSize) || within(address, n, 0, kFlashSize)) {
    impl_->invalidate_idle();
    const std::uint32_t off = address >= kFlashBase ? address - kFlashBase : address;
    const auto end = static_cast<std::uint32_t>(off + n);
    std::memcpy(impl_->flash.data() + off, bytes.data(), n);
    impl_->rebuild_flags(off, end);
    uc_ctl_remove_cache(impl_->uc, kFlashBase + off, kFlashBase + end);
    uc_ctl_remove_cache(impl_->uc, off, end);
  } else if (within(address, n, kSramBase, kSramSize)) {
    impl_->invalidate_idle();
    std::memcpy(impl_->sram.data() + (address - kSramBase), bytes.data(), n);
    uc_ctl_remove_cache(impl_->uc, address, address + static_cast<std::uint32_t>(n));
  } else if (within(address, n, kCcmBase, kCcmSize)) {
    impl_->invalidate_idle();
    std::memcpy(impl_->ccm.data() + (address - kCcmBase), bytes.data(), n);
  } else {
    for (const auto& r : impl_->regions) {
      Peripheral& p = *r->peripheral;
      if (within(address, n, p.base(), p.size()) && (n == 1U || n == 2U || n == 4U) && (address % n) == 0U) {
        impl_->invalidate_idle();
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data(), n);
        if (auto err = p.write(address - p.base(), static_cast<unsigned>(n), v)) {
          throw std::runtime_error(err->reason);
        }
        return;
      }
    }
    throw no_memory(address, n);
  }
}

std::uint32_t Machine::read_u32(std::uint32_t address) const {
  std::uint32_t v = 0;
  read_memory(address, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), 4));
  return v;
}

InstructionCounts Machine::counts() const {
  InstructionCounts c;
  const auto& k = impl_->counts;
  c.thread = k[0];
  c.masked = k[kMaskedContext];
  c.total = c.thread + c.masked;
  for (unsigned e = 1; e < kCount; ++e) {
    if (k[e] != 0U) {
      c.handler[e] = k[e];
      c.total += k[e];
    }
  }
  c.skipped = impl_->skipped;
  c.longest_masked_window = impl_->longest_window;
  if (impl_->primask_value) {
    c.longest_masked_window = std::max(c.longest_masked_window, k[kMaskedContext] - impl_->window_start);
  }
  return c;
}

IdleSkipStats Machine::idle_skip_stats() const {
  return IdleSkipStats{impl_->proofs, impl_->reuses, impl_->snapshots, impl_->skips, impl_->skipped};
}

void Machine::reset_counts() {
  impl_->counts = {};
  impl_->skipped = 0;
  impl_->longest_window = 0;
  impl_->window_start = 0;
  impl_->entries.clear();
}

const std::map<unsigned, std::uint64_t>& Machine::exception_entries() const { return impl_->entries; }

void Machine::on_exception(std::function<void(const ExceptionEvent&)> observer) {
  impl_->exception_observer = std::move(observer);
}

void Machine::on_primask(std::function<void(const Level&)> observer) {
  impl_->primask_observer = std::move(observer);
}

void Machine::notify() {
  if (impl_->condition_active) {
    impl_->notified = true;
    impl_->attention = 0;
  }
}

EventScheduler& Machine::scheduler() { return impl_->scheduler; }
SystemControl& Machine::system_control() { return impl_->scs; }
InterruptLines& Machine::interrupt_lines() { return impl_->scs; }

}  // namespace korvel::emu
