// The system control block: CPUID, ICSR, VTOR, AIRCR (the write key
// 0x05FA is required; reset requests are refused), SCR, CCR (a write may
// only change UNALIGN_TRP and DIV_0_TRP), SHPR1-3 as bytes, halfwords or
// words, SHCSR (the fault enables), CFSR/HFSR (read, write 1 to clear),
// CPACR (CP10/CP11), and the FP context registers FPCCR, FPCAR and FPDSCR.
// The exception state its registers show (pending and active exceptions,
// priorities, grouping) is the NVIC's.
#pragma once

#include <cstdint>
#include <span>

#include "korvel/emu/exception_numbers.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/scs/nvic.hpp"
#include "korvel/emu/scs/register_table.hpp"

namespace korvel::emu::scs {

class Scb {
 public:
  static constexpr std::uint32_t kCpuid = 0x410FC241U;  // Cortex-M4 r0p1

  // `scs_base` names addresses in refusals.
  Scb(Nvic& nvic, std::uint32_t scs_base) : nvic_(nvic), scs_base_(scs_base) {}

  // Accesses at the SCS offsets neither SysTick nor the NVIC holds,
  // refused as the SCS refuses them.
  ReadResult read(std::uint32_t offset, unsigned width);
  WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t value);
  bool read_is_pure(std::uint32_t offset) const;
  // Every register to its reset value; the change listener is not called.
  void reset();

  std::uint32_t vtor() const { return vtor_; }
  std::uint32_t ccr() const { return ccr_; }
  // FPCCR, FPCAR and FPDSCR live in the core that uses them once bound,
  // else in words of its own.
  void bind_fp_context(std::uint32_t& fpccr, std::uint32_t& fpcar, std::uint32_t& fpdscr) {
    fpccr_ = &fpccr;
    fpcar_ = &fpcar;
    fpdscr_ = &fpdscr;
  }
  bool fp_access() const { return ((cpacr_ >> 20U) & 0xFU) == 0xFU; }  // CP10 and CP11 full access
  bool fault_enabled(unsigned exception) const;  // MemManage, BusFault, UsageFault in SHCSR
  void record_usage_fault(std::uint32_t ufsr_bits);  // CFSR[31:16]
  void record_bus_fault(std::uint32_t bfsr_bits);    // CFSR[15:8]
  void record_forced_hard_fault();                   // HFSR FORCED

  // Register behaviour, named in the table.
  std::uint32_t cpuid(unsigned word);
  std::uint32_t icsr(unsigned word);
  WriteResult set_icsr(unsigned word, std::uint32_t value);
  std::uint32_t vtor_word(unsigned word);
  WriteResult set_vtor(unsigned word, std::uint32_t value);
  std::uint32_t aircr(unsigned word);
  WriteResult set_aircr(unsigned word, std::uint32_t value);
  std::uint32_t scr(unsigned word);
  WriteResult set_scr(unsigned word, std::uint32_t value);
  std::uint32_t ccr_word(unsigned word);
  WriteResult set_ccr(unsigned word, std::uint32_t value);
  std::uint32_t shpr(unsigned word);
  WriteResult write_shpr(std::uint32_t offset, unsigned width, std::uint32_t value);
  std::uint32_t shcsr(unsigned word);
  WriteResult set_shcsr(unsigned word, std::uint32_t value);
  std::uint32_t cfsr(unsigned word);
  WriteResult clear_cfsr(unsigned word, std::uint32_t value);
  std::uint32_t hfsr(unsigned word);
  WriteResult clear_hfsr(unsigned word, std::uint32_t value);
  std::uint32_t cpacr(unsigned word);
  WriteResult set_cpacr(unsigned word, std::uint32_t value);
  std::uint32_t fpccr(unsigned word);
  WriteResult set_fpccr(unsigned word, std::uint32_t value);
  std::uint32_t fpcar(unsigned word);
  WriteResult set_fpcar(unsigned word, std::uint32_t value);
  std::uint32_t fpdscr(unsigned word);
  WriteResult set_fpdscr(unsigned word, std::uint32_t value);

  static const std::span<const ScsRegister<Scb>> registers;

 private:
  Nvic& nvic_;
  std::uint32_t scs_base_;
  std::uint32_t vtor_ = 0;
  std::uint32_t scr_ = 0;
  std::uint32_t ccr_ = 0x200U;
  std::uint32_t shcsr_enables_ = 0;
  std::uint32_t cfsr_ = 0;
  std::uint32_t hfsr_ = 0;
  std::uint32_t cpacr_ = 0;
  std::uint32_t own_fpccr_ = 0;
  std::uint32_t own_fpcar_ = 0;
  std::uint32_t own_fpdscr_ = 0;
  std::uint32_t* fpccr_ = &own_fpccr_;
  std::uint32_t* fpcar_ = &own_fpcar_;
  std::uint32_t* fpdscr_ = &own_fpdscr_;
};

}  // namespace korvel::emu::scs
