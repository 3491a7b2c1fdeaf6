/*
 * Checks how a receiver turns level changes on a wire back into bytes, fault flags and idle
 * events, and how the wire itself stores those changes. In most tests a host line drives the wire
 * at one rate while a receiver samples it at a rate of its own, reporting to a client that records
 * each frame and idle time. The scheduler carries both sides, so the recorded times can be
 * compared exactly with the host's own record. The receiver must be started before the first start
 * bit, or that byte would be missed.
 */
#include "korvel/emu/peripherals/serial_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "fake_board.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"

namespace korvel::emu::testing {
namespace {

// A receiver at `baud` on the wire a host line drives.
struct Listener final : UartReceiver::Client {
  explicit Listener(std::uint32_t rate) : baud(rate) {}
  BitClock bit_clock() const override { return BitClock::from_baud(baud); }
  bool connected() const override { return true; }
  void frame(const LineByte& f) override { frames.push_back(f); }
  void line_idle() override { idles.push_back(now()); }
  // Must be set before the receiver runs, because line_idle() calls it and calling an empty
  // std::function throws.
  std::function<Time()> now;
  std::uint32_t baud;
  std::vector<LineByte> frames;
  std::vector<Time> idles;
};

struct Line {
  // The receiver is built from the scheduler, the wire and the listener, so it is declared last.
  // The clock handed to the listener captures `this`, which ties it to this very object: a Line
  // has to stay where it was built.
  explicit Line(std::uint32_t host_baud, std::uint32_t receiver_baud)
      : host(sched, wire, back, {host_baud}), listener(receiver_baud), receiver(sched, wire, listener) {
    listener.now = [this] { return sched.now(); };
    receiver.start();
  }
  FakeScheduler sched;
  Wire wire{"rx"};
  Wire back{"tx"};
  SerialLine host;
  Listener listener;
  UartReceiver receiver;
};

std::vector<std::uint8_t> all_bytes() {
  std::vector<std::uint8_t> v;
  // The counter is wider than a byte because a std::uint8_t would wrap from 255 to 0 and the loop
  // would not end.
  for (unsigned i = 0; i < 256U; ++i) v.push_back(static_cast<std::uint8_t>(i));
  return v;
}

// The 256 bytes take 2560 bits, about 22 ms, so the advance leaves ample room. Equal start and end
// times show that the receiver places a frame by its edges and not by the moment it reports it.
TEST(UartReceiver, DecodesEveryByteSentAtItsOwnRate) {
  Line line(115200, 115200);
  const auto bytes = all_bytes();
  line.host.send(bytes);
  line.sched.advance(300 * kMs);
  ASSERT_EQ(line.listener.frames.size(), bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const LineByte& f = line.listener.frames[i];
    const LineByte& s = line.host.sent()[i];
    EXPECT_EQ(f.value, bytes[i]);
    EXPECT_EQ(f.fault, ByteFault::None) << "byte " << i;
    EXPECT_EQ(f.start, s.start) << "the start edge is where the host put it";
    EXPECT_EQ(f.end, s.end);
  }
  EXPECT_EQ(line.host.sent()[1].start - line.host.sent()[0].start, 50'000U) << "10 bits of 5000 ticks, back to back";
}

// The error adds up from the start edge. At 0.64 % the stop bit, sampled 9.5 bits in, is off by
// about 0.06 bit. With the receiver at 104347 baud, the middle of its last data bit, 8.5 of its
// bits in, falls 9.38 host bits in, which is already the host's stop bit.
TEST(UartReceiver, RatesApartGarbleTheBytesAsOnARealLine) {
  const struct {
    std::uint32_t host, receiver;
    bool clean;
  } cases[] = {
      {115200, 115200, true},
      {115942, 115200, true},   // 0.64 % apart (a divisor of 69 at 8 MHz): within tolerance
      {115200, 115942, true},
      {115200, 104347, false},  // 10 % apart
      {115200, 1043478, false}, // a divisor of 69 at 72 MHz
      {115200, 12800, false},   // a divisor of 625 at 8 MHz
  };
  for (const auto& c : cases) {
    Line line(c.host, c.receiver);
    const auto bytes = all_bytes();
    line.host.send(bytes);
    line.sched.advance(1000 * kMs);
    // Comparing the counts first keeps the loop from indexing past the frames received, since a
    // wrong rate can yield fewer or more frames than bytes sent.
    bool clean = line.listener.frames.size() == bytes.size();
    for (std::size_t i = 0; clean && i < bytes.size(); ++i) {
      const LineByte& f = line.listener.frames[i];
      clean = f.value == bytes[i] && f.fault == ByteFault::None;
    }
    EXPECT_EQ(clean, c.clean) << "host at " << c.host << " baud, receiver at " << c.receiver;
  }
}

// Faults are named by byte index, counted from 0, so B gets the framing error and C the noise. D
// follows to show that neither fault upsets the reception of a later byte.
TEST(UartReceiver, InjectedFaultsReachTheReceiverAsFlags) {
  Line line(115200, 115200);
  line.host.fault_on_byte(1, ByteFault::Framing);
  line.host.fault_on_byte(2, ByteFault::Noise);
  line.host.send(std::string_view("ABCD"));
  line.sched.advance(10 * kMs);
  ASSERT_EQ(line.listener.frames.size(), 4U);
  const auto& f = line.listener.frames;
  EXPECT_EQ(f[0].fault, ByteFault::None);
  EXPECT_TRUE(has(f[1].fault, ByteFault::Framing)) << "a low stop bit is a framing error";
  EXPECT_EQ(f[1].value, 'B') << "the data bits of a framing-error byte are intact";
  EXPECT_FALSE(has(f[2].fault, ByteFault::Framing));
  EXPECT_TRUE(has(f[2].fault, ByteFault::Noise)) << "a glitch under one of a bit's three samples is noise";
  EXPECT_EQ(f[2].value, 'C') << "the majority keeps the bit";
  EXPECT_EQ(f[3].fault, ByteFault::None) << "the byte after a framing error is received normally";
  EXPECT_EQ(f[3].value, 'D');
}

TEST(UartReceiver, AByteWithBothFaultsReachesTheReceiverWithBothFlags) {
  Line line(115200, 115200);
  // Here the fault travels in the queued byte itself instead of being named by index, which lets
  // one byte carry two flags at once.
  const LineByte both[] = {{.value = 'E', .fault = ByteFault::Framing | ByteFault::Noise}};
  line.host.send(both);
  line.sched.advance(5 * kMs);
  ASSERT_EQ(line.listener.frames.size(), 1U);
  EXPECT_EQ(line.listener.frames[0].fault, ByteFault::Framing | ByteFault::Noise);
  EXPECT_EQ(line.listener.frames[0].value, 'E');
  EXPECT_EQ(line.host.sent()[0].fault, ByteFault::Framing | ByteFault::Noise) << "the host's record keeps what it sent";
}

// What the sender sees of the far end: whether a receiver takes its bytes.
struct Switchable final : UartReceiver::Client {
  BitClock bit_clock() const override { return BitClock::from_baud(115200); }
  bool connected() const override { return pin_routed; }
  void frame(const LineByte& f) override { frames.push_back(f); }
  // Read each time connected() is called, so a test can reroute the pin without telling the
  // receiver.
  bool pin_routed = true;
  std::vector<LineByte> frames;
};

// Two conditions must hold together: the receiver is running and its client says it is connected.
// Each is switched off in turn while the other stays on, so a check that looked at one of them
// alone would fail here.
TEST(Wire, ItIsListenedToWhileARunningReceiverIsConnectedToIt) {
  FakeScheduler sched;
  Wire wire{"rx"};
  EXPECT_FALSE(wire.listened()) << "no receiver on the wire";
  Switchable client;
  UartReceiver receiver(sched, wire, client);
  EXPECT_FALSE(wire.listened()) << "a receiver that is off";
  receiver.start();
  EXPECT_TRUE(wire.listened());
  client.pin_routed = false;
  EXPECT_FALSE(wire.listened()) << "a receiver the wire does not reach";
  client.pin_routed = true;
  receiver.stop();
  EXPECT_FALSE(wire.listened());
}

// The two bytes end at 100,000 ticks, so the idle is due at 150,000. An idle timer that restarted
// itself would report many more during the 50 ms that follow.
TEST(UartReceiver, IdleComesOneCharacterAfterTheLastStopBitOncePerBurst) {
  Line line(115200, 115200);
  line.host.send(std::string_view("ab"));
  line.sched.advance(5 * kMs);
  ASSERT_EQ(line.listener.frames.size(), 2U);
  ASSERT_EQ(line.listener.idles.size(), 1U) << "no idle between back-to-back bytes, one after them";
  EXPECT_EQ(line.listener.idles[0], line.listener.frames[1].end + 50'000U) << "10 bit times after the stop bit";
  line.sched.advance(50 * kMs);
  EXPECT_EQ(line.listener.idles.size(), 1U) << "a line idle for long is still one idle";
}

// The faulty stop bit holds the line low up to the end of the frame, so the ten high bit times can
// begin there at the earliest.
TEST(UartReceiver, IdleAfterALowStopBitCountsFromTheLineGoingHigh) {
  Line line(115200, 115200);
  line.host.fault_on_byte(0, ByteFault::Framing);
  line.host.send(std::string_view("x"));
  line.sched.advance(5 * kMs);
  ASSERT_EQ(line.listener.idles.size(), 1U);
  EXPECT_EQ(line.listener.idles[0], line.host.sent()[0].end + 50'000U);
}

TEST(UartReceiver, ShortLowGlitchIsAFalseStart) {
  Line line(115200, 115200);
  line.sched.advance(1 * kMs);
  const Time t = line.sched.now();
  line.wire.drive(t, false);
  // The start bit would be confirmed at its middle, 2500 ticks after the edge. By then the line
  // has been high again for 1500 ticks, so the receiver drops the frame.
  line.wire.drive(t + 1000, true);  // a fifth of a bit
  line.sched.advance(1 * kMs);
  EXPECT_TRUE(line.listener.frames.empty()) << "a start bit whose middle is high is no start bit";
  line.host.send(std::string_view("k"));
  line.sched.advance(1 * kMs);
  ASSERT_EQ(line.listener.frames.size(), 1U) << "the receiver hunts on after a false start";
  EXPECT_EQ(line.listener.frames[0].value, 'k');
}

// Listeners and storage are treated differently: the pair of edges at 30 is reported to the
// listener, yet it cancels out in what the wire stores. The second drive at 20 repeats the level
// and is not reported.
TEST(Wire, KeepsOnlyWhatItsReceiverStillNeeds) {
  FakeScheduler sched;
  Wire wire{"w"};
  std::vector<std::pair<Time, bool>> seen;
  wire.on_edge([&](Time t, bool high) { seen.emplace_back(t, high); });
  wire.drive(10, false);
  wire.drive(20, true);
  wire.drive(20, true);  // no change
  wire.drive(30, false);
  wire.drive(30, true);  // cancels the edge of the same instant
  const std::vector<std::pair<Time, bool>> expected = {{10, false}, {20, true}, {30, false}, {30, true}};
  EXPECT_EQ(seen, expected) << "each level change is reported once, when driven";
  EXPECT_LE(wire.edges(), 1U) << "a wire nobody samples forgets its past";
  EXPECT_TRUE(wire.final_level());
  // Edges must be driven in time order, and 5 lies before the last edge at 30.
  EXPECT_THROW(wire.drive(5, false), std::logic_error);
}

}  // namespace
}  // namespace korvel::emu::testing
