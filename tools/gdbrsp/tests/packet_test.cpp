// The packet layer of the GDB remote protocol on its own: framing and
// checksums, acknowledgements, escapes, run lengths, and the limits that
// hold whatever a peer sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "korvel/gdbrsp/hex.hpp"
#include "korvel/gdbrsp/packet.hpp"

namespace korvel::gdb {
namespace {

// "$body#cs" with the right sum of `body` as it stands (no escaping).
std::string raw_packet(const std::string& body) {
  // Unlike frame(), this leaves '*' and '}' alone, so that tests can send run lengths and broken
  // escapes under a matching checksum.
  std::uint8_t sum = 0;
  for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  // Room for '#', two digits and the terminating null; a one-byte sum never needs a third digit.
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum);
  return "$" + body + tail;
}

TEST(GdbPacket, FramesCarryTheSumOfThePayloadModulo256) {
  // 'O' is 0x4f and 'K' is 0x4b, together 0x9a.
  EXPECT_EQ(frame("OK"), "$OK#9a");
  EXPECT_EQ(frame(""), "$#00");
  // '#', '$', '}' and '*' travel escaped, and the sum covers the escapes.
  EXPECT_EQ(frame("a#"), "$a}\x03#" + std::string("e1"));
}

TEST(GdbPacket, ReaderTakesPacketsAcksAndInterruptsFromOneStream) {
  PacketReader reader;
  // The '+' that ends "multiprocess+" is payload, since it comes before the '#'; only the first
  // '+' is an acknowledgement. "junk" lies between packets and yields no event, which leaves five.
  const auto events = reader.feed(std::string("+$qSupported:multiprocess+#c6-\x03junk$g#67"));
  ASSERT_EQ(events.size(), 5U);
  EXPECT_TRUE(std::holds_alternative<Ack>(events[0]));
  ASSERT_TRUE(std::holds_alternative<Packet>(events[1]));
  EXPECT_EQ(std::get<Packet>(events[1]).payload, "qSupported:multiprocess+");
  EXPECT_TRUE(std::holds_alternative<Nack>(events[2]));
  EXPECT_TRUE(std::holds_alternative<Interrupt>(events[3]));
  ASSERT_TRUE(std::holds_alternative<Packet>(events[4]));
  EXPECT_EQ(std::get<Packet>(events[4]).payload, "g");
}

TEST(GdbPacket, PacketsSplitAcrossReadsAreJoined) {
  PacketReader reader;
  const std::string whole = frame("m20000000,4");
  std::vector<Event> events;
  for (const char c : whole) {
    // One byte per call: the calls before the last digit return nothing, so the single event shows
    // that the state survives between them.
    const auto part = reader.feed(std::string(1, c));
    events.insert(events.end(), part.begin(), part.end());
  }
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<Packet>(events[0]).payload, "m20000000,4");
}

TEST(GdbPacket, WrongChecksumsEscapesAndRunLengthsAreReportedNotDelivered) {
  PacketReader server;
  PacketReader client({.run_length = true});
  // 'g' sums to 0x67, so the first case is off by one and the next two hold digits that are not
  // hex. The raw_packet cases carry a matching sum and fail only on their content: an escape or a
  // count cut off by '#', a '*' with nothing before it, and counts just below ' ' and above '~'.
  for (const std::string& bad : {std::string("$g#68"), std::string("$g#6x"), std::string("$g#zz"),
                                raw_packet("ab}"), raw_packet("*"), raw_packet("0*\x1f"), raw_packet("0*\xfe"), raw_packet("0*")}) {
    SCOPED_TRACE(bad);
    // The same reader takes all cases, so each bad packet must also leave it ready for the next
    // '$'.
    const auto events = client.feed(bad);
    ASSERT_EQ(events.size(), 1U);
    EXPECT_TRUE(std::holds_alternative<BadChecksum>(events[0]));
  }
  const auto events = server.feed(std::string("$g#68"));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<BadChecksum>(events[0]));
}

TEST(GdbPacket, EscapedBinaryDataIsRestored) {
  PacketReader reader;
  // The four pairs are '#', '$', '}' and '*', each XORed with 0x20; 0x5d, for instance, comes back
  // as 0x7d, which is '}'.
  const std::string data = std::string("X0,4:") + '}' + '\x03' + '}' + '\x04' + '}' + '\x5d' + '}' + '\x0a';
  const auto events = reader.feed(raw_packet(data));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<Packet>(events[0]).payload, "X0,4:#$}*");
}

