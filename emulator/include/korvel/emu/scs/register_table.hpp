// The register tables of the system control space's devices (SysTick, the
// NVIC, the SCB), in the shape of the peripheral models' tables: one row
// per register, or per run of registers of one kind (ISER0-ISER7), with its
// name, its offset in the SCS, the number of words, the access widths it
// takes, its reset value, whether a read is pure, and the device's member
// functions that read and write it:
//
//   constexpr ScsRegister<SysTick> kRegisters[] = {
//     // name      offset words widths     reset read          write              pure
//     {"SYST_RVR", 0x014, 1,    kWordOnly, 0U,   &SysTick::rvr, &SysTick::set_rvr, false},
//   };
//
// Reads and writes get the index of the word within the row. A row without
// a read function refuses reads as a register this board does not model,
// one without a write function refuses writes as a read-only register.
// A row that takes bytes and halfwords (the priorities) reads as words, of
// which an access takes its lanes, and writes through its lanes function,
// which sees the access as it came. Refusals name the register:
// "SCS <register>: <text>".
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
  std::uint32_t words = 1;
  std::uint8_t widths = kWordOnly;
  std::uint32_t reset = 0;
  std::uint32_t (Device::*read)(unsigned word) = nullptr;
  WriteResult (Device::*write)(unsigned word, std::uint32_t value) = nullptr;
  bool pure_read = false;
  // Rows that take narrower accesses: the write of `width` bytes at `offset`.
  WriteResult (Device::*write_lanes)(std::uint32_t offset, unsigned width, std::uint32_t value) = nullptr;
};

// The row of `table` that holds `offset`, nullptr when there is none.
template <class Device>
const ScsRegister<Device>* find_register(std::span<const ScsRegister<Device>> table, std::uint32_t offset) {
  for (const ScsRegister<Device>& r : table) {
    if (offset >= r.offset && offset - r.offset < 4U * r.words) {
      return &r;
    }
  }
  return nullptr;
}

// "SCS <register>: <text>"
inline AccessError refuse(std::string_view reg, const std::string& text) {
  return AccessError{"SCS " + std::string(reg) + ": " + text};
}

// The name of word `word` of a row: "ISER2", or the row's name for a row of one.
template <class Device>
std::string register_name(const ScsRegister<Device>& r, unsigned word) {
  return r.words == 1U ? std::string(r.name) : std::string(r.name) + std::to_string(word);
}

// The refusals of an access no row takes.
inline AccessError refuse_width(std::string_view access, unsigned width, std::uint32_t offset) {
  return AccessError{"SCS: " + std::to_string(width) + "-byte " + std::string(access) + " at offset " +
                     format_hex_short(offset) + " (only word accesses here)"};
}
inline AccessError refuse_unaligned(std::string_view access, unsigned width, std::uint32_t offset) {
  return AccessError{"SCS: unaligned " + std::to_string(width) + "-byte " + std::string(access) + " at offset " +
                     format_hex_short(offset)};
}
inline AccessError refuse_unmodelled_read(std::uint32_t base, std::uint32_t offset) {
  return AccessError{"SCS: read of offset " + format_hex_short(offset) + " (address " + format_hex(base + offset) +
                     "), a register this board does not model"};
}
inline AccessError refuse_unmodelled_write(std::uint32_t base, std::uint32_t offset, std::uint32_t value) {
  return AccessError{"SCS: write of " + format_hex(value) + " to offset " + format_hex_short(offset) + " (address " +
                     format_hex(base + offset) + "), a register this board does not model"};
}

inline bool takes_lanes(std::uint8_t widths) { return (widths & (kWidth8 | kWidth16)) != 0U; }
inline bool aligned_access(std::uint32_t offset, unsigned width) {
  return (width == 1U || width == 2U || width == 4U) && (offset % width) == 0U;
}

// An access through `table`: the row's behaviour, or the refusal of an
// access the row does not take, of an offset without a row, of a read of
// a row without a read function and of a write of a read-only row.
// `base` names addresses in refusals.
template <class Device>
ReadResult read_register(Device& device, std::span<const ScsRegister<Device>> table, std::uint32_t base,
                         std::uint32_t offset, unsigned width) {
  const ScsRegister<Device>* r = find_register(table, offset);
  if (r != nullptr && takes_lanes(r->widths)) {
    if (!aligned_access(offset, width)) {
      return refuse_unaligned("read", width, offset);
    }
    const std::uint32_t word = (device.*(r->read))((offset - r->offset) / 4U);
    const std::uint32_t lanes = width >= 4U ? 0xFFFFFFFFU : (1U << (8U * width)) - 1U;
    return (word >> (8U * (offset & 3U))) & lanes;
  }
  if (width != 4U || (offset & 3U) != 0U) {
    return refuse_width("read", width, offset);
  }
  if (r == nullptr || r->read == nullptr) {
    return refuse_unmodelled_read(base, offset);
  }
  return (device.*(r->read))((offset - r->offset) / 4U);
}

template <class Device>
WriteResult write_register(Device& device, std::span<const ScsRegister<Device>> table, std::uint32_t base,
                           std::uint32_t offset, unsigned width, std::uint32_t value) {
  const ScsRegister<Device>* r = find_register(table, offset);
  if (r != nullptr && takes_lanes(r->widths)) {
    if (!aligned_access(offset, width)) {
      return refuse_unaligned("write", width, offset);
    }
    return (device.*(r->write_lanes))(offset, width, value);
  }
  if (width != 4U || (offset & 3U) != 0U) {
    return refuse_width("write", width, offset);
  }
  if (r == nullptr) {
    return refuse_unmodelled_write(base, offset, value);
  }
  const unsigned word = (offset - r->offset) / 4U;
  if (r->write == nullptr) {
    return refuse(register_name(*r, word), "write to a read-only register");
  }
  return (device.*(r->write))(word, value);
}

// Whether a read at `offset` is pure, as its row says; false without a row.
template <class Device>
bool read_is_pure(std::span<const ScsRegister<Device>> table, std::uint32_t offset) {
  const ScsRegister<Device>* r = find_register(table, offset);
  return r != nullptr && r->pure_read;
}

}  // namespace korvel::emu::scs
