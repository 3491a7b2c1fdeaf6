// Writes the seed corpus of the fuzzers:
//
//   korvel_fuzz_seeds DIR
//
// fills DIR/link_chunk, DIR/link_byte, DIR/codec, DIR/gdb_packet and
// DIR/gdb_session (each emptied first) with one file per seed. The link seeds are the accepted and
// rejected lines of the shared table of lines, sent with each terminator and
// in series, and the link's hard cases: errors inside a line, a full ring,
// chunk sizes the driver never reports, failed arming, aborts and replies,
// interrupts inside a pass, callbacks for another UART. The codec seeds are
// the same lines and the acknowledgements; the GDB seeds the packets a
// debugger sends, and for the session whole conversations of a debugger
// with the fuzzer's target.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/gdbrsp/packet.hpp"
#include "korvel/protocol/frame.hpp"
#include "korvel/protocol/frame_cases.hpp"
#include "link_events.hpp"

namespace {

namespace fs = std::filesystem;
using korvel::fuzz::EventKind;
using korvel::fuzz::LinkEvent;

// The shared table of lines (protocol/frame_cases.def), accepted and rejected.
std::vector<std::string> table_lines() {
  std::vector<std::string> lines;
  for (const korvel::protocol::FrameCase& c : korvel::protocol::kFrameCases) {
    lines.emplace_back(c.line);
  }
  return lines;
}
const std::vector<std::string> kLines = table_lines();

LinkEvent sent(std::string_view text, std::uint32_t error_bits = 0) {
  LinkEvent e;
  e.kind = error_bits != 0 ? EventKind::faulty : EventKind::data;
  e.bytes.assign(text.begin(), text.end());
  e.error_bits = error_bits;
  return e;
}

LinkEvent passes(std::uint32_t n) {
  LinkEvent e;
  e.kind = EventKind::passes;
  e.passes = n;
  return e;
}

LinkEvent with(EventKind kind, std::uint32_t value = 0) {
  LinkEvent e;
  e.kind = kind;
  e.error_bits = value;
  e.status = value;
  e.size = static_cast<std::uint16_t>(value);
  return e;
}

LinkEvent deferred(LinkEvent e) {
  e.deferred = true;
  return e;
}

// Data, then enough passes for every byte of it to reach the line assembler.
void send(std::vector<LinkEvent>& events, std::string_view text, std::uint32_t error_bits = 0) {
  events.push_back(sent(text, error_bits));
  events.push_back(passes(static_cast<std::uint32_t>(text.size()) + 2U));
}

std::vector<std::vector<LinkEvent>> link_seeds() {
  std::vector<std::vector<LinkEvent>> seeds;
  const std::string probe = korvel::protocol::request_line(9, "0A");

  for (const std::string& line : kLines) {
    for (const char* terminator : {"\r\n", "\r", "\n"}) {
      std::vector<LinkEvent> s;
      send(s, line + terminator);
      seeds.push_back(s);
    }
  }
  {
    std::vector<LinkEvent> s;  // every line in one series, without passes in between
    for (const std::string& line : kLines) {
      s.push_back(sent(line + "\r\n"));
    }
    s.push_back(passes(2000));
    seeds.push_back(s);
  }
  {
    std::vector<LinkEvent> s;  // repeats and gaps in the numbering
    for (const char* line : {"S,5,,E0\r\n", "S,5,,E0\r\n", "S,6,,E1\r\n", "S,9,,E4\r\n", "S,4294967295,00,24\n",
                             "S,0,00,3B\r"}) {
      send(s, line);
    }
    seeds.push_back(s);
  }
  for (const std::uint32_t bits : {0x01U, 0x02U, 0x04U, 0x08U, 0x0CU, 0x10U, 0x20U, 0x3FU}) {
    std::vector<LinkEvent> s;  // an error inside a line, then a clean frame
    s.push_back(sent("S,1,0"));
    s.push_back(with(EventKind::error, bits));
    s.push_back(sent("A,4D\r\n"));
    s.push_back(passes(12));
    send(s, probe);
    seeds.push_back(s);

    std::vector<LinkEvent> t;  // data that came with the error
    send(t, "S,1,0A,4D\r\n", bits);
    send(t, probe);
    seeds.push_back(t);
  }
  {
    std::vector<LinkEvent> s;  // a full ring: 300 bytes without a pass
    s.push_back(sent(std::string(200, 'x')));
    s.push_back(sent(std::string(100, 'y') + "\r\n"));
    s.push_back(passes(300));
    send(s, probe);
    seeds.push_back(s);
  }
  {
    std::vector<LinkEvent> s;  // a line of 95 characters, then one of 96
    send(s, "S,3," + std::string(89, '0') + "\r\n");
    send(s, std::string(96, 'S') + "\r\n");
    send(s, probe);
    seeds.push_back(s);
  }
  for (const std::uint32_t size : {0U, 1U, 32U, 33U, 255U, 1000U}) {
    std::vector<LinkEvent> s;  // chunk events of sizes the driver may or may not report
    s.push_back(with(EventKind::event, size));
    s.push_back(passes(3));
    send(s, probe);
    seeds.push_back(s);
  }
  {
    std::vector<LinkEvent> s;  // a data callback with no byte stored
    s.push_back(with(EventKind::complete));
    s.push_back(passes(3));
    send(s, probe);
    seeds.push_back(s);
  }
  for (const std::uint32_t status : {1U, 2U, 3U}) {
    std::vector<LinkEvent> s;  // a failed re-arm after data, twice in the recovery
    s.push_back(with(EventKind::arm, status));
    s.push_back(with(EventKind::arm, status));
    send(s, "S,1,0A,4D\r\n");
    send(s, probe);
    seeds.push_back(s);

    std::vector<LinkEvent> t;  // a failed reply
    t.push_back(with(EventKind::transmit, status));
    send(t, "S,1,0A,4D\r\n");
    send(t, probe);
    seeds.push_back(t);

    std::vector<LinkEvent> u;  // a failed abort: the fatal stop
    u.push_back(with(EventKind::abort, status));
    u.push_back(with(EventKind::error, 0x04));
    u.push_back(passes(2));
    seeds.push_back(u);
  }
  {
    std::vector<LinkEvent> s;  // interrupts taken inside a pass
    s.push_back(sent("S,1,0A,"));
    s.push_back(deferred(with(EventKind::error, 0x02)));
    s.push_back(passes(1));
    s.push_back(deferred(sent("4D\r\n")));
    s.push_back(passes(8));
    send(s, probe);
    seeds.push_back(s);
  }
  {
    std::vector<LinkEvent> s;  // callbacks for another UART change nothing
    s.push_back(with(EventKind::foreign, 5));
    s.back().error_bits = 0x0F;
    send(s, probe);
    seeds.push_back(s);
  }
  return seeds;
}

std::vector<std::string> codec_seeds() {
  std::vector<std::string> seeds = kLines;
  for (const char* ack : {"A,1,4D\r\n", "A,4294967295,24\r\n", "A,0,3B", "A,007,B3\r\n", "A,1,4d\r\n",
                          "A,4294967296,25\r\n", "A,1,4D\r\nA,2,4E\r\nA,3"}) {
    seeds.emplace_back(ack);
  }
  return seeds;
}

std::vector<std::string> gdb_seeds() {
  std::vector<std::string> seeds;
  for (const char* payload : {"qSupported:multiprocess+;swbreak+;hwbreak+", "QStartNoAckMode", "?", "g", "p19",
                              "P0=01000000", "m20000000,4", "mfffffffc,8", "M20000000,4:01020304", "Z0,8000100,2",
                              "z0,8000100,2", "c", "s", "vCont?", "vCont;c", "qXfer:features:read:target.xml:0,fff",
                              "D", "k"}) {
    seeds.push_back("+" + korvel::gdb::frame(payload));
  }
  seeds.push_back(korvel::gdb::frame(std::string("X20000000,4:") + "}#$*"));  // escaped binary data
  seeds.push_back("$g#00");                                                      // a bad checksum
  seeds.push_back("$g#6");                                                       // cut in the checksum
  seeds.push_back("\x03+-" + korvel::gdb::frame("g") + "\x03");  // interrupts and acknowledgements
  seeds.push_back(korvel::gdb::frame(std::string(korvel::gdb::PacketReader::kMaxPayload + 1U, 'a')));  // too long
  return seeds;
}

// Conversations with the session fuzzer's target (gdb_fuzz_target.hpp):
// flash at 0x08000000, RAM at 0x20000000, a range at 0xffffff00 up to the
// end of the address space, a device at 0x40000000 whose accesses throw.
std::vector<std::string> gdb_session_seeds() {
  using korvel::gdb::frame;
  const auto talk = [](std::initializer_list<const char*> payloads, bool acked) {
    std::string s;
    for (const char* p : payloads) {
      s += frame(p);
      if (acked) s += "+";
    }
    return s;
  };
  std::vector<std::string> seeds = gdb_seeds();
  seeds.push_back(talk({"qSupported:multiprocess+;swbreak+;hwbreak+", "vMustReplyEmpty", "QStartNoAckMode"}, true) +
                  talk({"Hg0", "qXfer:features:read:target.xml:0,20", "qXfer:features:read:target.xml:20,ffff",
                        "qXfer:features:read:target.xml:fffff,1", "qXfer:features:read:other.xml:0,1", "qAttached",
                        "qC", "qfThreadInfo", "qsThreadInfo", "qSymbol::", "?", "g", "p2", "p4", "p5"},
                       false));
  seeds.push_back(talk({"m8000000,10", "m80003f8,10", "m20000000,0", "m20000000,2001", "mffffff00,100",
                        "mffffff00,101", "mffffffff,1", "m40000000,4", "m3ffffffc,8", "m0,4", "m,4", "m20000000"},
                       true));
  seeds.push_back(talk({"M20000000,4:01020304", "M200003fe,4:01020304", "M8000000,1:ff", "Mfffffffe,2:abcd",
                        "Mffffffff,2:abcd", "M40000000,1:00", "M20000000,2:abc", "M20000000,0:", "M20000000,3:01"},
                       true));
  seeds.push_back(frame(std::string("X20000000,0:")) + "+" + frame(std::string("X20000010,4:") + "}#$*") + "+" +
                  frame(std::string("Xfffffffc,4:") + std::string("\0\1\2\3", 4)) + "+" +
                  frame("X40000000,2:ab") + "+" + frame("X20000000,5:ab") + "+");
  seeds.push_back(talk({"G" "01000000" "02000000" "01010008" "00000001" "0102030405060708", "g", "G00",
                        "P3=00000000", "P3=00000001", "P2=000000", "P9=00000000", "P1=0g000000", "p3"},
                       true));
  seeds.push_back(talk({"Z0,8000100,2", "Z0,8000102,2", "Z1,8000104,2", "Z0,8000106,2", "Z0,8000108,2",
                        "z0,8000100,2", "z0,8000100,2", "Z2,20000000,4", "Z0,ffffffffff,2", "Z0"},
                       true));
  seeds.push_back(talk({"c"}, true) + "\x03+" + talk({"c8000200", "g"}, true) + "\x03\x03+" +
                  talk({"s", "s8000000", "sffffffff", "S05;8000010", "C05;8000020"}, true) + "\x03" +
                  talk({"vCont?", "vCont;s:1;c", "vCont;t", "vCont;c", "vCont;x"}, true) + "\x03" +
                  talk({"vCont;C05:1", "vCont;t"}, true));
  seeds.push_back("+" + frame("g") + "---" + frame("m20000000,4") + "-$g#00-" + frame("QStartNoAckMode") + "+-" +
                  frame("?") + "-$g#00");
  seeds.push_back(talk({"D", "g", "m20000000,4"}, true));
  seeds.push_back(talk({"c"}, true) + talk({"vKill;1", "g"}, true));
  seeds.push_back(talk({"c", "k", "g"}, true) + "\x03");
  seeds.push_back(frame("m20000000,2000") + frame("qXfer:features:read:target.xml:0,4000") + "----");
  return seeds;
}

void write_dir(const fs::path& dir, const std::vector<std::string>& seeds) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "seed-%03zu", i);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!out) {
      throw std::runtime_error("cannot write " + (dir / name).string());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: korvel_fuzz_seeds DIR\n";
    return 2;
  }
  try {
    const fs::path root = argv[1];
    std::vector<std::string> link;
    for (const std::vector<LinkEvent>& seed : link_seeds()) {
      const std::vector<std::uint8_t> bytes = korvel::fuzz::encode(seed);
      link.emplace_back(bytes.begin(), bytes.end());
    }
    write_dir(root / "link_chunk", link);
    write_dir(root / "link_byte", link);
    write_dir(root / "codec", codec_seeds());
    write_dir(root / "gdb_packet", gdb_seeds());
    write_dir(root / "gdb_session", gdb_session_seeds());
  } catch (const std::exception& e) {
    std::cerr << "korvel_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
