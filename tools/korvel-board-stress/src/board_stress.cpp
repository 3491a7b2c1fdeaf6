#include "board_stress.hpp"

#include <algorithm>
#include <deque>
#include <string>

#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::board_stress {
namespace {

using emu::Time;

// As korvel-link stress: the longest answer line kept while waiting for
// its CR LF, and the frames that timed out kept to tell late from
// unexpected answers.
constexpr std::size_t kMaxAnswerLine = 64;
constexpr std::size_t kTimedOutKept = 4096;
// Board bytes kept before the histories are cleared.
constexpr std::size_t kHistoryKept = 4096;
constexpr Time kTicksPerMicrosecond = emu::kTicksPerSecond / 1'000'000U;
constexpr std::uint32_t kCr1Receiving = emu::Usart::kCr1Ue | emu::Usart::kCr1Re | emu::Usart::kCr1Rxneie;

struct InFlight {
  std::uint32_t sequence;
  std::string reply;
  Time sent_at;
};

struct TimedOut {
  std::uint32_t sequence;
  std::string reply;
};

class BoardStress {
 public:
  BoardStress(emu::Board& board, const BoardStressSettings& settings, link::FramePlan& plan)
      : board_(board), settings_(settings), plan_(plan) {}

  link::RunResult run() {
    start_ = board_.now();
    last_activity_ = start_;
    taken_ = board_.transmitted().size();
    while ((!plan_.done() || !in_flight_.empty()) && !result_.lost) {
      release_slots();
      send_what_the_window_allows();
      expire();
      if (plan_.done() && in_flight_.empty()) break;
      run_until_answer_or(next_deadline());
    }
    const Time drain_end = board_.now() + settings_.drain;
    while (board_.now() < drain_end && !result_.lost) run_until_answer_or(drain_end);
    result_.missing = result_.missing + in_flight_.size();  // only after the board stopped
    in_flight_.clear();
    result_.elapsed_seconds = emu::to_seconds(last_activity_ - start_);
    return result_;
  }

 private:
  // Window slots freed by acknowledgements come back `host_delay` after them.
  std::size_t occupied() const { return in_flight_.size() + releases_.size(); }
  void release_slots() {
    while (!releases_.empty() && releases_.front() <= board_.now()) releases_.pop_front();
  }

  void send_what_the_window_allows() {
    while (!plan_.done() && occupied() < settings_.window) {
      const link::PlannedFrame f = plan_.next();
      board_.send(std::string_view(f.bytes));
      const Time now = board_.now();
      last_activity_ = now;
      result_.sent = result_.sent + 1U;
      result_.bytes_sent = result_.bytes_sent + f.bytes.size();
      if (f.answered) {
        result_.answered_sent = result_.answered_sent + 1U;
        in_flight_.push_back(InFlight{f.sequence, f.reply, now});
      } else {
        result_.silent_sent = result_.silent_sent + 1U;
      }
    }
  }

  Time next_deadline() const {
    Time deadline = board_.now() + settings_.ack_timeout;
    if (!in_flight_.empty()) deadline = std::min(deadline, in_flight_.front().sent_at + settings_.ack_timeout);
    if (!releases_.empty() && !plan_.done()) deadline = std::min(deadline, releases_.front());
    return std::max(deadline, board_.now() + 1U);
  }

  void expire() {
    while (!in_flight_.empty() && board_.now() - in_flight_.front().sent_at >= settings_.ack_timeout) {
      if (timed_out_.size() == kTimedOutKept) timed_out_.pop_front();
      timed_out_.push_back(TimedOut{in_flight_.front().sequence, std::move(in_flight_.front().reply)});
      in_flight_.pop_front();
      result_.missing = result_.missing + 1U;
    }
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
    if (const emu::HaltInfo halt = board_.halt(); halt.kind != emu::HaltKind::None) {
      result_.lost = "the firmware halted for good (" + std::string(emu::to_string(halt.kind)) + ")";
      return;
    }
    const auto& tx = board_.transmitted();
    for (; taken_ < tx.size(); ++taken_) {
      if (tx[taken_].end > board_.now()) board_.run_until_time(tx[taken_].end);
      take_byte(tx[taken_].value, tx[taken_].end);
    }
    if (taken_ >= kHistoryKept) {
      board_.clear_histories();
      taken_ = 0;
    }
  }

  void take_byte(std::uint8_t byte, Time at) {
    result_.bytes_received = result_.bytes_received + 1U;
    pending_.push_back(static_cast<char>(byte));
    if (pending_.size() >= 2 && pending_.ends_with("\r\n")) {
      take_line(pending_.substr(0, pending_.size() - 2), at);
      pending_.clear();
    } else if (pending_.size() > kMaxAnswerLine) {
      result_.unexpected = result_.unexpected + 1U;
      pending_.clear();
    }
  }

  void take_line(std::string_view text, Time at) {
    last_activity_ = at;
    const auto ack = protocol::parse_ack(text);
    if (!ack) {
      result_.unexpected = result_.unexpected + 1U;
      return;
    }
    result_.ack_lines = result_.ack_lines + 1U;
    const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                                 [&](const InFlight& f) { return f.sequence == ack->sequence; });
    if (it != in_flight_.end()) {
      if (protocol::parse_ack(it->reply) == ack) {
        result_.acknowledged = result_.acknowledged + 1U;
        const Time us = (at - it->sent_at) / kTicksPerMicrosecond;
        result_.latency_us.add(static_cast<std::uint32_t>(std::min<Time>(us, UINT32_MAX)));
      } else {
        result_.wrong = result_.wrong + 1U;
      }
      in_flight_.erase(it);
      if (settings_.host_delay != 0U) releases_.push_back(at + settings_.host_delay);
      return;
    }
    const auto late = std::find_if(timed_out_.begin(), timed_out_.end(),
                                   [&](const TimedOut& t) { return t.sequence == ack->sequence; });
    if (late != timed_out_.end() && protocol::parse_ack(late->reply) == ack) {
      result_.late = result_.late + 1U;
      timed_out_.erase(late);
      return;
    }
    result_.unexpected = result_.unexpected + 1U;
  }

  emu::Board& board_;
  const BoardStressSettings& settings_;
  link::FramePlan& plan_;
  link::RunResult result_;
  std::deque<InFlight> in_flight_;
  std::deque<TimedOut> timed_out_;
  std::deque<Time> releases_;  // when slots freed by acknowledgements come back
  std::string pending_;
  std::size_t taken_ = 0;      // board.transmitted() entries taken
  Time start_ = 0;
  Time last_activity_ = 0;
};

}  // namespace

link::RunResult run_on_board(emu::Board& board, const BoardStressSettings& settings, link::FramePlan& plan) {
  BoardStress stress(board, settings, plan);
  return stress.run();
}

bool wait_until_receiving(emu::Board& board, emu::Time timeout) {
  const auto receiving = [&] { return (board.usart1().cr1() & kCr1Receiving) == kCr1Receiving; };
  board.run_until(receiving, timeout);
  return receiving();
}

}  // namespace korvel::board_stress
