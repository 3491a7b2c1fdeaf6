// The register tables of the system control space's devices (SysTick, the
// NVIC, the SCB), in the shape of the peripheral models' tables: one row
// per register with its name, its offset in the SCS, the access widths it
// takes, its reset value, whether a read is pure, and the device's member
// functions that read and write it:
//
//   constexpr ScsRegister<SysTick> kRegisters[] = {
//     // name       offset  widths     reset  read             write             pure
//     {"SYST_RVR",  0x014,  kWordOnly, 0U,    &SysTick::rvr,   &SysTick::set_rvr, false},
//   };
//
// A row without a read function refuses reads, one without a write
// function refuses writes as "a read-only register". Refusals name the
// register: "SCS <register>: <text>".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvel/emu/hex.hpp"
#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/peripherals/register_block.hpp"

namespace korvel::emu::scs {

template <class Device>
struct ScsRegister {
  std::string_view name;
  std::uint32_t offset = 0;  // from the SCS base, 0xE000E000
  std::uint8_t widths = kWordOnly;
  std::uint32_t reset = 0;
  std::uint32_t (Device::*read)() = nullptr;
  WriteResult (Device::*write)(std::uint32_t value) = nullptr;
  bool pure_read = false;
};

// The row of `table` at `offset`, nullptr when there is none.
template <class Device>
const ScsRegister<Device>* find_register(std::span<const ScsRegister<Device>> table, std::uint32_t offset) {
  for (const ScsRegister<Device>& r : table) {
    if (r.offset == offset) {
      return &r;
    }
  }
  return nullptr;
}

// "SCS <register>: <text>"
inline AccessError refuse(std::string_view reg, const std::string& text) {
  return AccessError{"SCS " + std::string(reg) + ": " + text};
}

// The refusals of an access no row takes.
inline AccessError refuse_width(std::string_view access, unsigned width, std::uint32_t offset) {
  return AccessError{"SCS: " + std::to_string(width) + "-byte " + std::string(access) + " at offset " +
                     format_hex_short(offset) + " (only word accesses here)"};
}
inline AccessError refuse_unmodelled_read(std::uint32_t base, std::uint32_t offset) {
  return AccessError{"SCS: read of offset " + format_hex_short(offset) + " (address " + format_hex(base + offset) +
                     "), a register this board does not model"};
}
inline AccessError refuse_unmodelled_write(std::uint32_t base, std::uint32_t offset, std::uint32_t value) {
  return AccessError{"SCS: write of " + format_hex(value) + " to offset " + format_hex_short(offset) + " (address " +
                     format_hex(base + offset) + "), a register this board does not model"};
}

// A word access through `table`: the row's behaviour, or the refusal of an
// access of another width, of an offset without a row, of a read of a
// write-only row and of a write of a read-only row.
template <class Device>
ReadResult read_word(Device& device, std::span<const ScsRegister<Device>> table, std::uint32_t base,
                     std::uint32_t offset, unsigned width) {
  if (width != 4U || (offset & 3U) != 0U) {
    return refuse_width("read", width, offset);
  }
  const ScsRegister<Device>* r = find_register(table, offset);
  if (r == nullptr || r->read == nullptr) {
    return refuse_unmodelled_read(base, offset);
  }
  return (device.*(r->read))();
}

template <class Device>
WriteResult write_word(Device& device, std::span<const ScsRegister<Device>> table, std::uint32_t base,
                       std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (width != 4U || (offset & 3U) != 0U) {
    return refuse_width("write", width, offset);
  }
  const ScsRegister<Device>* r = find_register(table, offset);
  if (r == nullptr) {
    return refuse_unmodelled_write(base, offset, value);
  }
  if (r->write == nullptr) {
    return refuse(r->name, "write to a read-only register");
  }
  return (device.*(r->write))(value);
}

}  // namespace korvel::emu::scs
