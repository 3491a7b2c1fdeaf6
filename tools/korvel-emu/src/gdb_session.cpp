/*
 * Serves one debugger connection: bytes come in through receive(), are cut into events, and a
 * packet's payload goes to handle(), which picks a helper by the first letter. The query,
 * register, memory and breakpoint helpers return reply text for handle() to send, while resume(),
 * step() and v_packet() send their own. A successful continue gets no reply at once: running_
 * records that a stop reply is owed, and report_stop(), an interrupt, a step or a vCont stop
 * clears it and sends one. no_ack_ silences '+' and '-', and finished_ ends the processing of
 * events.
 */
#include "gdb_session.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace korvel::gdb {
namespace {

constexpr std::string_view kErrorBadArguments = "E16";  // EINVAL
constexpr std::string_view kErrorMemory = "E14";        // EFAULT
constexpr std::string_view kErrorRefused = "E01";       // the target cannot do it (EPERM)

// One past the last address of the 32-bit address space.
constexpr std::uint64_t kAddressSpaceEnd = std::uint64_t{1} << 32;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// "addr,length" with an optional ":data" tail.
struct AddressLength {
  // Also holds the offset and length of a qXfer read, and the address and kind of a Z or z packet.
  std::uint32_t address = 0;
  std::size_t length = 0;
  // A view into the packet's payload, so it is valid only while that payload lives.
  std::string_view data;
};

// Splits at the first comma and then, with data, at the first colon after it, so binary data may
// hold both characters itself. "20000000,4:deadbeef" gives address 0x20000000, length 4 and data
// "deadbeef". A missing separator, an address over 32 bits or a length above 0x100000 gives
// nullopt; whether the data matches the length is left to the caller.
std::optional<AddressLength> parse_address_length(std::string_view args, bool with_data) {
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
  const auto address = parse_hex_number(args.substr(0, comma));
  const auto length = parse_hex_number(length_text);
  if (!address || !length || *address > 0xFFFFFFFFU || *length > 0x100000U) return std::nullopt;
  return AddressLength{static_cast<std::uint32_t>(*address), static_cast<std::size_t>(*length), data};
}

// A memory range of a m, M or X packet lies inside the address space: its
// end does not pass 2^32.
bool inside_address_space(const AddressLength& range) {
  // The sum is taken in 64 bits because in 32 it could wrap to a small number and pass. Address
  // 0xFFFFFFFC with length 4 ends exactly at 2^32 and is accepted; length 5 is not.
  return std::uint64_t{range.address} + range.length <= kAddressSpaceEnd;
}

// The stop reply's name of a watchpoint's kind.
std::string_view watch_name(WatchKind kind) {
  switch (kind) {
    case WatchKind::Write: return "watch";
    case WatchKind::Read: return "rwatch";
    case WatchKind::Access: return "awatch";
  }
  return "watch";
}

// The part [offset, offset + length) of a document read with qXfer: "m"
// and the part, or "l" and the last part.
std::string xfer_part(const std::string& document, std::uint32_t offset, std::size_t length) {
  // An offset at or past the end is a normal end of the document, not an error; this also covers
  // an empty document.
  if (offset >= document.size()) return "l";
  // One byte of the packet size is kept for the leading letter. A 600-byte document read 256 bytes
  // at a time gives "m" with 256 bytes, "m" with 256, then "l" with the last 88.
  const std::string part = document.substr(offset, std::min(length, Session::kPacketSize - 1));
  const bool last = offset + part.size() >= document.size();
  return (last ? "l" : "m") + part;
}

// The mask keeps the text at two digits, which with the terminator fill the three-byte buffer
// exactly.
std::string hex_byte(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value & 0xFFU);
  return text;
}

}  // namespace

