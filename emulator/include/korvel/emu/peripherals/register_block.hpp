// Register tables and the strict access rules every peripheral model shares.
//
// A model describes its registers as a table that reads like the chip's
// documentation and derives from RegisterBlock, which decodes the bus access
// and refuses everything the table does not allow before the model sees it:
//
//   constexpr BitField kCrFields[] = {{"HSION", 0}, {"HSIRDY", 1}, {"HSITRIM", 3, 5}, ...};
//   constexpr RegisterInfo kRegisters[] = {
//     // name  offset reset  writable    read-only   fixed       fields
//     {"CR",   0x00,  0x83,  0x01010000, 0x0202FF02, 0x000C00F9, kCrFields},
//   };
//
// Every bit of a register is one of:
// - writable:  software sets and clears it, the model implements it;
// - read-only: set and cleared by the hardware (status). A write may carry
//              back the value it last read (a read-modify-write does), a 1
//              the register does not show is refused;
// - fixed:     the chip has it but the model does not implement what it
//              does; only its reset value may be written;
// - reserved:  everything else; must be written 0.
// Register kinds: ReadWrite (reads give the register's value), ReadOnly
// (every write refused), WriteOnly (reads give 0; a write acts, nothing is
// stored, as BSRR or ICR) and Unmodelled (the chip has it, the model does
// not: every access is refused, naming it).
//
// A register whose reads have no side effect and whose value changes only
// by writes and scheduled events is marked kPureRead (status registers
// like USART ISR are; a data register whose read clears a flag is not).
//
// Access widths are per register, a set of 1, 2 and 4 bytes; narrower
// accesses must be aligned to their width. A narrow write to a ReadWrite
// register keeps the other bytes, to a WriteOnly register it writes zeros
// in them. The model's hooks see whole registers only.
//
// Refusals are AccessError values naming the block, the register and the
// bits, e.g. "RCC CR: write of 1 to read-only bit HSERDY".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu {

// A named field of a register, for messages: bits [lsb + width - 1 : lsb].
struct BitField {
  std::string_view name;
  std::uint8_t lsb = 0;
  std::uint8_t width = 1;
};

enum class RegisterKind : std::uint8_t { ReadWrite, ReadOnly, WriteOnly, Unmodelled };

// Sets of access widths.
inline constexpr std::uint8_t kWidth8 = 1U << 1U;
inline constexpr std::uint8_t kWidth16 = 1U << 2U;
inline constexpr std::uint8_t kWidth32 = 1U << 4U;
inline constexpr std::uint8_t kWordOnly = kWidth32;
inline constexpr std::uint8_t kHalfOrWord = kWidth16 | kWidth32;
inline constexpr std::uint8_t kAnyWidth = kWidth8 | kWidth16 | kWidth32;

// RegisterInfo::pure_read
inline constexpr bool kPureRead = true;

struct RegisterInfo {
  std::string_view name;
  std::uint32_t offset = 0;
  std::uint32_t reset = 0;
  std::uint32_t writable = 0;
  std::uint32_t read_only = 0;
  std::uint32_t fixed = 0;
  std::span<const BitField> fields = {};
  RegisterKind kind = RegisterKind::ReadWrite;
  std::uint8_t widths = kWordOnly;
  // A read changes nothing and gives a value that changes only by writes
  // and scheduled events (see Peripheral::read_is_pure): kPureRead.
  bool pure_read = false;

  constexpr std::uint32_t reserved() const { return ~(writable | read_only | fixed); }
};

// Names the bits of `mask` by the fields that hold them ("HSERDY, PLLRDY";
// "bit 29" where no field is named).
std::string describe_bits(std::span<const BitField> fields, std::uint32_t mask);

class RegisterBlock : public Peripheral {
 public:
  RegisterBlock(std::string name, std::uint32_t base, std::uint32_t size,
                std::span<const RegisterInfo> registers);

  std::string_view name() const final { return name_; }
  std::uint32_t base() const final { return base_; }
  std::uint32_t size() const final { return size_; }
  ReadResult read(std::uint32_t offset, unsigned width) final;
  WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t value) final;
  // The table's pure_read flag of the register at `offset`; false where
  // there is none.
  bool read_is_pure(std::uint32_t offset) const final;

  std::span<const RegisterInfo> registers() const { return registers_; }

 protected:
  // Index into the table of the register at `offset`, or -1.
  int index_of(std::uint32_t offset) const;

  // Refuses every access while the block has no clock (nullptr: clocked).
  virtual const char* clock_off_reason() const { return nullptr; }
  // The register's value; a read may have side effects (RDR clears RXNE).
  virtual std::uint32_t read_register(unsigned index) = 0;
  // The register's value without side effects.
  virtual std::uint32_t peek_register(unsigned index) const = 0;
  // A write that passed the table's checks. `value` is the whole register;
  // `lanes` has the bytes the access wrote. The model may still refuse it.
  virtual WriteResult write_register(unsigned index, std::uint32_t value, std::uint32_t lanes) = 0;

  // "<block> <register>: <text>"
  AccessError refuse(unsigned index, std::string_view text) const;
  AccessError refuse_bits(unsigned index, std::string_view what, std::uint32_t mask) const;
  const RegisterInfo& info(unsigned index) const { return registers_[index]; }
  // Forget read-back values (at reset).
  void clear_last_reads();

 private:
  std::string name_;
  std::uint32_t base_;
  std::uint32_t size_;
  std::span<const RegisterInfo> registers_;
  std::vector<std::int8_t> slot_;        // offset / 4 -> index, -1 for none
  std::vector<std::uint32_t> last_read_;  // per register, for read-modify-write of read-only bits
};

}  // namespace korvel::emu
