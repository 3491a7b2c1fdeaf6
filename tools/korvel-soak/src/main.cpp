// korvel-soak: long seeded fault campaigns on korvel images in the board
// emulator, with a byte ledger that must close exactly.
//
//   korvel-soak [--rounds N] [--seed S] [--json] IMAGE.elf...
//
// Exit status: 0 when every image closed its ledger (unaccounted 0) with no
// halt, fault report, unanswered probe or counter that disagrees; 1
// otherwise; 2 for a bad command line or an image that cannot be loaded.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "campaign.hpp"
#include "report.hpp"

namespace {

struct Options {
  std::uint64_t rounds = 100;
  std::uint64_t seed = 1;
  bool json = false;
  bool help = false;
  std::vector<std::filesystem::path> images;
};

// The defaults of Options and the limits tested in parse are repeated here as text, so a change to
// either must be made in both places.
constexpr const char* kUsage =
    "usage: korvel-soak [--rounds N] [--seed S] [--json] IMAGE.elf...\n"
    "Runs each image through N rounds (default 100) of random line faults, core holds,\n"
    "a stuck transmitter and traffic during start-up, seeded by S (default 1), with a\n"
    "clean probe frame after every round, and closes a ledger of every host byte.\n"
    "  --rounds N   rounds per image (1 to 100000000)\n"
    "  --seed S     seed of the campaign (0 to 2^64-1)\n"
    "  --json       print one JSON object instead of the summary\n"
    "  --help       print this and exit\n"
    "Exit status: 0 when every ledger closes with nothing unaccounted and every probe is\n"
    "answered; 1 otherwise; 2 for a bad command line or image.\n";

// Accepts plain decimal digits only. from_chars stops at the first character it cannot use, and
// the end check then rejects the leftovers, so "12x" and "0x10" both fail. A value past 2^64-1
// comes back as an error rather than wrapping.
std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The options, or a one-line message.
std::variant<Options, std::string> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument whatever it looks like and moves i past it, so the loop does not
    // read it again as an option or image. "--seed --json" therefore complains about the value
    // "--json".
    const auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      (void)name;
      return std::string_view(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--rounds" || arg == "--seed") {
      const std::optional<std::string_view> v = value(arg);
      if (!v) return std::string(arg) + " needs a value";
      const std::optional<std::uint64_t> n = number(*v);
      if (arg == "--rounds") {
        if (!n || *n < 1U || *n > 100'000'000U) return "--rounds takes a whole number from 1 to 100000000, not \"" + std::string(*v) + "\"";
        o.rounds = *n;
      } else {
        if (!n) return "--seed takes a whole number from 0 to 18446744073709551615, not \"" + std::string(*v) + "\"";
        o.seed = *n;
      }
    } else if (arg.starts_with("-") && arg.size() > 1U) {
      return "unknown option " + std::string(arg);
    } else {
      // A lone "-" also lands here, because of the size test above. A path that starts with a dash
      // has to be given as "./-x.elf".
      o.images.emplace_back(std::string(arg));
    }
  }
  // --help lifts the need for an image, but a bad option anywhere on the line still returns its
  // message first.
  if (!o.help && o.images.empty()) return std::string("no image given");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const std::variant<Options, std::string> parsed = parse(argc, argv);
  if (const std::string* message = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "korvel-soak: %s (see korvel-soak --help)\n", message->c_str());
    return 2;
  }
  const Options& o = std::get<Options>(parsed);
  if (o.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // Every image is checked before the first campaign starts.
  for (const std::filesystem::path& image : o.images) {
    try {
      // A throw here means status 2, while one during a campaign below means status 1.
      korvel::soak::check_image(image);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvel-soak: %s\n", e.what());
      return 2;
    }
  }
  std::vector<korvel::soak::CampaignReport> reports;
  for (const std::filesystem::path& image : o.images) {
    try {
      reports.push_back(korvel::soak::run_campaign(image, {o.rounds, o.seed}));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "korvel-soak: %s: %s\n", image.string().c_str(), e.what());
      // Ends the whole run: later images are not started, and with --json nothing reaches stdout,
      // since the object is printed only after the last campaign.
      return 1;
    }
    // Text goes out campaign by campaign, so the summaries of finished images are still shown when
    // a later one throws.
    if (!o.json) std::fputs(korvel::soak::summary(reports.back()).c_str(), stdout);
  }
  if (o.json) std::fputs(korvel::soak::json(reports).c_str(), stdout);
  bool ok = true;
  // One report that is not ok makes the status 1, and a good one after it cannot turn it back.
  for (const korvel::soak::CampaignReport& r : reports) ok = ok && r.ok();
  return ok ? 0 : 1;
}
