/*
 * Turns the command line into an Options value or a one-line error message, and prints the help
 * from the same declarations. describe() registers the options with CLI11: the program's own flags
 * write straight into Options, while options that carry a value land as text in Texts, guarded by
 * checks built from the parsers below. Once CLI11 has accepted the line, convert() runs those
 * parsers again to get the typed values, then applies the rules that span several options. A
 * parser reports refusal as nullopt or false and gives no reason; the wording comes from accepts()
 * or convert(). A new option with a value therefore needs a parser, a Texts field, a check in
 * describe() and a line in convert().
 */
#include "options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/version.hpp"

namespace korvel::emu_cli {
namespace {

// The whole text must be decimal digits: from_chars skips no leading space and takes no sign, and
// comparing ptr with end refuses a tail, so "12x" fails although 12 was read. A number beyond 64
// bits comes back as an error in ec rather than wrapped.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Decimal and exponent forms pass ("0.5", "1e-3"). from_chars also reads "inf" and "nan", hence
// the isfinite test: a NaN would slip through the callers' range checks, since each of its
// comparisons is false. Negative numbers are let through here, and the callers bound them.
std::optional<double> parse_number(std::string_view text) {
  double value = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Port 0 is valid and asks the system to pick a port. The bound is tested before the cast, which
// would otherwise turn 65536 into 0.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  const auto value = parse_unsigned(text);
  if (!value || *value > 65535U) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// "3,10-12,40": indexes and inclusive ranges, each index one a run can
// reach, at most kMostChosenBytes of them in all (with those already in
// `out` from an earlier use of the option).
bool parse_indexes(std::string_view text, std::set<std::uint64_t>& out) {
  // Work goes on in a copy, so a list refused halfway leaves `out` as it was. For "3,10-12" on an
  // empty set the result is {3, 10, 11, 12}.
  std::set<std::uint64_t> chosen = out;
  if (text.empty()) return false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // The loop ends when the text runs out, so without this test "3," would pass as "3". An empty
    // item elsewhere, as in ",3" or "3,,4", fails in parse_unsigned.
    if (comma != std::string_view::npos && text.empty()) return false;  // trailing comma
    // A single index is treated as a range whose ends are equal. The split is at the first dash,
    // so "1-2-3" leaves "2-3" as the upper end, which is no number, and "5-" and "-5" each lack
    // one end.
    const auto dash = item.find('-');
    const auto first = parse_unsigned(item.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : parse_unsigned(item.substr(dash + 1));
    if (!first || !last || *last < *first || *last > kLastReachableByte) return false;
    // Refuses an oversized range before the loop walks it; the ends are inclusive, so a difference
    // equal to the maximum is already one index too many. The subtraction cannot wrap because
    // *last < *first was refused above.
    if (*last - *first >= kMostChosenBytes) return false;
    for (std::uint64_t v = *first;; ++v) {
      chosen.insert(v);
      // Counted on the set, so an index named twice, or already present from an earlier use, takes
      // one place.
      if (chosen.size() > kMostChosenBytes) return false;
      if (v == *last) break;
    }
  }
  out = std::move(chosen);
  return true;
}

// Both ends are allowed: 0 is the default in Texts and 1 is the highest chance.
std::optional<double> parse_rate(std::string_view text) {
  const auto v = parse_number(text);
  if (!v || *v < 0.0 || *v > 1.0) return std::nullopt;
  return v;
}

// A board time in seconds: a decimal number, with an optional unit.
std::optional<double> parse_board_seconds(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double seconds;
  };
  // "s" must stay last: "20ms" ends in "s" too, and taking that suffix first would leave "20m",
  // which is no number. As it stands, "20ms" gives 20 * 1e-3 = 0.02 seconds.
  static constexpr Unit kUnits[] = {{"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
  for (const Unit& unit : kUnits) {
    // The suffix must leave something in front of it. A bare "s" or "ms" falls through to
    // parse_number and is refused there.
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      const auto n = parse_number(text.substr(0, text.size() - unit.suffix.size()));
      if (!n) return std::nullopt;
      return *n * unit.seconds;
    }
  }
  return parse_number(text);
}

// Zero and negative times fall below the lower bound and are refused, unlike in parse_trace_time,
// where 0 is a valid edge.
std::optional<double> parse_time_limit(std::string_view text) {
  const auto t = parse_board_seconds(text);
  if (!t || *t < kShortestTimeLimit || *t > kLongestTimeLimit) return std::nullopt;
  return t;
}

// A window edge of the trace: 0 to the longest time limit.
std::optional<double> parse_trace_time(std::string_view text) {
  const auto t = parse_board_seconds(text);
  if (!t || *t < 0.0 || *t > kLongestTimeLimit) return std::nullopt;
  return t;
}

// A size in bytes: a whole number, with an optional K, M or G (KiB, MiB,
// GiB), from kSmallestVcdLimit to 1024G.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t scale = 1;
  if (!text.empty()) {
    // The suffixes are upper case; with "4k" the letter stays in the text and parse_unsigned
    // refuses it. A lone "K" leaves an empty text, which is refused as well.
    switch (text.back()) {
      case 'K': scale = std::uint64_t{1} << 10; break;
      case 'M': scale = std::uint64_t{1} << 20; break;
      case 'G': scale = std::uint64_t{1} << 30; break;
      default: break;
    }
    if (scale != 1) text.remove_suffix(1);
  }
  const auto n = parse_unsigned(text);
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 40;
  // Dividing the limit instead of multiplying the input keeps the product from overflowing: by the
  // time *n * scale is evaluated it is at most 2^40. "1024G" passes, as 2^40 / 2^30 = 1024, and
  // "1025G" does not; "4K" becomes 4096.
  if (!n || *n > kLargest / scale || *n * scale < kSmallestVcdLimit) return std::nullopt;
  return *n * scale;
}

// The port is 0 for the kinds that have none. "tcp:" without a number is refused by parse_port,
// while "tcp:0" is accepted.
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

// A CLI11 check from a parser: the value is refused with "bad value 'V':
// expected WHAT" (CLI11 puts the option's name in front).
template <typename Parse>
CLI::Validator accepts(Parse parse, std::string expected) {
  // CLI11 takes an empty string as acceptance and any other as the error text. The lambda holds
  // copies of `parse` and `expected` because the check runs during the parse, long after this call
  // has returned.
  return CLI::Validator(
      [parse, expected](std::string& value) -> std::string {
        // Tests whether the parser accepted, not what it produced: an optional holding 0 counts as
        // true, so port 0 and rate 0 pass.
        if (parse(value)) return {};
        return "bad value '" + value + "': expected " + expected;
      },
      "");
}

// The option values as text, converted once the parse has succeeded.
struct Texts {
  // The defaults here go through the same parsers in convert(), but CLI11 checks just the values
  // the user gives. A default that its parser refuses would be dereferenced as an empty optional.
  std::string serial = "pty";
  std::string timing = "instructions";
  std::string unmodelled = "stop";
  // An optional tells "not given" from a given value: when it is empty, convert() leaves the field
  // in Options at its own default.
  std::optional<std::string> gdb;
  std::optional<std::string> vcd;
  std::optional<std::string> vcd_from;
  std::optional<std::string> vcd_until;
  std::string vcd_limit = "1G";
  // One entry per LIST given, since the option may be repeated; convert() merges them into one
  // set.
  std::vector<std::string> noise_on;
  std::vector<std::string> framing_on;
  std::string noise_rate = "0";
  std::string framing_rate = "0";
  std::string seed = "1";
  std::optional<std::string> time_limit;
  std::string image;
};

constexpr std::string_view kDescription = R"(korvel-emu: runs an STM32F303xC firmware image (korvel_chunk.elf,
korvel_byte.elf or one of your own) on the emulated board: an STM32F303xC
with an 8 MHz crystal, the LED on PB6 and USART1 (PA9 TX, PA10 RX) on a
115200-baud 8N1 serial line. Modelled: RCC, FLASH, PWR, SYSCFG, GPIOA, B, C
and F, USART1, and the core's NVIC, SCB and SysTick.)";

// The figures in this text (64 KiB, 1 MiB, 10 s and so on) are typed in, not built from constants,
// so a change in the behaviour they describe must be carried over by hand.
constexpr std::string_view kDetails = R"(
Serial line (USART1): bytes pass at the line's rate in both directions, 10
bit times per byte: a host that writes faster is held back, nothing is
dropped. A host that stops reading holds nothing up: once 64 KiB of the
board's bytes wait for it, further ones are dropped (with a message) until
it reads again. --serial tcp:PORT serves one client at a time; a client that
ends its input (nc -N) gets the answers to it, then the server closes the
connection. With --serial stdio, messages go to standard error.

Line faults: host bytes are counted from 0 in the order they reach the line.

Debugging: the core halts while a debugger is attached and stopped; the
serial line keeps running. One debugger at a time: a second one is refused
with the reply "E.another debugger holds this port". A debugger that leaves
1 MiB of replies unread, or reads none for 10 s, is disconnected and the core
runs on.

Trace: --vcd writes the TX and RX line levels, the LED, which code runs
(thread, systick, usart1: one bit each), PRIMASK and the debugger's halts
(GTKWave, PulseView), and beside it a GTKWave save file (.gtkw) and a
PulseView session set-up (.pvs) with the UART decoder on the line. The
trace is complete: inside its window (--vcd-from, --vcd-until) the idle
skip is off, so that every instruction runs and every PRIMASK pulse of the
main loop is in it. A complete trace grows by about 125 MB per second of
board time, and the board runs slower meanwhile; --vcd-limit bounds it.

Messages go to standard error, one line each ("korvel-emu: ..."), through
a bounded queue: a reader that stops reading never holds the board up; what
does not fit is dropped and counted in a note.
)";

