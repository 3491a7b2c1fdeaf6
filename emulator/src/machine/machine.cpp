// The Machine facade: its public API over the parts in this folder.
#include "machine_impl.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {
namespace {

// Only the registers whose numbers differ between the two enumerations need a case.
Reg machine_reg(CoreReg r) {
  switch (r) {
    case CoreReg::XPSR: return Reg::XPSR;
    case CoreReg::MSP: return Reg::MSP;
    case CoreReg::PSP: return Reg::PSP;
    case CoreReg::PRIMASK: return Reg::PRIMASK;
    case CoreReg::BASEPRI: return Reg::BASEPRI;
    case CoreReg::FAULTMASK: return Reg::FAULTMASK;
    case CoreReg::CONTROL: return Reg::CONTROL;
    case CoreReg::FPSCR: return Reg::FPSCR;
    default: return core_reg(static_cast<unsigned>(r));  // R0 to PC share their numbers
  }
}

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

Machine::Machine(MachineOptions options) : impl_(std::make_unique<Impl>(options)) {
  impl_->power_on();
}

// Defaulted here, where Impl is a complete type, which unique_ptr needs to delete it.
Machine::~Machine() = default;

void Machine::map(Peripheral& peripheral) {
  impl_->map_region(peripheral);
}

void Machine::reset() { impl_->power_on(); }

const MachineOptions& Machine::options() const { return impl_->options; }

void Machine::set_core_clock(std::uint32_t hz) {
  // Setting the clock it already has returns early, so it does not disturb the time base or the
  // idle skip.
  if (hz == 0U || hz == impl_->core_hz) {
    return;
  }
  impl_->core_hz = hz;
  impl_->ticks_per_instruction = ticks_per_cycle(hz);
  // Needs the new ticks_per_instruction, but still adds the old last_instruction_ticks. With now
  // at 1000, 20 old ticks and 10 new ones the base is 1010, so the next instruction starts at 1020
  // and the one after it at 1030.
  impl_->sync_time_base();  // the instruction under way keeps the ticks it started with
  impl_->look_again(impl_->attention);  // the same time is another count of instructions away
  impl_->scs.set_core_clock(hz);
  impl_->invalidate_idle();
}

std::uint32_t Machine::core_clock() const { return impl_->core_hz; }

Time Machine::now() const { return *impl_->now; }

const std::optional<FaultReport>& Machine::fault() const { return impl_->fault; }

// For faults that belong to no single access: address and width are 0. As record_fault() keeps the
// first report, a message that comes after another fault is dropped, but the fault is still marked
// pending.
void Machine::report_fault(std::string message) {
  const std::uint32_t pc = impl_->access_pc();
  impl_->record_fault(pc, 0, 0, false, std::move(message) + " (PC " + format_hex(pc) + ")");
}

bool Machine::locked_up() const { return impl_->lockup; }

unsigned Machine::current_exception() const { return impl_->scs.current(); }

// Reads bit 0 of the core's register, while counts() goes by primask_value.
bool Machine::primask() const { return (impl_->cpu_state.primask & 1U) != 0U; }

bool Machine::sleeping() const { return impl_->sleeping_now; }

std::uint32_t Machine::reg(CoreReg r) const {
  return read_reg(impl_->cpu_state, machine_reg(r));
}

// The register may be PRIMASK, BASEPRI or another one that decides which interrupts can be taken,
// so the interrupt check is requested and the run loop looks again before the next instruction.
void Machine::set_reg(CoreReg r, std::uint32_t value) {
  write_reg(impl_->cpu_state, machine_reg(r), value);
  impl_->invalidate_idle();
  impl_->irq_check = true;
  impl_->look_again();
}

std::uint32_t Machine::fp_reg(unsigned n) const {
  if (n > 31U) {
    throw std::out_of_range("FP register s" + std::to_string(n));
  }
  return impl_->cpu_state.s[n];
}

// Needs no interrupt check, unlike set_reg(), because a floating-point data register masks
// nothing. The last valid number is 31.
void Machine::set_fp_reg(unsigned n, std::uint32_t bits) {
  if (n > 31U) {
    throw std::out_of_range("FP register s" + std::to_string(n));
  }
  impl_->cpu_state.s[n] = bits;
  impl_->invalidate_idle();
}

const std::map<unsigned, std::uint64_t>& Machine::exception_entries() const { return impl_->entries; }

void Machine::on_exception(std::function<void(const ExceptionEvent&)> observer) {
  impl_->exception_observer = std::move(observer);
}

// Holds one observer: a new one replaces the old, and an empty function turns the reports off.
void Machine::on_primask(std::function<void(const Level&)> observer) {
  impl_->primask_observer = std::move(observer);
}

EventScheduler& Machine::scheduler() { return impl_->scheduler; }

SystemControl& Machine::system_control() { return impl_->scs; }

// The same object as system_control(), seen through its interrupt line interface.
InterruptLines& Machine::interrupt_lines() { return impl_->scs; }

cpu::Core& machine_core(Machine& machine) { return machine.impl_->core; }

// Null ends the observation. The pointer is stored first because update_every_instruction() reads
// it to decide whether each instruction must be hooked. The machine does not own the observer,
// which has to outlive its use here.
void observe_instructions(Machine& machine, InstructionObserver* observer) {
  machine.impl_->instruction_observer = observer;
  machine.impl_->update_every_instruction();
}

}  // namespace korvel::emu
