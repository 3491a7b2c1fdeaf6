// A model of the link, written from its rules, that the link fuzzers hold
// the firmware to: the receive ring, the line assembler and frame check
// (the host's line model, protocol/line_model.hpp, which korvel-soak holds
// the board to as well), the reception callbacks and the recovery
// service, and the UART driver of the fake platform as it plays the USART1
// interrupt (arming, ending a reception, error bits kept or cleared).
//
// It starts where the firmware stands after start-up: every word zero and
// one reception armed. Each call is one event of the same name on the
// firmware's side; after it the model's words, ring, line, replies and
// records are what the firmware must show.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "korvel/protocol/line_model.hpp"

namespace korvel::fuzz {

enum class Image { chunk, byte };

// Every scalar link word of the link-word table, under its own name.
struct LinkWords {
  std::uint32_t rx_head = 0, rx_tail = 0;
  std::uint32_t rx_bytes = 0, ring_drops = 0, loss_epoch = 0;
  std::uint32_t uart_errors = 0, uart_error_flags = 0;
  std::uint32_t recovery_pending = 0, recoveries = 0, rearm_failures = 0;
  std::uint32_t discarded_on_resync = 0;
  std::uint32_t accepted_lines = 0, invalid_lines = 0, line_overflows = 0;
  std::uint32_t sequence_discontinuities = 0, tx_failures = 0;
  std::uint32_t seen_loss_epoch = 0, expected_sequence = 0;
  std::uint32_t sequence_valid = 0, line_discard = 0, ignore_lf = 0;
  std::uint32_t line_length = 0;
};

// A result of the driver as the model sees it: 0 is success, anything else
// a failure (the driver's BUSY, ERROR, TIMEOUT).
using Status = std::uint32_t;
inline constexpr Status kOk = 0;
inline constexpr Status kBusy = 2;

inline constexpr std::uint32_t kOverrunBit = 0x08;  // the one error bit that ends a reception

struct Reply {
  std::string bytes;
  Status result = kOk;
  bool operator==(const Reply&) const = default;
};

class LinkModel {
 public:
  explicit LinkModel(Image image);

  // The USART1 interrupt, one entry per call, as the fake plays it.
  // A byte or chunk that finds no matching reception is not taken: the
  // call returns false and nothing happens.
  bool deliver_byte(std::uint8_t byte, std::uint32_t error_bits);
  bool deliver_chunk(std::span<const std::uint8_t> bytes, std::uint32_t error_bits);
  void deliver_event(std::uint16_t size);
  void deliver_rx_complete();
  void deliver_error(std::uint32_t error_bits);

  // The next call of the operation returns `status` (0 included).
  void program_arm(Status status) { arm_results_.results.push_back(status); }
  void program_abort(Status status) { abort_results_.results.push_back(status); }
  void program_transmit(Status status) { transmit_results_.results.push_back(status); }

  // One pass of the main loop. `after_recovery` runs where an interrupt
  // that became pending in the recovery service's critical section is
  // taken; not when the pass stops in the fatal stop.
  void pass(const std::function<void()>& after_recovery);

  LinkWords words() const;
  std::vector<std::uint8_t> queued() const;  // ring bytes, oldest first
  // The ring's slots: those from rx_tail up to rx_head are the queued bytes.
  const std::array<std::uint8_t, 256>& ring() const { return ring_; }
  const std::string& line() const { return line_.line(); }
  const std::vector<Reply>& replies() const { return replies_; }
  std::uint32_t toggles() const { return toggles_; }
  std::uint32_t arms() const { return arms_; }
  std::uint32_t aborts() const { return aborts_; }
  bool halted() const { return halted_; }

 private:
  // The driver.
  Status arm();
  void end_reception() { receiving_ = false; }
  void report_errors();
  // Results programmed for the next calls of one operation, from `next` on.
  struct Programmed {
    std::vector<Status> results;
    std::size_t next = 0;
  };
  static Status take(Programmed& programmed, Status natural);

  // The firmware.
  Status start_rx() { return arm(); }
  void rearm_after_data();
  void ring_push(std::uint8_t byte);
  void rx_complete_callback();
  void rx_event_callback(std::uint16_t size);
  void error_callback();
  void service_recovery();
  void feed_byte(std::uint8_t byte);

  Image image_;

  // Driver state of huart1.
  bool receiving_ = false;
  std::uint32_t error_code_ = 0;
  std::uint8_t rx_byte_ = 0;
  std::array<std::uint8_t, 32> idle_chunk_{};
  Programmed arm_results_, abort_results_, transmit_results_;
  std::uint32_t arms_ = 0;
  std::uint32_t aborts_ = 0;
  std::uint32_t toggles_ = 0;
  std::vector<Reply> replies_;
  bool halted_ = false;

  // Link state: the words (those of the line assembler aside, which line_
  // keeps), the ring's bytes and the line assembler.
  LinkWords w_;
  std::array<std::uint8_t, 256> ring_{};
  protocol::LineModel line_;
};

}  // namespace korvel::fuzz