// A new feature element opens whenever the feature name differs from the previous register's, so
// registers of one feature must stand together in the list or the element would appear twice. The
// regnum written is the index into registers(), the same number that the p and P packets use.
std::string target_description(const Target& target) {
  std::string xml =
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
      "<target version=\"1.0\">\n"
      "  <architecture>";
  xml += target.architecture();
  xml += "</architecture>\n";
  std::string_view open_feature;
  unsigned regnum = 0;
  for (const RegisterInfo& reg : target.registers()) {
    if (reg.feature != open_feature) {
      if (!open_feature.empty()) xml += "  </feature>\n";
      xml += "  <feature name=\"";
      xml += reg.feature;
      xml += "\">\n";
      open_feature = reg.feature;
    }
    xml += "    <reg name=\"";
    xml += reg.name;
    xml += "\" bitsize=\"" + std::to_string(reg.bits) + "\" regnum=\"" + std::to_string(regnum) + "\" type=\"";
    xml += reg.type;
    xml += "\"/>\n";
    ++regnum;
  }
  if (!open_feature.empty()) xml += "  </feature>\n";
  xml += "</target>\n";
  return xml;
}

Session::Session(Target& target, Output output) : target_(target), output_(std::move(output)) {}

void Session::receive(std::string_view bytes) {
  receive(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Session::receive(std::span<const std::uint8_t> bytes) {
  // One call can yield several events, or none when a packet is still incomplete; the reader keeps
  // the partial packet for the next call.
  for (Event& event : reader_.feed(bytes)) {
    // Checked before each event, so packets that arrived in the same batch behind a detach or kill
    // are dropped and no longer reach the target.
    if (finished_) return;
    if (auto* packet = std::get_if<Packet>(&event)) {
      // The acknowledgement goes out before the packet is handled, so it precedes the reply on the
      // wire.
      if (!no_ack_) output_("+");
      try {
        handle(packet->payload);
      } catch (const std::exception&) {
        // The target could not do what the packet asked (a refused access,
        // an address it cannot take): the debugger gets an error, the
        // session goes on.
        reply(kErrorRefused);
      }
    } else if (std::holds_alternative<BadChecksum>(event) || std::holds_alternative<Oversized>(event)) {
      // The packet is not handled at all; '-' asks the debugger to send it again.
      if (!no_ack_) output_("-");
    } else if (std::holds_alternative<Interrupt>(event)) {
      // With the core already halted no stop reply is owed, so the interrupt is ignored; answering
      // it would leave the debugger one reply ahead.
      if (running_) {
        target_.halt();
        running_ = false;
        send_stop(Signal::Interrupt);
      }
    } else if (std::holds_alternative<Nack>(event)) {
      // The stored reply is already framed and goes out unchanged, without running the command a
      // second time.
      if (!no_ack_ && !last_reply_.empty()) output_(last_reply_);
    }
  }
}

void Session::report_stop(Signal signal) {
  // Drops a stop that nobody waits for, for example one reported after an interrupt has already
  // halted the core and been answered.
  if (!running_) return;
  running_ = false;
  send_stop(signal);
}

void Session::reply(std::string_view payload) {
  last_reply_ = frame(payload);
  output_(last_reply_);
}

// Builds the T reply and remembers the signal for a later '?'. A trap caused by a write watchpoint
// at 0x20000010 gives "T05watch:20000010;thread:1;", a plain breakpoint "T05thread:1;".
void Session::send_stop(Signal signal) {
  last_signal_ = signal;
  std::string stop = "T" + hex_byte(static_cast<unsigned>(signal));
  // A watchpoint is named only with a trap, so an interrupt or a fault is not mistaken for a
  // watchpoint stop.
  if (const auto hit = target_.watch_hit(); hit && signal == Signal::Trap) {
    stop += watch_name(hit->kind);
    char address[16];
    std::snprintf(address, sizeof address, ":%x;", static_cast<unsigned>(hit->address));
    stop += address;
  }
  reply(stop + "thread:1;");
}

void Session::handle(const std::string& payload) {
  // An empty payload has no first letter, and substr(1) on it would throw, so it is answered as
  // unsupported here.
  if (payload.empty()) {
    reply("");
    return;
  }
  const std::string_view args = std::string_view(payload).substr(1);
  switch (payload[0]) {
    case '?':
      // Repeats the last stop; on a fresh session that is a trap, the initial value of
      // last_signal_.
      send_stop(last_signal_);
      return;
    case '!':
      reply("OK");
      return;
    case 'g':
      reply(read_all_registers());
      return;
    case 'G':
      reply(write_all_registers(args));
      return;
    case 'p':
      reply(read_one_register(args));
      return;
    case 'P':
      reply(write_one_register(args));
      return;
    case 'm':
      reply(read_memory(args));
      return;
    case 'M':
      reply(write_memory_hex(args));
      return;
    case 'X':
      reply(write_memory_binary(args));
      return;
    case 'c':
      resume(args);
      return;
    case 'C': {  // C sig[;addr]: the signal means nothing to the board
      const auto semicolon = args.find(';');
      resume(semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1));
      return;
    }
    case 's':
      step(args);
      return;
    case 'S': {
      const auto semicolon = args.find(';');
      step(semicolon == std::string_view::npos ? std::string_view{} : args.substr(semicolon + 1));
      return;
    }
    case 'Z':
      reply(breakpoint(args, true));
      return;
    case 'z':
      reply(breakpoint(args, false));
      return;
    case 'D':
      // Detaching comes before finished_ is set: if the target throws, the debugger gets an error
      // and the session stays open.
      target_.detach();
      finished_ = true;
      reply("OK");
      return;
    case 'k':
      target_.detach();
      // Unlike D and vKill, k gets no reply.
      finished_ = true;
      return;
    case 'H':
    case 'T':
      reply("OK");  // one thread only
      return;
    case 'q':
    case 'Q':
      if (payload == "QStartNoAckMode") {
        // The OK itself is still acknowledged; from then on neither side acks.
        reply("OK");
        no_ack_ = true;
        return;
      }
      reply(query(payload));
      return;
    case 'v':
      v_packet(payload);
      return;
    default:
      reply("");  // not supported
      return;
  }
}

std::string Session::query(std::string_view payload) {
  // Matched by prefix because the debugger appends its own feature list. PacketSize is written in
  // hex, so 0x4000 goes out as "4000".
  if (starts_with(payload, "qSupported")) {
    char text[128];
    std::snprintf(text, sizeof text,
                  "PacketSize=%zx;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;vContSupported+",
                  kPacketSize);
    return text;
  }
  if (starts_with(payload, "qXfer:features:read:")) return features_read(payload.substr(20));
  if (starts_with(payload, "qXfer:memory-map:read::")) {
    const auto range = parse_address_length(payload.substr(23), false);
    if (!range) return std::string(kErrorBadArguments);
    const std::string map = target_.memory_map();
    // An empty reply means unsupported, which tells the debugger that there is no map.
    if (map.empty()) return "";
    return xfer_part(map, range->address, range->length);
  }
  if (starts_with(payload, "qRcmd,")) return monitor(payload.substr(6));
  if (payload == "qC") return "QC1";
  if (payload == "qfThreadInfo") return "m1";
  if (payload == "qsThreadInfo") return "l";
  if (starts_with(payload, "qAttached")) return "1";  // quitting the debugger detaches
  if (payload == "qSymbol::") return "OK";
  return "";
}

std::string Session::features_read(std::string_view args) {
  // target.xml:offset,length
  const auto colon = args.find(':');
  if (colon == std::string_view::npos) return std::string(kErrorBadArguments);
  if (args.substr(0, colon) != "target.xml") return "E00";
  const auto range = parse_address_length(args.substr(colon + 1), false);
  if (!range) return std::string(kErrorBadArguments);
  return xfer_part(target_description(target_), range->address, range->length);
}

// The command arrives hex-coded; its output goes back as console packets,
// then OK; "" tells gdb the target does not support the command.
std::string Session::monitor(std::string_view hex_command) {
  const auto bytes = from_hex(hex_command);
  if (!bytes) return std::string(kErrorBadArguments);
  const auto output = target_.monitor(std::string(bytes->begin(), bytes->end()));
  if (!output) return "";
  // 600 bytes of output go out as chunks of 256, 256 and 88 bytes, each doubled by the hex coding.
  // These packets are sent from here, ahead of the final OK that handle() sends; empty output
  // gives the OK alone.
  for (std::size_t at = 0; at < output->size(); at += kConsoleChunk) {
    reply("O" + to_hex(std::string_view(*output).substr(at, kConsoleChunk)));
  }
  return "OK";
}

std::string Session::read_all_registers() {
  std::string out;
  const auto count = static_cast<unsigned>(target_.registers().size());
  for (unsigned n = 0; n < count; ++n) out += to_hex(target_.read_register(n));
  return out;
}

std::string Session::write_all_registers(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes) return std::string(kErrorBadArguments);
  std::size_t offset = 0;
  const auto regs = target_.registers();
  for (unsigned n = 0; n < regs.size(); ++n) {
    // A 32-bit register takes 4 bytes, which are 8 hex digits in the packet.
    const std::size_t size = regs[n].bits / 8;
    if (offset + size > bytes->size()) break;  // a shorter G leaves the rest alone
    // A refusal ends the loop with an error; registers written before it keep their new values.
    if (!target_.write_register(n, std::span(*bytes).subspan(offset, size))) return std::string(kErrorBadArguments);
    offset += size;
  }
  return "OK";
}

