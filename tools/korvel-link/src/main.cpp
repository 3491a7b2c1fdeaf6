// korvel-link: the host side of korvel's serial link, the same for a real
// board and for korvel-emu: a serial device for the frames, a GDB remote
// port for the link words. See --help, and --help of each subcommand.
//
//   korvel-link frame --seq 7 0A1B                 # S,7,0A1B,C6
//   korvel-link check 'S,1,0A,4E'                  # exit 1: checksum
//   korvel-link send --port /dev/ttyUSB0 0A1B 0A
//   korvel-link stress --port /dev/pts/5 --count 1000 --window 4 --json
//   korvel-link counters --gdb :3333 --elf build/firmware/korvel_chunk.elf
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <set>

#include "arguments.hpp"
#include "korvel/cli/command_line.hpp"
#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"
#include "korvel/cli/version.hpp"
#include "korvel/hostio/error.hpp"
#include "korvel/hostio/gdb_remote.hpp"
#include "korvel/hostio/stop_signal.hpp"
#include "korvel/protocol/frame.hpp"
#include "link_counters.hpp"
#include "send_command.hpp"
#include "stress_plan.hpp"
#include "stress_report.hpp"
#include "stress_run.hpp"

namespace {

using namespace korvel::link;
namespace protocol = korvel::protocol;
namespace hostio = korvel::hostio;
using korvel::cli::ExitCode;
using korvel::cli::status;

// The largest 32-bit value, so a number checked against it can be cast to std::uint32_t without
// loss.
constexpr std::uint64_t kMaxSequence = 4294967295U;
constexpr std::uint64_t kMaxCount = 10000000;
constexpr auto kDebugTimeout = std::chrono::seconds(5);
constexpr auto kOutputTimeout = std::chrono::seconds(10);
constexpr auto kMessagesAtExit = std::chrono::seconds(1);

constexpr std::string_view kStressNotes =
    "\nThe report shows throughput and line use measured with the host's clock, as estimates with their\n"
    "error, never above the line's limit (not at all against a peer that takes bytes faster than the line\n"
    "carries them). Ctrl-C, SIGTERM or a device that goes away end the run early: the report of what was\n"
    "done is printed, with the ledger when the GDB port still answers (else it says why not), and the exit\n"
    "status is 1. A complete run whose ledger cannot be read exits 3.\n";

// Standard output, every write checked; the first failure is kept and the
// rest is not written.
class Output {
 public:
  void print(std::string_view text) {
    if (!error_) error_ = korvel::cli::write_report(STDOUT_FILENO, "standard output", text, kOutputTimeout);
  }
  // main asks for this once the command has returned; a kept failure then overrides the command's
  // own exit status.
  const std::optional<std::string>& error() const { return error_; }

