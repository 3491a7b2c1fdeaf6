/*
 * Plays the far end of a serial link to the board, sending bytes as timed edges on one wire and
 * collecting what a receiver decodes from the other. Each send() plans start and end times in a
 * queue, and a single scheduler event at a time takes the front byte and drives its whole frame in
 * advance. Decoded frames come back through frame(), are numbered and kept in a history. Faults
 * can be attached to a byte by its index, before or after it is queued.
 */
#include "korvel/emu/peripherals/serial_line.hpp"

#include <algorithm>

namespace korvel::emu {

namespace {
constexpr unsigned kFrameBits = 10U;
constexpr unsigned kNoiseBit = 4U;  // data bit that carries the glitch
}  // namespace

SerialLine::SerialLine(Scheduler& scheduler, Wire& to_board, Wire& from_board, SerialLineOptions options)
    : scheduler_(scheduler),
      to_board_(to_board),
      options_(options),
      receiver_(scheduler, from_board, *this),
      sent_(options.history_limit),
      received_(options.history_limit) {
  // The wire listener is already registered by the receiver's own constructor; start() begins the
  // hunt for a start bit at the current time.
  receiver_.start();
}

SerialLine::~SerialLine() {
  if (event_) scheduler_.cancel(*event_);
}

void SerialLine::reset() {
  if (event_) scheduler_.cancel(*event_);
  event_.reset();
  queue_.clear();
  faults_.clear();
  next_index_ = 0;
  next_received_ = 0;
  // Planning restarts from the present, so the first byte sent after a reset does not wait for
  // bytes that were just dropped.
  tail_end_ = scheduler_.now();
  sent_.reset();
  received_.reset();
  to_board_.reset(scheduler_.now());
  // start() does nothing unless the receiver is off, so it has to be stopped first to begin a
  // fresh hunt.
  receiver_.stop();
  receiver_.start();
}

void SerialLine::send(std::span<const std::uint8_t> bytes, Time gap_before_each) {
  for (const std::uint8_t b : bytes) queue(b, ByteFault::None, gap_before_each);
  schedule_next();
}

void SerialLine::send(std::string_view text, Time gap_before_each) {
  for (const char c : text) queue(static_cast<std::uint8_t>(c), ByteFault::None, gap_before_each);
  schedule_next();
}

void SerialLine::send(std::span<const LineByte> bytes) {
  for (const LineByte& b : bytes) queue(b.value, b.fault, b.gap_before);
  schedule_next();
}

// An index not yet handed out is remembered until queue() reaches it. A byte whose frame has
// started has left the queue, so the loop finds nothing and the call has no effect.
void SerialLine::fault_on_byte(std::uint64_t index, ByteFault fault) {
  if (index >= next_index_) {
    faults_[index] = fault;
    return;
  }
  // Already queued: applies if it has not started. Times of later bytes
  // stay as they were planned, unless a framing error needs its extra bit.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->index != index) continue;
    it->fault = fault;
    if (has(fault, ByteFault::Framing)) {
      // One bit time. A framing error holds the line low up to the frame's end, so one high bit
      // must follow before the next start bit can make a falling edge.
      const Time extra = bit_clock().bits(kFrameBits + 1U) - bit_clock().bits(kFrameBits);
      for (auto later = std::next(it); later != queue_.end(); ++later) {
        const Time earliest = std::prev(later)->end + (has(std::prev(later)->fault, ByteFault::Framing) ? extra : 0U);
        if (later->start < earliest) {
          const Time shift = earliest - later->start;
          later->start += shift;
          later->end += shift;
        }
      }
      const LineByte& last = queue_.back();
      tail_end_ = std::max(tail_end_, last.end + (has(last.fault, ByteFault::Framing) ? extra : 0U));
    }
    return;
  }
}

void SerialLine::queue(std::uint8_t value, ByteFault fault, Time gap) {
  const std::uint64_t index = next_index_++;
  if (const auto it = faults_.find(index); it != faults_.end()) {
    // A fault passed with the byte wins over one stored for its index; the stored one is used up
    // either way.
    if (fault == ByteFault::None) fault = it->second;
    faults_.erase(it);
  }
  const BitClock clock = bit_clock();
  // Bytes follow the planned end of the previous one, or start from now if the line has been
  // quiet; the gap is added on top.
  const Time base = std::max(scheduler_.now(), tail_end_);
  LineByte b{.value = value, .fault = fault, .gap_before = gap, .start = base + gap, .end = 0, .index = index};
  b.end = b.start + clock.bits(kFrameBits);
  tail_end_ = has(fault, ByteFault::Framing) ? b.start + clock.bits(kFrameBits + 1U) : b.end;
  queue_.push_back(b);
}

void SerialLine::schedule_next() {
  if (event_ || queue_.empty()) return;
  event_ = scheduler_.at(queue_.front().start, [this] {
    event_.reset();
    start_frame();
  });
}

void SerialLine::start_frame() {
  const LineByte f = queue_.front();
  queue_.pop_front();
  const BitClock clock = bit_clock();
  const Time t = f.start;
  to_board_.drive(t, false);
  for (unsigned bit = 0; bit < 8U; ++bit) {
    const Time bit_start = t + clock.bits(bit + 1U);
    const bool level = ((static_cast<unsigned>(f.value) >> bit) & 1U) != 0U;
    to_board_.drive(bit_start, level);
    if (has(f.fault, ByteFault::Noise) && bit == kNoiseBit) {
      // 1/16 bit wide, centred on the bit's middle sample.
      const std::uint64_t middle = 16U * (bit + 1U) + 8U;
      to_board_.drive(t + clock.num * (2U * middle - 1U) / (32U * clock.den), !level);
      to_board_.drive(t + clock.num * (2U * middle + 1U) / (32U * clock.den), level);
    }
  }
  if (has(f.fault, ByteFault::Framing)) {
    to_board_.drive(t + clock.bits(kFrameBits - 1U), false);
    to_board_.drive(f.end, true);
  } else {
    to_board_.drive(t + clock.bits(kFrameBits - 1U), true);
  }
  sent_.push(f);
  // The next byte is scheduled before the callback runs, so a callback that sends more bytes finds
  // the queue and event_ in a settled state.
  schedule_next();
  if (on_sent_) on_sent_(f);
}

void SerialLine::frame(const LineByte& decoded) {
  LineByte f = decoded;
  f.index = next_received_++;
  received_.push(f);
  if (on_received_) on_received_(f);
}

std::string SerialLine::received_text() const {
  std::string out;
  out.reserve(received().size());
  for (const LineByte& f : received()) out.push_back(static_cast<char>(f.value));
  return out;
}

void SerialLine::clear_history() {
  sent_.clear();
  received_.clear();
}

}  // namespace korvel::emu
