/*
 * Runs the load test from a single loop: frames go out while the window has room, overdue ones
 * expire, then the loop waits for answers until the next thing is due. FramePlan makes the frames;
 * AnswerTally matches the received bytes to them and writes its counts straight into the result
 * that run() returns. An IoError inside the loop becomes the result's reason for a lost device,
 * while one from opening the port reaches the caller.
 */
#include "stress_run.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>

#include "answer_tally.hpp"
#include "korvel/hostio/error.hpp"
#include "korvel/hostio/serial_device.hpp"
#include "korvel/hostio/stop_signal.hpp"

namespace korvel::link {
namespace {

using hostio::Clock;

constexpr auto kProgressPeriod = std::chrono::milliseconds(250);

std::uint64_t microseconds_between(Clock::time_point from, Clock::time_point to) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(to - from).count());
}

class Stress {
 public:
  Stress(const RunSettings& settings, FramePlan& plan)
      : settings_(settings), plan_(plan), line_(hostio::SerialDevice::open(settings.port)) {}

  RunResult run() {
    start_ = Clock::now();
    tally_.emplace(result_, start_, &microseconds_between);
    next_progress_ = start_ + kProgressPeriod;
    try {
      // Bytes left over from before the run would otherwise reach the tally and count as
      // unexpected answers.
      line_.discard_input();
      while ((!plan_.done() || tally_->in_flight() != 0) && !hostio::stop_requested()) {
        send_what_the_window_allows();
        tally_->expire(Clock::now(), settings_.ack_timeout);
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
    tally_->give_up_in_flight();  // frames still in flight: only after a stop or a lost device
    show_progress(true);
    // Measured to the last write or answer, not to now, so that the quiet drain does not lower the
    // rates.
    result_.elapsed_seconds = std::chrono::duration<double>(tally_->last_activity() - start_).count();
    result_.interrupted = hostio::stop_requested();
    return result_;
  }

 private:
  // Due times are counted from start_, not from the frame before, so one delay does not shift the
  // rest: at 50 frames/s, frame 100 is due 2 s after the start. Without a rate every frame is due
  // at once.
  Clock::time_point send_time(std::uint64_t index) const {
    if (!settings_.rate_fps) return start_;
    return start_ + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(index) / *settings_.rate_fps));
  }

  void send_what_the_window_allows() {
    while (!plan_.done() && tally_->in_flight() < settings_.window && send_time(plan_.counts().made) <= Clock::now()) {
      const PlannedFrame f = plan_.next();
      const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(f.bytes.data()), f.bytes.size());
      // A false result can mean a stop as well as a time-out, so the stop is asked about first;
      // only a real time-out is reported as a lost device.
      if (!line_.write_all(bytes, Clock::now() + settings_.ack_timeout)) {
        if (hostio::stop_requested()) return;
        throw hostio::IoError(settings_.port + ": the line takes no bytes (write time-out)");
      }
      // Stamped after the whole frame is written, so the latency leaves out the time spent in the
      // write.
      tally_->sent(f, Clock::now());
    }
  }

  // The earliest event that needs the loop: with a 1 s time-out and the oldest frame sent 0.9 s
  // ago, at most 0.1 s from now. A full window leaves out the send time, since only an answer or
  // an expiry can make room.
  Clock::time_point next_deadline() const {
    Clock::time_point deadline = Clock::now() + settings_.ack_timeout;
    if (tally_->in_flight() != 0) deadline = std::min(deadline, tally_->oldest_sent_at() + settings_.ack_timeout);
    if (!plan_.done() && tally_->in_flight() < settings_.window) {
      deadline = std::min(deadline, send_time(plan_.counts().made));
    }
    if (settings_.progress) deadline = std::min(deadline, next_progress_);
    return deadline;
  }

  void receive_until(Clock::time_point deadline) {
    std::array<std::uint8_t, 512> buffer{};
    const auto r = line_.read_some(buffer, deadline);
    if (r.timed_out) return;
    const Clock::time_point now = Clock::now();
    for (std::size_t i = 0; i < r.bytes; ++i) tally_->take_byte(static_cast<char>(buffer[i]), now);
  }

  void show_progress(bool final_line) {
    if (!settings_.progress) return;
    const Clock::time_point now = Clock::now();
    if (!final_line && now < next_progress_) return;
    // Counted from now, so a late update is not followed by a burst of catching up.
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
  // The tally holds a reference to this, so the counts are current whenever show_progress() reads
  // them.
  RunResult result_;
  std::optional<AnswerTally<Clock::time_point>> tally_;  // made when the run starts
  Clock::time_point start_;
  Clock::time_point next_progress_;
};

}  // namespace

RunResult run_stress(const RunSettings& settings, FramePlan& plan) {
  Stress stress(settings, plan);
  return stress.run();
}

}  // namespace korvel::link
