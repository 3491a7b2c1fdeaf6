// The link fuzzer: the firmware's main module, unchanged, on the fake
// platform, driven by an input that encodes a sequence of link events
// (link_events.hpp), and held to the model of link_model.hpp after every
// event: every link word, the bytes queued in the ring, the line in
// progress, every reply byte for byte with its result, the LED toggles, the
// arming and abort calls, and interrupts unmasked between passes. On every
// pass of the main loop, right after the recovery service, the invariants
// of the link state are checked as well. Any difference prints the events
// that led to it and aborts, which libFuzzer reports as a finding.
//
// Built once per image (KORVEL_IDLE_IT 1 is korvel_chunk, 0 korvel_byte).
// Each input starts from the state after reset: the fake and the link state
// are zeroed, as the unit tests do, and start-up runs again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "korvel_fake.h"
#include "link_events.hpp"
#include "link_model.hpp"
#include "link_state.h"
#include "usart.h"

// The firmware's main under its host name (see CMakeLists.txt).
int korvel_firmware_main();

namespace {

using korvel::fuzz::EventKind;
using korvel::fuzz::LinkEvent;
using korvel::fuzz::LinkModel;

constexpr bool kChunkImage = KORVEL_IDLE_IT != 0;
constexpr const char* kImageName = kChunkImage ? "korvel_chunk" : "korvel_byte";
constexpr std::size_t kChunkSize = 32;
constexpr std::uint32_t kMaxPassesPerInput = 4096;
constexpr std::uint32_t kMaxDiscardPerResync = 255;
constexpr std::uint32_t kTransmitTimeoutMs = 100;
constexpr std::uint32_t kForeignUartBase = 0x40004400U;  // USART2, which the firmware does not use

UART_HandleTypeDef foreign_uart;
std::vector<LinkEvent> history;  // the events of the current input so far

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "link fuzzer, %s: %s\nafter these events:\n", kImageName, what.c_str());
  for (const LinkEvent& e : history) {
    std::fprintf(stderr, "  %s\n", korvel::fuzz::describe(e).c_str());
  }
  std::abort();
}

// What must hold of the firmware's link state at any pass boundary,
// whatever happened before.
std::string invariant_faults() {
  std::string faults;
  const auto check = [&faults](bool ok, const char* what) {
    if (!ok) {
      faults += what;
      faults += "; ";
    }
  };
  check(rx_head < 256U && rx_tail < 256U, "a ring index outside 0 to 255");
  check(recovery_pending <= 1U, "recovery_pending neither 0 nor 1");
  check(ring_drops == loss_epoch, "ring_drops and loss_epoch apart");
  check(sequence_valid <= 1U && line_discard <= 1U && ignore_lf <= 1U, "a flag neither 0 nor 1");
  check(!(line_discard != 0U && ignore_lf != 0U), "line_discard and ignore_lf both set");
  check(line_length <= 95U, "line_length above 95");
  for (std::uint32_t i = 0; i < line_length && i < 95U; ++i) {
    const auto c = static_cast<unsigned char>(line_buffer[i]);
    if (c < 0x20U || c > 0x7EU) {
      check(false, "a character outside 0x20 to 0x7E in the line");
      break;
    }
  }
  return faults;
}

// Runs on the firmware's thread after the recovery service of every pass.
std::uint32_t discarded_seen = 0;
void observe_pass() {
  if (discarded_on_resync - discarded_seen > kMaxDiscardPerResync) {
    fail("one resynchronisation discarded more than 255 bytes");
  }
  discarded_seen = discarded_on_resync;
  if (const std::string faults = invariant_faults(); !faults.empty()) {
    fail("after a recovery service: " + faults);
  }
  korvel::fake::interrupt_after_next_unmask(&observe_pass);
}

// The interrupt side of an event, on the firmware through the fake's
// driver or on the model; both take the same calls.
template <typename Side>
void interrupt(Side& side, const LinkEvent& e) {
  switch (e.kind) {
    case EventKind::data:
    case EventKind::faulty:
    case EventKind::frame: {
      const std::span<const std::uint8_t> bytes(e.bytes);
      const std::size_t step = kChunkImage ? kChunkSize : 1U;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::span<const std::uint8_t> piece = bytes.subspan(at, std::min(step, bytes.size() - at));
        const std::uint32_t bits = (at + piece.size() == bytes.size()) ? e.error_bits : 0U;
        if (!(kChunkImage ? side.deliver_chunk(piece, bits) : side.deliver_byte(piece[0], bits))) {
          break;
        }
      }
      break;
    }
    case EventKind::event:
      side.deliver_event(e.size);
      break;
    case EventKind::complete:
      side.deliver_rx_complete();
      break;
    case EventKind::error:
      side.deliver_error(e.error_bits);
      break;
    case EventKind::foreign:
      side.deliver_foreign(e.size, e.error_bits);
      break;
    default:
      break;
  }
}

