// The Unicorn engine wrapper: opening as a Cortex-M4, maps, hooks and
// register access.
#include "engine.hpp"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace korvel::emu {

// Each slot points at the word of the same index in this object's own `batch_values_`, so the
// pointers hold only while the object stays at its address; the deleted copy operations keep that
// true.
Engine::Engine() {
  for (std::size_t i = 0; i < kBatchLimit; ++i) {
    batch_slots_[i] = &batch_values_[i];
  }
  // Plain Thumb mode and the model call before any other: UC_MODE_MCLASS
  // would give a Cortex-M33, and a later model call fails.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_), "open");
  try {
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M4), "cpu model");
  } catch (...) {
    // A constructor that throws never gets its destructor run, so the engine opened above must be
    // closed here or it would leak.
    uc_close(uc_);
    throw;
  }
}

Engine::~Engine() {
  if (uc_ != nullptr) {
    uc_close(uc_);
  }
}

void Engine::check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) {
    throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
  }
}

// The engine stores through `batch_slots_` into `batch_values_`, and only the words asked for are
// copied out. The slots lie four bytes apart, so a 64-bit register such as D0 would spill into its
// neighbour. Though const, this overwrites the buffer that write_batch uses too.
void Engine::read_batch(std::span<const int> regs, std::span<std::uint32_t> out) const {
  // 64 registers pass and 65 throw; a longer `out` is accepted and its tail left untouched.
  if (regs.size() > kBatchLimit || out.size() < regs.size()) {
    throw std::logic_error("engine register batch too large");
  }
  uc_reg_read_batch(uc_, const_cast<int*>(regs.data()), const_cast<void**>(batch_slots_.data()),
                    static_cast<int>(regs.size()));
  std::memcpy(out.data(), batch_values_.data(), regs.size() * sizeof(std::uint32_t));
}

void Engine::write_batch(std::span<const int> regs, std::span<const std::uint32_t> values) {
  if (regs.size() > kBatchLimit || values.size() < regs.size()) {
    throw std::logic_error("engine register batch too large");
  }
  std::memcpy(batch_values_.data(), values.data(), regs.size() * sizeof(std::uint32_t));
  uc_reg_write_batch(uc_, const_cast<int*>(regs.data()), batch_slots_.data(), static_cast<int>(regs.size()));
}

// For 0x61000003 the batch holds two writes: the whole value to XPSR, then 0x60000000 to
// APSR_NZCV.
void Engine::write_xpsr(std::uint32_t v) {
  RegisterWrites w;
  w.add_xpsr(v);
  write(w);
}

void Engine::write(const RegisterWrites& writes) { write_batch(writes.regs(), writes.values()); }

// Reached on the 33rd add, before anything is stored, so the 32 entries already queued stay
// intact.
void RegisterWrites::overflow() { throw std::logic_error("engine register writes: more than 32 in one batch"); }

// The engine works directly on `host` without copying it, so the caller keeps ownership and must
// keep the memory alive while it is mapped.
void Engine::map_host_memory(std::uint32_t base, std::uint32_t size, std::uint32_t perms, void* host,
                             const char* what) {
  check(uc_mem_map_ptr(uc_, base, size, perms, host), what);
}

// Both callbacks receive the same `user` pointer, and an offset from `base` rather than the full
// address.
void Engine::map_callbacks(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t on_read,
                           uc_cb_mmio_write_t on_write, void* user, const char* what) {
  check(uc_mmio_map(uc_, base, size, on_read, user, on_write, user), what);
}

void Engine::unmap(std::uint32_t base, std::uint32_t size, const char* what) {
  check(uc_mem_unmap(uc_, base, size), what);
}

void Engine::add_hook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end,
                      const char* what) {
  // The handle is dropped on return, so a hook cannot be removed singly and lasts until the engine
  // is closed.
  uc_hook h = 0;
  check(uc_hook_add(uc_, &h, type, callback, user, begin, end), what);
}

int Engine::reg_id(CoreReg r) {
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
  // Reached only by a value that matches no enumerator, such as one cast from an integer.
  return UC_ARM_REG_INVALID;
}

}  // namespace korvel::emu
