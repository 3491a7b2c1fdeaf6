// The GDB remote protocol as gdb-multiarch speaks it to korvel-emu: the
// command set of one session against a small fake target (the packet layer
// under it has its own tests in tools/gdbrsp).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <stdexcept>
#include <utility>
#include <string>
#include <vector>

#include "korvel/gdbrsp/packet.hpp"
#include "gdb_session.hpp"

namespace korvel::gdb {
namespace {

// --- session -----------------------------------------------------------

constexpr std::array<RegisterInfo, 4> kFakeRegisters = {{
    {"r0", 32, "int", "org.gnu.gdb.arm.m-profile"},
    {"pc", 32, "code_ptr", "org.gnu.gdb.arm.m-profile"},
    {"msp", 32, "data_ptr", "org.gnu.gdb.arm.m-system"},
    {"d0", 64, "ieee_double", "org.gnu.gdb.arm.vfp"},
}};

class FakeTarget : public Target {
 public:
  std::string_view architecture() const override { return "arm"; }
  std::span<const RegisterInfo> registers() const override { return kFakeRegisters; }
  std::vector<std::uint8_t> read_register(unsigned n) override {
    std::vector<std::uint8_t> bytes(kFakeRegisters[n].bits / 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(regs[n] >> (8 * i));
    return bytes;
  }
  bool write_register(unsigned n, std::span<const std::uint8_t> bytes) override {
    std::uint64_t v = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) v = v << 8 | bytes[i];
    regs[n] = v;
    return true;
  }
  std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t address, std::size_t length) override {
    ++memory_calls;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < length; ++i) {
      const auto it = memory.find(address + static_cast<std::uint32_t>(i));
      if (it == memory.end()) return std::nullopt;
      out.push_back(it->second);
    }
    return out;
  }
  bool write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    ++memory_calls;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      auto it = memory.find(address + static_cast<std::uint32_t>(i));
      if (it == memory.end()) return false;
      it->second = bytes[i];
    }
    return true;
  }
  bool add_breakpoint(std::uint32_t address, BreakKind kind) override {
    breakpoints.insert({address, kind});
    return true;
  }
  bool remove_breakpoint(std::uint32_t address, BreakKind kind) override { return breakpoints.erase({address, kind}) == 1; }
  bool add_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    if (watchpoints.size() == 2) return false;
    watchpoints.insert({address, length, kind});
    return true;
  }
  bool remove_watchpoint(std::uint32_t address, std::uint32_t length, WatchKind kind) override {
    return watchpoints.erase({address, length, kind}) == 1;
  }
  std::optional<WatchHit> watch_hit() const override { return hit; }
  std::string memory_map() const override { return map; }
  std::optional<std::string> monitor(std::string_view command) override {
    commands.emplace_back(command);
    if (command == "unmodelled") return std::string("0x40000000 (TIM2)\n");
    if (command == "quiet") return std::string();
    if (command == "reset halt") return monitor_output;
    return std::nullopt;
  }
  void resume() override { ++resumes; }
  Signal step() override {
    ++steps;
    regs[1] += 2;
    return Signal::Trap;
  }
  void halt() override { ++halts; }
  void detach() override {
    ++detaches;
    breakpoints.clear();
  }

  std::array<std::uint64_t, 4> regs{0x11223344U, 0x08000194U, 0x20008000U, 0x400921FB54442D18ULL};
  std::map<std::uint32_t, std::uint8_t> memory{{0x20000000, 0x2A}, {0x20000001, 0}, {0x20000002, 0}, {0x20000003, 0}};
  std::set<std::pair<std::uint32_t, BreakKind>> breakpoints;
  std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>> watchpoints;
  std::optional<WatchHit> hit;
  std::string map = "<memory-map><memory type=\"ram\" start=\"0x20000000\" length=\"0x4\"/></memory-map>";
  std::vector<std::string> commands;
  std::string monitor_output;
  int resumes = 0, steps = 0, halts = 0, detaches = 0, memory_calls = 0;
};

// A target that refuses everything by throwing, as the board does for an
// address it cannot take.
class ThrowingTarget : public FakeTarget {
 public:
  std::vector<std::uint8_t> read_register(unsigned) override { throw std::out_of_range("no register file"); }
  std::optional<std::vector<std::uint8_t>> read_memory(std::uint32_t, std::size_t) override {
    throw std::out_of_range("no memory at all");
  }
  bool write_memory(std::uint32_t, std::span<const std::uint8_t>) override { throw std::runtime_error("refused"); }
  bool add_breakpoint(std::uint32_t, BreakKind) override { throw std::out_of_range("breakpoints in flash only"); }
  void resume() override { throw std::runtime_error("cannot run"); }
  Signal step() override { throw std::runtime_error("cannot step"); }
};