// Both parse_options() and usage() call this, so the help cannot drift from what is accepted.
// CLI11 keeps references to the fields of `o` and `t` and writes them during the parse, so both
// objects must outlive it.
void describe(CLI::App& app, Options& o, Texts& t) {
  app.description(std::string(kDescription));
  app.get_formatter()->column_width(30);
  korvel::cli::add_version_flag(app, "korvel-emu");  // answered in main, before parsing
  // CLI11 demands that IMAGE is given but does not look at the file; run() in main.cpp finds out
  // whether it can be read and loaded.
  app.add_option("IMAGE", t.image, "The STM32F303 firmware image (ARM ELF) to run")->type_name("FILE")->required();

  app.add_flag("--fast", o.fast, "Run as fast as the host can; without it the board's clock is paced to the wall clock")
      ->group("Time");
  // The limits in this help text and in the check's message are literals, while parse_time_limit
  // compares with kShortestTimeLimit and kLongestTimeLimit: change them together.
  app.add_option("--time-limit", t.time_limit,
                 "Stop when the board's clock reaches SECONDS of board time (from 0.000001 to 1000000; a unit s, ms, "
                 "us or ns may follow: 20ms)")
      ->type_name("SECONDS")
      ->check(accepts(parse_time_limit, "a time from 0.000001 to 1000000 seconds (a unit s, ms, us or ns may follow)"))
      ->group("Time");
  app.add_option("--timing", t.timing,
                 "--timing instructions: every instruction takes one core clock cycle (the default); --timing "
                 "cycles: cycle-approximate time (the Cortex-M4's published timings, flash wait states with the "
                 "prefetch buffer, the APB buses, exception entry and return)")
      ->type_name("instructions|cycles")
      ->check(accepts([](const std::string& v) { return korvel::emu::timing_from_string(v).has_value(); },
                      "instructions or cycles"))
      ->group("Time");

  app.add_option("--serial", t.serial,
                 "--serial pty: a pseudo-terminal, printed as \"korvel-emu: serial on /dev/pts/N\" (the default); "
                 "--serial stdio: standard input to the board, its replies to standard output; --serial tcp:PORT: "
                 "a TCP server on 127.0.0.1:PORT (0: the system picks one, printed); --serial none: nothing on "
                 "the line")
      ->type_name("pty|stdio|tcp:PORT|none")
      ->check(accepts(parse_serial, "pty, stdio, tcp:PORT or none"))
      ->group("Serial line");

  // The check parses into a set that is thrown away, so it judges one LIST by itself. The total
  // over repeated uses is tested in convert().
  app.add_option("--noise-on", t.noise_on, "These host bytes arrive with a noise error: " + kIndexesExpected)
      ->type_name("LIST")
      ->check(accepts([](const std::string& v) {
        std::set<std::uint64_t> chosen;
        return parse_indexes(v, chosen);
      }, kIndexesExpected))
      ->group("Line faults");
  app.add_option("--framing-on", t.framing_on, "These host bytes arrive with a framing error (stop bit low)")
      ->type_name("LIST")
      ->check(accepts([](const std::string& v) {
        std::set<std::uint64_t> chosen;
        return parse_indexes(v, chosen);
      }, kIndexesExpected))
      ->group("Line faults");
  app.add_option("--noise-rate", t.noise_rate, "Each host byte has a noise error with chance R, a decimal from 0 to 1")
      ->type_name("R")
      ->check(accepts(parse_rate, "a number from 0 to 1"))
      ->group("Line faults");
  app.add_option("--framing-rate", t.framing_rate, "Each host byte has a framing error with chance R, 0 to 1")
      ->type_name("R")
      ->check(accepts(parse_rate, "a number from 0 to 1"))
      ->group("Line faults");
  app.add_option("--seed", t.seed, "Seed of the rates' random choice, a whole number (default 1)")
      ->type_name("N")
      ->check(accepts(parse_unsigned, "a whole number from 0 to 18446744073709551615"))
      ->group("Line faults");
  app.add_flag("--no-crystal", o.no_crystal, "A board without its 8 MHz crystal (HSE never ready)")->group("Line faults");

  // Keeps the --vcd option so that the window and size options below can name it in needs(); it
  // has to be assigned before they are declared.
  CLI::Option* vcd = nullptr;
  auto* gdb = app.add_option("--gdb", t.gdb,
                             "A GDB server on 127.0.0.1:PORT for gdb-multiarch (\"target remote :PORT\"); 0: the "
                             "system picks one, printed as \"korvel-emu: gdb on 127.0.0.1:N\"")
                  ->type_name("PORT")
                  ->check(accepts(parse_port, "a TCP port number (0 to 65535)"))
                  ->group("Debugging and tracing");
  // With needs(gdb) CLI11 refuses --gdb-wait without --gdb; otherwise the core would be held at
  // reset with no server through which a debugger could release it.
  app.add_flag("--gdb-wait", o.gdb_wait, "Hold the core at reset until the debugger continues")
      ->needs(gdb)
      ->group("Debugging and tracing");
  vcd = app.add_option("--vcd", t.vcd,
                       "Write a signal trace to FILE (not the image), and beside it FILE's name with .gtkw (GTKWave) "
                       "and .pvs (PulseView: pulseview -i FILE -s NAME.pvs)")
      ->type_name("FILE")
      ->check(accepts([](const std::string& v) { return !v.empty(); }, "a file name"))
      ->group("Debugging and tracing");
  app.add_option("--vcd-from", t.vcd_from,
                 "Trace from SECONDS of board time on (default 0; a unit s, ms, us or ns may follow); the idle skip "
                 "stays on until then")
      ->type_name("SECONDS")
      ->check(accepts(parse_trace_time, "a time from 0 to 1000000 seconds (a unit s, ms, us or ns may follow)"))
      ->needs(vcd)
      ->group("Debugging and tracing");
  app.add_option("--vcd-until", t.vcd_until, "End the trace at SECONDS of board time (the run goes on)")
      ->type_name("SECONDS")
      ->check(accepts(parse_trace_time, "a time from 0 to 1000000 seconds (a unit s, ms, us or ns may follow)"))
      ->needs(vcd)
      ->group("Debugging and tracing");
  app.add_option("--vcd-limit", t.vcd_limit,
                 "End the trace, with a message, before its file passes SIZE bytes (K, M, G: KiB, MiB, GiB; "
                 "default 1G)")
      ->type_name("SIZE")
      ->check(accepts(parse_size, "a size from 4K to 1024G (bytes, or with K, M or G)"))
      ->needs(vcd)
      ->group("Debugging and tracing");
  app.add_flag("--vcd-exception-vector", o.vcd_exception_vector,
               "Also trace the active exception number as an 8-bit vector (GTKWave shows it; PulseView's importer "
               "stops at its first change)")
      ->group("Debugging and tracing");
  app.add_option("--unmodelled", t.unmodelled,
                 "An access to a peripheral address without a model (0x40000000 to 0x5FFFFFFF): stop (the default) "
                 "ends the run with a report; log reads 0, ignores the write and goes on, and the accesses are "
                 "listed once per register with their counts at exit and by \"monitor unmodelled\" in GDB")
      ->type_name("stop|log")
      ->check(accepts([](const std::string& v) { return korvel::emu::unmodelled_from_string(v).has_value(); },
                      "stop or log"))
      ->group("Debugging and tracing");
  app.add_flag("--counters", o.counters,
               "Print every link word by name at exit (to standard output; to standard error with --serial stdio); "
               "the image must have them (korvel's symbols accepted_lines, ...)")
      ->group("Debugging and tracing");

  // The lines after the shared table explain its code 1 for this program: the status that run() in
  // main.cpp returns when the loop ends with LoopEnd::Fault.
  app.footer(std::string(kDetails) + "\n" + std::string(korvel::cli::kExitCodeTable) +
             "  (1 here: the board stopped on a fault: an access no peripheral knows, a lockup, or the firmware\n"
             "  halted for good in Error_Handler, a fault handler or Default_Handler, with the report printed;\n"
             "  a stop by the time limit, SIGINT or SIGTERM is a success)\n");
}

