// An access the machine refused, or an engine failure. The run stops with
// BusError or CpuError and the machine keeps the report until reset().
//
// Every message has one shape: what was attempted, with its width, address
// and value where it has them ("4-byte write of 0x00000001 at
// 0x48001800"), the PC in parentheses ("(PC 0x20009004)"), then after a
// colon why it was refused; a model's refusal starts with the block and
// register it names ("USART1 ...: ..."). Addresses, PCs and values are in
// the one hex format of hex.hpp.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::emu {

struct FaultReport {
  std::uint32_t pc = 0;
  std::uint32_t address = 0;
  unsigned width = 0;   // bytes; 0 when not a memory access
  bool write = false;
  std::string message;  // names the register or region, the address, the width and the PC
};

}  // namespace korvel::emu
