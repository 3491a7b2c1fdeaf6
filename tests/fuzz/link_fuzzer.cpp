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
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel_fake.h"
#include "link_check.hpp"
#include "link_events.hpp"
#include "link_model.hpp"
#include "link_state.h"
#include "usart.h"

// The firmware's main under its host name (see CMakeLists.txt).
int korvel_firmware_main();

namespace {

using korvel::fuzz::EventKind;
using korvel::fuzz::FirmwareComparison;
using korvel::fuzz::invariant_faults;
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
// The events of the current input so far: the first `history_length` of
// `history`, whose elements (and their byte buffers) are reused from one
// input to the next.
std::vector<LinkEvent> history;
std::size_t history_length = 0;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "link fuzzer, %s: %s\nafter these events:\n", kImageName, what.c_str());
  for (const LinkEvent& e : std::span(history).first(history_length)) {
    std::fprintf(stderr, "  %s\n", korvel::fuzz::describe(e).c_str());
  }
  std::abort();
}

// Runs on the firmware's stack after the recovery service of every pass.
std::uint32_t discarded_seen = 0;
void observe_pass() {
  if (discarded_on_resync - discarded_seen > kMaxDiscardPerResync) {
    fail("one resynchronisation discarded more than 255 bytes");
  }
  discarded_seen = discarded_on_resync;
  if (!korvel::fuzz::invariants_hold()) {
    fail("after a recovery service: " + invariant_faults());
  }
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

void check(FirmwareComparison& comparison, const LinkModel& model, const korvel::fake::Firmware& firmware) {
  if (!korvel::fuzz::invariants_hold()) {
    fail(invariant_faults());
  }
  if (!comparison.agrees(model, firmware)) {
    fail("firmware and model differ: " + comparison.differences(model, firmware));
  }
}

void run_input(std::span<const std::uint8_t> input) {
  korvel::fake::reset();
  korvel::test::reset_link_state();
  std::memset(static_cast<void*>(&huart1), 0, sizeof huart1);
  std::memset(static_cast<void*>(&foreign_uart), 0, sizeof foreign_uart);
  foreign_uart.Instance = static_cast<USART_TypeDef*>(korvel_fake_block(kForeignUartBase));
  history_length = 0;
  discarded_seen = 0;

  korvel::fake::Firmware firmware(&korvel_firmware_main);
  LinkModel model(kChunkImage ? korvel::fuzz::Image::chunk : korvel::fuzz::Image::byte);
  FirmwareComparison comparison(&huart1, kTransmitTimeoutMs);
  check(comparison, model, firmware);
  korvel::fake::interrupt_at_every_unmask(&observe_pass);

  // Deferred events by their place in the history, which outlives them.
  std::vector<std::size_t> model_deferred;
  // Made once: a pass of the model takes it by reference.
  const std::function<void()> run_model_deferred = [&model, &model_deferred] {
    ModelSide side{model};
    for (const std::size_t at : model_deferred) {
      interrupt(side, history[at]);
    }
    model_deferred.clear();
  };

  std::uint32_t passes = 0;
  korvel::fuzz::EventReader reader(input);
  for (;;) {
    if (history_length == history.size()) {
      history.emplace_back();
    }
    if (!reader.next(history[history_length]) || model.halted() || passes >= kMaxPassesPerInput) {
      break;
    }
    const std::size_t at = history_length++;
    const LinkEvent& e = history[at];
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
          korvel::fake::interrupt_after_next_unmask([at] {
            FakeSide side;
            interrupt(side, history[at]);
          });
          model_deferred.push_back(at);
        } else {
          FakeSide fake_side;
          interrupt(fake_side, e);
          ModelSide model_side{model};
          interrupt(model_side, e);
        }
        break;
    }
    check(comparison, model, firmware);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // What an input leaves allocated is storage kept for the next one (the
  // fake's records, the event history), reachable from here: libFuzzer's
  // leak check, run when an input mallocs more than it frees, finds
  // nothing, and runs only on inputs that grow that storage.
  run_input(std::span(data, size));
  korvel::fake::reset();
  return 0;
}
