#include "ledger.hpp"

#include <utility>

namespace korvel::soak {

namespace {

using emu::Usart;
using emu::UsartRxEventKind;

constexpr unsigned kUsart1Exception = emu::exception::irq(Usart::kIrq);
constexpr std::uint32_t kRingSize = 256U;
constexpr std::uint32_t kRingCapacity = kRingSize - 1U;
constexpr std::size_t kMaxProblems = 50U;

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }
std::uint32_t queued_bytes(std::uint32_t head, std::uint32_t tail) { return (head - tail) % kRingSize; }

void add(LineCounts& a, const LineCounts& b) {
  a.accepted_lines += b.accepted_lines;
  a.invalid_lines += b.invalid_lines;
  a.line_overflows += b.line_overflows;
  a.sequence_discontinuities += b.sequence_discontinuities;
}

}  // namespace

std::uint64_t LedgerTotals::misplaced() const {
  const LedgerTotals& t = *this;
  return t.lost_without_cause + t.in_flight +
         distance(t.inputs(), t.placed_before_ring() + t.lost_without_cause + t.in_flight) +
         distance(t.rx_bytes, t.offered) + distance(t.board_ring_drops, t.ring_drops) +
         distance(t.offered, t.ring_drops + t.discarded_on_resync + t.fed + t.queued);
}

LedgerTotals& LedgerTotals::operator+=(const LedgerTotals& o) {
  host_bytes += o.host_bytes;
  mid_byte_frames += o.mid_byte_frames;
  not_received += o.not_received;
  before_arming += o.before_arming;
  faulty += o.faulty;
  reception_off += o.reception_off;
  hold_overrun += o.hold_overrun;
  offered += o.offered;
  ring_drops += o.ring_drops;
  discarded_on_resync += o.discarded_on_resync;
  fed += o.fed;
  queued += o.queued;
  rx_bytes += o.rx_bytes;
  board_ring_drops += o.board_ring_drops;
  recoveries += o.recoveries;
  uart_errors += o.uart_errors;
  tx_failures += o.tx_failures;
  add(lines, o.lines);
  add(model, o.model);
  lost_without_cause += o.lost_without_cause;
  in_flight += o.in_flight;
  unaccounted += o.unaccounted;
  return *this;
}

Ledger::Ledger(emu::Board& board) : board_(board) {
  const auto address = [&](const char* name) { return board_.symbol_or_throw(name).address; };
  a_head_ = address("rx_head");
  a_tail_ = address("rx_tail");
  a_ring_ = address("rx_ring");
  a_discarded_ = address("discarded_on_resync");
  a_recoveries_ = address("recoveries");
  a_seen_epoch_ = address("seen_loss_epoch");
  a_pending_ = address("recovery_pending");
  a_loss_epoch_ = address("loss_epoch");
  board_.host().on_sent([this](const emu::LineByte& f) { on_host_byte(f); });
  board_.usart1().on_receive([this](const emu::UsartRxEvent& e) { on_usart(e); });
  board_.on_exception([this](const emu::ExceptionEvent& e) { on_exception(e); });
  restart();
}

Ledger::~Ledger() {
  board_.host().on_sent({});
  board_.usart1().on_receive({});
  board_.on_exception({});
}

void Ledger::restart() {
  epoch_ = {};
  model_ = LineModel{};
  host_starts_.clear();
  armed_once_ = false;
  reception_ = {};
  in_usart_entry_ = false;
  entry_errors_ = 0;
  last_overrun_ = Cause::None;
  rdr_arrived_in_hold_ = false;
  rdr_unread_at_hold_ = false;
  resync_due_ = false;
  fed_since_due_ = 0;
  view_ = ring_view();
}

void Ledger::holding(bool on) {
  held_ = on;
  if (on && (board_.usart1().isr() & Usart::kRxne) != 0U) rdr_unread_at_hold_ = true;
}

std::uint32_t Ledger::word(std::uint32_t address) const { return board_.read_u32(address); }

Ledger::RingView Ledger::ring_view() const {
  return RingView{word(a_head_), word(a_tail_), word(a_discarded_), word(a_recoveries_), word(a_seen_epoch_)};
}

void Ledger::problem(std::string text) {
  if (problems_.size() < kMaxProblems) {
    problems_.push_back("at " + std::to_string(emu::to_seconds(board_.now())) + " s: " + std::move(text));
  }
}

std::string Ledger::where() const {
  const std::uint32_t pc = board_.reg(emu::CoreReg::PC);
  const std::optional<emu::Symbol> in = board_.symbol_at(pc);
  return "PC in " + (in ? in->name : std::string("?")) + ", exception " +
         std::to_string(board_.machine().current_exception()) + ", PRIMASK " +
         std::to_string(board_.reg(emu::CoreReg::PRIMASK));
}

void Ledger::on_host_byte(const emu::LineByte& f) {
  epoch_.host_bytes += 1U;
  host_starts_.push_back(f.start);
}