 private:
  std::optional<std::string> error_;
};

// The request line for `payload` with number `sequence`, or ArgumentError.
std::string frame_of(std::uint32_t sequence, const std::string& payload) {
  const std::string line = protocol::request(sequence, payload);
  // The finished line goes through the same check_line as the check subcommand, so payloads are
  // judged by the protocol's rules and not by a second set here.
  const auto check = protocol::check_line(line);
  if (check.rule != protocol::FrameRule::accepted) {
    throw ArgumentError("'" + payload + "' is not a payload: " + std::string(protocol::rule_text(check.rule)));
  }
  return line;
}

// Any name but crlf and cr gives a line feed, so this relies on the --terminator check to let no
// other word through.
std::string terminator_bytes(const std::string& name) {
  if (name == "crlf") return "\r\n";
  if (name == "cr") return "\r";
  return "\n";
}

// Option values as CLI11 stores them, with their defaults. Subcommands share fields such as seq,
// port and json; that works because exactly one subcommand is accepted. Numbers stay text here:
// the option checks test them while parsing, and the command converts them again with the option's
// name for the message.
struct Values {
  // frame, send
  std::string seq = "1";
  // At most one for frame, at least one for send, where --raw makes them whole lines.
  std::vector<std::string> payloads;
  // check
  std::string line;
  // send
  std::string port;
  bool raw = false;
  // The --timeout of send. The --timeout of stress is stored in ack_timeout, so the two can have
  // different defaults.
  std::string timeout = "2";
  std::string quiet = "0.3";
  // stress
  std::string count;
  std::string payload_bytes = "4";
  std::string seq_digits = "0";
  std::string window = "1";
  // The word max leaves RunSettings::rate_fps as it was constructed.
  std::string rate = "max";
  std::string terminator = "crlf";
  std::vector<std::string> faults;
  std::string fault_every = "10";
  std::string seed = "1";
  std::string ack_timeout = "1";
  bool json = false;
  // counters, stress
  std::string gdb;
  std::string elf;
};

// A CLI11 check from one of the argument parsers: the parser's one-line
// message without the option's name, which CLI11 puts in front.
template <typename Parse>
CLI::Validator checked_by(Parse parse) {
  // CLI11 takes an empty result as valid and anything else as the error message. The parser is
  // captured by value, since the validator is used long after this function has returned.
  return CLI::Validator(
      [parse](std::string& value) -> std::string {
        try {
          parse(value);
        } catch (const ArgumentError& e) {
          const std::string what = e.what();
          // The parsers run with an empty option name, so the message starts with ": " and the cut
          // falls at index 0 + 2. Only the first match counts; a colon inside the user's own text
          // stays.
          const auto colon = what.find(": ");
          return colon == std::string::npos ? what : what.substr(colon + 2);
        }
        return {};
      },
      "");
}

CLI::Validator whole_number(std::uint64_t min, std::uint64_t max) {
  // The converted number is dropped; only whether parse_unsigned throws matters here.
  return checked_by([min, max](const std::string& v) { parse_unsigned("", v, min, max); });
}

CLI::Validator seconds_above_zero() {
  return checked_by([](const std::string& v) { parse_timeout("", v); });
}

CLI::Validator endpoint() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        // Tests the form alone. Whether something listens there shows when read_counters connects.
        if (hostio::parse_endpoint(value)) return {};
        return "'" + value + "' is not " + std::string(hostio::kEndpointForms);
      },
      "");
}

int run_check(const std::string& line, Output& out) {
  const auto check = protocol::check_line(line);
  if (check.rule == protocol::FrameRule::accepted) {
    std::string ack = protocol::ack_line(check.request.sequence, check.request.checksum);
    ack.resize(ack.size() - 2U);  // without its CR LF
    out.print("accepted: the board answers " + ack + "\n");
    return status(ExitCode::success);
  }
  std::string text = "rejected: " + std::string(protocol::rule_name(check.rule)) + ": " +
                     std::string(protocol::rule_text(check.rule));
  if (check.rule == protocol::FrameRule::checksum) {
    char sum[8];
    // Two digits at least, so a sum of 10 appears as 0A.
    std::snprintf(sum, sizeof sum, "%02X", static_cast<unsigned>(check.computed_sum));
    text += std::string(" (the sum is ") + sum + ")";
  }
  out.print(text + "\n");
  return status(ExitCode::did_not_hold);
}

int run_counters(const Values& v, Output& out) {
  const auto snapshot = read_counters(v.gdb, v.elf, kDebugTimeout);
  if (v.json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kLinkWordCount; ++i) {
      // Each name holds an object with value and meaning, unlike counters_json, where the name
      // holds the bare number.
      j[std::string(kLinkWords[i].name)] = {{"value", snapshot.values[i]}, {"meaning", std::string(kLinkWords[i].meaning)}};
    }
    out.print(j.dump(2) + "\n");
  } else {
    out.print(counters_text(snapshot));
  }
  return status(ExitCode::success);
}

