// The answer accounting of a stress run, for any clock: the frames in
// flight, the ones that timed out, the answer line being assembled, and
// the counts of RunResult they feed. korvel-link stress runs it on the
// host's steady clock, korvel-board-stress on the board's ticks; the
// driver owns the clock, the window and the line, and tells the tally what
// was sent, what came back and when.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <utility>

#include "korvel/protocol/frame.hpp"
#include "stress_plan.hpp"
#include "stress_run.hpp"

namespace korvel::link {

// The longest answer line kept while waiting for its CR LF: more than any
// acknowledgement; a longer run of bytes without one is an unexpected line.
inline constexpr std::size_t kMaxAnswerLine = 64;
// Frames that timed out, kept to tell a late acknowledgement from an
// unexpected one: the most recent ones only.
inline constexpr std::size_t kTimedOutKept = 4096;

// `TimePoint` is the clock's instant; the difference of two is its
// duration, compared with the acknowledgement time-out.
template <typename TimePoint>
class AnswerTally {
 public:
  using Duration = decltype(std::declval<TimePoint>() - std::declval<TimePoint>());
  // Whole microseconds from `from` to a later `to`.
  using MicrosecondsBetween = std::uint64_t (*)(TimePoint from, TimePoint to);

  // Counts into `result`, which must outlive the tally; the run starts at
  // `start`.
  AnswerTally(RunResult& result, TimePoint start, MicrosecondsBetween microseconds_between)
      : result_(result), microseconds_between_(microseconds_between), last_activity_(start) {}

  // `frame` went out on the line at `at`: counted as sent, and kept in
  // flight when the board must answer it.
  void sent(const PlannedFrame& frame, TimePoint at) {
    last_activity_ = at;
    result_.sent = result_.sent + 1U;
    result_.bytes_sent = result_.bytes_sent + frame.bytes.size();
    if (frame.answered) {
      result_.answered_sent = result_.answered_sent + 1U;
      in_flight_.push_back(InFlight{frame.sequence, frame.reply, at});
    } else {
      result_.silent_sent = result_.silent_sent + 1U;
    }
  }

  // Frames in flight for `ack_timeout` or longer at `now` are missing;
  // an acknowledgement of one of them later counts as late.
  void expire(TimePoint now, Duration ack_timeout) {
    while (!in_flight_.empty() && now - in_flight_.front().sent_at >= ack_timeout) {
      if (timed_out_.size() == kTimedOutKept) timed_out_.pop_front();
      timed_out_.push_back(TimedOut{in_flight_.front().sequence, std::move(in_flight_.front().reply)});
      in_flight_.pop_front();
      result_.missing = result_.missing + 1U;
    }
  }

  // One byte from the board, received at `at`. Returns true when it ended
  // a line that answered a frame in flight (right checksum or wrong): that
  // frame has left the window.
  bool take_byte(char byte, TimePoint at) {
    result_.bytes_received = result_.bytes_received + 1U;
    pending_.push_back(byte);
    if (pending_.size() >= 2 && pending_.ends_with("\r\n")) {
      const bool answered = take_line(std::string_view(pending_).substr(0, pending_.size() - 2), at);
      pending_.clear();
      return answered;
    }
    if (pending_.size() > kMaxAnswerLine) {
      result_.unexpected = result_.unexpected + 1U;
      pending_.clear();
    }
    return false;
  }

  // The run is over: every frame still in flight is missing.
  void give_up_in_flight() {
    result_.missing = result_.missing + in_flight_.size();
    in_flight_.clear();
  }

  // The last frame sent or answer line taken, or the start.
  TimePoint last_activity() const { return last_activity_; }
  std::size_t in_flight() const { return in_flight_.size(); }
  // When the oldest frame in flight was sent; only while in_flight() > 0.
  TimePoint oldest_sent_at() const { return in_flight_.front().sent_at; }

 private:
  struct InFlight {
    std::uint32_t sequence;
    std::string reply;
    TimePoint sent_at;
  };
  struct TimedOut {
    std::uint32_t sequence;
    std::string reply;
  };

  bool take_line(std::string_view text, TimePoint at) {
    last_activity_ = at;
    const auto ack = protocol::parse_ack(text);
    if (!ack) {
      result_.unexpected = result_.unexpected + 1U;
      return false;
    }
    result_.ack_lines = result_.ack_lines + 1U;
    const auto it = std::find_if(in_flight_.begin(), in_flight_.end(),
                                 [&](const InFlight& f) { return f.sequence == ack->sequence; });
    if (it != in_flight_.end()) {
      if (protocol::parse_ack(it->reply) == ack) {
        result_.acknowledged = result_.acknowledged + 1U;
        const std::uint64_t us = microseconds_between_(it->sent_at, at);
        result_.latency_us.add(static_cast<std::uint32_t>(std::min<std::uint64_t>(us, UINT32_MAX)));
      } else {
        result_.wrong = result_.wrong + 1U;
      }
      in_flight_.erase(it);
      return true;
    }
    const auto late = std::find_if(timed_out_.begin(), timed_out_.end(),
                                   [&](const TimedOut& t) { return t.sequence == ack->sequence; });
    if (late != timed_out_.end() && protocol::parse_ack(late->reply) == ack) {
      result_.late = result_.late + 1U;
      timed_out_.erase(late);
      return false;
    }
    result_.unexpected = result_.unexpected + 1U;
    return false;
  }

  RunResult& result_;
  MicrosecondsBetween microseconds_between_;
  std::deque<InFlight> in_flight_;
  std::deque<TimedOut> timed_out_;
  std::string pending_;
  TimePoint last_activity_;
};

}  // namespace korvel::link