// Each test gets a fresh target and session. exchange() suits packets that may have no reply, such
// as c; ask() is for those that must be answered at once with exactly one packet.
class GdbSessionTest : public ::testing::Test {
 protected:
  // Sends one packet; returns what the session wrote, acks included.
  std::string exchange(std::string_view payload) {
    out.clear();
    session.receive(frame(payload));
    return out;
  }
  // The reply's payload, checking the ack and the frame around it.
  std::string ask(std::string_view payload) {
    const std::string raw = exchange(payload);
    // The flag mirrors the session's mode and is not read from it, so a test that turns
    // acknowledgements off must set it before the next ask().
    const std::string body = no_ack ? raw : raw.substr(1);
    if (!no_ack) {
      EXPECT_EQ(raw.substr(0, 1), "+") << "every good packet is acknowledged: " << payload;
    }
    // Reading the reply back through a PacketReader checks its frame as well: a wrong checksum
    // would arrive as BadChecksum and fail the test below.
    PacketReader reader;
    const auto events = reader.feed(body);
    if (events.size() != 1 || !std::holds_alternative<Packet>(events[0])) {
      ADD_FAILURE() << "one framed reply expected to " << payload << ", got: " << raw;
      // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
      // and an empty payload handed back.
      return {};
    }
    return std::get<Packet>(events[0]).payload;
  }

  FakeTarget target;
  std::string out;
  bool no_ack = false;
  // Declared last because members are built in order and destroyed in reverse: target and out
  // exist before the session uses them and outlive it.
  Session session{target, [this](std::string_view bytes) { out += bytes; }};
};

TEST_F(GdbSessionTest, AdvertisesPacketSizeTargetDescriptionAndNoAckMode) {
  const std::string features = ask("qSupported:multiprocess+;swbreak+;xmlRegisters=arm");
  EXPECT_NE(features.find("PacketSize="), std::string::npos);
  EXPECT_NE(features.find("qXfer:features:read+"), std::string::npos);
  EXPECT_NE(features.find("QStartNoAckMode+"), std::string::npos);
}

TEST_F(GdbSessionTest, BadChecksumIsAnsweredWithMinusAndNothingElse) {
  session.receive(std::string("$g#00"));
  EXPECT_EQ(out, "-");
}

TEST_F(GdbSessionTest, AMinusFromTheDebuggerRepeatsTheLastReply) {
  const std::string first = exchange("?");
  out.clear();
  session.receive(std::string("-"));
  // The repeat is the framed reply alone. The '+' in the first output answered the "?" packet, and
  // a '-' is not acknowledged, so it is put back before comparing.
  EXPECT_EQ("+" + out, first);
}

TEST_F(GdbSessionTest, NoAckModeStopsAcknowledgementsAfterItsOwnOk) {
  // The reply that turns the mode on still carries its '+'; the change holds from the next packet.
  EXPECT_EQ(exchange("QStartNoAckMode"), "+$OK#9a");
  no_ack = true;
  EXPECT_EQ(exchange("?").substr(0, 1), "$");
}

TEST_F(GdbSessionTest, TargetDescriptionReadInPiecesIsTheWholeDocument) {
  const std::string xml = target_description(target);
  std::string assembled;
  // The offset moves by 64, which is the 40 (hex) asked for, so each piece marked 'm' must be full
  // or the assembled text would have gaps. The upper bound ends the loop if 'l' never comes.
  for (std::size_t offset = 0; offset < 100000; offset += 64) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%zx,40", offset);
    const std::string part = ask(request);
    ASSERT_FALSE(part.empty());
    assembled += part.substr(1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm') << "m: more to come, l: the last piece";
  }
  EXPECT_EQ(assembled, xml);
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.m-profile\">"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"pc\" bitsize=\"32\" regnum=\"1\" type=\"code_ptr\"/>"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"d0\" bitsize=\"64\" regnum=\"3\" type=\"ieee_double\"/>"), std::string::npos);
}