TEST(GdbPacket, RunLengthsRepeatTheByteBeforeInRepliesOnly) {
  struct Case {
    std::string body;
    std::string payload;
  };
  const std::vector<Case> cases = {
      {"0* ", "0000"},                          // ' ' is 3 more
      {"a0*~b", "a" + std::string(98, '0') + "b"},  // '~' is 97 more
      {"1*\"2*!", "111111" "22222"},             // two runs in a row
      {"}\x0a*!", "*****"},                       // an escaped '*' repeated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Run lengths are off by default and must be asked for. In the third case '"' is 34 - 29 = 5
    // more, giving six ones, and '!' is 4 more, giving five twos.
    PacketReader client({.run_length = true});
    const auto events = client.feed(raw_packet(c.body));
    ASSERT_EQ(events.size(), 1U);
    ASSERT_TRUE(std::holds_alternative<Packet>(events[0]));
    EXPECT_EQ(std::get<Packet>(events[0]).payload, c.payload);
  }
  // With the default limits '*' is an ordinary byte, so the same body comes through unchanged.
  PacketReader server;
  const auto events = server.feed(raw_packet("0* "));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<Packet>(events[0]).payload, "0* ");
}

TEST(GdbPacket, ADollarInsideAPacketStartsANewOne) {
  PacketReader reader;
  // The cut-off "m0,4" leaves no event behind, not even a BadChecksum, and its bytes do not count
  // in the sum of the packet that follows.
  const auto events = reader.feed("$m0,4" + frame("g"));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<Packet>(events[0]).payload, "g");
}

TEST(GdbPacket, ARunLengthCodedFloodIsCutAtTheLimitNotDecoded) {
  // 4 MB on the wire that would decode to 390 MB: the reader keeps nothing
  // of it beyond its limit and reports it as too long once it ends.
  PacketReader client({.max_raw_bytes = 1U << 30, .max_payload_bytes = 16384, .run_length = true});
  std::string body = "0";
  // Each "*~" adds 97 zeros to the first one. After 168 pairs 16297 bytes are held, and the 169th
  // would make 16394, so the payload limit of 16384 is what trips here, far below the raw limit.
  for (int i = 0; i < 2'000'000; ++i) body += "*~";
  const auto events = client.feed(raw_packet(body));
  ASSERT_EQ(events.size(), 1U);
  ASSERT_TRUE(std::holds_alternative<Oversized>(events[0]));
  // The raw count covers the whole body, 1 + 2 * 2,000,000 bytes, including those that came after
  // the payload was dropped.
  EXPECT_EQ(std::get<Oversized>(events[0]).raw_bytes, body.size());
}

TEST(GdbPacket, APacketThatNeverEndsKeepsNoMoreThanTheLimit) {
  PacketReader reader({.max_raw_bytes = 64, .max_payload_bytes = 64, .run_length = false});
  const std::string endless(1 << 20, 'a');
  // The 65th byte passes the limit, but no event comes before the packet ends: the reader must
  // still find the '#' to know where the next packet starts.
  EXPECT_TRUE(reader.feed("$" + endless).empty());
  EXPECT_TRUE(reader.inside_packet());
  EXPECT_EQ(reader.raw_bytes(), endless.size());
  // '#' and any two bytes end the overlong packet, and the one behind it is read normally because
  // start() clears the too-long mark.
  const auto events = reader.feed(std::string("#00") + frame("ok"));
  ASSERT_EQ(events.size(), 2U);
  EXPECT_TRUE(std::holds_alternative<Oversized>(events[0]));
  EXPECT_EQ(std::get<Packet>(events[1]).payload, "ok");
}

TEST(GdbPacket, PacketsUpToTheLimitPassAndOneByteMoreDoesNot) {
  PacketReader reader;
  // 'a' needs no escape, so the raw and the decoded length are both 16384 and reach their limits
  // together.
  const std::string longest(PacketReader::kMaxPayload, 'a');
  auto events = reader.feed(frame(longest));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(std::get<Packet>(events[0]).payload, longest);
  // At 16385 bytes the packet is refused, by the same reader that has just delivered one of full
  // length.
  events = reader.feed(frame(longest + "a"));
  ASSERT_EQ(events.size(), 1U);
  EXPECT_TRUE(std::holds_alternative<Oversized>(events[0]));
}

TEST(GdbHex, HelpersEncodeAndRefuse) {
  // The explicit length makes the view independent of a terminating null, so binary text can be
  // passed the same way.
  EXPECT_EQ(to_hex(std::string_view("\x01\xab", 2)), "01ab");
  EXPECT_EQ(from_hex("01aB"), (std::vector<std::uint8_t>{0x01, 0xAB}));
  EXPECT_FALSE(from_hex("012"));
  EXPECT_FALSE(from_hex("0g"));
  EXPECT_EQ(parse_hex_number("8000abc"), 0x8000ABCU);
  EXPECT_FALSE(parse_hex_number(""));
  // Seventeen digits: one more than 64 bits can hold.
  EXPECT_FALSE(parse_hex_number("10000000000000000"));
  EXPECT_EQ(le32_hex(0x08000194U), "94010008");
}

}  // namespace
}  // namespace korvel::gdb
