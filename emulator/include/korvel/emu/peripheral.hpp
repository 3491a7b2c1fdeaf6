// The seam between the board emulator's core and its peripheral models:
// the scheduler they put timed events on, the interrupt lines they raise,
// and the register access the bus hands them. Board time: time.hpp.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "korvel/emu/time.hpp"

namespace korvel::emu {

// Timed events on the board's time line. Events due at the same time run in
// the order they were scheduled. An action may schedule further events.
class Scheduler {
 public:
  using Id = std::uint64_t;
  virtual ~Scheduler() = default;
  virtual Time now() const = 0;
  virtual Id at(Time when, std::function<void()> action) = 0;
  virtual void cancel(Id id) = 0;
};

// Device interrupt lines into the NVIC, level-sensitive: while a line is
// high the interrupt is pending again after each return from its handler.
class InterruptLines {
 public:
  virtual ~InterruptLines() = default;
  virtual void set_level(unsigned irq, bool high) = 0;
};

// Why a peripheral refused an access: an address, width or bit that the
// model does not know. The bus stops the run and reports it with the PC.
struct AccessError {
  std::string reason;
};

using ReadResult = std::variant<std::uint32_t, AccessError>;
using WriteResult = std::optional<AccessError>;  // nullopt: accepted

// One memory-mapped peripheral: a block of registers at a fixed base. The
// bus hands it the offset within its block and the width in bytes (1, 2 or
// 4). A model accepts exactly the accesses the chip defines and refuses the
// rest.
class Peripheral {
 public:
  virtual ~Peripheral() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t base() const = 0;
  virtual std::uint32_t size() const = 0;  // bytes
  virtual ReadResult read(std::uint32_t offset, unsigned width) = 0;
  virtual WriteResult write(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  virtual void reset() = 0;
  // Whether a read at `offset` is pure: it changes nothing in the model,
  // and the value it gives changes only by a write or a scheduled event
  // (not by time alone). The idle skip repeats polling passes that read
  // only such registers.
  virtual bool read_is_pure(std::uint32_t /*offset*/) const { return false; }
};

}  // namespace korvel::emu