TEST_F(GdbSessionTest, RegistersReadAndWriteInTargetByteOrder) {
  // All registers in the order of the description, each low byte first: three of 8 digits and one
  // of 16. A G packet takes the same layout.
  EXPECT_EQ(ask("g"), "44332211" "94010008" "00800020" "182d4454fb210940");
  EXPECT_EQ(ask("p1"), "94010008");
  EXPECT_EQ(ask("P1=96010008"), "OK");
  EXPECT_EQ(target.regs[1], 0x08000196U);
  EXPECT_EQ(ask("G" "01000000" "02000000" "03000000" "0400000000000000"), "OK");
  EXPECT_EQ(target.regs[0], 1U);
  EXPECT_EQ(target.regs[3], 4U);
  // The four registers are 0 to 3. FakeTarget checks neither index nor size, so both refusals must
  // come from the session.
  EXPECT_EQ(ask("p4").substr(0, 1), "E") << "a register the description does not list is refused";
  EXPECT_EQ(ask("P0=0102").substr(0, 1), "E") << "a value of the wrong size is refused";
}

TEST_F(GdbSessionTest, MemoryReadsAndWritesAndUnmappedAddressesFail) {
  EXPECT_EQ(ask("m20000000,4"), "2a000000");
  // 0x20000002 and 0x20000003 are mapped and the next two addresses are not; the reply holds no
  // partial data.
  EXPECT_EQ(ask("m20000002,4"), "E14") << "a read reaching unmapped memory fails whole";
  EXPECT_EQ(ask("M20000000,2:0102"), "OK");
  EXPECT_EQ(ask("m20000000,2"), "0102");
  EXPECT_EQ(ask("X20000000,0:"), "OK") << "the X probe without data";
  // The length counts the restored bytes, 23 7d 2a, and not the escapes that frame() adds in
  // transit. The read below finds them after the 01 left by the M packet.
  EXPECT_EQ(ask(std::string("X20000001,3:#}*")), "OK");
  EXPECT_EQ(ask("m20000000,4"), "01237d2a");
  EXPECT_EQ(ask("M30000000,1:00"), "E14");
  // Without a length the packet is malformed, which has an error code other than that of memory
  // that cannot be reached.
  EXPECT_EQ(ask("m20000000"), "E16");
}

TEST_F(GdbSessionTest, RangesPastTheAddressSpaceAndEmptyRangesNeverReachTheTarget) {
  // Ranges whose end passes 2^32 would wrap in a 32-bit range check of the
  // target; empty ones would hand it an empty buffer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"mfffffffc,8", "E14"},          {"mffffffff,2", "E14"},
      {"mffffe001,2000", "E14"},        {"Mfffffffe,4:01020304", "E14"},
      {"Xffffffff,2:ab", "E14"},       {"m20000000,0", ""},
      {"M20000000,0:", "OK"},          {"X20000000,0:", "OK"},
      {"Mffffffff,0:", "OK"},
  };
  // 0xfffffffc + 8 is 0x100000004, which a 32-bit sum would turn into 4. 0xffffe001 + 0x2000
  // passes the end by a single byte. An empty range succeeds even at 0xffffffff, as it touches
  // nothing.
  for (const auto& [packet, expected] : cases) {
    EXPECT_EQ(ask(packet), expected) << packet;
  }
  EXPECT_EQ(target.memory_calls, 0) << "none of these is the target's to judge";
  // The last byte is 0xffffffff, still a valid address. The reply is the same E14 as above because
  // the fake maps nothing there, so the call count is what shows that the target was asked.
  EXPECT_EQ(ask("mfffffffc,4"), "E14") << "a range that ends at 2^32 exactly is the target's to judge";
  EXPECT_EQ(target.memory_calls, 1);
}

TEST(GdbSessionRefusals, WhatTheTargetThrowsBecomesAnErrorReplyAndTheSessionGoesOn) {
  ThrowingTarget target;
  std::string out;
  Session session(target, [&](std::string_view bytes) { out += bytes; });
  // A refusal by return value gives E14 in the memory tests, a thrown one E01. c and vCont;c
  // normally get no reply before the stop; when resume() throws, the error must come at once or
  // the debugger would wait for good.
  for (const char* packet : {"Z0,20000000,2", "m20000000,4", "M20000000,1:00", "X20000000,1:a", "g", "p0", "s",
                             "c", "vCont;c"}) {
    out.clear();
    session.receive(frame(packet));
    EXPECT_EQ(out, "+" + frame("E01")) << packet;
    EXPECT_FALSE(session.running()) << packet << ": a target that cannot run is not running";
  }
  out.clear();
  session.receive(frame("?"));
  EXPECT_EQ(out, "+" + frame("T05thread:1;")) << "the session still answers";
}

