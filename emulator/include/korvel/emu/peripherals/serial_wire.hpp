// A serial wire as a waveform in board time, and the 8N1 receiver that
// samples one. The USART's receiver and the host side's receiver are both a
// UartReceiver, each at its own bit time, so a divisor or clock that does
// not match the other side garbles the bytes as on a real line.
//
//   korvel::emu::Wire tx("usart1_tx");
//   tx.on_edge([&](korvel::emu::Time t, bool high) { vcd.change("tx", t, high); });
//   tx.drive(t, false);        // falling edge at t
//
// A Wire idles high. Its driver appends level changes in time order
// (never before the last one, never in the past of the board); a listener
// (the receiver of that wire) is told after each drive. Edges are reported
// to the edge observer when they are driven, which is up to one frame ahead
// of the board's time: each wire's edges come in time order, and a trace
// merging several wires sorts them by time. Old edges are forgotten once
// the receiver has sampled past them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/emu/peripheral.hpp"
#include "korvel/emu/peripherals/line_byte.hpp"

namespace korvel::emu {

// A bit time of num / den ticks; positions within a frame in sixteenths of
// a bit, rounded down to a tick.
struct BitClock {
  std::uint64_t num = kTicksPerSecond;
  std::uint64_t den = 115200;

  static constexpr BitClock from_baud(std::uint32_t baud) { return {kTicksPerSecond, baud}; }
  // A USART with 16x oversampling: bit time = BRR / f_ck.
  static constexpr BitClock from_divisor(std::uint32_t brr, std::uint32_t kernel_hz) {
    return {static_cast<std::uint64_t>(brr) * kTicksPerSecond, kernel_hz};
  }
  constexpr Time sixteenths(std::uint64_t n) const { return num * n / (16U * den); }
  constexpr Time bits(std::uint64_t n) const { return num * n / den; }
  // The same num and den (not merely the same ratio).
  friend constexpr bool operator==(const BitClock&, const BitClock&) = default;
};

class WireListener {
 public:
  virtual void wire_driven() = 0;
  // Whether a byte whose start bit is driven now would be taken by it.
  virtual bool listening() const = 0;

 protected:
  ~WireListener() = default;
};

class Wire {
 public:
  explicit Wire(std::string name) : name_(std::move(name)) {}
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  std::string_view name() const { return name_; }
  // Back to idle high with no history (also of time: a board whose clock
  // starts again at 0 may drive from 0); reported as an edge at `now` when
  // the wire was low.
  void reset(Time now);

  // The level from `when` on; `when` must not be before the last drive
  // (std::logic_error). Driving the level the wire already has changes
  // nothing; an edge at the instant of the one before cancels it (both are
  // reported, the trace shows a pulse of no width).
  void drive(Time when, bool high);
  // Ends whatever was driven for later than `now`: edges after `now` are
  // dropped (they were reported already) and the wire goes high at `now`.
  void cut(Time now);

  bool level_at(Time t) const;        // t must not be before forget_before()'s time
  bool final_level() const;           // after the last edge
  std::optional<Time> last_edge() const;
  // The first edge to `high` at a time >= from (inclusive) or > from.
  std::optional<Time> next_edge(Time from, bool to_high, bool inclusive) const;
  void forget_before(Time t);         // drops edges before t
  std::size_t edges() const { return edges_.size(); }

 private:
  struct Edge {
    Time at;
    bool high;
  };

 public:
  // Reads levels at increasing times in one pass over the edges, while
  // the wire is not driven.
  class Cursor {
   public:
    explicit Cursor(const Wire& wire) : next_(wire.edges_.begin()), end_(wire.edges_.end()), level_(wire.base_) {}
    bool level_at(Time t) {
      while (next_ != end_ && next_->at <= t) {
        level_ = next_->high;
        ++next_;
      }
      return level_;
    }

   private:
    const Edge* next_;
    const Edge* end_;
    bool level_;
  };

  void set_listener(WireListener* listener) { listener_ = listener; }
  // What the wire's sender sees of its far end: a receiver listens, so a
  // byte started now is taken (a receiver off, or a pin not routed to it,
  // drops it).
  bool listened() const { return listener_ != nullptr && listener_->listening(); }
  void on_edge(std::function<void(Time, bool)> observer) { observer_ = std::move(observer); }