// Works in a fixed order: convert the arguments, read the link words, run the plan, read the words
// again, report. All conversions stand before the first reading, so a bad value is refused before
// the debug port or the serial line is used.
int run_stress_command(const Values& v, Output& out, korvel::cli::Messages& messages) {
  // Unequal emptiness means that one of the two was given alone. The parser does not tie them
  // together, so it is tested here.
  if (v.gdb.empty() != v.elf.empty()) throw ArgumentError("--gdb and --elf go together");
  PlanSettings plan_settings;
  plan_settings.count = parse_unsigned("--count", v.count, 1, kMaxCount);
  if (v.payload_bytes == "random") {
    // An empty optional stands for random lengths; any number, 0 included, is a fixed length.
    plan_settings.payload_bytes.reset();
  } else {
    plan_settings.payload_bytes = static_cast<unsigned>(parse_unsigned("--payload-bytes", v.payload_bytes, 0, 32));
  }
  plan_settings.sequence_digits = static_cast<unsigned>(parse_unsigned("--seq-digits", v.seq_digits, 0, 25));
  plan_settings.first_sequence = static_cast<std::uint32_t>(parse_unsigned("--seq", v.seq, 0, kMaxSequence));
  plan_settings.terminator = terminator_bytes(v.terminator);
  // A kind named twice counts once, at its first place: "overlong,bad-sum,overlong" leaves
  // overlong and bad-sum in the plan.
  std::set<Fault> seen;
  for (const std::string& name : v.faults) {
    const auto f = fault_named(name);
    if (!f) throw ArgumentError("--faults: '" + name + "' is not one of bad-sum, bad-char, overlong, seq-gap");
    if (seen.insert(*f).second) plan_settings.faults.push_back(*f);
  }
  plan_settings.fault_every = parse_unsigned("--fault-every", v.fault_every, 1, 1000000);
  plan_settings.seed = parse_unsigned("--seed", v.seed, 0, UINT64_MAX);
  FramePlan plan(plan_settings);

  RunSettings run;
  run.port = v.port;
  run.window = static_cast<unsigned>(parse_unsigned("--window", v.window, 1, 64));
  if (v.rate != "max") run.rate_fps = parse_rate("--rate", v.rate);
  run.ack_timeout = parse_timeout("--timeout", v.ack_timeout);
  // Progress is only shown to a person at a terminal, and never together with --json; otherwise
  // the pointer is left alone.
  if (!v.json && ::isatty(STDERR_FILENO) != 0) run.progress = &messages.queue();

  std::optional<CounterSnapshot> before;
  // The starting point of the ledger, so it must be read before the first frame goes out. An error
  // here is not caught in this function: the command ends without sending, while a failure of the
  // second reading only leaves the ledger out.
  if (!v.gdb.empty()) before = read_counters(v.gdb, v.elf, kDebugTimeout);
  Report report;
  report.terminator_name = v.terminator;
  report.window = run.window;
  report.run = run_stress(run, plan);
  // Taken after the run, because the plan makes its frames as they are sent.
  report.frames = plan.counts();
  report.with_ledger = before.has_value();
  if (before) {
    // Also after a stop: the link words are read unless another stop
    // signal comes while waiting for them.
    const unsigned stops = hostio::stop_count();
    try {
      const auto after = read_counters(v.gdb, v.elf, kDebugTimeout, [stops] { return hostio::stop_count() > stops; });
      report.ledger = close_ledger(report.run, report.frames, *before, after);
    } catch (const std::exception& e) {
      // Kept as text instead of passed on, so that the report of a finished run is still printed.
      report.ledger_unread = e.what();
    }
  }
  // Notes about a lost device or an unread ledger go through messages, so with --json the output
  // stays a single JSON object.
  out.print(v.json ? report_json(report).dump(2) + "\n" : report_text(report));
  if (report.run.lost) messages.say(*report.run.lost + " (the run was cut short; the report holds what was done)");
  if (report.ledger_unread) messages.say("the ledger is unread: " + *report.ledger_unread);
  return status(report_status(report));
}

// Runs the one subcommand that was parsed and returns its exit status. Errors are not handled
// here; they travel to main, which tells bad arguments from other failures.
int run_commands(CLI::App* frame, CLI::App* check, CLI::App* send, CLI::App* stress, CLI::App* counters, Values& v,
                 Output& out, korvel::cli::Messages& messages) {
  if (frame->parsed()) {
    // PAYLOAD may be left out of frame; the empty string added here gives a frame without payload
    // and keeps front() valid.
    if (v.payloads.empty()) v.payloads.emplace_back();
    const auto seq = static_cast<std::uint32_t>(parse_unsigned("--seq", v.seq, 0, kMaxSequence));
    const std::string line = frame_of(seq, v.payloads.front());
    out.print(line + "\n");
    return status(ExitCode::success);
  }
  if (check->parsed()) return run_check(v.line, out);
  if (send->parsed()) {
    SendSettings s;
    s.port = v.port;
    s.ack_timeout = parse_timeout("--timeout", v.timeout);
    s.quiet = parse_timeout("--quiet", v.quiet);
    auto seq = static_cast<std::uint32_t>(parse_unsigned("--seq", v.seq, 0, kMaxSequence));
    // All lines are built before run_send starts, so a bad third payload is refused before the
    // first frame is sent. Raw lines skip frame_of and its check, which lets send carry lines that
    // break the rules.
    for (const std::string& p : v.payloads) {
      s.lines.push_back(v.raw ? p : frame_of(seq, p));
      // Wraps as the 32-bit type does: after 4294967295 comes 0.
      seq = seq + 1U;
    }
    // The text passes through Output, so a write failure during the run is remembered and main
    // reports it at the end.
    return status(run_send(s, [&out](std::string_view text) { out.print(text); }));
  }
  if (stress->parsed()) return run_stress_command(v, out, messages);
  if (counters->parsed()) return run_counters(v, out);
  // Only reached without a parsed subcommand, which require_subcommand(1) already refuses.
  return status(ExitCode::bad_arguments);
}

}  // namespace