TEST_F(GdbSessionTest, BreakpointsAndWatchpointsAreKeptByTheTargetByKind) {
  EXPECT_EQ(ask("Z0,8000194,2"), "OK");
  EXPECT_EQ(ask("Z1,8000200,2"), "OK");
  EXPECT_EQ(target.breakpoints, (std::set<std::pair<std::uint32_t, BreakKind>>{
                                    {0x8000194, BreakKind::Software}, {0x8000200, BreakKind::Hardware}}));
  EXPECT_EQ(ask("z0,8000194,2"), "OK");
  EXPECT_EQ(target.breakpoints.size(), 1U);
  EXPECT_EQ(ask("Z2,20000000,4"), "OK");
  EXPECT_EQ(ask("Z4,20000010,1"), "OK");
  EXPECT_EQ(ask("Z3,20000020,2"), "E01") << "a watchpoint the target has no comparator for is refused";
  EXPECT_EQ(target.watchpoints, (std::set<std::tuple<std::uint32_t, std::uint32_t, WatchKind>>{
                                    {0x20000000, 4, WatchKind::Write}, {0x20000010, 1, WatchKind::Access}}));
  EXPECT_EQ(ask("z2,20000000,4"), "OK");
  EXPECT_EQ(ask("Z2,20000000,0"), "E16") << "a watchpoint on no byte";
  EXPECT_EQ(ask("Z2,fffffffe,4"), "E16") << "a watchpoint past the address space";
  EXPECT_EQ(ask("Z5,20000000,4"), "") << "an empty reply: not supported";
}

TEST_F(GdbSessionTest, AStopAtAWatchpointNamesItsKindAndAddress) {
  struct Case {
    WatchKind kind;
    const char* reply;
  };
  for (const Case c : {Case{WatchKind::Write, "T05watch:20000118;thread:1;"},
                       Case{WatchKind::Read, "T05rwatch:20000118;thread:1;"},
                       Case{WatchKind::Access, "T05awatch:20000118;thread:1;"}}) {
    target.hit = WatchHit{c.kind, 0x20000118};
    exchange("c");
    out.clear();
    session.report_stop(Signal::Trap);
    EXPECT_EQ(out, frame(c.reply));
    EXPECT_EQ(ask("?"), c.reply) << "the last stop, asked again";
  }
  target.hit.reset();
  EXPECT_EQ(ask("s"), "T05thread:1;") << "a stop without a watchpoint names none";
}

TEST_F(GdbSessionTest, TheMemoryMapIsReadInPiecesAndAbsentWhenTheTargetHasNone) {
  EXPECT_NE(ask("qSupported:multiprocess+").find("qXfer:memory-map:read+"), std::string::npos);
  std::string document;
  for (std::uint32_t offset = 0;;) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:memory-map:read::%x,10", static_cast<unsigned>(offset));
    const std::string part = ask(request);
    ASSERT_FALSE(part.empty());
    document += part.substr(1);
    offset += static_cast<std::uint32_t>(part.size() - 1);
    if (part[0] == 'l') break;
    ASSERT_EQ(part[0], 'm');
  }
  EXPECT_EQ(document, target.map);
  target.map.clear();
  EXPECT_EQ(ask("qXfer:memory-map:read::0,100"), "");
}

