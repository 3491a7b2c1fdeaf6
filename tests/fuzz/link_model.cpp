/*
 * Predicts what the firmware should do, by modelling the UART driver, the receive callbacks and
 * the main loop on plain member data. A delivery ends the reception and runs a callback, which
 * queues bytes in the ring and arms again, or asks for recovery. pass() serves that recovery first
 * and then moves at most one byte from the ring to the line parser, which may produce a reply.
 * Errors travel through error_code_, which the callbacks read, so where it is set and cleared
 * decides which path they take.
 */
#include "link_model.hpp"

#include <algorithm>
#include <optional>

#include "korvel/protocol/frame.hpp"

namespace korvel::fuzz {
namespace {

constexpr std::uint32_t kRingSize = 256;
constexpr std::size_t kChunkSize = 32;

// Also right for differences, as 256 divides 2^32: head 2 less tail 250 is 4294967048 in 32 bits,
// and that modulo 256 is 8.
std::uint32_t wrap(std::uint32_t index) { return index % kRingSize; }

}  // namespace

LinkModel::LinkModel(Image image) : image_(image) {
  // Start-up arms the first reception; the fake's driver lets it succeed.
  (void)start_rx();
}

// --- The driver -----------------------------------------------------------

Status LinkModel::take(Programmed& programmed, Status natural) {
  // Programmed results are used once each, in order; after them the natural one applies. With {2}
  // programmed and natural 0, the calls return 2, 0, 0.
  if (programmed.next == programmed.results.size()) {
    return natural;
  }
  return programmed.results[programmed.next++];
}

Status LinkModel::arm() {
  ++arms_;
  // A programmed result overrides the natural one even while a reception is running. A failure
  // changes neither receiving_ nor the error bits.
  const Status s = take(arm_results_, receiving_ ? kBusy : kOk);
  if (s == kOk) {
    receiving_ = true;
    error_code_ = 0;
  }
  return s;
}

void LinkModel::report_errors() {
  if (error_code_ == 0) {
    return;
  }
  const bool overrun = (error_code_ & kOverrunBit) != 0;
  // An overrun ends the reception and its bits stay set until a successful arming or transmit
  // clears them. Other errors leave the reception as it is and are cleared below, after
  // error_callback() has recorded them.
  if (overrun) {
    end_reception();
  }
  error_callback();
  if (!overrun) {
    error_code_ = 0;
  }
}

bool LinkModel::deliver_byte(std::uint8_t byte, std::uint32_t error_bits) {
  if (!receiving_ || image_ != Image::byte) {
    return false;
  }
  // Set before the callback runs, so that a faulty byte takes its error path and is neither
  // counted nor queued.
  error_code_ |= error_bits;
  rx_byte_ = byte;
  // Must come before the callback, which arms again: arm() would naturally answer busy while
  // receiving_ is still set.
  end_reception();
  rx_complete_callback();
  report_errors();
  return true;
}

bool LinkModel::deliver_chunk(std::span<const std::uint8_t> bytes, std::uint32_t error_bits) {
  // The false return makes the fuzzer's interrupt() give up the rest of the event's bytes.
  if (!receiving_ || image_ != Image::chunk || bytes.empty() || bytes.size() > kChunkSize) {
    return false;
  }
  error_code_ |= error_bits;
  std::copy(bytes.begin(), bytes.end(), idle_chunk_.begin());
  end_reception();
  rx_event_callback(static_cast<std::uint16_t>(bytes.size()));
  report_errors();
  return true;
}

void LinkModel::deliver_event(std::uint16_t size) {
  // Nothing is copied into idle_chunk_, so a size from 1 to 32 queues what earlier chunks left
  // there.
  end_reception();
  rx_event_callback(size);
}

void LinkModel::deliver_rx_complete() {
  end_reception();
  rx_complete_callback();
}

void LinkModel::deliver_error(std::uint32_t error_bits) {
  error_code_ |= error_bits;
  report_errors();
}

// --- Interrupt side: ring producer and callbacks --------------------------

void LinkModel::ring_push(std::uint8_t byte) {
  // One slot stays empty so that equal indices can mean an empty ring, which leaves room for 255
  // bytes. With tail 0 and head 255, next is 0 and the new byte is dropped.
  const std::uint32_t next = wrap(w_.rx_head + 1);
  if (next == w_.rx_tail) {
    ++w_.ring_drops;
    ++w_.loss_epoch;
    return;
  }
  ring_[w_.rx_head] = byte;
  w_.rx_head = next;
}

void LinkModel::rearm_after_data() {
  // With a recovery pending nothing is armed here, as service_recovery() will abort and arm again
  // itself.
  if (w_.recovery_pending == 0 && start_rx() != kOk) {
    ++w_.rearm_failures;
    w_.recovery_pending = 1;
  }
}

void LinkModel::rx_complete_callback() {
  if (error_code_ != 0) {
    w_.uart_error_flags |= error_code_;
    w_.recovery_pending = 1;
    return;
  }
  ++w_.rx_bytes;
  ring_push(rx_byte_);
  rearm_after_data();
}

void LinkModel::rx_event_callback(std::uint16_t size) {
  if (error_code_ != 0) {
    w_.uart_error_flags |= error_code_;
    w_.recovery_pending = 1;
    return;
  }
  if (size == 0 || size > kChunkSize) {
    w_.recovery_pending = 1;
    return;
  }
  for (std::size_t i = 0; i < size; ++i) {
    ring_push(idle_chunk_[i]);
  }
  // Counts bytes the ring dropped too: 32 bytes with room for 10 add 32 here and 22 to ring_drops.
  w_.rx_bytes += size;
  rearm_after_data();
}

void LinkModel::error_callback() {
  ++w_.uart_errors;
  w_.uart_error_flags |= error_code_;
  w_.recovery_pending = 1;
}

// --- Main loop ------------------------------------------------------------

void LinkModel::service_recovery() {
  // A lost byte alone also leads past this test; it empties the ring and resynchronises the line,
  // but neither aborts nor arms.
  if (w_.recovery_pending == 0 && w_.seen_loss_epoch == w_.loss_epoch) {
    return;
  }
  const bool restart = w_.recovery_pending != 0;
  if (restart) {
    ++aborts_;
    if (take(abort_results_, kOk) != kOk) {
      halted_ = true;  // the fatal stop, with interrupts masked
      return;
    }
    end_reception();
  }
  // The count must be taken before the tail moves up to the head, after which the difference is 0.
  w_.discarded_on_resync += wrap(w_.rx_head - w_.rx_tail);
  w_.rx_tail = w_.rx_head;
  w_.seen_loss_epoch = w_.loss_epoch;
  line_.resynchronise();
  if (restart) {
    // Cleared before arming so that a failure can set it again, which makes the next pass retry.
    // The recovery is counted either way.
    w_.recovery_pending = 0;
    ++w_.recoveries;
    if (start_rx() != kOk) {
      ++w_.rearm_failures;
      w_.recovery_pending = 1;
    }
  }
}

void LinkModel::pass(const std::function<void()>& after_recovery) {
  if (halted_) {
    return;
  }
  service_recovery();
  if (halted_) {
    return;
  }
  // Runs before the ring is looked at, so a byte queued by a deferred event into an empty ring is
  // taken in this same pass.
  if (after_recovery) {
    after_recovery();
  }
  if (w_.rx_tail != w_.rx_head) {
    const std::uint8_t byte = ring_[w_.rx_tail];
    w_.rx_tail = wrap(w_.rx_tail + 1);
    feed_byte(byte);
  }
}

void LinkModel::feed_byte(std::uint8_t byte) {
  const std::optional<protocol::Request> request = line_.feed(byte);
  if (!request) {
    return;
  }
  ++toggles_;
  Reply reply{protocol::ack_line(request->sequence, request->checksum), take(transmit_results_, kOk)};
  if (reply.result == kOk) {
    error_code_ = 0;  // the transmit resets the handle's error bits
  } else {
    ++w_.tx_failures;
  }
  // A failed transmit is recorded too, with its result, since the comparison expects one entry per
  // attempt.
  replies_.push_back(std::move(reply));
}

// --- Observation ----------------------------------------------------------

LinkWords LinkModel::words() const {
  // The parser holds the line's state and counts, so they are filled into a copy here; read them
  // through words(), not from w_.
  LinkWords w = w_;
  const protocol::LineCounts& c = line_.counts();
  // The board's counters are 32 bits wide and wrap.
  w.accepted_lines = static_cast<std::uint32_t>(c.accepted_lines);
  w.invalid_lines = static_cast<std::uint32_t>(c.invalid_lines);
  w.line_overflows = static_cast<std::uint32_t>(c.line_overflows);
  w.sequence_discontinuities = static_cast<std::uint32_t>(c.sequence_discontinuities);
  w.sequence_valid = line_.sequence_known() ? 1U : 0U;
  w.expected_sequence = line_.expected_sequence();
  w.line_discard = line_.discarding() ? 1U : 0U;
  w.ignore_lf = line_.after_cr() ? 1U : 0U;
  w.line_length = static_cast<std::uint32_t>(line_.line().size());
  return w;
}

std::vector<std::uint8_t> LinkModel::queued() const {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = w_.rx_tail; i != w_.rx_head; i = wrap(i + 1)) {
    bytes.push_back(ring_[i]);
  }
  return bytes;
}

}  // namespace korvel::fuzz