// The firmware's side of interrupt(): the fake's USART1 interrupt.
struct FakeSide {
  bool deliver_byte(std::uint8_t byte, std::uint32_t bits) { return korvel::fake::deliver_byte(huart1, byte, bits); }
  bool deliver_chunk(std::span<const std::uint8_t> bytes, std::uint32_t bits) {
    return korvel::fake::deliver_chunk(huart1, bytes, bits);
  }
  void deliver_event(std::uint16_t size) { korvel::fake::deliver_event(huart1, size); }
  void deliver_rx_complete() { korvel::fake::deliver_rx_complete(huart1); }
  void deliver_error(std::uint32_t bits) { korvel::fake::deliver_error(huart1, bits); }
  void deliver_foreign(std::uint16_t size, std::uint32_t bits) {
    korvel::fake::deliver_event(foreign_uart, size);
    korvel::fake::deliver_rx_complete(foreign_uart);
    korvel::fake::deliver_error(foreign_uart, bits);
  }
};

// The model's side: callbacks for another UART change nothing.
struct ModelSide {
  LinkModel& model;
  bool deliver_byte(std::uint8_t byte, std::uint32_t bits) { return model.deliver_byte(byte, bits); }
  bool deliver_chunk(std::span<const std::uint8_t> bytes, std::uint32_t bits) {
    return model.deliver_chunk(bytes, bits);
  }
  void deliver_event(std::uint16_t size) { model.deliver_event(size); }
  void deliver_rx_complete() { model.deliver_rx_complete(); }
  void deliver_error(std::uint32_t bits) { model.deliver_error(bits); }
  void deliver_foreign(std::uint16_t, std::uint32_t) {}
};

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  std::string text;
  char two[4];
  for (const std::uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(b));
    text += two;
  }
  return text;
}

