/*
 * Turns the command line of the bench program into an Options value or a one-line message, and
 * holds the help text. The arguments are read from left to right, and an option with a value
 * consumes the argument after it. The checks that concern the whole line run after the loop, so
 * the order of the arguments does not matter to them.
 */
#include "bench_options.hpp"

#include <cstdlib>

namespace korvel::bench {

std::variant<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Help returns at once, so it needs no image and hides mistakes further right; a mistake to
    // its left is reported instead.
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    }
    if (arg == "--quick") {
      o.quick = true;
    } else if (arg == "--profile-load") {
      o.profile_load = true;
    } else if (arg == "--load-seconds") {
      // Board seconds of the profiling run, in (0, 3600].
      const std::string text = i + 1 < args.size() ? std::string(args[++i]) : std::string();
      char* end = nullptr;
      const double seconds = std::strtod(text.c_str(), &end);
      // strtod stops at the first character it cannot use, so *end catches a tail as in "2s". The
      // negated range also rejects NaN, which compares false with both bounds.
      if (text.empty() || *end != '\0' || !(seconds > 0.0 && seconds <= 3600.0)) {
        return "--load-seconds takes board seconds in (0, 3600], not \"" + text + "\"";
      }
      o.load_seconds = seconds;
    } else if (arg == "--report") {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        return std::string("--report needs a directory");
      }
      o.report = std::filesystem::path(args[++i]);
    } else if (arg.starts_with("-")) {
      return "unknown option '" + std::string(arg) + "'";
    } else {
      o.images.emplace_back(arg);
    }
  }
  if (o.images.empty()) {
    return std::string("no image given");
  }
  if (o.profile_load && o.report) {
    return std::string("--report needs the measuring run, not --profile-load");
  }
  return o;
}

// The default of 2 in this text repeats the initial value of Options::load_seconds; change both
// together.
std::string usage() {
  return R"(Usage: korvel_bench [--quick] [--report DIR] IMAGE.elf...
       korvel_bench --profile-load [--load-seconds S] IMAGE.elf...

Runs each korvel firmware image (korvel_chunk.elf, korvel_byte.elf) in the
board emulator, side by side in one run on one core, and prints:
  - board seconds per wall second, idle and under back-to-back frames at
    115200 baud, with and without the exact idle skip;
  - under that load: instructions in interrupt context per received byte,
    the longest window with PRIMASK set and the reply latency.
Wall times vary with the machine; the instruction counts do not.

  --quick          shorter runs
  --report DIR     also write DIR/bench-report.md (the figures, and the flash
                   and RAM of each module from the image's linker map IMAGE.map)
                   and the data of its plot (DIR/bench-latency.tsv,
                   DIR/bench-figures.tsv; bench/plot_report.py draws
                   DIR/bench-report.png from them)
  --profile-load   only the loaded run with the skip, for a profiler
  --load-seconds S board seconds of that run (default 2)
  -h, --help       this text
)";
}

}  // namespace korvel::bench
