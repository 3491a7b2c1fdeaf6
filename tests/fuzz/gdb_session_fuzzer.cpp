// The GDB session fuzzer: korvel-emu's command layer (gdb_session.hpp) on
// an arbitrary byte stream from a debugger, against the in-memory target of
// gdb_fuzz_target.hpp.
//
// The stream goes to three sessions, each with its own fresh target:
// - event by event: each piece ends where the packet layer completes an
//   event, so each call to the target and each output belongs to one
//   packet, Ctrl-C, ack or nack, and is checked against it:
//   * every output is "+", "-" or one canonical packet ($...#xx, with the
//     right checksum) no longer than the advertised PacketSize, and the
//     output of one event is bounded;
//   * before QStartNoAckMode a packet is acknowledged first and a bad one
//     refused; after it neither; after D, k or vKill nothing at all;
//   * a packet gets one reply (none for k and for a continue that runs);
//   * only m reads memory, at the address and length it names (clamped to
//     what a reply can carry); only M and X write it, exactly the bytes of
//     their payload; only Z/z touch breakpoints, at their address; only
//     the run control packets resume, step, halt (a step first halts a
//     running core) or detach; a call that threw gets E01;
//   * Ctrl-C while the core runs halts it and reports SIGINT; after a
//     stop reply (but the answer to '?' and a nack's repeat) the session
//     no longer waits for the core;
//   * a nack repeats the last reply, or says nothing.
// - at once: the same outputs as event by event.
// - in two pieces at a point the input chooses, with the core stopping by
//   itself between them when it runs.
// In all three the target checks every call (no wrapping, empty or
// over-long range, no bad register), and the whole output stays within a
// bound per input byte. Any failure prints the input and aborts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "gdb_fuzz_target.hpp"
#include "korvel/gdbrsp/packet.hpp"
#include "gdb_session.hpp"

namespace {

namespace gdb = korvel::gdb;
using korvel::fuzz::FuzzTarget;
using CallKind = FuzzTarget::CallKind;

std::span<const std::uint8_t> g_input;
const gdb::Event* g_event = nullptr;  // the event being checked, for the report

// The event for the report: written out only when something failed.
std::string describe(const gdb::Event& event) {
  if (const auto* p = std::get_if<gdb::Packet>(&event)) return "packet " + gdb::to_hex(p->payload) + " (hex)";
  return std::holds_alternative<gdb::Interrupt>(event) ? "Ctrl-C" : "an ack, nack or bad packet";
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "gdb session fuzzer: %s\n", what);
  if (g_event != nullptr) std::fprintf(stderr, "at the event: %s\n", describe(*g_event).c_str());
  std::fprintf(stderr, "input (%zu bytes):", g_input.size());
  for (const std::uint8_t b : g_input) {
    std::fprintf(stderr, " %02x", static_cast<unsigned>(b));
  }
  std::fprintf(stderr, "\n");
  std::abort();
}

// The most one event may make the session write: an ack and a reply of a
// full payload with every byte escaped.
constexpr std::size_t kMaxOutputPerEvent = 1 + 2 * gdb::Session::kPacketSize + 4;

// The payload of one output of the session, or nullopt for "+" and "-".
// Fails unless the output is exactly one canonical packet.
std::optional<std::string> reply_payload(std::string_view out) {
  if (out == "+" || out == "-") {
    return std::nullopt;
  }
  gdb::PacketReader reader;
  const std::vector<gdb::Event> events = reader.feed(out);
  if (events.size() != 1 || !std::holds_alternative<gdb::Packet>(events.front())) {
    fail("an output is not one well-formed packet");
  }
  const std::string& payload = std::get<gdb::Packet>(events.front()).payload;
  if (gdb::frame(payload) != out) {
    fail("an output is not framed as the packet layer frames it");
  }
  if (payload.size() > gdb::Session::kPacketSize) {
    fail("a reply longer than the advertised PacketSize");
  }
  return payload;
}

// The outputs of the current input already checked, with their payloads:
// the three sessions of an input write mostly the same outputs, and a
// stream of nacks repeats one reply many times over, so each distinct
// output is parsed once per input.
// Looked up by a view of the output, without copying it into a key.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>> g_checked;

// The entry stays where it is until the input ends (the map's nodes do not
// move), so that a Run may keep pointers to it.
const std::pair<const std::string, std::optional<std::string>>& checked(std::string_view out) {
  auto found = g_checked.find(out);
  if (found == g_checked.end()) found = g_checked.emplace(std::string(out), reply_payload(out)).first;
  return *found;
}

// One session on a fresh target. Every output is checked as it comes and
// counted into a digest of the whole stream; only the outputs of the
// current event are kept, with their payloads.
struct Run {
  FuzzTarget target{fail};
  bool keep_outputs = true;
  std::vector<std::string_view> outputs;                    // since the last clear, when kept
  std::vector<const std::optional<std::string>*> payloads;  // of each kept output; nullopt for "+" and "-"
  std::size_t output_bytes = 0;
  std::uint64_t digest = 0xcbf29ce484222325U;  // FNV-1a of the whole output
  gdb::Session session{target, [this](std::string_view bytes) { take(bytes); }};