// Declares the options, parses, runs one command and turns its outcome into the exit status. The
// Values object comes before the app because the options hold references to its members. After the
// command, a failed write to standard output has the last word on the status, and queued messages
// are drained before returning.
int main(int argc, char** argv) {
  Values v;
  CLI::App app{"korvel-link: the host side of korvel's serial link (115200 8N1), for a real board and korvel-emu alike",
               "korvel-link"};
  // Exactly one, neither none nor two; the shared fields of Values depend on it.
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Every subcommand's help");

  auto* frame = app.add_subcommand("frame", "Print the request line for PAYLOAD, with its checksum");
  frame->add_option("--seq", v.seq, "Sequence number, 0 to 4294967295 (default 1)")
      ->type_name("N")
      ->check(whole_number(0, kMaxSequence));
  // expected(0, 1) makes the payload optional; run_commands fills in an empty one.
  frame->add_option("PAYLOAD", v.payloads, "Hexadecimal payload, an even number of digits up to 64")
      ->type_name("HEX")
      ->expected(0, 1);

  auto* check = app.add_subcommand("check", "Exit 0 when the board accepts LINE, 1 when not, naming the first rule it breaks");
  check->add_option("LINE", v.line, "The line without its terminator")->type_name("TEXT")->required();

  auto* send = app.add_subcommand("send", "Send frames (or raw lines with --raw), each answer checked byte for byte");
  send->add_option("--port", v.port, "Serial device (a USB serial adapter, or korvel-emu's pseudo-terminal)")
      ->type_name("DEVICE")
      ->required();
  send->add_option("--seq", v.seq, "Sequence number of the first frame, 0 to 4294967295 (default 1)")
      ->type_name("N")
      ->check(whole_number(0, kMaxSequence));
  send->add_flag("--raw", v.raw, "The arguments are whole lines, sent as they stand with CR LF");
  send->add_option("--timeout", v.timeout, "Seconds to wait for an acknowledgement, a decimal above 0 up to 3600 (default 2)")
      ->type_name("SECONDS")
      ->check(seconds_above_zero());
  send->add_option("--quiet", v.quiet, "Seconds a rejected line must get no answer, a decimal above 0 up to 3600 (default 0.3)")
      ->type_name("SECONDS")
      ->check(seconds_above_zero());
  send->add_option("PAYLOAD", v.payloads,
                   "Payloads (hexadecimal), or lines with --raw; of each answer the first 256 bytes are kept")
      ->type_name("HEX")
      ->required();

  auto* stress = app.add_subcommand("stress", "Load test with a report; with --gdb and --elf a ledger from the link words");
  stress->add_option("--port", v.port, "Serial device")->type_name("DEVICE")->required();
  stress->add_option("--count", v.count, "Frames to send, 1 to 10000000 (made as they are sent)")
      ->type_name("FRAMES")
      ->required()
      ->check(whole_number(1, kMaxCount));
  // The value is a number or a word, so whole_number does not fit; this check accepts the word
  // first and names both forms in its message.
  stress->add_option("--payload-bytes", v.payload_bytes, "Payload bytes a frame, 0 to 32, or random (default 4)")
      ->type_name("BYTES|random")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (value == "random") return {};
            try {
              parse_unsigned("", value, 0, 32);
            } catch (const ArgumentError&) {
              return "'" + value + "' is not a whole number from 0 to 32, nor random";
            }
            return {};
          },
          ""));
  stress->add_option("--seq", v.seq, "Sequence number of the first frame, 0 to 4294967295 (default 1)")
      ->type_name("N")
      ->check(whole_number(0, kMaxSequence));
  stress->add_option("--seq-digits", v.seq_digits, "Write the number with leading zeros to this many digits (0 to 25)")
      ->type_name("DIGITS")
      ->check(whole_number(0, 25));
  stress->add_option("--window", v.window, "Frames in flight, 1 to 64 (default 1: wait for each acknowledgement)")
      ->type_name("FRAMES")
      ->check(whole_number(1, 64));
  // Same pattern as --payload-bytes: the word max is let through before parse_rate sees the text.
  stress->add_option("--rate", v.rate, "Frames a second, a decimal above 0 up to 100000, or max (default)")
      ->type_name("FRAMES/S|max")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (value == "max") return {};
            try {
              parse_rate("", value);
            } catch (const ArgumentError&) {
              return "'" + value + "' is not a number of frames a second above 0 and at most 100000, nor max";
            }
            return {};
          },
          ""));
  stress->add_option("--terminator", v.terminator, "crlf (default), cr or lf")
      ->type_name("crlf|cr|lf")
      ->check(CLI::Validator(
          [](std::string& value) -> std::string {
            if (value == "crlf" || value == "cr" || value == "lf") return {};
            return "'" + value + "' is not crlf, cr or lf";
          },
          ""));
  // The delimiter splits "bad-sum,seq-gap" into two entries of the vector. The names themselves
  // are only checked in run_stress_command, through fault_named.
  stress->add_option("--faults", v.faults, "Broken frames among the good ones: bad-sum,bad-char,overlong,seq-gap")
      ->type_name("KIND,...")
      ->delimiter(',');
  stress->add_option("--fault-every", v.fault_every, "One frame in this many carries a fault, 1 to 1000000 (default 10)")
      ->type_name("FRAMES")
      ->check(whole_number(1, 1000000));
  stress->add_option("--seed", v.seed, "Seed of the random payloads, a whole number (default 1)")
      ->type_name("N")
      ->check(whole_number(0, UINT64_MAX));
  // Bound to ack_timeout, not to timeout, which belongs to send.
  stress->add_option("--timeout", v.ack_timeout,
                     "Seconds after which a frame counts as missing, a decimal above 0 up to 3600 (default 1)")
      ->type_name("SECONDS")
      ->check(seconds_above_zero());
  stress->add_flag("--json", v.json, "The report as one JSON object");
  // Not required, and neither is --elf: a run without both simply has no ledger.
  stress->add_option("--gdb", v.gdb, "GDB remote port, for the link words before and after")
      ->type_name("HOST:PORT")
      ->check(endpoint());
  stress->add_option("--elf", v.elf, "The image the board runs, for the link words' addresses")->type_name("FILE");
  auto* counters = app.add_subcommand("counters", "Read every link word through the GDB remote port, by its ELF symbol");
  counters->add_option("--gdb", v.gdb, "GDB remote port (OpenOCD's, or korvel-emu --gdb)")
      ->type_name("HOST:PORT")
      ->required()
      ->check(endpoint());
  counters->add_option("--elf", v.elf, "The image the board runs")->type_name("FILE")->required()->check(CLI::ExistingFile);
  counters->add_flag("--json", v.json, "As one JSON object");

  korvel::cli::add_version_flag(app, "korvel-link");
  korvel::cli::describe_exit_codes(app);
  // footer() replaces the text, so the one already set is read back and placed after the notes. A
  // footer set on stress after this line would drop them.
  stress->footer(std::string(kStressNotes) + stress->get_footer());
  // A value means that the program ends here with that exit status, before a device is opened or a
  // handler installed.
  if (const auto parsed = korvel::cli::parse_command_line(app, argc, argv, "korvel-link")) return *parsed;

  korvel::cli::Messages messages("korvel-link");
  Output out;
  // Installed before the command starts, so that a stop signal during a run is counted and the
  // report can still be printed.
  hostio::install_stop_handlers();
  int exit_status = status(ExitCode::bad_arguments);
  // ArgumentError is itself a std::exception, so its handler has to come first; behind the general
  // one, a bad argument would exit as cannot_run.
  try {
    exit_status = run_commands(frame, check, send, stress, counters, v, out, messages);
  } catch (const ArgumentError& e) {
    messages.say(e.what());
    exit_status = status(ExitCode::bad_arguments);
  } catch (const std::exception& e) {
    messages.say(e.what());
    exit_status = status(ExitCode::cannot_run);
  }
  // Replaces even a success: a check that accepted its line still exits as cannot_run when the
  // answer could not be written.
  if (out.error()) {
    messages.say("cannot write the output: " + *out.error());
    exit_status = status(ExitCode::cannot_run);
  }
  // Gives messages still queued up to one second to get out, so that a blocked reader cannot hold
  // the exit for longer.
  messages.drain(kMessagesAtExit);
  return exit_status;
}
