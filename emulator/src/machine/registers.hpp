// The machine's names for the core's registers, one flat numbering that
// the idle skip's snapshots, the debugger's accessors and exception entry
// share, with reads and writes over the core's State.
#pragma once

#include <cstdint>

#include "cpu/core.hpp"

namespace korvel::emu {

enum class Reg : std::uint8_t {
  R0, R1, R2, R3, R4, R5, R6, R7, R8, R9, R10, R11, R12, SP, LR, PC,
  XPSR, MSP, PSP, CONTROL, PRIMASK, BASEPRI, FAULTMASK, FPSCR,
  S0,  // S0 to S31 follow in order
};

constexpr Reg core_reg(unsigned n) { return static_cast<Reg>(n); }
constexpr Reg fp_reg_id(unsigned n) { return static_cast<Reg>(static_cast<unsigned>(Reg::S0) + n); }

inline std::uint32_t read_reg(const cpu::State& s, Reg r) {
  const auto n = static_cast<unsigned>(r);
  if (n < 16U) {
    return s.r[n];
  }
  switch (r) {
    case Reg::XPSR: return s.xpsr();
    case Reg::MSP: return s.msp();
    case Reg::PSP: return s.psp();
    case Reg::CONTROL: return s.control;
    case Reg::PRIMASK: return s.primask;
    case Reg::BASEPRI: return s.basepri;
    case Reg::FAULTMASK: return s.faultmask;
    case Reg::FPSCR: return s.fpscr;
    default: return s.s[(n - static_cast<unsigned>(Reg::S0)) & 31U];
  }
}

// A write as a debugger or the exception model makes it: PC without bit 0,
// xPSR in its three parts, CONTROL and the stack pointers with their
// banking.
inline void write_reg(cpu::State& s, Reg r, std::uint32_t v) {
  const auto n = static_cast<unsigned>(r);
  if (n < 15U) {
    s.r[n] = n == 13U ? v & ~3U : v;
    return;
  }
  switch (r) {
    case Reg::PC: s.r[15] = v & ~1U; return;
    case Reg::XPSR: s.set_xpsr(v); return;
    case Reg::MSP: s.set_msp(v); return;
    case Reg::PSP: s.set_psp(v); return;
    case Reg::CONTROL: s.set_control(v); return;
    case Reg::PRIMASK: s.primask = v & 1U; return;
    case Reg::BASEPRI: s.basepri = v & 0xFFU; return;
    case Reg::FAULTMASK: s.faultmask = v & 1U; return;
    case Reg::FPSCR: s.fpscr = v; return;
    default: s.s[(n - static_cast<unsigned>(Reg::S0)) & 31U] = v; return;
  }
}

}  // namespace korvel::emu
