/*
 * Turns the arguments of korvel_bench into Options, or into a one-line error text. Both
 * parse_options and usage build a fresh CLI11 app through describe, so the help text and the
 * parser share one set of declarations. Flags are written straight into Options; values that still
 * need converting land in Texts and are moved over only after the whole parse has succeeded.
 */
#include "bench_options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>

#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/version.hpp"

namespace korvel::bench {
namespace {

// Board seconds of the profiling run: a decimal in (0, 3600].
std::optional<double> parse_load_seconds(std::string_view text) {
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // The whole text must be consumed, so "2s" fails on stop != end. from_chars also reads "nan",
  // which would pass both range comparisons; isfinite rejects it.
  if (text.empty() || ec != std::errc{} || stop != end || !std::isfinite(value) || value <= 0.0 || value > 3600.0) {
    return std::nullopt;
  }
  return value;
}

// Raw option values. CLI11 keeps references to these members and to Options, so both objects must
// outlive the parse.
struct Texts {
  std::vector<std::string> images;
  std::optional<std::string> load_seconds;
  std::optional<std::string> report;
};

constexpr std::string_view kDescription = R"(korvel_bench: runs each korvel firmware image (korvel_chunk.elf, korvel_byte.elf)
in the board emulator, side by side in one run on one core, and prints:
  - board seconds per wall second, idle and under back-to-back frames at
    115200 baud, with and without the exact idle skip;
  - under that load: instructions in interrupt context per received byte,
    the longest window with PRIMASK set and the reply latency.
Wall times vary with the machine; the instruction counts do not.)";

void describe(CLI::App& app, Options& o, Texts& t) {
  app.description(std::string(kDescription));
  korvel::cli::add_version_flag(app, "korvel_bench");  // answered in main, before parsing
  app.add_option("IMAGE", t.images, "The korvel ARM images (ELF) to measure")->type_name("FILE")->required();
  app.add_flag("--quick", o.quick, "Shorter runs");
  auto* report = app.add_option("--report", t.report,
                                "Also write DIR/bench-report.md (the figures, and the flash and RAM of each module from "
                                "the image's linker map IMAGE.map) and the data of its plot (DIR/bench-latency.tsv, "
                                "DIR/bench-figures.tsv; bench/plot_report.py draws DIR/bench-report.png from them)")
                     ->type_name("DIR")
                     ->check(CLI::Validator(
                         [](std::string& value) -> std::string { return value.empty() ? "needs a directory" : ""; },
                         ""));
  // Giving this flag together with --report is a parse error.
  app.add_flag("--profile-load", o.profile_load, "Only the loaded run with the skip, for a profiler")->excludes(report);
  app.add_option("--load-seconds", t.load_seconds, "Board seconds of that run, a decimal in (0, 3600] (default 2)")
      ->type_name("SECONDS")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            // Only checks the text; the number is parsed again once the command line is accepted.
            if (parse_load_seconds(value)) return {};
            return "takes board seconds in (0, 3600], not \"" + value + "\"";
          },
          ""));
  app.footer("\n" + std::string(korvel::cli::kExitCodeTable));
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

}  // namespace

std::variant<Options, std::string> parse_options(std::span<const std::string_view> args) {
  Options o;
  Texts t;
  CLI::App app{"", "korvel_bench"};
  describe(app, o, t);
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // A fresh object, so nothing parsed alongside --help reaches the caller. This handler must
    // precede the next one, because CallForHelp derives from ParseError.
    Options help;
    help.help = true;
    return help;
  } catch (const CLI::ParseError& e) {
    return one_line(e.what());
  }
  for (const std::string& image : t.images) o.images.emplace_back(image);
  // The dereference relies on the validator in describe, which has already accepted this same text
  // during the parse.
  if (t.load_seconds) o.load_seconds = *parse_load_seconds(*t.load_seconds);
  if (t.report) o.report = std::filesystem::path(*t.report);
  return o;
}

std::string usage() {
  // Nothing is parsed here; o and t only give describe something to bind to.
  Options o;
  Texts t;
  CLI::App app{"", "korvel_bench"};
  describe(app, o, t);
  return app.help();
}

}  // namespace korvel::bench
