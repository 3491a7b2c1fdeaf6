/*
 * Sends the frames of a plan to an emulated board and tallies the answers, all in the board's own
 * time. Each round of run() frees window slots, fills the window, expires old frames and then runs
 * the board until it transmits or a deadline comes. The bytes it sent go to the tally, which
 * reports when one completes an answer. A board that stops or halts sets `lost` in the result, and
 * that ends the loops.
 */
#include "board_stress.hpp"

#include <algorithm>
#include <deque>
#include <string>

#include "answer_tally.hpp"
#include "korvel/emu/peripherals/usart.hpp"

namespace korvel::board_stress {
namespace {

using emu::Time;

// Board bytes kept before the histories are cleared.
constexpr std::size_t kHistoryKept = 4096;
constexpr Time kTicksPerMicrosecond = emu::kTicksPerSecond / 1'000'000U;
constexpr std::uint32_t kCr1Receiving = emu::Usart::kCr1Ue | emu::Usart::kCr1Re | emu::Usart::kCr1Rxneie;

std::uint64_t microseconds_between(Time from, Time to) { return (to - from) / kTicksPerMicrosecond; }

class BoardStress {
 public:
  BoardStress(emu::Board& board, const BoardStressSettings& settings, link::FramePlan& plan)
      : board_(board),
        settings_(settings),
        plan_(plan),
        start_(board.now()),
        tally_(result_, start_, &microseconds_between) {}

  link::RunResult run() {
    // Bytes the board sent before the run are skipped, so they are not taken for answers.
    taken_ = board_.transmitted().size();
    while ((!plan_.done() || tally_.in_flight() != 0) && !result_.lost) {
      release_slots();
      send_what_the_window_allows();
      tally_.expire(board_.now(), settings_.ack_timeout);
      // Expiry may just have removed the last frames in flight; without this check the board would
      // run on for another wait before the loop ended.
      if (plan_.done() && tally_.in_flight() == 0) break;
      run_until_answer_or(next_deadline());
    }
    // Keeps listening after the last frame is settled, so answers that come late still reach the
    // tally.
    const Time drain_end = board_.now() + settings_.drain;
    while (board_.now() < drain_end && !result_.lost) run_until_answer_or(drain_end);
    tally_.give_up_in_flight();  // frames still in flight: only after the board stopped
    // Measured to the last activity, so the silence at the end of the drain does not count as
    // running time.
    result_.elapsed_seconds = emu::to_seconds(tally_.last_activity() - start_);
    return result_;
  }

 private:
  // Window slots freed by acknowledgements come back `host_delay` after them.
  std::size_t occupied() const { return tally_.in_flight() + releases_.size(); }
  void release_slots() {
    while (!releases_.empty() && releases_.front() <= board_.now()) releases_.pop_front();
  }

  void send_what_the_window_allows() {
    // With a window of 4, two frames in flight and one slot still waiting out its delay, one frame
    // is sent.
    while (!plan_.done() && occupied() < settings_.window) {
      const link::PlannedFrame f = plan_.next();
      board_.send(std::string_view(f.bytes));
      tally_.sent(f, board_.now());
    }
  }

  // The earliest of the next frame expiry and, while frames remain to be sent, the next slot
  // release. It is at least one tick ahead, so the board always gets time to run and the loop
  // moves on.
  Time next_deadline() const {
    Time deadline = board_.now() + settings_.ack_timeout;
    if (tally_.in_flight() != 0) deadline = std::min(deadline, tally_.oldest_sent_at() + settings_.ack_timeout);
    if (!releases_.empty() && !plan_.done()) deadline = std::min(deadline, releases_.front());
    return std::max(deadline, board_.now() + 1U);
  }

  // Runs the board until it has sent a byte or `deadline`, and takes what
  // it sent, each byte at the end of its stop bit.
  void run_until_answer_or(Time deadline) {
    const std::size_t before = board_.transmitted().size();
    const emu::RunResult r =
        board_.run_until([&] { return board_.transmitted().size() > before; }, deadline - board_.now());
    switch (r.reason) {
      case emu::StopReason::TimeReached:
      case emu::StopReason::Condition:
        break;
      default:
        result_.lost = "the board stopped: " + std::string(emu::to_string(r.reason)) +
                       (board_.fault() ? ": " + board_.fault()->message : std::string());
        return;
    }
    // Checked apart from the stop reason, because a run can end in the ordinary way with the
    // firmware already halted.
    if (const emu::HaltInfo halt = board_.halt(); halt.kind != emu::HaltKind::None) {
      result_.lost = "the firmware halted for good (" + std::string(emu::to_string(halt.kind)) + ")";
      return;
    }
    const auto& tx = board_.transmitted();
    for (; taken_ < tx.size(); ++taken_) {
      // An entry can be listed before its stop bit is over, so the board first runs up to that
      // moment. More bytes may be added meanwhile; the loop reads the size afresh and takes them
      // too.
      if (tx[taken_].end > board_.now()) board_.run_until_time(tx[taken_].end);
      take_byte(tx[taken_].value, tx[taken_].end);
    }
    // Every entry has been taken by now, so clearing loses nothing, and the index restarts with
    // the emptied list.
    if (taken_ >= kHistoryKept) {
      board_.clear_histories();
      taken_ = 0;
    }
  }

  // A frame answered frees its window slot `host_delay` after the answer.
  void take_byte(std::uint8_t byte, Time at) {
    // With no delay nothing is queued and the slot is free at once. The delay is the same for
    // every answer, so releases_ stays in time order and its front is the earliest.
    if (tally_.take_byte(static_cast<char>(byte), at) && settings_.host_delay != 0U) {
      releases_.push_back(at + settings_.host_delay);
    }
  }

  emu::Board& board_;
  const BoardStressSettings& settings_;
  link::FramePlan& plan_;
  link::RunResult result_;
  Time start_;
  // Constructed from result_ and start_, so it has to stay declared after them.
  link::AnswerTally<Time> tally_;
  std::deque<Time> releases_;  // when slots freed by acknowledgements come back
  std::size_t taken_ = 0;      // board.transmitted() entries taken
};

}  // namespace

link::RunResult run_on_board(emu::Board& board, const BoardStressSettings& settings, link::FramePlan& plan) {
  BoardStress stress(board, settings, plan);
  return stress.run();
}

bool wait_until_receiving(emu::Board& board, emu::Time timeout) {
  const auto receiving = [&] { return (board.usart1().cr1() & kCr1Receiving) == kCr1Receiving; };
  // Ends early once all three CR1 bits are set together. The register is read again for the
  // result, so the answer does not depend on why the run stopped.
  board.run_until(receiving, timeout);
  return receiving();
}

}  // namespace korvel::board_stress
