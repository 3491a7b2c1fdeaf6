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
#include <iostream>
#include <set>

#include "arguments.hpp"
#include "korvel/hostio/error.hpp"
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

// Scripts can tell the outcomes apart: 1 is a result, such as a line that check rejects, while 2
// and 3 mean that the arguments were refused or that the command broke off with an exception.
constexpr int kExitOk = 0;
constexpr int kExitNotAsPrescribed = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitCannotRun = 3;

// The largest 32-bit value, so the casts to uint32_t after parsing with this limit lose nothing.
constexpr std::uint64_t kMaxSequence = 4294967295U;
constexpr auto kDebugTimeout = std::chrono::seconds(5);

// Messages go to standard error, which leaves standard output to results such as the JSON report.
// The status is handed back so that callers can write it as one return statement.
int fail(int status, const std::string& message) {
  std::cerr << "korvel-link: " << message << '\n';
  return status;
}

// The request line for `payload` with number `sequence`, or ArgumentError.
std::string frame_of(std::uint32_t sequence, const std::string& payload) {
  // The finished line goes through the same check_line that the check command uses, so a bad
  // payload is refused here, with the broken rule named, rather than by the board.
  const std::string line = protocol::request(sequence, payload);
  const auto check = protocol::check_line(line);
  if (check.rule != protocol::FrameRule::accepted) {
    throw ArgumentError("'" + payload + "' is not a payload: " + std::string(protocol::rule_text(check.rule)));
  }
  return line;
}

// Whatever is neither "crlf" nor "cr" becomes LF. The option's IsMember check is what keeps other
// names from getting this far.
std::string terminator_bytes(const std::string& name) {
  if (name == "crlf") return "\r\n";
  if (name == "cr") return "\r";
  return "\n";
}

// One set of values shared by all subcommands; only one of them runs, so frame, send and stress
// can all bind seq. Numbers stay text until the command parses them, which lets the error name the
// option and quote what was typed. The defaults are repeated by hand in the help texts, so change
// both together.
struct Values {
  // frame, send
  std::string seq = "1";
  std::vector<std::string> payloads;
  // check
  std::string line;
  // send
  std::string port;
  bool raw = false;
  std::string timeout = "2";
  std::string quiet = "0.3";
  // stress
  std::string count;
  std::string payload_bytes = "4";
  std::string seq_digits = "0";
  std::string window = "1";
  std::string rate = "max";
  std::string terminator = "crlf";
  std::vector<std::string> faults;
  std::string fault_every = "10";
  std::string seed = "1";
  // Kept apart from timeout because both are spelled --timeout but have different defaults: 1
  // second for stress, 2 for send.
  std::string ack_timeout = "1";
  bool json = false;
  // counters, stress
  std::string gdb;
  std::string elf;
};

// Judges the line on the host alone; no port is opened. A rejected line is a normal result,
// printed on standard output with status 1.
int run_check(const std::string& line) {
  const auto check = protocol::check_line(line);
  if (check.rule == protocol::FrameRule::accepted) {
    std::string ack = protocol::ack_line(check.request.sequence, check.request.checksum);
    ack.resize(ack.size() - 2U);  // without its CR LF
    std::cout << "accepted: the board answers " << ack << '\n';
    return kExitOk;
  }
  std::cout << "rejected: " << protocol::rule_name(check.rule) << ": " << protocol::rule_text(check.rule);
  // Only a checksum failure has a computed sum worth showing; it is padded to two digits, so 10
  // prints as 0A.
  if (check.rule == protocol::FrameRule::checksum) {
    char sum[8];
    std::snprintf(sum, sizeof sum, "%02X", static_cast<unsigned>(check.computed_sum));
    std::cout << " (the sum is " << sum << ")";
  }
  std::cout << '\n';
  return kExitNotAsPrescribed;
}

int run_counters(const Values& v) {
  const auto snapshot = read_counters(v.gdb, v.elf, kDebugTimeout);
  if (v.json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < kLinkWordCount; ++i) {
      // Each word becomes an object with value and meaning, unlike counters_json(), which gives
      // bare numbers.
      j[std::string(kLinkWords[i].name)] = {{"value", snapshot.values[i]}, {"meaning", std::string(kLinkWords[i].meaning)}};
    }
    std::cout << j.dump(2) << '\n';
  } else {
    std::cout << counters_text(snapshot);
  }
  return kExitOk;
}