// A frame the USART completed belongs to the host byte whose start bit it
// began at; host bytes before it were never received whole.
void Ledger::match_frame(const emu::LineByte& f) {
  while (!host_starts_.empty() && host_starts_.front() < f.start) {
    host_starts_.pop_front();
    epoch_.not_received += 1U;
  }
  if (!host_starts_.empty() && host_starts_.front() == f.start) {
    host_starts_.pop_front();
  } else {
    epoch_.mid_byte_frames += 1U;
  }
}

void Ledger::lose(Cause cause, std::uint64_t bytes, const char* what) {
  switch (cause) {
    case Cause::BeforeArming: epoch_.before_arming += bytes; break;
    case Cause::Faulty: epoch_.faulty += bytes; break;
    case Cause::ReceptionOff: epoch_.reception_off += bytes; break;
    case Cause::HoldOverrun: epoch_.hold_overrun += bytes; break;
    case Cause::None:
      epoch_.lost_without_cause += bytes;
      problem(std::to_string(bytes) + " byte(s) lost without a cause: " + what);
      break;
  }
}

// Why a byte that was never read from RDR (overrun, or flushed) is lost.
Ledger::Cause Ledger::cause_of_unread_byte(const char* what) {
  // A byte that reached RDR while the core was held may be overrun in the
  // few instructions the core needs to take the interrupt after the hold.
  if (held_ || rdr_arrived_in_hold_) return Cause::HoldOverrun;
  if (!armed_once_) return Cause::BeforeArming;
  const bool armed = (board_.usart1().cr1() & korvel::emu::Usart::kCr1Rxneie) != 0U;
  if (!armed && word(a_pending_) == 1U) return Cause::ReceptionOff;
  // Armed, and the core ran: still the hold's when the byte it could not
  // read in time was waiting in RDR when the hold began.
  if (armed && rdr_unread_at_hold_) return Cause::HoldOverrun;
  problem(std::string(what) + (armed ? " while reception was armed and the core ran"
                                     : " while reception was off with no recovery pending") +
          " (" + where() + ")");
  return Cause::None;
}

void Ledger::on_usart(const emu::UsartRxEvent& e) {
  switch (e.kind) {
    case UsartRxEventKind::Received:
      match_frame(e.frame);
      rdr_arrived_in_hold_ = held_;
      rdr_unread_at_hold_ = false;
      break;
    case UsartRxEventKind::Overrun: {
      match_frame(e.frame);
      const Cause cause = cause_of_unread_byte("overrun");
      last_overrun_ = cause;
      lose(cause, 1U, "overrun");
      break;
    }
    case UsartRxEventKind::Read:
      rdr_unread_at_hold_ = false;
      if (reception_.open) {
        reception_.bytes += 1U;
        reception_.faulty = reception_.faulty || e.frame.fault != emu::ByteFault::None;
      } else {
        lose(Cause::None, 1U, "RDR read with no reception armed");
      }
      break;
    case UsartRxEventKind::Flushed:
      lose(cause_of_unread_byte("flushed from RDR"), 1U, "flushed from RDR");
      rdr_unread_at_hold_ = false;
      break;
    case UsartRxEventKind::ErrorsCleared:
      if (in_usart_entry_) entry_errors_ |= e.cleared;
      break;
    case UsartRxEventKind::RxInterruptOn:
      if (reception_.open) end_reception();
      reception_ = Reception{true, 0U, false};
      armed_once_ = true;
      break;
    case UsartRxEventKind::RxInterruptOff: end_reception(); break;
  }
}

// A reception ends in the USART1 interrupt (its last byte, an idle line or
// an overrun) or by the recovery service's abort in the main loop. Only one
// that ends in an interrupt entry that found no error flag reaches the data
// callback without error bits, and so the ring.
void Ledger::end_reception() {
  const std::uint64_t n = reception_.bytes;
  const bool faulty = reception_.faulty;
  reception_ = {};
  if (n == 0U) return;
  if (!in_usart_entry_) {
    lose(faulty ? Cause::Faulty : Cause::None, n, "a reception without a faulty byte aborted");
    return;
  }
  if ((entry_errors_ & Usart::kOre) != 0U) {
    lose(last_overrun_, n, "a reception ended by an overrun of unknown cause");
    return;
  }
  if (entry_errors_ != 0U) {
    lose(Cause::Faulty, n, "");
    return;
  }
  // Delivered: the callback pushes n bytes into a ring that the main loop
  // cannot empty meanwhile.
  const std::uint32_t room = kRingCapacity - queued_bytes(word(a_head_), word(a_tail_));
  epoch_.offered += n;
  epoch_.ring_drops += n > room ? n - room : 0U;
}

void Ledger::on_exception(const emu::ExceptionEvent& e) {
  if (e.exception != kUsart1Exception) return;
  if (e.entry) {
    consume_since_last_view();
    in_usart_entry_ = true;
    entry_errors_ = 0;
  } else {
    in_usart_entry_ = false;
    view_ = ring_view();
    if (!resync_due_ && (word(a_pending_) != 0U || word(a_loss_epoch_) != view_.seen_epoch)) {
      resync_due_ = true;
      fed_since_due_ = 0;
    }
  }
}