 private:
  // A queue of edges in one vector: old edges leave at the front, new ones
  // come at the back; the space is reused once the front is far in.
  class Edges {
   public:
    bool empty() const { return head_ == v_.size(); }
    std::size_t size() const { return v_.size() - head_; }
    const Edge& operator[](std::size_t i) const { return v_[head_ + i]; }
    const Edge& front() const { return v_[head_]; }
    const Edge& back() const { return v_.back(); }
    const Edge* begin() const { return v_.data() + head_; }
    const Edge* end() const { return v_.data() + v_.size(); }
    void push_back(Edge e) {
      if (head_ > 32U && head_ * 2U > v_.size()) {
        v_.erase(v_.begin(), v_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
      }
      v_.push_back(e);
    }
    void pop_back() { v_.pop_back(); }
    void drop_front(std::size_t n) {
      head_ += n;
      if (head_ == v_.size()) clear();
    }
    void clear() {
      v_.clear();
      head_ = 0;
    }

   private:
    std::vector<Edge> v_;
    std::size_t head_ = 0;
  };
  std::string name_;
  bool base_ = true;  // level before the first kept edge
  Time last_time_ = 0;
  Edges edges_;
  WireListener* listener_ = nullptr;
  std::function<void(Time, bool)> observer_;
};

// A frame as a receiver decoded it: fault Framing for a stop bit sampled
// low, Noise where the three samples of a bit disagreed; start at the start
// bit's falling edge, end at the end of the stop bit by the receiver's bit
// time; index left to the receiver's client.
using ReceivedFrame = LineByte;

// An 8N1 receiver with 16x oversampling on one wire. Idle, it waits for a
// falling edge; the start bit is confirmed by the majority of its samples 7,
// 8 and 9 (in sixteenths of a bit after the edge; a high majority is a false
// start and hunting goes on from there). Each data bit and the stop bit are
// decided by the majority of the same three samples in their bit period;
// a disagreement flags Noise, a low stop bit Framing. The frame is
// delivered at the stop bit's last sample, when the receiver is ready for
// the next falling edge. After a frame, once the line has been high for a
// whole frame (10 bit times from the end of the stop bit, or from the
// rising edge after a low stop bit), line_idle() is reported, once per frame.
// The start edge is taken at its exact time (the chip finds it within a
// sixteenth of a bit); connected() and bit_clock() are asked when the edge
// is found.
class UartReceiver final : private WireListener {
 public:
  class Client {
   public:
    virtual BitClock bit_clock() const = 0;   // taken at each start edge
    virtual bool connected() const = 0;       // whether the wire reaches the receiver
    virtual void frame(const LineByte& f) = 0;
    virtual void line_idle() {}
    virtual bool wants_idle() const { return true; }  // false: line_idle() is never needed
    virtual void busy(bool) {}                // start bit confirmed / frame delivered or false start

   protected:
    ~Client() = default;
  };

  UartReceiver(Scheduler& scheduler, Wire& wire, Client& client);
  ~UartReceiver();
  UartReceiver(const UartReceiver&) = delete;
  UartReceiver& operator=(const UartReceiver&) = delete;

  // Starts hunting for a start bit from now on (edges at now count).
  void start();
  // Stops; a frame in progress is dropped, no line_idle() follows.
  void stop();
  bool running() const { return state_ != State::Off; }
  // Running, and the wire reaches it (the client's connected()).
  bool listening() const override { return running() && client_.connected(); }
  bool in_frame() const { return state_ == State::Frame; }

 private:
  enum class State : std::uint8_t { Off, Hunting, Frame };
  void wire_driven() override;
  void hunt(Time from, bool inclusive);
  void confirm_start();
  void complete();
  void schedule_idle(Time line_high_from);
  void try_schedule_idle();
  void cancel(std::optional<Scheduler::Id>& id);
  // The majority of each bit's three samples, for `count` bits from bit
  // `first` (bit i of the result: bit first + i); `noise` set where they
  // disagree.
  unsigned sample(unsigned first, unsigned count, bool& noise) const;
  void take_clock();

  Scheduler& scheduler_;
  Wire& wire_;
  Client& client_;
  State state_ = State::Off;
  Time hunt_from_ = 0;
  bool hunt_inclusive_ = true;
  Time frame_start_ = 0;
  BitClock clock_{};
  // Sample times of a frame after its start edge: bit b's samples 7, 8 and 9
  // (sixteenths of a bit) at [3b], [3b + 1], [3b + 2].
  std::array<Time, 30> samples_{};
  Time frame_time_ = 0;  // 10 bit times
  bool start_noise_ = false;
  bool idle_armed_ = false;        // a frame completed, idle not yet reported
  bool idle_wait_rising_ = false;  // the line is low after the frame; idle counts from its rising edge
  Time idle_after_ = 0;            // the rising edge must come after this
  Time idle_at_ = 0;               // when the scheduled line_idle() is due
  Time last_frame_end_ = 0;
  std::optional<Scheduler::Id> event_, idle_event_;
};

}  // namespace korvel::emu