// Every argument is parsed and the frames are planned before the debug port or the serial port is
// used, so a mistyped option costs no traffic. The counters are then read on both sides of the
// run, and the exit status comes from the finished report.
int run_stress_command(const Values& v) {
  // True when exactly one of the two is given: the port is no use without the addresses, nor the
  // addresses without the port.
  if (v.gdb.empty() != v.elf.empty()) throw ArgumentError("--gdb and --elf go together");
  PlanSettings plan;
  plan.count = parse_unsigned("--count", v.count, 1, 10000000);
  if (v.payload_bytes == "random") {
    // An empty optional stands for random sizes, which keeps it distinct from a fixed size of 0.
    plan.payload_bytes.reset();
  } else {
    plan.payload_bytes = static_cast<unsigned>(parse_unsigned("--payload-bytes", v.payload_bytes, 0, 32));
  }
  plan.sequence_digits = static_cast<unsigned>(parse_unsigned("--seq-digits", v.seq_digits, 0, 25));
  plan.first_sequence = static_cast<std::uint32_t>(parse_unsigned("--seq", v.seq, 0, kMaxSequence));
  plan.terminator = terminator_bytes(v.terminator);
  std::set<Fault> seen;
  for (const std::string& name : v.faults) {
    const auto f = fault_named(name);
    if (!f) throw ArgumentError("--faults: '" + name + "' is not one of bad-sum, bad-char, overlong, seq-gap");
    // A name given twice counts once, and the order typed is kept: "overlong,bad-sum,overlong"
    // gives overlong, bad-sum.
    if (seen.insert(*f).second) plan.faults.push_back(*f);
  }
  plan.fault_every = parse_unsigned("--fault-every", v.fault_every, 1, 1000000);
  plan.seed = parse_unsigned("--seed", v.seed, 0, UINT64_MAX);
  const auto frames = plan_frames(plan);

  RunSettings run;
  run.port = v.port;
  run.window = static_cast<unsigned>(parse_unsigned("--window", v.window, 1, 64));
  if (v.rate != "max") {
    run.rate_fps = static_cast<double>(parse_unsigned("--rate", v.rate, 1, 100000));
  }
  run.ack_timeout = parse_timeout("--timeout", v.ack_timeout);
  // Progress is shown only when a person is likely to be watching: not with --json, and not when
  // standard error goes to a file or pipe.
  if (!v.json && ::isatty(STDERR_FILENO) != 0) run.progress = &std::cerr;

  std::optional<CounterSnapshot> before;
  // Has to come before the first frame is sent, or the ledger would miss part of the run.
  if (!v.gdb.empty()) before = read_counters(v.gdb, v.elf, kDebugTimeout);
  Report report;
  report.terminator_name = v.terminator;
  report.window = run.window;
  // The report holds a pointer, not a copy, so frames must stay alive and unchanged until the
  // report has been printed.
  report.frames = &frames;
  report.run = run_stress(run, frames);
  if (before) {
    const auto after = read_counters(v.gdb, v.elf, kDebugTimeout);
    report.ledger = close_ledger(report.run, frames, *before, after);
  }
  if (v.json) {
    std::cout << report_json(report).dump(2) << '\n';
  } else {
    std::cout << report_text(report);
  }
  return report_status(report);
}

}  // namespace

