// korvel-soak: long seeded fault campaigns on korvel images in the board
// emulator, with a byte ledger that must close exactly; a campaign may run
// in shards, whose reports `korvel-soak merge` sums into one.
//
//   korvel-soak [--rounds N] [--seed S] [--shard K/N] [--json] IMAGE.elf...
//   korvel-soak merge [--json] REPORT.json...
//
// SIGINT and SIGTERM end the campaign after the round in progress, with
// the report of the rounds done.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "campaign.hpp"
#include "korvel/cli/command_line.hpp"
#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"
#include "korvel/cli/version.hpp"
#include "korvel/hostio/stop_signal.hpp"
#include "merge.hpp"
#include "report.hpp"
#include "shard.hpp"

namespace {

using korvel::cli::ExitCode;
using korvel::cli::status;
namespace soak = korvel::soak;

constexpr const char* kTool = "korvel-soak";
constexpr std::chrono::seconds kOutputTimeout{10};

// The run's messages on standard error, through the bounded queue.
korvel::cli::Messages& messages() {
  static korvel::cli::Messages instance(kTool);
  return instance;
}

// Queued messages are written out here, for at most one second, before the process exits. The
// drain's result is ignored, so a blocked standard error cannot change the exit code. Paths that
// may have queued a message return through this function.
int finish(int code) {
  (void)messages().drain(std::chrono::seconds(1));
  return code;
}

// Writes a report to standard output, checked: false (after saying why)
// when it did not get there whole.
bool print(const std::string& text) {
  // write_report hands back an error text on failure and nothing on success, so a filled optional
  // is the failing case.
  if (const std::optional<std::string> error =
          korvel::cli::write_report(STDOUT_FILENO, "standard output", text, kOutputTimeout)) {
    messages().say("cannot write the report: " + *error);
    return false;
  }
  return true;
}

// Checks the images, runs them one after another with the same options, then prints the report.
// The exit code comes from run.ok() unless an image or the output failed, which gives cannot_run.
int run_campaigns(std::uint64_t rounds, std::uint64_t seed, const soak::Shard& shard, bool as_json,
                  const std::vector<std::filesystem::path>& images) {
  // Every image is checked before the first campaign starts.
  for (const std::filesystem::path& image : images) {
    // A bad last image would otherwise surface only after the campaigns of the images before it
    // had run.
    try {
      soak::check_image(image);
    } catch (const std::exception& e) {
      messages().say(e.what());
      return finish(status(ExitCode::cannot_run));
    }
  }
  korvel::hostio::install_stop_handlers();
  soak::SoakRun run;
  run.seed = seed;
  run.rounds = rounds;
  // The run records the seed and rounds of the whole campaign plus the shard, while the options
  // below carry only this shard's part. With --seed 5 --rounds 10 --shard 2/3 the run keeps 5 and
  // 10, but the campaign runs on seed 6 with 3 or 4 rounds.
  run.shards = {shard};
  const soak::CampaignOptions options{.rounds = soak::shard_rounds(rounds, shard),
                                      .seed = soak::shard_seed(seed, shard),
                                      .stop_requested = [] { return korvel::hostio::stop_requested(); }};
  for (const std::filesystem::path& image : images) {
    // A stop that arrives between two images has no image report to carry it, so the run is marked
    // here and the remaining images are skipped.
    if (korvel::hostio::stop_requested()) {
      run.interrupted = true;
      break;
    }
    try {
      run.images.push_back(soak::run_campaign(image, options));
    } catch (const std::exception& e) {
      // In JSON mode the reports of images already finished are dropped with this return; in text
      // mode their summaries are already on standard output.
      messages().say(image.string() + ": " + e.what());
      return finish(status(ExitCode::cannot_run));
    }
    run.interrupted = run.interrupted || run.images.back().interrupted;
    // Text summaries appear as each image finishes. JSON waits for the end, so that standard
    // output holds a single object.
    if (!as_json && !print(soak::summary(run.images.back()))) return finish(status(ExitCode::cannot_run));
  }
  if (run.interrupted) messages().say("interrupted: the report covers the rounds done");
  if (!print(as_json ? soak::json(run) : soak::campaign_summary(run))) {
    return finish(status(ExitCode::cannot_run));
  }
  return finish(status(run.ok() ? ExitCode::success : ExitCode::did_not_hold));
}

// Returns nothing when the file cannot be opened or reading it fails. An empty file yields an
// empty string, which is left to parse_report to judge.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Parses every report before merging, and the first unreadable or malformed one ends the command
// with no report printed.
int merge_reports(const std::vector<std::filesystem::path>& files, bool as_json) {
  std::vector<soak::SoakRun> reports;
  for (const std::filesystem::path& file : files) {
    const std::optional<std::string> text = read_file(file);
    if (!text) {
      messages().say(file.string() + ": cannot read it");
      return finish(status(ExitCode::cannot_run));
    }
    try {
      reports.push_back(soak::parse_report(*text));
    } catch (const soak::ReportError& e) {
      messages().say(file.string() + ": " + e.what());
      return finish(status(ExitCode::cannot_run));
    }
  }
  soak::SoakRun merged;
  try {
    merged = soak::merge(reports);
  } catch (const soak::MergeError& e) {
    // Reports that parse but do not fit together count as a wrong choice of arguments, hence
    // bad_arguments, where an unreadable file gives cannot_run.
    messages().say(std::string(e.what()) + " (see korvel-soak merge --help)");
    return finish(status(ExitCode::bad_arguments));
  }
  // An incomplete merge is still printed: the gaps are only named here, and the exit code is left
  // to merged.ok().
  if (!merged.complete()) {
    std::string missing;
    // Shards are numbered from 1 to N inclusive. With N = 4 and reports for 1 and 3, the text
    // becomes "2, 4".
    for (std::uint64_t k = 1; k <= merged.shard_count(); ++k) {
      if (std::find(merged.shards.begin(), merged.shards.end(), soak::Shard{k, merged.shard_count()}) ==
          merged.shards.end()) {
        missing += (missing.empty() ? "" : ", ") + std::to_string(k);
      }
    }
    messages().say("shards " + missing + " of " + std::to_string(merged.shard_count()) + " are missing");
  }
  if (!print(as_json ? soak::json(merged) : soak::summary(merged))) return finish(status(ExitCode::cannot_run));
  return finish(status(merged.ok() ? ExitCode::success : ExitCode::did_not_hold));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "korvel-soak: runs each image in the board emulator through rounds of random line faults, core holds,\n"
      "a stuck transmitter and traffic during start-up, with a clean probe frame after every round, and\n"
      "closes a ledger of every host byte. The same image, seed and rounds give the same campaign.\n"
      "SIGINT or SIGTERM ends it after the round in progress, with the report of the rounds done."};
  app.set_help_all_flag("--help-all", "print the help of every command and exit");
  std::uint64_t rounds = 100;
  std::uint64_t seed = 1;
  std::string shard_text = "1/1";
  bool as_json = false;
  std::vector<std::filesystem::path> images;
  // The empty description keeps the range check's own text out of the help, where the type name
  // already states the limits.
  app.add_option("--rounds", rounds, "rounds per image (of the whole campaign when sharded)")
      ->type_name("N (1 to 100000000)")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{100'000'000}).description(""))
      ->capture_default_str();
  app.add_option("--seed", seed, "seed of the campaign")->type_name("S (0 to 2^64-1)")->capture_default_str();
  app.add_option("--shard", shard_text,
                 "run only shard K of N: its share of the rounds (they differ by at most one), on seed S+K-1; "
                 "merge the N reports with `korvel-soak merge`")
      ->type_name("K/N (1 <= K <= N <= 100000)")
      ->check(
          [](const std::string& text) {
            // For CLI11 an empty string means the value is accepted, and any other string is the
            // error shown.
            return soak::parse_shard(text) ? std::string() : std::string("--shard takes K/N, 1 <= K <= N <= 100000");
          },
          "")
      ->capture_default_str();
  app.add_flag("--json", as_json, "print one JSON object instead of the summary");
  // Not marked as required, because the merge command takes no images; main checks for an empty
  // list itself once merge is ruled out.
  app.add_option("images", images, "ELF images of the firmware")->type_name("IMAGE.elf");

  CLI::App* merge = app.add_subcommand(
      "merge",
      "korvel-soak merge: sums the reports (--json) of the shards of one campaign into one report and one\n"
      "ledger per image; exit 1 when a shard is missing or the merged ledger does not close");
  std::vector<std::filesystem::path> reports;
  // The subcommand has its own flag variable, so --json given after merge does not set as_json.
  bool merge_json = false;
  merge->add_option("reports", reports, "shard reports written with --json")->type_name("REPORT.json")->required();
  merge->add_flag("--json", merge_json, "print one JSON object instead of the summary");

  korvel::cli::add_version_flag(app, kTool);
  korvel::cli::describe_exit_codes(app);
  // A value means that parsing already settled the outcome, and the program ends with that code.
  if (const std::optional<int> code = korvel::cli::parse_command_line(app, argc, argv, kTool)) return *code;

  if (merge->parsed()) return merge_reports(reports, merge_json);
  if (images.empty()) {
    messages().say("no image given (see korvel-soak --help)");
    return finish(status(ExitCode::bad_arguments));
  }
  // Dereferencing is valid because the option's check has already parsed any text given, and the
  // default 1/1 satisfies the same limits. A change to that default must keep it parseable.
  return run_campaigns(rounds, seed, *soak::parse_shard(shard_text), as_json, images);
}