  void take(std::string_view bytes) {
    const auto& [text, payload] = checked(bytes);
    output_bytes += bytes.size();
    for (const char c : bytes) digest = (digest ^ static_cast<std::uint8_t>(c)) * 0x100000001b3U;
    digest = (digest ^ 0x100U) * 0x100000001b3U;  // where one output ends
    if (keep_outputs) {
      outputs.emplace_back(text);  // the cache's copy of the same bytes
      payloads.push_back(&payload);
    }
  }
};

// "addr,length[:data]" as the fuzzer reads it, apart from the session.
struct Range {
  std::uint64_t address;
  std::uint64_t length;
  std::string_view data;
};
std::optional<Range> parse_range(std::string_view args, bool with_data) {
  const auto comma = args.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view length_text = args.substr(comma + 1);
  std::string_view data;
  if (with_data) {
    const auto colon = length_text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    data = length_text.substr(colon + 1);
    length_text = length_text.substr(0, colon);
  }
  const auto address = gdb::parse_hex_number(args.substr(0, comma));
  const auto length = gdb::parse_hex_number(length_text);
  if (!address || !length) return std::nullopt;
  return Range{*address, *length, data};
}

// Whether a packet starting with `command` may cause a call of `kind`.
bool may_call(char command, CallKind kind) {
  switch (kind) {
    case CallKind::ReadRegister: return command == 'g' || command == 'p';
    case CallKind::WriteRegister: return std::string_view("GPcCsS").find(command) != std::string_view::npos;
    case CallKind::ReadMemory: return command == 'm';
    case CallKind::WriteMemory: return command == 'M' || command == 'X';
    case CallKind::AddBreakpoint: return command == 'Z';
    case CallKind::RemoveBreakpoint: return command == 'z';
    case CallKind::Resume: return command == 'c' || command == 'C' || command == 'v';
    case CallKind::Step: return command == 's' || command == 'S' || command == 'v';
    case CallKind::Halt: return command == 'v' || command == 's' || command == 'S';
    case CallKind::Detach: return command == 'D' || command == 'k' || command == 'v';
  }
  return false;
}

// The memory and breakpoint calls of one packet, against its payload.
void check_packet_calls(const std::string& payload, const std::vector<FuzzTarget::Call>& calls) {
  const char command = payload.empty() ? '\0' : payload.front();
  const std::string_view args = std::string_view(payload).substr(payload.empty() ? 0 : 1);
  std::size_t memory = 0;
  std::size_t breakpoints = 0;
  for (const FuzzTarget::Call& call : calls) {
    if (!may_call(command, call.kind)) fail("a packet made a target call it does not ask for");
    if (call.kind == CallKind::ReadMemory || call.kind == CallKind::WriteMemory) {
      ++memory;
      const auto range = parse_range(args, command != 'm');
      if (!range || range->address != call.address) fail("a memory access at an address the packet does not name");
      if (command == 'm') {
        if (call.length != std::min<std::uint64_t>(range->length, gdb::Session::kPacketSize / 2)) {
          fail("a memory read of a length the packet does not ask for");
        }
      } else {
        const std::optional<std::vector<std::uint8_t>> hex = gdb::from_hex(range->data);
        const std::vector<std::uint8_t> expected =
            command == 'M' ? hex.value_or(std::vector<std::uint8_t>{})
                           : std::vector<std::uint8_t>(range->data.begin(), range->data.end());
        if ((command == 'M' && !hex) || call.bytes != expected || range->length != expected.size()) {
          fail("a memory write of other bytes than the packet carries");
        }
      }
    }
    if (call.kind == CallKind::AddBreakpoint || call.kind == CallKind::RemoveBreakpoint) {
      ++breakpoints;
      const auto range = args.size() >= 2 ? parse_range(args.substr(2), false) : std::nullopt;
      if (!range || range->address != call.address) fail("a breakpoint at an address the packet does not name");
    }
  }
  if (memory > 1 || breakpoints > 1) fail("one packet made more than one memory or breakpoint call");
}

bool logged(const std::vector<FuzzTarget::Call>& calls, CallKind kind) {
  return std::any_of(calls.begin(), calls.end(), [kind](const FuzzTarget::Call& c) { return c.kind == kind; });
}

