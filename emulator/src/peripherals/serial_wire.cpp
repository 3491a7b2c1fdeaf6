/*
 * Models a serial wire as a base level plus a list of timed edges, which may lie in the future,
 * and decodes 8N1 frames from it. Wire::drive() adds edges and wakes the listening receiver. The
 * receiver moves from hunting for a falling edge, to confirming the start bit, to sampling the
 * rest of the frame in one go near the end of the stop bit. It then hands a LineByte to its client
 * and hunts again. A separate event reports an idle line once it has stayed high for a frame time.
 */
#include "korvel/emu/peripherals/serial_wire.hpp"

#include <stdexcept>

namespace korvel::emu {

// --- Wire -------------------------------------------------------------------

void Wire::reset(Time now) {
  const bool was_low = !final_level();
  edges_.clear();
  base_ = true;
  last_time_ = 0;
  if (was_low && observer_) observer_(now, true);
}

void Wire::drive(Time when, bool high) {
  // Edges must arrive in time order, since the lookups stop at or return the first match in the
  // list. Equal times are allowed.
  if (when < last_time_) throw std::logic_error(name_ + ": edge driven before the last one");
  last_time_ = when;
  if (high != final_level()) {
    // Stored edges alternate in level, so removing the last one already brings the final level
    // back to the requested one.
    if (!edges_.empty() && edges_.back().at == when) {
      edges_.pop_back();  // two edges at one instant make no pulse
    } else {
      edges_.push_back({when, high});
    }
    if (observer_) observer_(when, high);
  }
  // The listener is called even when the level did not change. Without a listener nobody needs the
  // past, so the list is trimmed here to keep it from growing.
  if (listener_ != nullptr) {
    listener_->wire_driven();
  } else {
    forget_before(when);
  }
}

void Wire::cut(Time now) {
  while (!edges_.empty() && edges_.back().at > now) edges_.pop_back();
  // Future edges are gone, so the time limit moves back to now; otherwise the drive() below could
  // throw. The wire ends up high.
  last_time_ = now;
  if (!final_level()) drive(now, true);
}

bool Wire::final_level() const { return edges_.empty() ? base_ : edges_.back().high; }

std::optional<Time> Wire::last_edge() const {
  if (edges_.empty()) return std::nullopt;
  return edges_.back().at;
}

bool Wire::level_at(Time t) const {
  bool level = base_;
  for (const Edge& e : edges_) {
    if (e.at > t) break;
    level = e.high;
  }
  return level;
}

std::optional<Time> Wire::next_edge(Time from, bool to_high, bool inclusive) const {
  for (const Edge& e : edges_) {
    if ((inclusive ? e.at >= from : e.at > from) && e.high == to_high) return e.at;
  }
  return std::nullopt;
}

// Edges exactly at t are kept. The level of the last dropped edge becomes the base, so level_at()
// gives the same answers from t on.
void Wire::forget_before(Time t) {
  const Edge* kept = edges_.begin();
  while (kept != edges_.end() && kept->at < t) ++kept;
  if (kept != edges_.begin()) {
    base_ = (kept - 1)->high;
    edges_.drop_front(static_cast<std::size_t>(kept - edges_.begin()));
  }
}

// --- UartReceiver -----------------------------------------------------------

namespace {
constexpr unsigned kFrameBits = 10U;  // start, 8 data, stop
}

UartReceiver::UartReceiver(Scheduler& scheduler, Wire& wire, Client& client)
    : scheduler_(scheduler), wire_(wire), client_(client) {
  wire_.set_listener(this);
}

UartReceiver::~UartReceiver() {
  cancel(event_);
  cancel(idle_event_);
  wire_.set_listener(nullptr);
}

void UartReceiver::cancel(std::optional<Scheduler::Id>& id) {
  if (id) scheduler_.cancel(*id);
  id.reset();
}

void UartReceiver::start() {
  if (state_ != State::Off) return;
  idle_armed_ = false;
  idle_wait_rising_ = false;
  // Inclusive, so a falling edge at this very instant still counts as a start bit.
  hunt(scheduler_.now(), true);
}

void UartReceiver::stop() {
  const bool was_in_frame = state_ == State::Frame;
  cancel(event_);
  cancel(idle_event_);
  state_ = State::Off;
  idle_armed_ = false;
  idle_wait_rising_ = false;
  if (was_in_frame) client_.busy(false);
}

void UartReceiver::wire_driven() {
  switch (state_) {
    case State::Off: wire_.forget_before(scheduler_.now()); return;
    case State::Hunting:
      try_schedule_idle();
      // A pending event means a start bit is already being confirmed, and a later edge must not
      // replace it.
      if (!event_) hunt(hunt_from_, hunt_inclusive_);
      return;
    case State::Frame: return;  // the frame's samples are taken when it completes
  }
}

void UartReceiver::hunt(Time from, bool inclusive) {
  state_ = State::Hunting;
  hunt_from_ = from;
  hunt_inclusive_ = inclusive;
  cancel(event_);
  wire_.forget_before(from);
  const std::optional<Time> edge = wire_.next_edge(from, false, inclusive);
  if (!edge) return;
  if (idle_event_ && *edge < idle_at_) cancel(idle_event_);  // the line does not stay idle
  frame_start_ = *edge;
  take_clock();
  // The third sample of the start bit, 9/16 of a bit after the edge, is the earliest time at which
  // all three can be read.
  const Time confirm = frame_start_ + samples_[2];
  event_ = scheduler_.at(confirm, [this] {
    event_.reset();
    confirm_start();
  });
}

void UartReceiver::take_clock() {
  const BitClock c = client_.bit_clock();
  // The second condition forces the table to be filled the first time, even if the clock equals
  // the initial clock_.
  if (c == clock_ && samples_[2] != 0U) return;
  clock_ = c;
  frame_time_ = clock_.bits(kFrameBits);
  for (unsigned bit = 0; bit < kFrameBits; ++bit) {
    // Samples sit at sixteenths 7, 8 and 9 of each bit. For bit 3 and k = 1 that is 16 * 3 + 8 =
    // 56 sixteenths, or 3.5 bits after the start edge.
    for (unsigned k = 0; k < 3U; ++k) samples_[3U * bit + k] = clock_.sixteenths(16U * bit + 7U + k);
  }
}

unsigned UartReceiver::sample(unsigned first, unsigned count, bool& noise) const {
  Wire::Cursor cursor(wire_);  // the samples come in increasing time
  unsigned bits = 0;
  bool disagree = false;
  for (unsigned i = 0; i < count; ++i) {
    const Time* at = samples_.data() + 3U * (first + i);
    const bool a = cursor.level_at(frame_start_ + at[0]);
    const bool b = cursor.level_at(frame_start_ + at[1]);
    const bool c = cursor.level_at(frame_start_ + at[2]);
    disagree = disagree || a != b || b != c;
    // Two of three samples decide the level, so a single wrong sample only raises the noise flag.
    const bool level = static_cast<unsigned>(a) + static_cast<unsigned>(b) + static_cast<unsigned>(c) >= 2U;
    bits |= static_cast<unsigned>(level) << i;
  }
  noise = noise || disagree;
  return bits;
}

void UartReceiver::confirm_start() {
  bool noise = false;
  const bool high = sample(0, 1, noise) != 0U;
  if (high || !client_.connected()) {
    // False start (or the wire does not reach the receiver): hunt on.
    if (idle_armed_ && !idle_wait_rising_) schedule_idle(scheduler_.now());
    // Exclusive, because the rejected edge is at frame_start_ and would otherwise be found again
    // without end.
    hunt(frame_start_, false);
    return;
  }
  state_ = State::Frame;
  start_noise_ = noise;
  idle_armed_ = false;
  idle_wait_rising_ = false;
  client_.busy(true);
  // Last sample of the stop bit: 16 * 9 + 9 = 153 sixteenths, about 9.56 bits after the start.
  // Completing before the nominal end leaves time to catch a start edge that falls right on it.
  event_ = scheduler_.at(frame_start_ + samples_[3U * (kFrameBits - 1U) + 2U], [this] {
    event_.reset();
    complete();
  });
}

void UartReceiver::complete() {
  bool noise = start_noise_;
  const unsigned bits = sample(1, kFrameBits - 1U, noise);  // data bits 0-7, then the stop bit
  const unsigned value = bits & 0xFFU;
  const bool stop_high = (bits >> 8U) != 0U;
  LineByte f;
  f.value = static_cast<std::uint8_t>(value);
  f.fault = (stop_high ? ByteFault::None : ByteFault::Framing) | (noise ? ByteFault::Noise : ByteFault::None);
  f.start = frame_start_;
  f.end = frame_start_ + frame_time_;

  const Time now = scheduler_.now();
  last_frame_end_ = f.end;
  idle_armed_ = client_.wants_idle();
  if (!idle_armed_) {
    // nothing to time
  } else if (wire_.level_at(now)) {
    schedule_idle(f.end);
  } else {
    // The stop bit was low, so idle time cannot begin until the line rises, which may not be known
    // yet.
    idle_wait_rising_ = true;
    idle_after_ = now;
    try_schedule_idle();
  }
  // Hunting comes after the idle timer is set, so that a start edge already on the wire cancels
  // it. It comes before the client calls, so they find the receiver ready for the next frame.
  hunt(now, false);
  client_.busy(false);
  client_.frame(f);
}

void UartReceiver::try_schedule_idle() {
  if (!idle_wait_rising_) return;
  const std::optional<Time> rise = wire_.next_edge(idle_after_, true, false);
  if (!rise) return;
  idle_wait_rising_ = false;
  schedule_idle(*rise > last_frame_end_ ? *rise : last_frame_end_);
}

void UartReceiver::schedule_idle(Time line_high_from) {
  cancel(idle_event_);
  const Time at = line_high_from + frame_time_;
  // A falling edge already known before that time means the line is not idle.
  const std::optional<Time> fall = wire_.next_edge(line_high_from, false, false);
  // idle_armed_ stays set here, so if that edge proves to be a false start, confirm_start() can
  // time the idle line again.
  if (fall && *fall < at) return;
  idle_at_ = at;
  idle_event_ = scheduler_.at(at, [this] {
    idle_event_.reset();
    idle_armed_ = false;
    client_.line_idle();
  });
}

}  // namespace korvel::emu