std::string Session::read_one_register(std::string_view args) {
  // The number is hexadecimal: "p10" reads register 16.
  const auto n = parse_hex_number(args);
  if (!n || *n >= target_.registers().size()) return std::string(kErrorBadArguments);
  return to_hex(target_.read_register(static_cast<unsigned>(*n)));
}

std::string Session::write_one_register(std::string_view args) {
  const auto equals = args.find('=');
  if (equals == std::string_view::npos) return std::string(kErrorBadArguments);
  const auto n = parse_hex_number(args.substr(0, equals));
  const auto bytes = from_hex(args.substr(equals + 1));
  if (!n || !bytes || *n >= target_.registers().size()) return std::string(kErrorBadArguments);
  const auto index = static_cast<unsigned>(*n);
  // The value must fill the register exactly. "f=00010008" writes four little-endian bytes,
  // 0x08000100, to register 15.
  if (bytes->size() != target_.registers()[index].bits / 8) return std::string(kErrorBadArguments);
  return target_.write_register(index, *bytes) ? "OK" : std::string(kErrorBadArguments);
}

std::string Session::read_memory(std::string_view args) {
  auto range = parse_address_length(args, false);
  if (!range) return std::string(kErrorBadArguments);
  // Each byte becomes two hex digits, so half the packet size, 8192 bytes, is the most one reply
  // holds. A longer request gets a shorter answer, and the debugger asks for the rest. The range
  // check below sees the shortened length.
  range->length = std::min(range->length, kPacketSize / 2);
  if (range->length == 0) return "";  // nothing to read: an empty result
  if (!inside_address_space(*range)) return std::string(kErrorMemory);
  const auto bytes = target_.read_memory(range->address, range->length);
  if (!bytes || bytes->size() != range->length) return std::string(kErrorMemory);
  return to_hex(*bytes);
}

