// The byte ledger of one board: what became of every byte the host put on
// the board's RX line, from the emulator's own view of the wire (the host
// end's frames, the USART's receive-side trace, the USART1 interrupt entries
// and the ring indices between them), closed against the link words.
//
//   korvel::soak::Ledger ledger(board);   // observes the board from its reset on
//   ... run the board, board.hold(...) inside ledger.holding(true/false) ...
//   ledger.close();                       // after the link has settled
//   ledger.totals().unaccounted;          // 0 when every byte is accounted for
//
// A host byte ends in exactly one of these places:
// - never received whole by the USART: its receiver was off or PA10 not yet
//   in its alternate function at the byte's start bit (start-up);
// - lost before reception was first armed after reset (start-up traffic
//   left in RDR or overrun there);
// - lost with a faulty byte (framing or noise error) and the reception that
//   byte ended: the faulty reception was dropped or aborted;
// - lost while reception was off with a recovery pending (overrun, or left
//   in RDR and flushed by the abort);
// - lost to an overrun that a hold of the core caused, with the reception
//   that the overrun ended: during the hold, or after it while the byte in
//   RDR is one that waited through it (it arrived during the hold, or was
//   there unread when the hold began, the USART1 handler perhaps already
//   entered) and no other cause applies;
// - offered to the ring (rx_bytes): then dropped by a full ring
//   (ring_drops), flushed by a resynchronisation (discarded_on_resync), fed
//   to the line assembler, or still queued.
// A frame the USART decodes from the middle of a host byte (its receiver
// switched on inside one) is a byte of its own that goes the same way.
//
// The bytes offered and the full-ring drops are predicted here, from the
// USART trace and the ring's fill at each delivery, and compared with the
// board's counters; the bytes fed are measured from the consumer's index
// between interrupt entries and run through the host's line model
// (korvel/protocol/line_model.hpp), whose counts must match the board's.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/line_model.hpp"

namespace korvel::soak {

using protocol::LineCounts;
using protocol::LineModel;

struct LedgerTotals {
  // where the bytes came from
  std::uint64_t host_bytes = 0;
  std::uint64_t mid_byte_frames = 0;  // decoded from inside a host byte
  // lost before the ring, by cause
  std::uint64_t not_received = 0;
  std::uint64_t before_arming = 0;
  std::uint64_t faulty = 0;
  std::uint64_t reception_off = 0;
  std::uint64_t hold_overrun = 0;
  // offered to the ring, and what became of them
  std::uint64_t offered = 0;
  std::uint64_t ring_drops = 0;
  std::uint64_t discarded_on_resync = 0;
  std::uint64_t fed = 0;
  std::uint64_t queued = 0;
  // what the board's counters say (summed over resets)
  std::uint64_t rx_bytes = 0;
  std::uint64_t board_ring_drops = 0;
  std::uint64_t recoveries = 0;
  std::uint64_t uart_errors = 0;
  std::uint64_t tx_failures = 0;
  LineCounts lines;   // the board's
  LineCounts model;   // the line model's
  // bytes the ledger could not place
  std::uint64_t lost_without_cause = 0;  // lost at a point where no cause applies
  std::uint64_t in_flight = 0;           // left in RDR or in an open reception at close
  std::uint64_t unaccounted = 0;         // bytes not exactly in one place, or on which a counter disagrees

  std::uint64_t inputs() const { return host_bytes + mid_byte_frames; }
  std::uint64_t placed_before_ring() const {
    return not_received + before_arming + faulty + reception_off + hold_overrun + offered;
  }
  // The bytes that are not exactly in one place, or on which a counter of
  // the board and the ledger disagree: 0 for a closed ledger, and for a sum
  // of closed ones.
  std::uint64_t misplaced() const;
  LedgerTotals& operator+=(const LedgerTotals& o);
};

class Ledger {
 public:
  explicit Ledger(emu::Board& board);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // The campaign holds the core (Board::hold) only between these two calls.
  void holding(bool on);
  // Closes the ledger of the board's run since its last reset (the link must
  // have settled: host idle, nothing pending) and adds it to the totals;
  // call before every Board::reset() and at the end. Messages about what
  // did not add up go to problems().
  void close();
  // Starts a new ledger after Board::reset().
  void restart();

  const LedgerTotals& totals() const { return totals_; }
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  struct RingView {
    std::uint32_t head = 0, tail = 0, discarded = 0, recoveries = 0, seen_epoch = 0;
  };
  struct Reception {
    bool open = false;
    std::uint64_t bytes = 0;
    bool faulty = false;
  };
  enum class Cause { BeforeArming, Faulty, ReceptionOff, HoldOverrun, None };

  void on_host_byte(const emu::LineByte& f);
  void on_usart(const emu::UsartRxEvent& e);
  void on_exception(const emu::ExceptionEvent& e);
  void match_frame(const emu::LineByte& f);
  void lose(Cause cause, std::uint64_t bytes, const char* what);
  Cause cause_of_unread_byte(const char* what);
  void end_reception();
  RingView ring_view() const;
  void consume_since_last_view();
  void problem(std::string text);
  std::string where() const;
  std::uint32_t word(std::uint32_t address) const;

  emu::Board& board_;
  bool held_ = false;
  LedgerTotals epoch_{};
  LedgerTotals totals_{};
  LineModel model_;
  std::vector<std::string> problems_;
  std::deque<emu::Time> host_starts_;  // host bytes not yet matched to a USART frame
  bool armed_once_ = false;
  Reception reception_;
  bool in_usart_entry_ = false;
  std::uint32_t entry_errors_ = 0;
  Cause last_overrun_ = Cause::None;
  bool rdr_arrived_in_hold_ = false;  // the byte in RDR came while the core was held
  bool rdr_unread_at_hold_ = false;   // the byte in RDR was there, unread, when a hold began
  RingView view_{};
  bool resync_due_ = false;          // a recovery or resynchronisation was requested
  std::uint64_t fed_since_due_ = 0;  // bytes fed since that request
  // link word addresses
  std::uint32_t a_head_ = 0, a_tail_ = 0, a_ring_ = 0, a_discarded_ = 0, a_recoveries_ = 0, a_seen_epoch_ = 0,
                a_pending_ = 0, a_loss_epoch_ = 0;
};

}  // namespace korvel::soak