// Options are bound to the fields of v by reference, so app.parse() fills them in and the code
// after it reads them. Parsing trouble is dealt with first; the second try block then runs the one
// subcommand given and turns exceptions into exit statuses.
int main(int argc, char** argv) {
  Values v;
  CLI::App app{"korvel-link: the host side of korvel's serial link (115200 8N1), for a real board and korvel-emu alike"};
  // Exactly one subcommand: none at all or two together is a parse error.
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Every subcommand's help");

  auto* frame = app.add_subcommand("frame", "Print the request line for PAYLOAD, with its checksum");
  frame->add_option("--seq", v.seq, "Sequence number (default 1)");
  // May be left out; the frame branch below then supplies an empty payload.
  frame->add_option("PAYLOAD", v.payloads, "Hexadecimal payload, an even number of digits up to 64")->expected(0, 1);

  auto* check = app.add_subcommand("check", "Exit 0 when the board accepts LINE, 1 when not, naming the first rule it breaks");
  check->add_option("LINE", v.line, "The line without its terminator")->required();

  auto* send = app.add_subcommand("send", "Send frames (or raw lines with --raw), each answer checked byte for byte");
  send->add_option("--port", v.port, "Serial device (a USB serial adapter, or korvel-emu's pseudo-terminal)")->required();
  send->add_option("--seq", v.seq, "Sequence number of the first frame (default 1)");
  send->add_flag("--raw", v.raw, "The arguments are whole lines, sent as they stand with CR LF");
  send->add_option("--timeout", v.timeout, "Seconds to wait for an acknowledgement (default 2)");
  send->add_option("--quiet", v.quiet, "Seconds a rejected line must get no answer (default 0.3)");
  send->add_option("PAYLOAD", v.payloads, "Payloads, or lines with --raw")->required();

  auto* stress = app.add_subcommand("stress", "Load test with a report; with --gdb and --elf a ledger from the link words");
  stress->add_option("--port", v.port, "Serial device")->required();
  stress->add_option("--count", v.count, "Frames to send")->required();
  stress->add_option("--payload-bytes", v.payload_bytes, "Payload bytes a frame, 0 to 32, or random (default 4)");
  stress->add_option("--seq", v.seq, "Sequence number of the first frame (default 1)");
  stress->add_option("--seq-digits", v.seq_digits, "Write the number with leading zeros to this many digits (0 to 25)");
  stress->add_option("--window", v.window, "Frames in flight, 1 to 64 (default 1: wait for each acknowledgement)");
  stress->add_option("--rate", v.rate, "Frames a second, or max (default)");
  stress->add_option("--terminator", v.terminator, "crlf (default), cr or lf")->check(CLI::IsMember({"crlf", "cr", "lf"}));
  // With the delimiter, "bad-sum,overlong" arrives as two entries instead of one unknown name.
  stress->add_option("--faults", v.faults, "Broken frames among the good ones: bad-sum,bad-char,overlong,seq-gap")
      ->delimiter(',');
  stress->add_option("--fault-every", v.fault_every, "One frame in this many carries a fault (default 10)");
  stress->add_option("--seed", v.seed, "Seed of the random payloads (default 1)");
  stress->add_option("--timeout", v.ack_timeout, "Seconds after which a frame counts as missing (default 1)");
  stress->add_flag("--json", v.json, "The report as one JSON object");
  stress->add_option("--gdb", v.gdb, "GDB remote port HOST:PORT, for the link words before and after");
  stress->add_option("--elf", v.elf, "The image the board runs, for the link words' addresses");

  auto* counters = app.add_subcommand("counters", "Read every link word through the GDB remote port, by its ELF symbol");
  counters->add_option("--gdb", v.gdb, "GDB remote port HOST:PORT (OpenOCD's, or korvel-emu --gdb)")->required();
  counters->add_option("--elf", v.elf, "The image the board runs")->required()->check(CLI::ExistingFile);
  counters->add_flag("--json", v.json, "As one JSON object");

  try {
    // The help exceptions derive from ParseError, so their handlers must stand before the general
    // one.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    std::cout << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    // A subcommand's --help arrives as CallForHelp from that subcommand.
    if (e.get_exit_code() == 0) {
      for (CLI::App* sub : app.get_subcommands()) std::cout << sub->help();
      if (app.get_subcommands().empty()) std::cout << app.help();
      return kExitOk;
    }
    std::string what = e.what();
    // Line breaks inside the parser's message become spaces, to keep the error on one line.
    for (char& c : what) {
      if (c == '\n') c = ' ';
    }
    return fail(kExitBadArguments, what);
  }

  hostio::install_stop_handlers();
  try {
    if (frame->parsed()) {
      // Gives front() below an element to return; on an empty vector it would be undefined.
      if (v.payloads.empty()) v.payloads.emplace_back();
      const auto seq = static_cast<std::uint32_t>(parse_unsigned("--seq", v.seq, 0, kMaxSequence));
      std::cout << frame_of(seq, v.payloads.front()) << '\n';
      return kExitOk;
    }
    if (check->parsed()) return run_check(v.line);
    if (send->parsed()) {
      SendSettings s;
      s.port = v.port;
      s.ack_timeout = parse_timeout("--timeout", v.timeout);
      s.quiet = parse_timeout("--quiet", v.quiet);
      auto seq = static_cast<std::uint32_t>(parse_unsigned("--seq", v.seq, 0, kMaxSequence));
      // All lines are built before run_send() starts, so one bad payload stops the command with
      // nothing sent. Numbers rise by one for each argument and wrap from 4294967295 to 0. With
      // --raw the text skips frame_of() and its check, so that deliberately broken lines can be
      // sent.
      for (const std::string& p : v.payloads) {
        s.lines.push_back(v.raw ? p : frame_of(seq, p));
        seq = seq + 1U;
      }
      return run_send(s, std::cout);
    }
    if (stress->parsed()) return run_stress_command(v);
    if (counters->parsed()) return run_counters(v);
  } catch (const ArgumentError& e) {
    // ArgumentError is itself a std::exception, so it must be caught first; the other way round,
    // bad arguments would end with status 3.
    return fail(kExitBadArguments, e.what());
  } catch (const std::exception& e) {
    return fail(kExitCannotRun, e.what());
  }
  // Parsing already insists on a subcommand, so this mainly gives the last path a return value.
  return kExitBadArguments;
}