std::string Session::write_memory_hex(std::string_view args) {
  const auto range = parse_address_length(args, true);
  if (!range) return std::string(kErrorBadArguments);
  const auto bytes = from_hex(range->data);
  if (!bytes || bytes->size() != range->length) return std::string(kErrorBadArguments);
  // Answered before the range check, so an empty write succeeds at any address and does not reach
  // the target.
  if (range->length == 0) return "OK";
  if (!inside_address_space(*range)) return std::string(kErrorMemory);
  return target_.write_memory(range->address, *bytes) ? "OK" : std::string(kErrorMemory);
}

std::string Session::write_memory_binary(std::string_view args) {
  const auto range = parse_address_length(args, true);
  if (!range) return std::string(kErrorBadArguments);
  // The data is raw bytes with the escapes already undone by the reader, so its size compares
  // directly with the length, with no hex decoding.
  if (range->data.size() != range->length) return std::string(kErrorBadArguments);
  if (range->length == 0) return "OK";  // the debugger probes for X support
  if (!inside_address_space(*range)) return std::string(kErrorMemory);
  const std::vector<std::uint8_t> bytes(range->data.begin(), range->data.end());
  return target_.write_memory(range->address, bytes) ? "OK" : std::string(kErrorMemory);
}

std::string Session::breakpoint(std::string_view args, bool insert) {
  // type,addr,kind: kind is a breakpoint's instruction size and a
  // watchpoint's length in bytes.
  if (args.size() < 2 || args[1] != ',' || args[0] < '0' || args[0] > '4') return "";
  const auto range = parse_address_length(args.substr(2), false);
  if (!range) return std::string(kErrorBadArguments);
  const unsigned type = static_cast<unsigned>(args[0] - '0');
  // What the target refuses (no place, no comparator left): an error, and
  // gdb says it cannot insert it.
  bool ok = false;
  // The digits match the enum values, so a cast is enough: 0 and 1 are breakpoints, 2 to 4
  // watchpoints. "3,20000010,4" becomes a read watchpoint on four bytes at 0x20000010. For a
  // breakpoint the third field is checked for syntax but not passed on.
  if (type <= 1) {
    const auto kind = static_cast<BreakKind>(type);
    ok = insert ? target_.add_breakpoint(range->address, kind) : target_.remove_breakpoint(range->address, kind);
  } else {
    if (range->length == 0 || !inside_address_space(*range)) return std::string(kErrorBadArguments);
    const auto kind = static_cast<WatchKind>(type);
    const auto length = static_cast<std::uint32_t>(range->length);
    ok = insert ? target_.add_watchpoint(range->address, length, kind)
                : target_.remove_watchpoint(range->address, length, kind);
  }
  return ok ? "OK" : std::string(kErrorRefused);
}

