// A byte on a serial line: the one record of it from the front end to the
// wire and back, whether a host sends it, a USART shifts it out or a
// receiver decodes it.
//
//   korvel::emu::LineByte b{.value = 'S', .fault = korvel::emu::ByteFault::Framing};
//   board.send(std::span(&b, 1));                 // the stop bit goes out low
//   for (const korvel::emu::LineByte& r : board.host().received())
//     if (has(r.fault, korvel::emu::ByteFault::Noise)) ...;
//
// To send, a byte names its value, the faults to put on it and the idle
// line before it (gap_before); its times are the line's to choose. On the
// line, a byte has its times and the faults it carries: those the sender
// put on it, or those the receiver found in it.
#pragma once

#include <cstdint>

#include "korvel/emu/time.hpp"

namespace korvel::emu {

// The faults of a byte on the line, as a set of flags (None: a clean byte).
enum class ByteFault : std::uint8_t {
  None = 0,
  Framing = 1U << 0U,  // the stop bit is low: a receiver flags a framing error (FE)
  Noise = 1U << 1U,    // a glitch inside a data bit: a receiver flags noise (NF)
};

constexpr ByteFault operator|(ByteFault a, ByteFault b) {
  return static_cast<ByteFault>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
// Whether `faults` holds every flag of `flag`.
constexpr bool has(ByteFault faults, ByteFault flag) {
  return (static_cast<unsigned>(faults) & static_cast<unsigned>(flag)) == static_cast<unsigned>(flag);
}

struct LineByte {
  std::uint8_t value = 0;
  ByteFault fault = ByteFault::None;
  // To send: idle line before its start bit, after the byte before it and
  // after the time it is queued (0: back to back). The host's record of a
  // sent byte keeps it; a decoded or shifted-out byte has 0.
  Time gap_before = 0;
  Time start = 0;            // the falling edge of its start bit
  Time end = 0;              // the end of its stop bit
  // Its number, from 0, among the bytes that sent or decoded it since reset:
  // the host end of the line numbers what it sends and what it receives, a
  // USART what it shifts out.
  std::uint64_t index = 0;

  friend bool operator==(const LineByte&, const LineByte&) = default;
};

}  // namespace korvel::emu
