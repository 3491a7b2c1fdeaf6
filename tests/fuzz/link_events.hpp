// The input of the link fuzzers: a sequence of events on the link, each an
// opcode byte and its arguments. Decoding never fails: an opcode is taken
// modulo the number of kinds, and an argument missing at the end of the
// input reads as 0 (a short data run is cut at the end of the input).
//
//   data      length, bytes        the image's data callback delivers the
//                                  bytes (one per reception, or chunks of
//                                  up to 32), without error
//   faulty    bits, length, bytes  the same, with error bits on the last
//                                  reception
//   frame     sequence(2), payload length, terminator
//                                  a valid frame built here, delivered as data
//   event     size(1, or 3 when 0xFF)   HAL_UARTEx_RxEventCallback with any size
//   complete                       HAL_UART_RxCpltCallback with no byte stored
//   error     bits                 an error interrupt without data
//   arm       status               the next arming returns this status
//   abort     status               the next abort returns this status
//   transmit  status               the next transmit returns this status
//   passes    count                count + 1 passes of the main loop
//   deferred                       the next event happens inside the next
//                                  pass, right after the recovery service
//   foreign   size, bits           callbacks for another UART's handle
//
// An event that is not deferred happens between two passes, before the
// next pass's recovery service: in the firmware, an interrupt anywhere after
// the previous pass took its byte. A deferred one happens after that
// recovery service, before the pass takes its byte: an interrupt that became
// pending while the service held interrupts masked. An interrupt anywhere
// else in a pass acts on the link state as one of the two.
//
// The encoder (encode) writes the same format, for the seed corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace korvel::fuzz {

enum class EventKind : std::uint8_t {
  data,
  faulty,
  frame,
  event,
  complete,
  error,
  arm,
  abort,
  transmit,
  passes,
  deferred,
  foreign,
};
inline constexpr std::uint8_t kEventKinds = static_cast<std::uint8_t>(EventKind::foreign) + 1U;

struct LinkEvent {
  EventKind kind = EventKind::data;
  std::vector<std::uint8_t> bytes;  // data, faulty, frame: what the host sends
  std::uint32_t error_bits = 0;     // faulty, error, foreign
  std::uint16_t size = 0;           // event, foreign: the Size argument
  std::uint32_t status = 0;         // arm, abort, transmit: a HAL_StatusTypeDef value
  std::uint32_t passes = 0;         // passes
  bool deferred = false;            // set on the event after a `deferred`
};

// Reads events from an input until it is used up.
class EventReader {
 public:
  explicit EventReader(std::span<const std::uint8_t> input) : input_(input) {}
  // The next event, written over `event` (whose storage it reuses); false,
  // and `event` unspecified, once the input is used up.
  bool next(LinkEvent& event);

 private:
  std::uint8_t byte();
  std::span<const std::uint8_t> input_;
  std::size_t at_ = 0;
};

// The input that decodes to `events` (the deferred flag as a `deferred`
// event before the one it marks).
std::vector<std::uint8_t> encode(std::span<const LinkEvent> events);

// One line of text for a report, e.g. "faulty bits 0x04, 13 bytes".
std::string describe(const LinkEvent& event);

}  // namespace korvel::fuzz