bool Session::set_pc(std::string_view address) {
  // No address in the packet means going on from the current pc, which is a success.
  if (address.empty()) return true;
  const auto value = parse_hex_number(address);
  if (!value || *value > 0xFFFFFFFFU) return false;
  const auto regs = target_.registers();
  for (unsigned n = 0; n < regs.size(); ++n) {
    // The pc is found by its name in the register list; a target without a register called "pc"
    // makes this return false, and the caller replies with an error.
    if (regs[n].name == "pc") {
      const auto v = static_cast<std::uint32_t>(*value);
      // Registers travel as little-endian bytes: 0x08000100 becomes 00 01 00 08.
      const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                                     static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
      return target_.write_register(n, bytes);
    }
  }
  return false;
}

void Session::resume(std::string_view address) {
  if (!set_pc(address)) {
    reply(kErrorBadArguments);
    return;
  }
  // running_ is set only after the target has accepted the resume. If it throws, receive() replies
  // with an error and no stop reply stays owed.
  target_.resume();
  running_ = true;
}

void Session::step(std::string_view address) {
  if (running_) {
    // A step while a continue is outstanding: the core halts first, so
    // that the step's stop reply is true and no second stop follows it.
    target_.halt();
    running_ = false;
  }
  if (!set_pc(address)) {
    reply(kErrorBadArguments);
    return;
  }
  // The step is finished when the call returns, so its stop reply goes out at once and running_
  // stays false.
  send_stop(target_.step());
}

void Session::v_packet(std::string_view payload) {
  if (payload == "vCont?") {
    reply("vCont;c;C;s;S;t");
    return;
  }
  if (starts_with(payload, "vCont;")) {
    // One thread: the first action decides. "vCont;s:1;c" steps.
    std::string_view action = payload.substr(6);
    // Cuts off the later actions, then the thread id. Without a separator find() returns npos and
    // substr keeps the whole text. "C05:1" is left as "C05", and its signal number is ignored.
    action = action.substr(0, action.find(';'));
    action = action.substr(0, action.find(':'));
    if (action == "c" || starts_with(action, "C")) {
      resume({});
    } else if (action == "s" || starts_with(action, "S")) {
      step({});
    } else if (action == "t") {
      // A stop request is answered even when the core is already halted; the target is halted only
      // if it was running.
      if (running_) {
        target_.halt();
        running_ = false;
      }
      send_stop(Signal::Interrupt);
    } else {
      reply(kErrorBadArguments);
    }
    return;
  }
  if (starts_with(payload, "vKill")) {
    target_.detach();
    finished_ = true;
    reply("OK");
    return;
  }
  reply("");  // vMustReplyEmpty and everything else
}

}  // namespace korvel::gdb
