// Writes the seed corpus of the fuzzers:
//
//   korvel_fuzz_seeds DIR
//
// fills DIR/link_chunk, DIR/link_byte, DIR/codec and DIR/gdb_packet (each
// emptied first) with one file per seed. The link seeds are the accepted and
// rejected lines of the shared table of lines, sent with each terminator and
// in series, and the link's hard cases: errors inside a line, a full ring,
// chunk sizes the driver never reports, failed arming, aborts and replies,
// interrupts inside a pass, callbacks for another UART. The codec seeds are
// the same lines and the acknowledgements; the GDB seeds the packets a
// debugger sends.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "gdb_packet.hpp"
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
  } catch (const std::exception& e) {
    std::cerr << "korvel_fuzz_seeds: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
