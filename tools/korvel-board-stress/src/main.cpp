// korvel-board-stress: korvel-link stress's load test run on the emulated
// board in board time, with the ledger from the board's own link words.
// The same command gives the same counts on any machine. See --help.
//
//   korvel-board-stress --count 3000 --payload-bytes 0 --seq 10 --window 64
//       --terminator cr build/firmware/korvel_chunk.elf
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <set>

#include "board_counters.hpp"
#include "board_stress.hpp"
#include "korvel/cli/command_line.hpp"
#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"
#include "korvel/cli/version.hpp"
#include "stress_report.hpp"

namespace {

using namespace korvel;
using cli::ExitCode;
using cli::status;

// This bound and the next count machine time and are handed to the cli helpers; kStartUp below
// counts board time, so the two kinds must not be mixed.
constexpr auto kOutputTimeout = std::chrono::seconds(10);
constexpr auto kMessagesAtExit = std::chrono::seconds(1);
// The longest the firmware may take from reset to arming USART1's receiver.
constexpr emu::Time kStartUp = emu::milliseconds(100);

constexpr std::string_view kNotes =
    "\nThe host lives in board time: its frames reach the board's RX line at the board time it writes them,\n"
    "it sees each acknowledgement when its last stop bit ends and lets the next frame go --host-delay later\n"
    "(0: at once). Figures are in board seconds; counts, latency and line use do not depend on the machine\n"
    "that runs it, only the wall time it takes does. The report and the ledger are korvel-link stress's.\n";

// The command line as text and numbers, with the value an option keeps when it is not given. The
// help texts in main repeat these defaults in words, so a changed default must be changed there
// too.
struct Values {
  std::string image;
  std::uint64_t count = 0;
  // Text and not a number, because the option also takes the word random; plan_settings tells the
  // two apart.
  std::string payload_bytes = "4";
  std::uint32_t seq = 1;
  unsigned seq_digits = 0;
  unsigned window = 1;
  std::string terminator = "crlf";
  std::vector<std::string> faults;
  std::uint64_t fault_every = 10;
  std::uint64_t seed = 1;
  double timeout_seconds = 1.0;
  double host_delay_seconds = 0.0;
  std::string timing = "instructions";
  bool json = false;
};

// Rounds to the nearest tick instead of cutting off, so a decimal fraction whose double lies just
// under a whole number of ticks does not lose one. Negative, infinite and NaN values are refused
// earlier, by seconds().
emu::Time ticks(double seconds) {
  return static_cast<emu::Time>(std::llround(seconds * static_cast<double>(emu::kTicksPerSecond)));
}

link::PlanSettings plan_settings(const Values& v) {
  link::PlanSettings p;
  p.count = v.count;
  if (v.payload_bytes == "random") {
    // An empty optional is how the plan is told to choose the payload length itself; a number
    // fixes it for the run.
    p.payload_bytes.reset();
  } else {
    p.payload_bytes = static_cast<unsigned>(std::stoul(v.payload_bytes));
  }
  p.sequence_digits = v.seq_digits;
  p.first_sequence = v.seq;
  // Whatever is neither cr nor lf becomes CR LF. The check on --terminator leaves crlf as the one
  // other word, so a new terminator needs a branch here as well.
  p.terminator = v.terminator == "cr" ? "\r" : v.terminator == "lf" ? "\n" : "\r\n";
  std::set<link::Fault> seen;
  for (const std::string& name : v.faults) {
    const auto f = link::fault_named(name);
    // Keeps the first mention of a kind and drops repeats: bad-sum,overlong,bad-sum gives bad-sum,
    // overlong. A name that fault_named does not know is passed over without a message, so the
    // option's check is what reports it.
    if (f && seen.insert(*f).second) p.faults.push_back(*f);
  }
  p.fault_every = v.fault_every;
  p.seed = v.seed;
  return p;
}

// Returns the exit status for a run that got as far as a verdict or a failed report; exceptions
// from loading or running pass through to main, which names the image and exits with cannot_run.
int run(const Values& v, cli::Messages& messages) {
  link::FramePlan plan(plan_settings(v));
  emu::BoardOptions options;
  // The dereference rests on the check of --timing, which lets two names through; a name added
  // there must be known to timing_from_string too.
  options.timing = *emu::timing_from_string(v.timing);
  emu::Board board(options);
  board.load_elf(v.image);
  const link::CounterSnapshot before = board_stress::board_counters(board);  // refuses an image without link words at once
  if (!board_stress::wait_until_receiving(board, kStartUp)) {
    // The 0.1 s is kStartUp written out by hand, so the two change together.
    messages.say(v.image + ": the firmware did not arm USART1's receiver within 0.1 s of board time");
    return status(ExitCode::did_not_hold);
  }
  // The drain time has no option and keeps the default of BoardStressSettings, 200 ms of board
  // time.
  board_stress::BoardStressSettings settings;
  settings.window = v.window;
  settings.ack_timeout = ticks(v.timeout_seconds);
  settings.host_delay = ticks(v.host_delay_seconds);

  link::Report report;
  report.terminator_name = v.terminator;
  report.window = v.window;
  report.run = board_stress::run_on_board(board, settings, plan);
  // Read after the run, since run_on_board works on this same plan object and the ledger below is
  // closed against these counts.
  report.frames = plan.counts();
  report.with_ledger = true;
  // Needs report.run and report.frames filled in already, and takes a second reading of the same
  // board's counters to set against the one made before the start-up wait.
  report.ledger = link::close_ledger(report.run, report.frames, before, board_stress::board_counters(board));
  const std::string text = v.json ? link::report_json(report).dump(2) + "\n" : link::report_text(report);
  // A report that could not be written outranks the result of the run: the status is cannot_run
  // even when the link held.
  if (const auto error = cli::write_report(STDOUT_FILENO, "standard output", text, kOutputTimeout)) {
    messages.say("cannot write the report: " + *error);
    return status(ExitCode::cannot_run);
  }
  if (report.run.lost) messages.say(*report.run.lost + " (the run was cut short; the report holds what was done)");
  return status(link::report_status(report));
}

// Follows the CLI11 convention that an empty string accepts the text and any other string is the
// error shown. The bounds are captured by value because the validator is used after this call has
// returned.
CLI::Validator seconds(double lowest, double highest) {
  return CLI::Validator(
      [lowest, highest](std::string& text) -> std::string {
        try {
          std::size_t used = 0;
          const double s = std::stod(text, &used);
          // stod stops at the first character it cannot use, so the length is compared: 1.5s
          // parses as 1.5 with 3 of 4 characters used and is refused. Text without a number, or
          // beyond a double, throws and ends in the same message.
          if (used == text.size() && std::isfinite(s) && s >= lowest && s <= highest) return {};
        } catch (const std::exception&) {
        }
        // to_string writes six decimals, enough for the smallest bound in use (1e-6 shows as
        // 0.000001); a smaller one would read as 0.000000.
        return "'" + text + "' is not a number of seconds from " + std::to_string(lowest) + " to " +
               std::to_string(highest);
      },
      "");
}

}  // namespace

