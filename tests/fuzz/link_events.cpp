/*
 * Translates between the fuzzer's raw bytes and LinkEvent values, and turns events into text for
 * reports. EventReader walks the input with one position, reading an opcode and then that kind's
 * arguments. encode() goes the other way but is not an exact mirror: frames become data, and long
 * data or large pass counts are split, so the events read back can differ in kind and number. The
 * numeric value of an EventKind is its opcode, so reordering the kinds changes the meaning of
 * stored inputs.
 */
#include "link_events.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string_view>

#include "korvel/protocol/frame.hpp"

namespace korvel::fuzz {
namespace {

// Both letter cases are present, so payloads mix them. The 22 characters are chosen by a byte
// modulo 22: 10 gives 'A', 16 gives 'a' and 22 gives '0' again.
constexpr std::string_view kPayloadDigits = "0123456789ABCDEFabcdef";
// With the empty terminator the frame is left without a line ending, so bytes of a later event can
// continue or end the line.
constexpr std::string_view kTerminators[] = {"\r\n", "\r", "\n", ""};
constexpr std::uint8_t kWideSize = 0xFF;  // an event size of two more bytes follows

const char* kind_name(EventKind kind) {
  switch (kind) {
    case EventKind::data: return "data";
    case EventKind::faulty: return "faulty";
    case EventKind::frame: return "frame";
    case EventKind::event: return "event";
    case EventKind::complete: return "complete";
    case EventKind::error: return "error";
    case EventKind::arm: return "arm";
    case EventKind::abort: return "abort";
    case EventKind::transmit: return "transmit";
    case EventKind::passes: return "passes";
    case EventKind::deferred: return "deferred";
    case EventKind::foreign: return "foreign";
  }
  return "unknown";
}

}  // namespace

// At the end of the input the position stays put and 0 is returned, so next() can complete an
// event whose arguments are cut off.
std::uint8_t EventReader::byte() {
  if (at_ >= input_.size()) {
    return 0;
  }
  return input_[at_++];
}

// Each turn of the loop reads one opcode. A deferred opcode only sets the flag and goes round
// again, so several in a row act as one, and one at the very end is dropped. The bytes 10, 10, 3,
// 5 give a single deferred event of size 5.
bool EventReader::next(LinkEvent& e) {
  bool deferred = false;
  for (;;) {
    if (at_ >= input_.size()) {
      return false;
    }
    // The caller reuses the same LinkEvent, so values left from an earlier event must go;
    // otherwise old error bits would appear on a plain data event. clear() empties the bytes but
    // keeps their storage.
    e.bytes.clear();
    e.error_bits = 0;
    e.size = 0;
    e.status = 0;
    e.passes = 0;
    e.kind = static_cast<EventKind>(byte() % kEventKinds);
    switch (e.kind) {
      case EventKind::faulty:
        // The bits precede the length in the input, so they are read here before the rest is
        // shared with data.
        e.error_bits = byte();
        [[fallthrough]];
      case EventKind::data: {
        const std::size_t length = std::min<std::size_t>(byte(), input_.size() - at_);
        e.bytes.assign(input_.begin() + static_cast<std::ptrdiff_t>(at_),
                       input_.begin() + static_cast<std::ptrdiff_t>(at_ + length));
        at_ += length;
        break;
      }
      case EventKind::frame: {
        const auto sequence = static_cast<std::uint32_t>(byte() | (byte() << 8U));
        // The count is even and at most kMaxPayloadDigits, so the payload is made of whole hex
        // pairs. With a limit of 64, the byte modulo 33 would give 0 to 32 pairs.
        const std::size_t digits = 2U * (byte() % (protocol::kMaxPayloadDigits / 2U + 1U));
        std::string payload;
        for (std::size_t i = 0; i < digits; ++i) {
          // Each digit uses up an input byte of its own, between the length byte and the
          // terminator byte.
          payload.push_back(kPayloadDigits[byte() % kPayloadDigits.size()]);
        }
        const std::string_view terminator = kTerminators[byte() % std::size(kTerminators)];
        const std::string line = protocol::request_line(sequence, payload, terminator);
        e.bytes.assign(line.begin(), line.end());
        break;
      }
      case EventKind::event:
        e.size = byte();
        if (e.size == kWideSize) {
          e.size = static_cast<std::uint16_t>(byte() | (byte() << 8U));
        }
        break;
      case EventKind::complete:
        break;
      case EventKind::error:
        e.error_bits = byte();
        break;
      case EventKind::arm:
      case EventKind::abort:
      case EventKind::transmit:
        // Modulo 4 keeps the value within the four HAL_StatusTypeDef codes, 0 to 3.
        e.status = byte() % 4U;
        break;
      case EventKind::passes:
        // Adding one gives 1 to 256 passes, so a decoded event runs at least one.
        e.passes = byte() + 1U;
        break;
      case EventKind::deferred:
        deferred = true;
        continue;
      case EventKind::foreign:
        e.size = byte();
        e.error_bits = byte();
        break;
    }
    // The flag lands on whatever kind follows, including arm or passes, where the fuzzer handles
    // the event without looking at it.
    e.deferred = deferred;
    return true;
  }
}

std::vector<std::uint8_t> encode(std::span<const LinkEvent> events) {
  std::vector<std::uint8_t> out;
  // Keeps the low 8 bits of the value, so error bits of 0x104 would be written as 0x04. Wider
  // values have to be split by the caller.
  const auto put = [&out](auto value) { out.push_back(static_cast<std::uint8_t>(value)); };
  for (const LinkEvent& e : events) {
    if (e.deferred) {
      put(EventKind::deferred);
    }
    switch (e.kind) {
      case EventKind::faulty:
      case EventKind::data:
      case EventKind::frame: {
        // A frame is written as the data it stands for; longer data as
        // several events.
        std::span<const std::uint8_t> rest(e.bytes);
        // The body runs at least once, so an event without bytes is still written, with length 0.
        // A faulty event of 300 bytes becomes data with 255 bytes and then faulty with 45: the
        // bits belong to the last reception, so only the last piece carries them.
        do {
          const std::span<const std::uint8_t> piece = rest.first(std::min<std::size_t>(rest.size(), 255U));
          rest = rest.subspan(piece.size());
          const bool last = rest.empty();
          if (e.kind == EventKind::faulty && last) {
            put(EventKind::faulty);
            put(e.error_bits);
          } else {
            put(EventKind::data);
          }
          put(piece.size());
          out.insert(out.end(), piece.begin(), piece.end());
        } while (!rest.empty());
        break;
      }
      case EventKind::event:
        put(EventKind::event);
        // 0xFF marks the long form, so a size of 255 must use it too. Size 254 is written as 254,
        // 255 as 255, 255, 0, and 300 as 255, 44, 1.
        if (e.size >= kWideSize) {
          put(kWideSize);
          put(e.size & 0xFFU);
          put(e.size >> 8U);
        } else {
          put(e.size);
        }
        break;
      case EventKind::complete:
        put(EventKind::complete);
        break;
      case EventKind::error:
        put(EventKind::error);
        put(e.error_bits);
        break;
      case EventKind::arm:
      case EventKind::abort:
      case EventKind::transmit:
        put(e.kind);
        put(e.status);
        break;
      case EventKind::passes: {
        // The count is stored less one, so one event covers up to 256 passes: 600 is written as
        // 255, 255 and 87. A count of 0 writes no passes event.
        std::uint32_t left = e.passes;
        while (left > 0) {
          const std::uint32_t now = std::min<std::uint32_t>(left, 256U);
          put(EventKind::passes);
          put(now - 1U);
          left -= now;
        }
        break;
      }
      case EventKind::deferred:
        put(EventKind::deferred);
        break;
      case EventKind::foreign:
        put(EventKind::foreign);
        put(e.size);
        put(e.error_bits);
        break;
    }
  }
  return out;
}

std::string describe(const LinkEvent& e) {
  std::string text = e.deferred ? "deferred " : "";
  text += kind_name(e.kind);
  char detail[64] = "";
  switch (e.kind) {
    case EventKind::faulty:
      std::snprintf(detail, sizeof detail, " bits 0x%02lx,", static_cast<unsigned long>(e.error_bits));
      text += detail;
      [[fallthrough]];
    case EventKind::data:
    case EventKind::frame:
      text += ' ';
      for (const std::uint8_t b : e.bytes) {
        // The backslash is escaped as well, so that every "\x" in the text starts an escape: the
        // bytes 41 0d 5c print as A\x0d\x5c.
        if (b >= 0x20U && b <= 0x7EU && b != '\\') {
          text.push_back(static_cast<char>(b));
        } else {
          std::snprintf(detail, sizeof detail, "\\x%02x", static_cast<unsigned>(b));
          text += detail;
        }
      }
      // Leaves before the common return, which would append detail, still holding the bits or the
      // last escape, a second time.
      return text;
    case EventKind::event:
      std::snprintf(detail, sizeof detail, " size %u", static_cast<unsigned>(e.size));
      break;
    case EventKind::error:
      std::snprintf(detail, sizeof detail, " bits 0x%02lx", static_cast<unsigned long>(e.error_bits));
      break;
    case EventKind::arm:
    case EventKind::abort:
    case EventKind::transmit:
      std::snprintf(detail, sizeof detail, " status %lu", static_cast<unsigned long>(e.status));
      break;
    case EventKind::passes:
      std::snprintf(detail, sizeof detail, " %lu", static_cast<unsigned long>(e.passes));
      break;
    case EventKind::foreign:
      std::snprintf(detail, sizeof detail, " size %u bits 0x%02lx", static_cast<unsigned>(e.size),
                    static_cast<unsigned long>(e.error_bits));
      break;
    case EventKind::complete:
    case EventKind::deferred:
      break;
  }
  return text + detail;
}

}  // namespace korvel::fuzz