// The values converted; every one has passed its check already.
std::variant<Options, std::string> convert(Options o, const Texts& t) {
  o.image = t.image;
  o.serial = *parse_serial(t.serial);
  o.timing = *korvel::emu::timing_from_string(t.timing);
  o.unmodelled = *korvel::emu::unmodelled_from_string(t.unmodelled);
  if (t.gdb) o.gdb_port = *parse_port(*t.gdb);
  if (t.vcd) o.vcd = std::filesystem::path(*t.vcd);
  if (t.vcd_from) o.vcd_from = *parse_trace_time(*t.vcd_from);
  if (t.vcd_until) o.vcd_until = *parse_trace_time(*t.vcd_until);
  o.vcd_limit = *parse_size(t.vcd_limit);
  // Equal edges are refused too, as the window would be empty. This cannot be a CLI11 check,
  // because such a check sees one value at a time.
  if (o.vcd_until && *o.vcd_until <= o.vcd_from) return std::string("--vcd-until must come after --vcd-from");
  // Every list has passed its check alone, so a failure here can only mean that the merged set
  // grew too large, which is what the message says. "3,10-12" followed by "12-13" gives five
  // indexes, as 12 counts once.
  for (const std::string& list : t.noise_on) {
    if (!parse_indexes(list, o.noise_on)) return "--noise-on: more than " + std::to_string(kMostChosenBytes) + " bytes in all";
  }
  for (const std::string& list : t.framing_on) {
    if (!parse_indexes(list, o.framing_on)) return "--framing-on: more than " + std::to_string(kMostChosenBytes) + " bytes in all";
  }
  o.noise_rate = *parse_rate(t.noise_rate);
  o.framing_rate = *parse_rate(t.framing_rate);
  o.seed = *parse_unsigned(t.seed);
  if (t.time_limit) o.time_limit = *parse_time_limit(*t.time_limit);
  if (o.serial.kind == SerialChoice::Kind::Tcp && o.gdb_port && o.serial.port != 0 && o.serial.port == *o.gdb_port) {
    return "--serial tcp and --gdb cannot share port " + std::to_string(*o.gdb_port);
  }
  return o;
}

// Keeps an error to the single line that a message takes: "a\nb\n" becomes "a b ", and the loop
// below then strips the trailing space.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

// `args` must not include the program's name; main() passes what follows argv[0]. The result holds
// either usable Options or the error text, to which main() adds the pointer to --help.
std::variant<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options options;
  Texts texts;
  CLI::App app;
  describe(app, options, texts);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first, or --help would be
    // reported as an error. These options are returned without convert(), so the caller must look
    // at `help` before it uses any other field.
    options.help = true;
    return options;
  } catch (const CLI::ParseError& e) {
    // Covers unknown options, a missing IMAGE, unmet needs() and the refusals from accepts().
    return one_line(e.what());
  }
  return convert(std::move(options), texts);
}

// Nothing is parsed here; `options` and `texts` exist so that describe() has fields to bind. The
// name is set by hand because CLI11 gets no argv[0] to take it from.
std::string usage() {
  Options options;
  Texts texts;
  CLI::App app;
  app.name("korvel-emu");
  describe(app, options, texts);
  return app.help();
}

}  // namespace korvel::emu_cli
