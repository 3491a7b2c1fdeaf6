// The Unicorn engine as the machine's CPU: opened as a Cortex-M4 in Thumb
// state, with the calls the machine makes on it. Register ids are
// Unicorn's (UC_ARM_REG_*). Two engine traps are handled here for every
// caller: a PC written with bit 0 clear would put the engine into ARM
// state (write_pc sets it), and an IPSR/xPSR write does not refresh the
// engine's cached mode (write_xpsr follows it by a write of APSR_NZCV
// with the flags just written, which makes the engine rebuild it; a
// RegisterWrites batch does the same). Errors of set-up calls throw
// std::runtime_error naming the call.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <span>

#include "korvel/emu/machine.hpp"

namespace korvel::emu {

// Register writes made in one engine call, in the order they were added,
// with the traps handled as by Engine's single writes.
class RegisterWrites {
 public:
  static constexpr std::size_t kCapacity = 32;
  void add(int reg, std::uint32_t value) {
    if (n_ == kCapacity) {
      overflow();
    }
    regs_[n_] = reg;
    values_[n_] = value;
    ++n_;
  }
  void add_pc(std::uint32_t pc) { add(UC_ARM_REG_PC, pc | 1U); }
  // xPSR, then its flags again as APSR_NZCV: that write makes the engine
  // rebuild the mode it caches (handler or thread, and with it the
  // privilege of the code it translates), which an xPSR write leaves as
  // it was; it changes nothing else.
  void add_xpsr(std::uint32_t xpsr) {
    add(UC_ARM_REG_XPSR, xpsr);
    add(UC_ARM_REG_APSR_NZCV, xpsr & 0xF0000000U);
  }
  std::span<const int> regs() const { return {regs_.data(), n_}; }
  std::span<const std::uint32_t> values() const { return {values_.data(), n_}; }

 private:
  [[noreturn]] static void overflow();
  std::array<int, kCapacity> regs_{};
  std::array<std::uint32_t, kCapacity> values_{};
  std::size_t n_ = 0;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  uc_engine* handle() const { return uc_; }
  static void check(uc_err err, const char* what);

  std::uint32_t read(int reg) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, reg, &v);
    return v;
  }
  void write(int reg, std::uint32_t v) { uc_reg_write(uc_, reg, &v); }
  void write_pc(std::uint32_t pc) { write(UC_ARM_REG_PC, pc | 1U); }
  void write_xpsr(std::uint32_t v);
  // The registers `regs` (at most kBatchLimit) into `out`, or from
  // `values` in their order, in one call each.
  static constexpr std::size_t kBatchLimit = 64;
  void read_batch(std::span<const int> regs, std::span<std::uint32_t> out) const;
  void write_batch(std::span<const int> regs, std::span<const std::uint32_t> values);
  void write(const RegisterWrites& writes);

  // Guest memory as the engine sees it; false where nothing is mapped.
  bool read_memory(std::uint32_t address, void* out, std::size_t n) const {
    return uc_mem_read(uc_, address, out, n) == UC_ERR_OK;
  }
  bool write_memory(std::uint32_t address, const void* bytes, std::size_t n) {
    return uc_mem_write(uc_, address, bytes, n) == UC_ERR_OK;
  }

  void map_host_memory(std::uint32_t base, std::uint32_t size, std::uint32_t perms, void* host, const char* what);
  void map_callbacks(std::uint32_t base, std::uint32_t size, uc_cb_mmio_read_t on_read, uc_cb_mmio_write_t on_write,
                     void* user, const char* what);
  void unmap(std::uint32_t base, std::uint32_t size, const char* what);
  // A hook over [begin, end] (begin 1, end 0: everywhere).
  void add_hook(int type, void* callback, void* user, std::uint64_t begin, std::uint64_t end, const char* what);
  // Forgets the translated code of [begin, end) so that it is translated again.
  void drop_translations(std::uint64_t begin, std::uint64_t end) { uc_ctl_remove_cache(uc_, begin, end); }

  // Runs from `pc` (Thumb) until stop() or an error.
  uc_err start(std::uint32_t pc) { return uc_emu_start(uc_, pc | 1U, kNoExit, 0, 0); }
  // Only from a code or interrupt hook, never from a memory callback (the
  // access would be repeated on resume).
  void stop() { uc_emu_stop(uc_); }

  static int reg_id(CoreReg r);

 private:
  static constexpr std::uint32_t kNoExit = 0xFFFFFFFFU;  // never a Thumb PC
  uc_engine* uc_ = nullptr;
  // The engine's batch calls take one pointer per register: these point
  // at the words of `batch_values_` once and for all, so that a batch
  // costs a copy of its values and not the setting up of its pointers.
  mutable std::array<std::uint32_t, kBatchLimit> batch_values_{};
  std::array<void*, kBatchLimit> batch_slots_{};
};

}  // namespace korvel::emu