TEST_F(GdbSessionTest, AMonitorCommandReachesTheTargetAndItsOutputComesAsConsolePackets) {
  target.monitor_output = std::string(300, 'x') + "\n";
  const std::string raw = exchange("qRcmd," + to_hex(std::string_view("reset halt")));
  EXPECT_EQ(target.commands, std::vector<std::string>{"reset halt"});
  PacketReader reader;
  std::string console;
  std::vector<std::string> payloads;
  for (const Event& e : reader.feed(raw)) {
    if (const auto* p = std::get_if<Packet>(&e)) payloads.push_back(p->payload);
  }
  ASSERT_EQ(payloads.size(), 3U) << "two console packets and the end: " << raw;
  for (std::size_t i = 0; i + 1 < payloads.size(); ++i) {
    ASSERT_EQ(payloads[i][0], 'O');
    const auto bytes = from_hex(std::string_view(payloads[i]).substr(1));
    ASSERT_TRUE(bytes);
    console.append(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(console, target.monitor_output);
  EXPECT_EQ(payloads.back(), "OK");
}

TEST_F(GdbSessionTest, ContinueWaitsForTheStopAndCtrlCHalts) {
  EXPECT_EQ(exchange("c"), "+") << "no reply until the core stops";
  EXPECT_TRUE(session.running());
  EXPECT_EQ(target.resumes, 1);
  out.clear();
  // Ctrl-C is a bare byte outside any packet, so no '+' precedes the stop reply. T02 marks the
  // interrupt, where a trap gives T05.
  session.receive(std::string("\x03"));
  EXPECT_EQ(target.halts, 1);
  EXPECT_FALSE(session.running());
  EXPECT_EQ(out, frame("T02thread:1;"));
  EXPECT_EQ(ask("?"), "T02thread:1;") << "the last stop is what ? reports";
}

TEST_F(GdbSessionTest, AStopOfTheRunningCoreIsReportedOnce) {
  exchange("vCont;c");
  ASSERT_TRUE(session.running());
  out.clear();
  // The first report ends the wait and clears running(), which is why the second one writes
  // nothing.
  session.report_stop(Signal::Trap);
  EXPECT_EQ(out, frame("T05thread:1;"));
  out.clear();
  session.report_stop(Signal::Trap);
  EXPECT_EQ(out, "") << "nobody waits for a second stop";
}

TEST_F(GdbSessionTest, StepExecutesOneInstructionAndReportsATrap) {
  EXPECT_EQ(ask("vCont?"), "vCont;c;C;s;S;t");
  // The s applies to thread 1 and the c to any others; as there is just one thread, the core steps
  // and does not run on.
  EXPECT_EQ(ask("vCont;s:1;c"), "T05thread:1;");
  EXPECT_EQ(ask("s"), "T05thread:1;");
  EXPECT_EQ(target.steps, 2);
  EXPECT_EQ(ask("s8000300"), "T05thread:1;") << "step from a given address";
  // The address is put into pc before the step, and the fake then adds 2.
  EXPECT_EQ(target.regs[1], 0x08000302U);
}

TEST_F(GdbSessionTest, AStepWhileTheCoreRunsHaltsItFirstAndItsStopIsTheOnlyOne) {
  // A debugger that steps without waiting for its continue: the core halts,
  // steps, and the step's stop reply is the last; no later stop follows.
  for (const char* step : {"s", "vCont;s:1", "S05;8000300"}) {
    SCOPED_TRACE(step);
    exchange("c");
    ASSERT_TRUE(session.running());
    // The target lives through all three rounds, so the count is compared with its value before
    // the step.
    const int halts = target.halts;
    // ask() accepts exactly one packet, so a separate stop reply for the halt would fail here.
    EXPECT_EQ(ask(step), "T05thread:1;");
    EXPECT_EQ(target.halts, halts + 1) << "the core halts before the step";
    EXPECT_FALSE(session.running());
    out.clear();
    session.report_stop(Signal::Trap);
    session.receive(std::string("\x03"));
    EXPECT_EQ(out, "") << "no stop reply nobody waits for";
  }
}

TEST_F(GdbSessionTest, DetachAndKillEndTheSessionWithTheCoreRunning) {
  // Gives the detach something to clear; otherwise the empty set below would prove nothing.
  ask("Z0,8000194,2");
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(session.finished());
  EXPECT_EQ(target.detaches, 1);
  EXPECT_TRUE(target.breakpoints.empty());

  // The fixture's session is finished by now, so k needs a target and a session of its own.
  FakeTarget other;
  std::string sent;
  Session killed(other, [&](std::string_view b) { sent += b; });
  killed.receive(frame("k"));
  EXPECT_EQ(sent, "+") << "k has no reply";
  EXPECT_TRUE(killed.finished());
  EXPECT_EQ(other.detaches, 1);
}

TEST_F(GdbSessionTest, ThreadQueriesDescribeOneThreadAndUnknownPacketsGetAnEmptyReply) {
  // The thread list comes in parts: m1 names thread 1, and the l that follows ends the list.
  EXPECT_EQ(ask("qfThreadInfo"), "m1");
  EXPECT_EQ(ask("qsThreadInfo"), "l");
  EXPECT_EQ(ask("qC"), "QC1");
  EXPECT_EQ(ask("qAttached"), "1") << "quitting the debugger must detach, not kill the board";
  EXPECT_EQ(ask("Hg0"), "OK");
  EXPECT_EQ(ask("vMustReplyEmpty"), "");
  EXPECT_EQ(ask("qTStatus"), "");
}

// "monitor unmodelled" is qRcmd,756e6d6f64656c6c6564.
TEST_F(GdbSessionTest, MonitorCommandsReachTheTargetAndItsOutputComesBackHexCoded) {
  EXPECT_EQ(exchange("qRcmd,756e6d6f64656c6c6564"),
            "+" + frame("O30783430303030303030202854494d32290a") + frame("OK"))
      << "the output as console output, then the end";
  EXPECT_EQ(ask("qRcmd,7175696574"), "OK") << "a command without output";
  EXPECT_EQ(ask("qRcmd,626f677573"), "") << "a command the target does not know: GDB says it is not supported";
  EXPECT_EQ(ask("qRcmd,7g"), "E16") << "not hex";
}

}  // namespace
}  // namespace korvel::gdb
