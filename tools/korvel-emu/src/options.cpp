/*
 * Turns the command line into either a filled Options value or a one-line error message.
 * parse_options walks the arguments, looks each option name up in a static table and hands the
 * value text to that entry's setter, which parses it with the small helpers and stores it in the
 * Options being built. The helpers report bad text by an empty optional or false, and the message
 * is put together in one place from the entry's description. Checks that involve several options
 * run after the walk, so options may come in any order.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace korvel::emu_cli {
namespace {

// Accepts decimal digits and nothing else: from_chars takes no leading blank or plus sign and, for
// an unsigned type, no minus. The end pointer has to reach the end of the text, so "12x" fails,
// and a number beyond 64 bits fails through ec.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan" as doubles, so finiteness is a check of its own. The
  // range tests of the callers count on it.
  if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_unsigned(text);
  // The comparison is made on the 64-bit value before narrowing. Cast first, 65536 would turn into
  // 0, which is a valid port with a meaning of its own.
  if (!value || *value > 65535U) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "3,10-12,40": indexes and inclusive ranges, each index one a run can
// reach, at most kMostChosenBytes of them in all (with those already in
// `out` from an earlier use of the option).
bool parse_indexes(std::string_view text, std::set<std::uint64_t>& out) {
  // Works on a copy that already holds the earlier choices, so a list refused halfway leaves `out`
  // as it was, and the limit covers all uses of the option together.
  std::set<std::uint64_t> chosen = out;
  // An empty list would skip the loop below and count as a success.
  if (text.empty()) return false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (comma != std::string_view::npos && text.empty()) return false;  // trailing comma
    const auto dash = item.find('-');
    // Without a dash, substr(0, npos) is the whole item and the range is that single index.
    // "10-12" gives 10 and 12, while "5-", "-5" and the empty item in "3,,4" fail because
    // parse_unsigned refuses empty text.
    const auto first = parse_unsigned(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parse_unsigned(item.substr(dash + 1));
    if (!first || !last || *last < *first || *last > kLastReachableByte) return false;
    // Refuses a huge range before anything is inserted. The difference is one less than the count:
    // 0-999999 has 1000000 indexes and passes, 0-1000000 has one more and fails.
    if (*last - *first >= kMostChosenBytes) return false;
    for (std::uint64_t v = *first;; ++v) {
      chosen.insert(v);
      // The set counts distinct indexes, so overlapping ranges and repeated indexes use up the
      // limit only once.
      if (chosen.size() > kMostChosenBytes) return false;
      // Tested after the insert because the range includes its last index; for a single index the
      // body runs once.
      if (v == *last) break;
    }
  }
  out = std::move(chosen);
  return true;
}

std::optional<double> parse_rate(std::string_view text) {
  const auto v = parse_number(text);
  // Both ends are allowed. A NaN would pass these two comparisons, but parse_number has already
  // refused it.
  if (!v || *v < 0.0 || *v > 1.0) return std::nullopt;
  return v;
}

// Matches are exact and case-sensitive. "tcp:" without a number fails in parse_port, while "tcp:0"
// is accepted and keeps port 0; for the other kinds the port is just a filler.
std::optional<SerialChoice> parse_serial(std::string_view text) {
  if (text == "pty") return SerialChoice{SerialChoice::Kind::Pty, 0};
  if (text == "stdio") return SerialChoice{SerialChoice::Kind::Stdio, 0};
  if (text == "none") return SerialChoice{SerialChoice::Kind::None, 0};
  if (text.substr(0, 4) == "tcp:") {
    const auto port = parse_port(text.substr(4));
    if (!port) return std::nullopt;
    return SerialChoice{SerialChoice::Kind::Tcp, *port};
  }
  return std::nullopt;
}

// What --noise-on and --framing-on take, with the bounds of parse_indexes.
const std::string kIndexesExpected = "byte indexes such as 3,10-12: at most " + std::to_string(kMostChosenBytes) +
                                     " of them, none above " + std::to_string(kLastReachableByte) +
                                     " (the bytes of the longest --time-limit at the line's rate)";

using Setter = std::function<bool(Options&, std::string_view)>;

// One row of the table. `takes_value` decides whether parse_options consumes a value for the
// option, and `set` stores the result, returning false to have the value reported as bad.
// `expects` is only a view, so its text must outlive the table.
struct OptionSpec {
  bool takes_value;
  std::string_view expects;  // what a bad value should have been
  Setter set;
};

// Built at the first call and shared by later ones. The list options view kIndexesExpected, so the
// first call has to come after that string's initialisation at program start. A flag's setter
// returns the value of its assignment, true, and so never reports a bad value.
const std::map<std::string_view, OptionSpec>& option_table() {
  static const std::map<std::string_view, OptionSpec> table = {
      {"--help", {false, "", [](Options& o, std::string_view) { return o.help = true; }}},
      {"--fast", {false, "", [](Options& o, std::string_view) { return o.fast = true; }}},
      {"--no-crystal", {false, "", [](Options& o, std::string_view) { return o.no_crystal = true; }}},
      {"--counters", {false, "", [](Options& o, std::string_view) { return o.counters = true; }}},
      {"--gdb-wait", {false, "", [](Options& o, std::string_view) { return o.gdb_wait = true; }}},
      {"--vcd-exception-vector", {false, "", [](Options& o, std::string_view) { return o.vcd_exception_vector = true; }}},
      {"--serial",
       {true, "pty, stdio, tcp:PORT or none",
        [](Options& o, std::string_view v) {
          const auto s = parse_serial(v);
          // Stored only when parsing succeeded. Given twice, the later use replaces the earlier
          // one, unlike the two index lists, which add up.
          if (s) o.serial = *s;
          return s.has_value();
        }}},
      {"--timing",
       {true, "cycles or instructions",
        [](Options& o, std::string_view v) {
          const auto t = korvel::emu::timing_from_string(v);
          if (t) o.timing = *t;
          return t.has_value();
        }}},
      {"--gdb",
       {true, "a TCP port number (0 to 65535)",
        [](Options& o, std::string_view v) {
          const auto p = parse_port(v);
          // Port 0 is stored too: an optional holding 0 means a server on a port the system picks,
          // an empty one means no --gdb was given.
          if (p) o.gdb_port = *p;
          return p.has_value();
        }}},
      {"--vcd",
       {true, "a file name",
        [](Options& o, std::string_view v) {
          // "--vcd=" arrives here with an empty value, which would otherwise become an empty path.
          if (v.empty()) return false;
          o.vcd = std::filesystem::path(v);
          return true;
        }}},
      {"--noise-on",
       {true, kIndexesExpected, [](Options& o, std::string_view v) { return parse_indexes(v, o.noise_on); }}},
      {"--framing-on",
       {true, kIndexesExpected, [](Options& o, std::string_view v) { return parse_indexes(v, o.framing_on); }}},
      {"--noise-rate",
       {true, "a number from 0 to 1",
        [](Options& o, std::string_view v) {
          const auto r = parse_rate(v);
          if (r) o.noise_rate = *r;
          return r.has_value();
        }}},
      {"--framing-rate",
       {true, "a number from 0 to 1",
        [](Options& o, std::string_view v) {
          const auto r = parse_rate(v);
          if (r) o.framing_rate = *r;
          return r.has_value();
        }}},
      {"--seed",
       {true, "an unsigned number",
        [](Options& o, std::string_view v) {
          const auto s = parse_unsigned(v);
          if (s) o.seed = *s;
          return s.has_value();
        }}},
      {"--time-limit",
       {true, "a positive number of seconds",
        [](Options& o, std::string_view v) {
          const auto t = parse_number(v);
          // The upper bound is also what kLastReachableByte is computed from: 1000000 seconds at
          // 11520 bytes per second give 11520000000. Exactly 1000000 is accepted, 0 is not.
          if (!t || *t <= 0.0 || *t > kLongestTimeLimit) return false;
          o.time_limit = *t;
          return true;
        }}},
  };
  return table;
}

}  // namespace

// `args` must not include the program name, since the first argument without a leading dash is
// taken as the image. The walk stops at the first error and returns its message.
std::variant<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  // Kept apart from options.image so that a second image is noticed even if the first argument was
  // an empty string.
  std::optional<std::filesystem::path> image;
  bool only_files = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The emptiness test has to come before arg[0] is read. A lone "-" counts as a file name, and
    // so does everything after "--", even a second "--".
    if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
      if (image) return "more than one image given ('" + image->string() + "' and '" + std::string(arg) + "')";
      image = std::filesystem::path(arg);
      continue;
    }
    if (arg == "--") {
      only_files = true;
      continue;
    }
    if (arg == "-h") arg = "--help";
    std::optional<std::string_view> value;
    std::string_view name = arg;
    // Only the first equals sign splits, so "--vcd=a=b.vcd" names the file a=b.vcd. "--seed="
    // yields a value that is present but empty; the next argument is then not consumed and the
    // setter refuses the empty text.
    if (const auto equals = arg.find('='); equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const auto& table = option_table();
    const auto it = table.find(name);
    if (it == table.end()) return "unknown option '" + std::string(name) + "' (see --help)";
    const OptionSpec& option = it->second;
    if (!option.takes_value && value) return "option '" + std::string(name) + "' takes no value";
    if (option.takes_value && !value) {
      if (i + 1 >= args.size()) return "option '" + std::string(name) + "' needs " + std::string(option.expects);
      // The next argument is the value whatever it looks like: "--seed --fast" fails with "--fast"
      // as a bad seed. Advancing `i` here keeps the loop from reading it again as an option.
      value = args[++i];
    }
    if (!option.set(options, value.value_or(std::string_view{}))) {
      // `value` is set whenever this is reached, because only options that take one have setters
      // that can fail.
      return "bad value '" + std::string(*value) + "' for " + std::string(name) + ": expected " +
             std::string(option.expects);
    }
  }
  // Comes before the checks below so that --help works without an image. An error found during the
  // walk still wins over it.
  if (options.help) return options;
  if (!image) return "no image given: korvel-emu [options] IMAGE.elf (see --help)";
  if (options.gdb_wait && !options.gdb_port) return "--gdb-wait needs --gdb PORT";
  // Both servers listen on the loopback address, so an equal fixed port would clash. Two zeros are
  // fine, as the system picks each port separately.
  if (options.serial.kind == SerialChoice::Kind::Tcp && options.gdb_port && options.serial.port != 0 &&
      options.serial.port == *options.gdb_port) {
    return "--serial tcp and --gdb cannot share port " + std::to_string(*options.gdb_port);
  }
  options.image = *image;
  return options;
}

// The limits and defaults in this text are typed in by hand, so a change to the constants, to the
// defaults in Options or to the table needs the same change here.
std::string usage() {
  return R"(Usage: korvel-emu [options] IMAGE.elf

Runs a korvel firmware image (korvel_chunk.elf or korvel_byte.elf) on the
emulated board: an STM32F303xC with an 8 MHz crystal, the LED on PB6 and
USART1 (PA9 TX, PA10 RX) on a 115200-baud 8N1 serial line.

Time:
  --fast                 run as fast as the host can; without it the board's
                         clock is paced to the wall clock (real time)
  --time-limit SECONDS   stop when the board's clock reaches SECONDS
                         (board time; decimals allowed)
  --timing instructions  every instruction takes one core clock cycle (the
                         default)
  --timing cycles        cycle-approximate time: the Cortex-M4's published
                         instruction timings, the flash wait states of
                         FLASH ACR with the prefetch buffer, the APB buses
                         and exception entry and return (see the emulator's
                         README)

Serial line (USART1):
  --serial pty           a pseudo-terminal; its path is printed as
                         "korvel-emu: serial on /dev/pts/N" (the default)
  --serial stdio         standard input to the board, its replies to
                         standard output (messages go to standard error)
  --serial tcp:PORT      a TCP server on 127.0.0.1:PORT, one client at a
                         time (PORT 0: the system picks one and it is printed);
                         a client that ends its input (nc -N) gets the answers
                         to it, then the server closes the connection
  --serial none          nothing attached to the line
  Bytes pass at the line's rate in both directions, 10 bit times per byte:
  a host that writes faster is held back, nothing is dropped. A host that
  stops reading holds nothing up: once 64 KiB of the board's bytes wait
  for it, further ones are dropped (with a message) until it reads again.

Line faults (host bytes are counted from 0 in the order they reach the line):
  --noise-on LIST        these bytes arrive with a noise error, LIST like
                         3,10-12 (at most 1000000 indexes, none above
                         11520000000: the bytes of the longest time limit)
  --framing-on LIST      these bytes arrive with a framing error (stop bit low)
  --noise-rate R         each byte has a noise error with chance R (0 to 1)
  --framing-rate R       each byte has a framing error with chance R
  --seed N               seed of the rates' random choice (default 1); the
                         same seed gives the same faulty bytes
  --no-crystal           a board without its 8 MHz crystal (HSE never ready)

Debugging and tracing:
  --gdb PORT             a GDB server on 127.0.0.1:PORT for gdb-multiarch
                         ("target remote :PORT"); PORT 0: the system picks
                         one, printed as "korvel-emu: gdb on 127.0.0.1:N".
                         The core halts while a debugger is attached and
                         stopped; the serial line keeps running. A debugger
                         that leaves 1 MiB of replies unread, or reads none
                         for 10 s, is disconnected and the core runs on.
  --gdb-wait             hold the core at reset until the debugger continues
  --vcd FILE             write a signal trace (GTKWave, PulseView): the TX
                         and RX line levels, the LED, which code runs
                         (thread, systick, usart1: one bit each), PRIMASK
                         and the debugger's halts. The trace is complete: it
                         turns the idle skip off, so that every instruction
                         runs and every PRIMASK pulse of the main loop is in
                         it. The board then runs slower than real time
                         (the benchmark's figure without the skip), and
                         the file grows by about 120 MB per second of
                         board time. FILE must not be the image
  --vcd-exception-vector also trace the active exception number as an 8-bit
                         vector (GTKWave shows it; PulseView's importer
                         stops at its first change)
  --counters             print every link word by name at exit

  --help                 this text

Exit status: 0 on a normal stop (the time limit, SIGINT or SIGTERM), 1 when
the image or a port cannot be used, 2 for bad options, 3 when the board
stopped on a fault (an access no peripheral knows, a lockup, or the firmware
halted for good in Error_Handler, a fault handler or Default_Handler), with
the report printed.
)";
}

}  // namespace korvel::emu_cli
