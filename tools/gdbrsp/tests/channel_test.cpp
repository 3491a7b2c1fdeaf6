// The client channel against a peer on the other end of a socket pair that
// answers as a server should, or floods: every wait ends at the deadline or
// the stop check, and nothing the peer sends is kept beyond the limits.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include "korvel/gdbrsp/channel.hpp"

namespace korvel::gdb {
namespace {

using namespace std::chrono_literals;

// A socket pair: the channel on one end, a peer thread on the other that
// writes what `speak` makes until the channel's end closes.
class Peer {
 public:
  explicit Peer(std::function<void(int fd)> speak) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    thread_ = std::thread([this, speak = std::move(speak)] { speak(fds_[1]); });
  }
  ~Peer() {
    ::shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int client() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread thread_;
};

// Writes `chunk` again and again until the other end goes away, reading
// and dropping whatever the client answers.
std::function<void(int)> flood(std::string chunk) {
  return [chunk = std::move(chunk)](int fd) {
    char answers[4096];
    while (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      while (::recv(fd, answers, sizeof answers, MSG_DONTWAIT) > 0) {
      }
    }
  };
}

// "$body#cs" with the sum of `body` as it stands: run lengths stay.
std::string raw_packet(const std::string& body) {
  std::uint8_t sum = 0;
  for (const char c : body) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  const std::string digits = "0123456789abcdef";
  return "$" + body + "#" + digits[sum >> 4] + digits[sum & 0xFU];
}

ChannelFault fault_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const ChannelError& e) {
    return e.fault();
  }
  ADD_FAILURE() << "no ChannelError";
  return ChannelFault::closed;
}

constexpr PacketLimits kReplyLimits{.max_raw_bytes = 16384, .max_payload_bytes = 16384, .run_length = true};

TEST(PacketChannel, ExchangesAPacketWithAServerThatAcknowledges) {
  Peer peer([](int fd) {
    char request[64];
    const ssize_t n = ::recv(fd, request, sizeof request, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(request, static_cast<std::size_t>(n)), frame("m20000000,4"));
    const std::string answer = "-" + std::string("+") + frame("O68656c6c6f") + raw_packet("12*!");
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    char acks[8];
    ::recv(fd, acks, sizeof acks, 0);
  });
  PacketChannel channel(peer.client(), kReplyLimits, nullptr);
  // The '-' makes the packet go out again; the second copy lands in the
  // peer's later recv.
  const auto deadline = Clock::now() + 30s;
  channel.send("m20000000,4", deadline);
  EXPECT_EQ(channel.receive(deadline), "122222");
}

TEST(PacketChannel, TakesAReplyInPlaceOfTheAcknowledgement) {
  Peer peer([](int fd) {
    char request[64];
    ::recv(fd, request, sizeof request, 0);
    const std::string answer = frame("OK");
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::recv(fd, request, sizeof request, 0);
  });
  PacketChannel channel(peer.client(), kReplyLimits, nullptr);
  const auto deadline = Clock::now() + 30s;
  channel.send("?", deadline);
  EXPECT_EQ(channel.receive(deadline), "OK");
}

TEST(PacketChannel, AFloodingServerCannotHoldTheClientPastItsDeadline) {
  struct Case {
    const char* name;
    std::string chunk;
  };
  const Case cases[] = {
      {"acknowledgements", std::string(4096, '+')},
      {"bad checksums", "$OK#00"},
      {"console output", frame("O6869")},
      {"a packet that never ends", "$" + std::string(4095, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(flood(c.chunk));
    PacketChannel channel(peer.client(), kReplyLimits, nullptr);
    // The deadline ends the wait, while reading or while answering a peer
    // that reads its answers too slowly.
    const ChannelFault fault = fault_of([&] { channel.receive(Clock::now() + 200ms); });
    EXPECT_TRUE(fault == ChannelFault::timed_out || fault == ChannelFault::not_reading) << static_cast<int>(fault);
    EXPECT_GT(channel.bytes_received(), 0U);
  }
}

TEST(PacketChannel, AStopRequestEndsAWaitInTheMiddleOfAFlood) {
  Peer peer(flood(std::string(4096, '+')));
  std::atomic<std::uint64_t> looks{0};
  // The stop comes after some thousands of bytes, long before the deadline.
  PacketChannel channel(peer.client(), kReplyLimits, [&] { return ++looks > 10000; });
  EXPECT_EQ(fault_of([&] { channel.receive(Clock::now() + 3600s); }), ChannelFault::stopped);
}

TEST(PacketChannel, ARunLengthBombIsRefusedAsTooLong) {
  Peer peer([](int fd) {
    std::string body = "0";
    for (int i = 0; i < 100000; ++i) body += "*~";
    const std::string bomb = raw_packet(body);
    ::send(fd, bomb.data(), bomb.size(), MSG_NOSIGNAL);
    char ack[8];
    ::recv(fd, ack, sizeof ack, 0);
  });
  PacketChannel channel(peer.client(), {.max_raw_bytes = 1U << 20, .max_payload_bytes = 16384, .run_length = true},
                        nullptr);
  EXPECT_EQ(fault_of([&] { channel.receive(Clock::now() + 30s); }), ChannelFault::oversized);
}

TEST(PacketChannel, APacketRefusedEveryTimeEndsAsRefused) {
  Peer peer(flood("-"));
  PacketChannel channel(peer.client(), kReplyLimits, nullptr);
  EXPECT_EQ(fault_of([&] { channel.send("g", Clock::now() + 30s); }), ChannelFault::refused);
}

TEST(PacketChannel, AServerThatClosesEndsTheWait) {
  Peer peer([](int fd) { ::shutdown(fd, SHUT_WR); });
  PacketChannel channel(peer.client(), kReplyLimits, nullptr);
  EXPECT_EQ(fault_of([&] { channel.receive(Clock::now() + 30s); }), ChannelFault::closed);
}

}  // namespace
}  // namespace korvel::gdb
