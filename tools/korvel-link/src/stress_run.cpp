#include "stress_run.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <span>

#include "korvel/hostio/error.hpp"
#include "korvel/hostio/serial_device.hpp"
#include "korvel/hostio/stop_signal.hpp"
#include "korvel/protocol/frame.hpp"

namespace korvel::link {
namespace {

using hostio::Clock;

// The longest line kept while waiting for its CR LF: more than any
// acknowledgement; a longer run of bytes without one is an unexpected line.
constexpr std::size_t kMaxAnswerLine = 64;
constexpr auto kProgressPeriod = std::chrono::milliseconds(250);
// Frames that timed out, kept to tell a late acknowledgement from an
// unexpected one: the most recent ones only.
constexpr std::size_t kTimedOutKept = 4096;

struct InFlight {
  std::uint32_t sequence;
  std::string reply;
  Clock::time_point sent_at;
};

struct TimedOut {
  std::uint32_t sequence;
  std::string reply;
};

class Stress {
 public:
  Stress(const RunSettings& settings, FramePlan& plan)
      : settings_(settings), plan_(plan), line_(hostio::SerialDevice::open(settings.port)) {}

  RunResult run() {
    start_ = Clock::now();
    last_activity_ = start_;
    next_progress_ = start_ + kProgressPeriod;
    try {
      line_.discard_input();
      while ((!plan_.done() || !in_flight_.empty()) && !hostio::stop_requested()) {
        send_what_the_window_allows();
        expire(Clock::now());
        receive_until(next_deadline());
        show_progress(false);
      }
      // Late and unexpected answers: watched for a short quiet time.
      const Clock::time_point drain_end = Clock::now() + settings_.drain;
      while (Clock::now() < drain_end && !hostio::stop_requested()) receive_until(drain_end);
    } catch (const hostio::IoError& e) {
      // The device went away: the run ends here, and its report says so.
      result_.lost = e.what();
    }
    result_.missing = result_.missing + in_flight_.size();  // only after a stop or a lost device
    in_flight_.clear();
    show_progress(true);
    result_.elapsed_seconds = std::chrono::duration<double>(last_activity_ - start_).count();
    result_.interrupted = hostio::stop_requested();
    return result_;
  }

 private:
  Clock::time_point send_time(std::uint64_t index) const {
    if (!settings_.rate_fps) return start_;
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(index) / *settings_.rate_fps));
  }

  void send_what_the_window_allows() {
    while (!plan_.done() && in_flight_.size() < settings_.window && send_time(plan_.counts().made) <= Clock::now()) {
      const PlannedFrame f = plan_.next();
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(f.bytes.data()), f.bytes.size());
      if (!line_.write_all(bytes, Clock::now() + settings_.ack_timeout)) {
        if (hostio::stop_requested()) return;
        throw hostio::IoError(settings_.port + ": the line takes no bytes (write time-out)");
      }
      const Clock::time_point now = Clock::now();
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

  Clock::time_point next_deadline() const {
    Clock::time_point deadline = Clock::now() + settings_.ack_timeout;
    if (!in_flight_.empty()) deadline = std::min(deadline, in_flight_.front().sent_at + settings_.ack_timeout);
    if (!plan_.done() && in_flight_.size() < settings_.window) {
      deadline = std::min(deadline, send_time(plan_.counts().made));
    }
    if (settings_.progress) deadline = std::min(deadline, next_progress_);
    return deadline;
  }

  // Frames waiting longer than the time-out are missing.
  void expire(Clock::time_point now) {
    while (!in_flight_.empty() && now - in_flight_.front().sent_at >= settings_.ack_timeout) {
      if (timed_out_.size() == kTimedOutKept) timed_out_.pop_front();
      timed_out_.push_back(TimedOut{in_flight_.front().sequence, std::move(in_flight_.front().reply)});
      in_flight_.pop_front();
      result_.missing = result_.missing + 1U;
    }
  }

  void receive_until(Clock::time_point deadline) {
    std::array<std::uint8_t, 512> buffer{};
    const auto r = line_.read_some(buffer, deadline);
    if (r.timed_out) return;
    const Clock::time_point now = Clock::now();
    result_.bytes_received = result_.bytes_received + r.bytes;
    for (std::size_t i = 0; i < r.bytes; ++i) {
      const char c = static_cast<char>(buffer[i]);
      pending_.push_back(c);
      if (pending_.size() >= 2 && pending_.ends_with("\r\n")) {
        take_line(pending_.substr(0, pending_.size() - 2), now);
        pending_.clear();
      } else if (pending_.size() > kMaxAnswerLine) {
        result_.unexpected = result_.unexpected + 1U;
        pending_.clear();
      }
    }
  }

  void take_line(std::string_view text, Clock::time_point now) {
    last_activity_ = now;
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
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - it->sent_at).count();
        result_.latency_us.add(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
      } else {
        result_.wrong = result_.wrong + 1U;
      }
      in_flight_.erase(it);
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

  void show_progress(bool final_line) {
    if (!settings_.progress) return;
    const Clock::time_point now = Clock::now();
    if (!final_line && now < next_progress_) return;
    next_progress_ = now + kProgressPeriod;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double fps = seconds > 0 ? static_cast<double>(result_.acknowledged) / seconds : 0.0;
    const double busy = seconds > 0 ? 100.0 * static_cast<double>(result_.bytes_sent) /
                                          (hostio::kLineCharactersPerSecond * seconds)
                                    : 0.0;
    char text[160];
    std::snprintf(text, sizeof text, "\rframes %llu/%llu  acknowledged %llu  %.0f frames/s  line busy %.0f %%   ",
                  static_cast<unsigned long long>(result_.sent), static_cast<unsigned long long>(plan_.count()),
                  static_cast<unsigned long long>(result_.acknowledged), fps, std::min(busy, 100.0));
    settings_.progress->push(text);
    if (final_line) settings_.progress->push("\n");
  }

  const RunSettings& settings_;
  FramePlan& plan_;
  hostio::SerialDevice line_;
  RunResult result_;
  std::deque<InFlight> in_flight_;
  std::deque<TimedOut> timed_out_;
  std::string pending_;
  Clock::time_point start_;
  Clock::time_point last_activity_;
  Clock::time_point next_progress_;
};

}  // namespace

RunResult run_stress(const RunSettings& settings, FramePlan& plan) {
  Stress stress(settings, plan);
  return stress.run();
}

}  // namespace korvel::link