// Between two USART1 interrupt entries only the main loop touches the ring:
// it pops bytes one by one and feeds them, then perhaps resynchronises once,
// which flushes what is left (after that the ring stays empty until the
// next push). So the consumer index and discarded_on_resync tell the bytes
// fed, and the slots they came from still hold them. A resynchronisation
// answers a request (recovery_pending, or loss_epoch moved) that the
// interrupt left at its exit; after the request at most one more byte, the
// one of a pass already past its recovery step, reaches the assembler.
void Ledger::consume_since_last_view() {
  const RingView now = ring_view();
  if (now.head != view_.head) problem("rx_head moved outside the USART1 interrupt");
  const std::uint32_t moved = queued_bytes(now.tail, view_.tail);
  const std::uint32_t flushed = now.discarded - view_.discarded;
  std::uint32_t fed = 0;
  if (flushed > moved) {
    problem("discarded_on_resync grew by " + std::to_string(flushed) + " while the consumer moved by " +
            std::to_string(moved));
  } else {
    fed = moved - flushed;
    for (std::uint32_t i = 0; i < fed; ++i) {
      (void)model_.feed(board_.read_u8(a_ring_ + ((view_.tail + i) % kRingSize)));
    }
    epoch_.fed += fed;
  }
  epoch_.discarded_on_resync += flushed;
  fed_since_due_ += resync_due_ ? fed : 0U;
  const bool resynchronised = now.recoveries != view_.recoveries || now.seen_epoch != view_.seen_epoch;
  if (resynchronised) {
    model_.resynchronise();
    if (now.tail != now.head) problem("a resynchronisation left bytes in the ring");
    if (!resync_due_) problem("a resynchronisation that nothing requested");
    if (fed_since_due_ > 1U) {
      problem(std::to_string(fed_since_due_) + " bytes fed between a recovery request and its resynchronisation");
    }
    resync_due_ = false;
  } else if (flushed != 0U) {
    problem("discarded_on_resync grew by " + std::to_string(flushed) + " without a resynchronisation");
  }
  view_ = now;
}

void Ledger::close() {
  consume_since_last_view();
  epoch_.not_received += host_starts_.size();
  host_starts_.clear();
  if (reception_.open) epoch_.in_flight += reception_.bytes;
  if ((board_.usart1().isr() & Usart::kRxne) != 0U) epoch_.in_flight += 1U;
  reception_.bytes = 0;
  epoch_.queued = queued_bytes(view_.head, view_.tail);

  const auto u32 = [&](const char* name) { return board_.read_u32(name); };
  epoch_.rx_bytes = u32("rx_bytes");
  epoch_.board_ring_drops = u32("ring_drops");
  epoch_.recoveries = u32("recoveries");
  epoch_.uart_errors = u32("uart_errors");
  epoch_.tx_failures = u32("tx_failures");
  epoch_.lines = LineCounts{u32("accepted_lines"), u32("invalid_lines"), u32("line_overflows"),
                            u32("sequence_discontinuities")};
  epoch_.model = model_.counts();
  if (u32("loss_epoch") != u32("ring_drops")) problem("loss_epoch and ring_drops did not move together");
  if (u32("seen_loss_epoch") != u32("loss_epoch") || u32("recovery_pending") != 0U) {
    problem("closed before the link settled: a resynchronisation or recovery is pending");
  }
  if (u32("discarded_on_resync") != epoch_.discarded_on_resync) {
    problem("discarded_on_resync is " + std::to_string(u32("discarded_on_resync")) + ", the ledger flushed " +
            std::to_string(epoch_.discarded_on_resync));
  }
  if (!(epoch_.lines == epoch_.model)) {
    problem("the line counters (accepted, invalid, overflows, discontinuities) are " +
            std::to_string(epoch_.lines.accepted_lines) + ", " + std::to_string(epoch_.lines.invalid_lines) + ", " +
            std::to_string(epoch_.lines.line_overflows) + ", " +
            std::to_string(epoch_.lines.sequence_discontinuities) + "; the bytes fed give " +
            std::to_string(epoch_.model.accepted_lines) + ", " + std::to_string(epoch_.model.invalid_lines) + ", " +
            std::to_string(epoch_.model.line_overflows) + ", " +
            std::to_string(epoch_.model.sequence_discontinuities));
  }
  epoch_.unaccounted = epoch_.misplaced();
  if (epoch_.unaccounted != 0U) {
    const LedgerTotals& t = epoch_;
    problem(std::to_string(t.unaccounted) + " byte(s) unaccounted: " + std::to_string(t.inputs()) +
            " bytes in, " + std::to_string(t.placed_before_ring()) + " placed, " +
            std::to_string(t.lost_without_cause) + " without cause, " + std::to_string(t.in_flight) +
            " in flight; rx_bytes " + std::to_string(t.rx_bytes) + " against " + std::to_string(t.offered) +
            " offered; ring_drops " + std::to_string(t.board_ring_drops) + " against " +
            std::to_string(t.ring_drops) + "; offered against " +
            std::to_string(t.ring_drops + t.discarded_on_resync + t.fed + t.queued) +
            " dropped, discarded, fed or queued");
  }
  totals_ += epoch_;
  epoch_ = {};
}

}  // namespace korvel::soak