std::string printable(const std::string& text) {
  return hex_bytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Everything the firmware shows against the model; empty when they agree.
std::string differences(const LinkModel& model, const korvel::fake::Firmware& firmware) {
  std::string out;
  const korvel::fuzz::LinkWords expected = model.words();
#define KORVEL_LINK_WORD(name, type, meaning)                                                     \
  if (static_cast<std::uint32_t>(::name) != expected.name) {                                      \
    out += #name ": expected " + std::to_string(expected.name) + ", is " + std::to_string(::name) + "; "; \
  }
#include "link_counters.def"
#undef KORVEL_LINK_WORD

  std::vector<std::uint8_t> queued;
  for (std::uint32_t i = rx_tail % 256U; i != rx_head % 256U; i = (i + 1U) % 256U) {
    queued.push_back(rx_ring[i]);
  }
  if (queued != model.queued()) {
    out += "ring holds " + hex_bytes(queued) + ", expected " + hex_bytes(model.queued()) + "; ";
  }
  if (line_length <= 95U && std::string(line_buffer, line_length) != model.line()) {
    out += "line in progress \"" + std::string(line_buffer, line_length) + "\", expected \"" + model.line() + "\"; ";
  }

  const auto& transmits = korvel::fake::transmits();
  const auto& replies = model.replies();
  for (std::size_t i = 0; i < std::max(transmits.size(), replies.size()); ++i) {
    if (i >= transmits.size()) {
      out += "reply " + std::to_string(i) + " not sent, expected " + printable(replies[i].bytes) + "; ";
      break;
    }
    const korvel::fake::Transmit& t = transmits[i];
    const std::string sent(t.bytes.begin(), t.bytes.end());
    if (i >= replies.size()) {
      out += "reply " + std::to_string(i) + " " + printable(sent) + " sent, none expected; ";
      break;
    }
    if (sent != replies[i].bytes || static_cast<std::uint32_t>(t.result) != replies[i].result ||
        t.huart != &huart1 || t.timeout != kTransmitTimeoutMs) {
      out += "reply " + std::to_string(i) + " is " + printable(sent) + " (result " + std::to_string(t.result) +
             ", timeout " + std::to_string(t.timeout) + "), expected " + printable(replies[i].bytes) + " (result " +
             std::to_string(replies[i].result) + "); ";
      break;
    }
  }
  if (korvel::fake::toggles().size() != model.toggles()) {
    out += "LED toggled " + std::to_string(korvel::fake::toggles().size()) + " times, expected " +
           std::to_string(model.toggles()) + "; ";
  }
  if (korvel::fake::arms().size() != model.arms()) {
    out += std::to_string(korvel::fake::arms().size()) + " arming calls, expected " + std::to_string(model.arms()) +
           "; ";
  }
  if (korvel::fake::aborts().size() != model.aborts()) {
    out += std::to_string(korvel::fake::aborts().size()) + " abort calls, expected " +
           std::to_string(model.aborts()) + "; ";
  }
  if (!firmware.halted().has_value() && korvel::fake::primask() != 0U) {
    out += "interrupts still masked between passes; ";
  }
  if (firmware.halted().has_value() != model.halted()) {
    out += model.halted() ? "still running, expected the fatal stop; " : "in the fatal stop, expected running; ";
  } else if (firmware.halted().has_value() && firmware.halted()->primask != 1U) {
    out += "in the fatal stop with interrupts unmasked; ";
  }
  return out;
}

void check(const LinkModel& model, const korvel::fake::Firmware& firmware) {
  if (const std::string faults = invariant_faults(); !faults.empty()) {
    fail(faults);
  }
  if (const std::string diff = differences(model, firmware); !diff.empty()) {
    fail("firmware and model differ: " + diff);
  }
}

void run_input(std::span<const std::uint8_t> input) {
  korvel::fake::reset();
  korvel::test::reset_link_state();
  std::memset(static_cast<void*>(&huart1), 0, sizeof huart1);
  std::memset(static_cast<void*>(&foreign_uart), 0, sizeof foreign_uart);
  foreign_uart.Instance = static_cast<USART_TypeDef*>(korvel_fake_block(kForeignUartBase));
  history.clear();
  discarded_seen = 0;

  korvel::fake::Firmware firmware(&korvel_firmware_main);
  LinkModel model(kChunkImage ? korvel::fuzz::Image::chunk : korvel::fuzz::Image::byte);
  check(model, firmware);
  korvel::fake::interrupt_after_next_unmask(&observe_pass);

  std::vector<LinkEvent> model_deferred;
  const auto run_model_deferred = [&model, &model_deferred] {
    ModelSide side{model};
    for (const LinkEvent& e : std::exchange(model_deferred, {})) {
      interrupt(side, e);
    }
  };

  std::uint32_t passes = 0;
  korvel::fuzz::EventReader reader(input);
  while (const std::optional<LinkEvent> event = reader.next()) {
    if (model.halted() || passes >= kMaxPassesPerInput) {
      break;
    }
    const LinkEvent& e = history.emplace_back(*event);
    switch (e.kind) {
      case EventKind::arm:
        korvel::fake::results(korvel::fake::Op::uart_arm).next({static_cast<HAL_StatusTypeDef>(e.status)});
        model.program_arm(e.status);
        break;
      case EventKind::abort:
        korvel::fake::results(korvel::fake::Op::uart_abort_receive).next({static_cast<HAL_StatusTypeDef>(e.status)});
        model.program_abort(e.status);
        break;
      case EventKind::transmit:
        korvel::fake::results(korvel::fake::Op::uart_transmit).next({static_cast<HAL_StatusTypeDef>(e.status)});
        model.program_transmit(e.status);
        break;
      case EventKind::passes: {
        const std::uint32_t n = std::min(e.passes, kMaxPassesPerInput - passes);
        for (std::uint32_t i = 0; i < n; ++i) {
          model.pass(run_model_deferred);
        }
        (void)firmware.run(n);
        passes += n;
        break;
      }
      default:
        if (e.deferred) {
          korvel::fake::interrupt_after_next_unmask([e] {
            FakeSide side;
            interrupt(side, e);
          });
          model_deferred.push_back(e);
        } else {
          FakeSide fake_side;
          interrupt(fake_side, e);
          ModelSide model_side{model};
          interrupt(model_side, e);
        }
        break;
    }
    check(model, firmware);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  run_input(std::span(data, size));
  return 0;
}