// Feeds the stream one event at a time and checks each event's effects.
void run_event_by_event(Run& run, std::span<const std::uint8_t> input) {
  gdb::PacketReader reader;  // finds where the events end
  bool no_ack = false;
  std::string_view last_reply;  // a key of the cache
  std::size_t start = 0;
  std::vector<const std::string*> replies;  // the payloads of the event's replies
  for (std::size_t i = 0; i <= input.size(); ++i) {
    std::optional<gdb::Event> completed;
    if (i < input.size()) {
      completed = reader.take(input[i]);
      if (!completed) continue;
    }
    const std::span<const std::uint8_t> piece = input.subspan(start, (i < input.size() ? i + 1 : i) - start);
    start = i + 1;
    const bool was_finished = run.session.finished();
    const bool was_running = run.session.running();
    run.outputs.clear();
    run.payloads.clear();
    run.target.log().clear();
    run.session.receive(piece);
    g_event = completed ? &*completed : nullptr;

    const std::vector<std::string_view>& outputs = run.outputs;
    const std::vector<FuzzTarget::Call>& calls = run.target.log();
    std::size_t bytes = 0;
    replies.clear();
    for (std::size_t k = 0; k < outputs.size(); ++k) {
      bytes += outputs[k].size();
      if (*run.payloads[k]) replies.push_back(&**run.payloads[k]);
    }
    if (bytes > kMaxOutputPerEvent) fail("one event gave more output than one reply");
    if (was_finished || !completed) {
      if (!outputs.empty() || !calls.empty()) fail("output or a target call without an event or after the end");
      continue;
    }
    const gdb::Event& event = *completed;
    // A stop reply to a packet means that the core stopped; not so the
    // answer to '?' (the last stop, also while the core runs) or a nack's
    // repeat of an earlier reply.
    const auto* asked = std::get_if<gdb::Packet>(&event);
    const bool stop_reply =
        std::any_of(replies.begin(), replies.end(), [](const std::string* r) { return r->starts_with('T'); });
    const bool telling_stop = asked == nullptr || asked->payload.empty() || asked->payload.front() != '?';
    if (stop_reply && telling_stop && !std::holds_alternative<gdb::Nack>(event) && run.session.running()) {
      fail("a stop reply while the session still waits for the core");
    }
    if (const auto* packet = std::get_if<gdb::Packet>(&event)) {
      const std::string& payload = packet->payload;
      if (!no_ack && (outputs.empty() || outputs.front() != "+")) fail("a packet not acknowledged first");
      if (outputs.size() != replies.size() + (no_ack ? 0U : 1U)) fail("an ack or nack among the replies");
      check_packet_calls(payload, calls);
      const bool quiet = payload.front() == 'k' || (logged(calls, CallKind::Resume) && run.session.running());
      if (replies.size() != (quiet ? 0U : 1U)) fail("a packet without exactly one reply");
      const bool threw = std::any_of(calls.begin(), calls.end(), [](const FuzzTarget::Call& c) { return c.threw; });
      if (threw && *replies.front() != "E01") fail("a target call threw and the reply is not E01");
      if (payload == "QStartNoAckMode") no_ack = true;
    } else if (std::holds_alternative<gdb::BadChecksum>(event) || std::holds_alternative<gdb::Oversized>(event)) {
      if (!calls.empty() || outputs.size() != (no_ack ? 0U : 1U) || (!outputs.empty() && outputs.front() != "-")) {
        fail("a bad packet not refused with '-' alone");
      }
    } else if (std::holds_alternative<gdb::Interrupt>(event)) {
      if (was_running) {
        if (calls.size() != 1 || calls.front().kind != CallKind::Halt || replies.size() != 1 ||
            !replies.front()->starts_with("T02") || run.session.running()) {
          fail("Ctrl-C while running does not halt and report SIGINT");
        }
      } else if (!calls.empty() || !outputs.empty()) {
        fail("Ctrl-C while halted does something");
      }
    } else {
      const bool nack = std::holds_alternative<gdb::Nack>(event);
      if (!calls.empty() || outputs.size() > (nack ? 1U : 0U) || (!outputs.empty() && outputs.front() != last_reply)) {
        fail("an ack does something, or a nack sends other than the last reply");
      }
    }
    for (const std::string_view o : outputs) {
      if (o != "+" && o != "-") last_reply = o;
    }
  }
}

// One session fed from outside the event loop: each output is checked as
// it comes, and the whole against the bound.
void feed(Run& run, std::span<const std::uint8_t> bytes) {
  run.keep_outputs = false;
  run.session.receive(bytes);
}

void check_bounded(const Run& run, std::size_t input_size) {
  if (run.output_bytes > input_size * kMaxOutputPerEvent) fail("more output than the input's events can ask for");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  g_input = input;
  g_checked.clear();

  Run by_event;
  run_event_by_event(by_event, input);

  g_event = nullptr;
  Run at_once;
  feed(at_once, input);
  check_bounded(at_once, size);
  if (at_once.digest != by_event.digest || at_once.output_bytes != by_event.output_bytes) {
    fail("at once the session answers otherwise than event by event");
  }

  Run in_two;
  const std::size_t cut = size == 0 ? 0 : data[0] % (size + 1);
  feed(in_two, input.first(cut));
  if (in_two.session.running()) {
    in_two.target.stop();
    in_two.session.report_stop(size > 1 && (data[1] & 1U) != 0 ? gdb::Signal::Segv : gdb::Signal::Trap);
  }
  feed(in_two, input.subspan(cut));
  check_bounded(in_two, size + 1);
  // Freed before the input ends, so that libFuzzer's leak check (run when
  // an input mallocs more than it frees) stays quiet.
  g_checked.clear();
  return 0;
}
