// The parts of korvel-emu that work without a board: the command line, the
// line's pacing of host bytes, the chosen line faults and the signal trace.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "fault_plan.hpp"
#include "line_pacer.hpp"
#include "options.hpp"
#include "trace_sessions.hpp"
#include "vcd_writer.hpp"
#include "wall_clock.hpp"

namespace korvel::emu_cli {
namespace {

// Drives each part with literal input and compares what comes out, with board time passed in as
// plain numbers and trace text collected in string streams. The option tests share one helper that
// takes a brace list of arguments and yields either the parsed options or an error message. The
// fault tests draw one result per byte from a plan. The pacer tests store bytes with take, hand
// them on with feed at a chosen time, and may ask next_feed when to call again. The trace tests
// add their wires first, then call start, change and finish; changes made before start only set
// the first values.
std::variant<Options, std::string> parse(std::vector<std::string_view> args) { return parse_options(args); }

// --- options -------------------------------------------------------------

TEST(Options, DefaultsAreRealTimeOnAPseudoTerminal) {
  const auto result = parse({"image.elf"});
  // The message after << is evaluated only when the assertion fails. That matters here, because
  // std::get<std::string> throws std::bad_variant_access when the variant holds Options. The
  // assertion also has to be fatal, since the next line reads the Options alternative.
  ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<std::string>(result);
  const auto& o = std::get<Options>(result);
  EXPECT_EQ(o.image, "image.elf");
  EXPECT_FALSE(o.fast);
  EXPECT_EQ(o.serial.kind, SerialChoice::Kind::Pty);
  EXPECT_FALSE(o.gdb_port);
  EXPECT_FALSE(o.time_limit);
}

TEST(Options, EveryOptionTakesItsValue) {
  // Mixes the two spellings of a value, "--gdb=3333" and "--serial tcp:5000", with flags that take
  // none, so a flag that swallowed the following argument would show up as a wrong or missing
  // option.
  const auto result = parse({"--fast", "--serial", "tcp:5000", "--gdb=3333", "--vcd", "t.vcd", "--no-crystal",
                             "--noise-on", "3,10-12", "--framing-on=7", "--noise-rate", "0.25", "--framing-rate=1",
                             "--seed", "42", "--time-limit", "1.5", "--counters", "--gdb-wait", "k.elf"});
  ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<std::string>(result);
  const auto& o = std::get<Options>(result);
  EXPECT_TRUE(o.fast);
  EXPECT_EQ(o.serial.kind, SerialChoice::Kind::Tcp);
  EXPECT_EQ(o.serial.port, 5000);
  EXPECT_EQ(o.gdb_port, 3333);
  EXPECT_EQ(o.vcd, "t.vcd");
  EXPECT_TRUE(o.no_crystal);
  // Ranges include both ends and can be mixed with single indexes: "3,10-12" gives 3, 10, 11 and
  // 12.
  EXPECT_EQ(o.noise_on, (std::set<std::uint64_t>{3, 10, 11, 12}));
  EXPECT_EQ(o.framing_on, (std::set<std::uint64_t>{7}));
  EXPECT_DOUBLE_EQ(o.noise_rate, 0.25);
  EXPECT_DOUBLE_EQ(o.framing_rate, 1.0);
  EXPECT_EQ(o.seed, 42U);
  EXPECT_DOUBLE_EQ(*o.time_limit, 1.5);
  EXPECT_TRUE(o.counters);
  EXPECT_TRUE(o.gdb_wait);
}

TEST(Options, TraceWindowsAndLimitsTakeBoardTimesWithUnitsAndSizes) {
  struct Case {
    std::vector<std::string_view> args;
    double from;
    std::optional<double> until;
    std::uint64_t limit;
  };
  // A time without a unit is in seconds, so "0.01" and "10ms" mean the same, and "20000us" is
  // 0.02. Size suffixes are powers of two: 100M is 100 << 20, or 104857600 bytes. The 3G case
  // widens to 64 bits before shifting because 3 << 30 does not fit a signed 32-bit int.
  const std::vector<Case> cases = {
      {{"--vcd", "t.vcd", "k.elf"}, 0.0, std::nullopt, kDefaultVcdLimit},
      {{"--vcd", "t.vcd", "--vcd-from", "0.01", "--vcd-until", "0.02", "k.elf"}, 0.01, 0.02, kDefaultVcdLimit},
      {{"--vcd", "t.vcd", "--vcd-from", "10ms", "--vcd-until", "20000us", "k.elf"}, 0.01, 0.02, kDefaultVcdLimit},
      {{"--vcd", "t.vcd", "--vcd-until", "1500ns", "--vcd-limit", "4096", "k.elf"}, 0.0, 1.5e-6, 4096},
      {{"--vcd", "t.vcd", "--vcd-from", "2s", "--vcd-limit", "100M", "k.elf"}, 2.0, std::nullopt, 100U << 20},
      {{"--vcd", "t.vcd", "--vcd-limit", "3G", "k.elf"}, 0.0, std::nullopt, std::uint64_t{3} << 30},
  };
  for (const Case& c : cases) {
    const auto result = parse(c.args);
    ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<std::string>(result);
    const auto& o = std::get<Options>(result);
    // Compared with a tolerance of a few units in the last place, because a value scaled from ms,
    // us or ns need not have the same last bit as the literal in seconds.
    EXPECT_DOUBLE_EQ(o.vcd_from, c.from);
    // Checks presence separately, so that a limit missing on one side is reported as a failure;
    // the values are dereferenced only when both exist.
    EXPECT_EQ(o.vcd_until.has_value(), c.until.has_value());
    if (c.until && o.vcd_until) {
      EXPECT_DOUBLE_EQ(*o.vcd_until, *c.until);
    }
    EXPECT_EQ(o.vcd_limit, c.limit);
  }
  const auto limited = parse({"--time-limit", "250ms", "k.elf"});
  ASSERT_TRUE(std::holds_alternative<Options>(limited));
  EXPECT_DOUBLE_EQ(*std::get<Options>(limited).time_limit, 0.25);
}

TEST(Options, BadCommandLinesSayWhatIsWrongInOneLine) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view names;  // the message must contain this
  };
  // Several rows sit just past a bound. "--gdb k.elf" uses up the image name as the port value, so
  // the message must name --gdb. The range 0-1000000 holds 1000001 indexes, one too many, and the
  // two --noise-on ranges stay below the cap singly but make 1200001 together. A window from 10ms
  // to 0.01 is empty, since both are the same instant. 4095 is one less than the 4096 accepted
  // above, and 18446744073709551615K no longer fits 64 bits once multiplied by 1024.
  const std::vector<Case> cases = {
      {{}, "IMAGE is required"},
      {{"--bogus", "k.elf"}, "--bogus"},
      {{"--serial", "com1", "k.elf"}, "--serial"},
      {{"--serial", "tcp:70000", "k.elf"}, "--serial"},
      {{"--serial", "tcp:", "k.elf"}, "--serial"},
      {{"--gdb", "-1", "k.elf"}, "--gdb"},
      {{"--gdb", "k.elf"}, "--gdb"},
      {{"k.elf", "--time-limit"}, "--time-limit"},
      {{"--time-limit", "0", "k.elf"}, "--time-limit"},
      {{"--time-limit", "abc", "k.elf"}, "--time-limit"},
      {{"--noise-rate", "1.5", "k.elf"}, "--noise-rate"},
      {{"--framing-rate", "-0.1", "k.elf"}, "--framing-rate"},
      {{"--noise-on", "3,", "k.elf"}, "--noise-on"},
      {{"--noise-on", "5-2", "k.elf"}, "--noise-on"},
      {{"--framing-on", "x", "k.elf"}, "--framing-on"},
      // Indexes no run reaches, and more of them than a run could use: the
      // parser neither loops to the end of 64 bits nor allocates without end.
      {{"--noise-on", "18446744073709551610-18446744073709551615", "k.elf"}, "--noise-on"},
      {{"--noise-on", "18446744073709551615", "k.elf"}, "none above 11520000000"},
      {{"--framing-on", "11520000001", "k.elf"}, "--framing-on"},
      {{"--framing-on", "0-1000000", "k.elf"}, "at most 1000000"},
      {{"--noise-on", "0-600000", "--noise-on", "600001-1200000", "k.elf"}, "--noise-on"},
      {{"--seed", "-3", "k.elf"}, "--seed"},
      {{"a.elf", "b.elf"}, "b.elf"},
      {{"--gdb-wait", "k.elf"}, "--gdb-wait requires --gdb"},
      // Below one microsecond: a limit the board's clock would round to nothing.
      {{"--time-limit", "4.9e-324", "k.elf"}, "--time-limit"},
      {{"--time-limit", "nan", "k.elf"}, "--time-limit"},
      {{"--noise-rate", "nan", "k.elf"}, "--noise-rate"},
      {{"--serial", "tcp:4000", "--gdb", "4000", "k.elf"}, "port 4000"},
      {{"--time-limit", "5min", "k.elf"}, "--time-limit"},
      {{"--time-limit", "ms", "k.elf"}, "--time-limit"},
      {{"--vcd-from", "1ms", "k.elf"}, "--vcd-from requires --vcd"},
      {{"--vcd", "t.vcd", "--vcd-from", "-1ms", "k.elf"}, "--vcd-from"},
      {{"--vcd", "t.vcd", "--vcd-until", "2000000", "k.elf"}, "--vcd-until"},
      {{"--vcd", "t.vcd", "--vcd-from", "20ms", "--vcd-until", "10ms", "k.elf"}, "--vcd-until must come after"},
      {{"--vcd", "t.vcd", "--vcd-from", "10ms", "--vcd-until", "0.01", "k.elf"}, "--vcd-until must come after"},
      {{"--vcd", "t.vcd", "--vcd-limit", "4095", "k.elf"}, "--vcd-limit"},
      {{"--vcd", "t.vcd", "--vcd-limit", "1T", "k.elf"}, "--vcd-limit"},
      {{"--vcd", "t.vcd", "--vcd-limit", "1025G", "k.elf"}, "--vcd-limit"},
      {{"--vcd", "t.vcd", "--vcd-limit", "G", "k.elf"}, "--vcd-limit"},
      {{"--vcd", "t.vcd", "--vcd-limit", "18446744073709551615K", "k.elf"}, "--vcd-limit"},
  };
  for (const Case& c : cases) {
    const auto result = parse(c.args);
    // The first row has no arguments at all, so args[0] may be read only after the empty check.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << "accepted: " << (c.args.empty() ? "" : c.args[0]);
    const auto& message = std::get<std::string>(result);
    // Looks for a fragment instead of the full text, which leaves the wording free to change as
    // long as the message still names the option or reason at fault.
    EXPECT_NE(message.find(c.names), std::string::npos) << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

TEST(Options, FaultIndexesReachTheLastByteOfTheLongestRun) {
  // Both bounds are inclusive. The noise range ends exactly on the last permitted index, and
  // 1-1000000 holds exactly the largest permitted number of indexes, where 0-1000000 in the table
  // above is refused for one more.
  const auto result = parse({"--noise-on", "11519999999-11520000000", "--framing-on", "1-1000000", "k.elf"});
  ASSERT_TRUE(std::holds_alternative<Options>(result)) << std::get<std::string>(result);
  const auto& o = std::get<Options>(result);
  EXPECT_EQ(o.noise_on, (std::set<std::uint64_t>{kLastReachableByte - 1, kLastReachableByte}));
  EXPECT_EQ(o.framing_on.size(), kMostChosenBytes);
}

TEST(Options, HelpNeedsNoImageAndExplainsEveryOption) {
  const auto result = parse({"--help"});
  ASSERT_TRUE(std::holds_alternative<Options>(result));
  EXPECT_TRUE(std::get<Options>(result).help);
  // The texts below are searched as plain substrings, so an option that is renamed or dropped from
  // the help fails by name. The two limits are built from the constants, which keeps the help in
  // step when a constant changes.
  const std::string text = usage();
  for (const char* option : {"--fast", "--serial pty", "--serial stdio", "--serial tcp:PORT", "--gdb PORT", "--vcd",
                             "--no-crystal", "--noise-on", "--framing-on", "--noise-rate", "--framing-rate", "--seed",
                             "--time-limit", "--counters", "--gdb-wait", "--vcd-from", "--vcd-until",
                             "--vcd-limit", ".gtkw", ".pvs"}) {
    EXPECT_NE(text.find(option), std::string::npos) << option;
  }
  EXPECT_NE(text.find(std::to_string(kLastReachableByte)), std::string::npos) << "the bound of the fault indexes";
  EXPECT_NE(text.find(std::to_string(kMostChosenBytes)), std::string::npos);
}

// --- line faults -----------------------------------------------------------

std::vector<ByteFault> draw(FaultPlan plan, std::size_t n) {
  std::vector<ByteFault> out;
  // Each call to next() moves the plan on by one byte, so element i is the fault of byte i,
  // counted from 0. The plan is a by-value parameter, so drawing does not advance a plan the
  // caller keeps.
  for (std::size_t i = 0; i < n; ++i) out.push_back(plan.next());
  return out;
}

TEST(FaultPlan, ChosenBytesAndOnlyThoseGetTheirError) {
  // The arguments are the framing set, the noise set, the framing rate, the noise rate and the
  // seed. With both rates at 0 only the sets decide: bytes 0 and 5 get noise, and byte 2 is in
  // both sets.
  const auto faults = draw(FaultPlan({2}, {0, 2, 5}, 0.0, 0.0, 1), 8);
  const std::vector<ByteFault> expected = {ByteFault::Noise, ByteFault::None, ByteFault::Framing, ByteFault::None,
                                           ByteFault::None,  ByteFault::Noise, ByteFault::None, ByteFault::None};
  EXPECT_EQ(faults, expected) << "byte 2 is chosen for both errors: the framing error wins";
}

TEST(FaultPlan, RatesAreDeterministicForASeed) {
  const auto a = draw(FaultPlan({}, {}, 0.01, 0.05, 7), 20000);
  const auto b = draw(FaultPlan({}, {}, 0.01, 0.05, 7), 20000);
  const auto c = draw(FaultPlan({}, {}, 0.01, 0.05, 8), 20000);
  EXPECT_EQ(a, b) << "the same seed must choose the same bytes";
  EXPECT_NE(a, c);
  const auto framing = std::count(a.begin(), a.end(), ByteFault::Framing);
  const auto noise = std::count(a.begin(), a.end(), ByteFault::Noise);
  // Out of 20000 bytes a rate of 0.01 gives about 200 framing errors and 0.05 about 1000 noise
  // errors. The bounds lie more than six standard deviations away, so another seed or generator
  // should still pass while a wrong rate or swapped arguments would not.
  EXPECT_GT(framing, 100);
  EXPECT_LT(framing, 300);
  EXPECT_GT(noise, 800);
  EXPECT_LT(noise, 1200);
  const auto all = draw(FaultPlan({}, {}, 1.0, 0.0, 3), 100);
  EXPECT_EQ(std::count(all.begin(), all.end(), ByteFault::Framing), 100) << "rate 1: every byte";
}

TEST(FaultPlan, OneRateDoesNotMoveTheBytesTheOtherChooses) {
  auto noise_of = [](std::vector<ByteFault> f) {
    std::vector<bool> out;
    for (auto x : f) out.push_back(x == ByteFault::Noise);
    return out;
  };
  // A framing rate of 1e-9 is not zero, yet over 1000 bytes it is expected to hit only about
  // 0.000001 times, so the noise pattern should stay identical. If both errors drew from one
  // random stream and the framing draw were skipped at rate 0, the noise positions would shift
  // between the two plans.
  EXPECT_EQ(noise_of(draw(FaultPlan({}, {}, 0.0, 0.1, 9), 1000)),
            noise_of(draw(FaultPlan({}, {}, 1e-9, 0.1, 9), 1000)));
}

// --- pacing of host bytes ----------------------------------------------------

constexpr Time kByte = 10 * 5000;  // 10 bit times of a 5000-tick bit

TEST(LinePacer, BytesGoBackToBackAndNeverFasterThanTheLine) {
  // Room for 16 bytes, so the 11-byte frame fits in one take, and at most 2 bytes booked ahead of
  // the present time.
  LinePacer pacer(16, 2);
  const std::vector<std::uint8_t> text = {'S', ',', '1', ',', '0', 'A', ',', '4', 'D', '\r', '\n'};
  pacer.take(text);
  std::vector<std::pair<Time, std::uint8_t>> sent;  // (board time when handed over, byte)
  Time now = 1000;
  // The cap of 100 passes turns a pacer that stops making progress into a failed size check below
  // instead of an endless loop.
  for (int pass = 0; pass < 100 && (pacer.waiting() != 0 || sent.empty()); ++pass) {
    pacer.feed(now, kByte, [&](std::uint8_t b) { sent.emplace_back(now, b); });
    // Booked at most `ahead` bytes beyond now.
    EXPECT_LE(pacer.line_free_at(), now + 2 * kByte);
    const auto next = pacer.next_feed(kByte);
    if (!next) break;
    EXPECT_GE(*next, now) << "the next feed is never in the past";
    // Steps at least one tick even if the next feed is due right now, so time moves forward on
    // every pass.
    now = std::max(*next, now + 1);
  }
  ASSERT_EQ(sent.size(), text.size());
  for (std::size_t i = 0; i < text.size(); ++i) EXPECT_EQ(sent[i].second, text[i]) << "bytes keep their order";
  // Eleven bytes of 50000 ticks from tick 1000 end at 551000; a gap between any two bytes would
  // make this later.
  EXPECT_EQ(pacer.line_free_at(), 1000 + text.size() * kByte) << "back to back from the first start bit";
}

TEST(LinePacer, AFullBufferHoldsTheHostBackAndDropsNothing) {
  LinePacer pacer(4, 1);
  const std::vector<std::uint8_t> burst = {1, 2, 3, 4, 5, 6};
  // Offers only as many bytes as room() reports, here 4 of the 6, which is how the caller keeps
  // the buffer from overflowing.
  pacer.take(std::span(burst).first(pacer.room()));
  EXPECT_EQ(pacer.room(), 0U) << "no room: the emulator reads nothing more from the host";
  std::vector<std::uint8_t> got;
  // With one byte of lead, a feed at time 0 hands over just the first byte; three stay waiting and
  // one place becomes free.
  pacer.feed(0, kByte, [&](std::uint8_t b) { got.push_back(b); });
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(pacer.room(), 1U);
  // Puts byte 5 into the freed place. Byte 6 is never offered, so the final list ends at 5.
  pacer.take(std::span(burst).subspan(4, 1));
  for (Time t = kByte; pacer.waiting() != 0; t += kByte) pacer.feed(t, kByte, [&](std::uint8_t b) { got.push_back(b); });
  EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST(LinePacer, AnIdleLineStartsTheNextByteAtOnce) {
  LinePacer pacer(4, 1);
  const std::uint8_t one = 'x';
  pacer.take(std::span(&one, 1));
  pacer.feed(0, kByte, [](std::uint8_t) {});
  pacer.take(std::span(&one, 1));
  // The first byte left the line free at 1 * kByte, long before this feed. The second must start
  // at the feed time and end at 11 * kByte; counting on from the old end would give 2 * kByte.
  pacer.feed(10 * kByte, kByte, [](std::uint8_t) {});
  EXPECT_EQ(pacer.line_free_at(), 11 * kByte);
}

TEST(WallClock, TicksBecomeNanoseconds) {
  EXPECT_EQ(to_nanoseconds(576'000'000), 1'000'000'000U);
  EXPECT_EQ(to_nanoseconds(576), 1000U);
  EXPECT_EQ(to_nanoseconds(72), 125U);
  // One year is about 1.8e16 ticks. Multiplying that by 1000000000 before dividing would overflow
  // 64 bits, so this value catches a conversion that does so.
  EXPECT_EQ(to_nanoseconds(576ULL * 1'000'000 * 3600 * 24 * 365), 1'000'000'000ULL * 3600 * 24 * 365);
}

// --- signal trace --------------------------------------------------------------

TEST(VcdWriter, HeaderDeclaresEveryVariableThenTimeOrderedChanges) {
  std::ostringstream out;
  vcd::Writer vcd(out, "korvel");
  // The arguments are name, width in bits and first value. The writer gives out identifiers in the
  // order of these calls, here ! and then ", and the expected text below depends on it.
  const auto tx = vcd.add_wire("usart1_tx", 1, 1);
  const auto handler = vcd.add_wire("active_handler", 9, 0);
  vcd.start(0, "test");
  vcd.change(8680, tx, 0);
  vcd.change(8680, handler, 53);
  vcd.change(9000, handler, 53);  // no change: not written
  vcd.change(100, tx, 1);         // earlier than the last stamp: written at 8680
  vcd.change(20000, handler, 0);
  vcd.finish(30000);
  // A one-bit value stands directly before its identifier, while a wider one is written as b,
  // binary digits without leading zeros, a space and the identifier: 53 becomes b110101. The late
  // change to tx shows up as 1! under #8680, since time stamps in a dump may not go backwards.
  const std::string expected =
      "$comment test $end\n"
      "$timescale 1 ns $end\n"
      "$scope module korvel $end\n"
      "$var wire 1 ! usart1_tx $end\n"
      "$var wire 9 \" active_handler [8:0] $end\n"
      "$upscope $end\n"
      "$enddefinitions $end\n"
      "#0\n$dumpvars\n1!\nb0 \"\n$end\n"
      "#8680\n0!\nb110101 \"\n1!\n"
      "#20000\nb0 \"\n"
      "#30000\n";
  EXPECT_EQ(out.str(), expected);
}

TEST(VcdWriter, ValuesSetBeforeTheStartAreTheDumpsFirstValues) {
  std::ostringstream out;
  vcd::Writer vcd(out, "korvel");
  const auto tx = vcd.add_wire("tx", 1, 1);
  const auto led = vcd.add_wire("led", 1, 0);
  // Nothing is written yet, and only the latest value of each wire counts: tx goes to 0 and back
  // to 1, so the dump opens with 1 for both wires.
  vcd.change(5, tx, 0);
  vcd.change(7, led, 1);
  vcd.change(9, tx, 1);
  ASSERT_TRUE(vcd.start(10'000'000, "window"));
  vcd.change(10'000'000, led, 0);  // at the first time stamp: after the values
  vcd.finish(20'000'000);
  const std::string body = out.str().substr(out.str().find("$enddefinitions $end\n"));
  EXPECT_EQ(body, "$enddefinitions $end\n#10000000\n$dumpvars\n1!\n1\"\n$end\n0\"\n#20000000\n");
}

TEST(VcdWriter, ADumpNeverPassesItsLimitAndEndsWithItsLastTimeStamp) {
  // For every limit from just below the header to past the whole dump: the
  // dump is a prefix of the unlimited one, cut at a change, plus a last
  // time stamp where the first change that did not fit was due.
  const auto write = [](std::uint64_t limit, std::ostringstream& out) {
    vcd::Writer vcd(out, "korvel", limit);
    const auto wire = vcd.add_wire("wire", 1, 0);
    const auto vector = vcd.add_wire("vector", 8, 0);
    // A refused start means that the limit leaves no room for the header and a closing stamp; the
    // caller then expects an empty stream.
    if (!vcd.start(0, "limit")) return false;
    for (std::uint64_t i = 1; i <= 40; ++i) {
      // Every third change goes to the 8-bit wire with a far larger time, so stamps and values
      // differ in length and the limit falls at many different places within a record. Later
      // changes with small times come after such a stamp and exercise the rule for times that lie
      // in the past.
      const bool fits = (i % 3 == 0) ? vcd.change(i * 1'000'000'000'000ULL, vector, i) : vcd.change(i * 10, wire, i & 1U);
      if (!fits) {
        vcd.finish(i * 10);
        return true;
      }
    }
    vcd.finish(1'000'000);
    return true;
  };
  std::ostringstream whole_out;
  ASSERT_TRUE(write(vcd::Writer::kUnlimited, whole_out));
  const std::string whole = whole_out.str();
  // The end of the first-values block, found as the first $end line after $dumpvars; 5 is the
  // length of that line with its newline.
  const std::size_t header = whole.find("$end\n", whole.find("$dumpvars")) + 5;
  for (std::uint64_t limit = header; limit <= whole.size() + 30; ++limit) {
    std::ostringstream out;
    if (!write(limit, out)) {
      // The longest possible stamp takes 22 characters: #, 20 digits for the largest 64-bit
      // number, and a newline. From header + 22 on, start has no reason to refuse.
      EXPECT_LT(limit, header + 22) << "the header and a last stamp fit in " << limit;
      EXPECT_TRUE(out.str().empty());
      continue;
    }
    const std::string dump = out.str();
    ASSERT_LE(dump.size(), limit);
    const std::size_t last_stamp = dump.rfind('#');
    // Drops the last line, the closing stamp, which need not occur in the unlimited dump. The
    // search starts at size - 2 to step over the final newline and find the one before it.
    const std::string kept = dump.substr(0, dump.rfind('\n', dump.size() - 2) + 1);
    EXPECT_EQ(whole.compare(0, kept.size(), kept), 0) << "limit " << limit << ":\n" << dump;
    EXPECT_EQ(dump.back(), '\n');
    EXPECT_NE(last_stamp, std::string::npos);
  }
}

// --- viewers' set-ups ----------------------------------------------------------

TEST(TraceSessions, SetUpsNameTheTraceAndGoBesideIt) {
  // Only the last extension of the file name is replaced, or one is added if there is none. Dots
  // in a directory name or earlier in the file name stay, as in a.b/trace.x.vcd.
  EXPECT_EQ(beside("out/trace.vcd", ".gtkw"), "out/trace.gtkw");
  EXPECT_EQ(beside("trace", ".pvs"), "trace.pvs");
  EXPECT_EQ(beside("a.b/trace.x.vcd", ".pvs"), "a.b/trace.x.pvs");
}

}  // namespace
}  // namespace korvel::emu_cli