int main(int argc, char** argv) {
  Values v;
  CLI::App app{"korvel-board-stress: korvel-link stress on the emulated board, the host in board time",
               "korvel-board-stress"};
  app.add_option("IMAGE", v.image, "The korvel image (ELF) to run")->type_name("FILE")->required()->check(CLI::ExistingFile);
  app.add_option("--count", v.count, "Frames to send, 1 to 10000000")
      ->type_name("FRAMES")
      ->required()
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{10000000}));
  app.add_option("--payload-bytes", v.payload_bytes, "Payload bytes a frame, 0 to 32, or random (default 4)")
      ->type_name("BYTES|random")
      ->check(CLI::IsMember({"random"}) | CLI::Range(0, 32));
  app.add_option("--seq", v.seq, "Sequence number of the first frame (default 1)")->type_name("N");
  app.add_option("--seq-digits", v.seq_digits, "Write the number with leading zeros to this many digits (0 to 25)")
      ->type_name("DIGITS")
      ->check(CLI::Range(0U, 25U));
  app.add_option("--window", v.window, "Frames in flight, 1 to 64 (default 1)")
      ->type_name("FRAMES")
      ->check(CLI::Range(1U, 64U));
  app.add_option("--terminator", v.terminator, "crlf (default), cr or lf")
      ->type_name("crlf|cr|lf")
      ->check(CLI::IsMember({"crlf", "cr", "lf"}));
  app.add_option("--faults", v.faults, "Broken frames among the good ones: bad-sum,bad-char,overlong,seq-gap")
      ->type_name("KIND,...")
      ->delimiter(',')
      ->check(CLI::IsMember({"bad-sum", "bad-char", "overlong", "seq-gap"}));
  app.add_option("--fault-every", v.fault_every, "One frame in this many carries a fault, 1 to 1000000 (default 10)")
      ->type_name("FRAMES")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1000000}));
  app.add_option("--seed", v.seed, "Seed of the random payloads (default 1)")->type_name("N");
  app.add_option("--timeout", v.timeout_seconds, "Board seconds after which a frame counts as missing (default 1)")
      ->type_name("SECONDS")
      ->check(seconds(1e-6, 3600));
  app.add_option("--host-delay", v.host_delay_seconds,
                 "Board seconds from an acknowledgement to the frame it lets go (default 0: at once)")
      ->type_name("SECONDS")
      ->check(seconds(0, 10));
  app.add_option("--timing", v.timing, "instructions (default) or cycles: how board time follows the code")
      ->type_name("instructions|cycles")
      ->check(CLI::IsMember({"instructions", "cycles"}));
  app.add_flag("--json", v.json, "The report as one JSON object");
  cli::add_version_flag(app, "korvel-board-stress");
  cli::describe_exit_codes(app);
  // Comes after describe_exit_codes because it puts the notes in front of the footer already
  // there; set earlier, it would not include that text.
  app.footer(std::string(kNotes) + app.get_footer());
  if (const auto parsed = cli::parse_command_line(app, argc, argv, "korvel-board-stress")) return *parsed;

  cli::Messages messages("korvel-board-stress");
  // Stays at cannot_run unless run returns, so an exception needs no status of its own.
  int exit_status = status(ExitCode::cannot_run);
  try {
    exit_status = run(v, messages);
  } catch (const std::exception& e) {
    // The loader's messages start with the file's name already.
    const std::string why = e.what();
    const std::string prefix = v.image + ": ";
    messages.say(why.starts_with(prefix) ? why : prefix + why);
  }
  messages.drain(kMessagesAtExit);
  return exit_status;
}
