// Writes to a peer that reads slowly or not at all: nothing ever waits for
// it, what it has not taken is kept up to a limit, and how long it has
// taken nothing is known, so the front end can drop a stuck peer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <chrono>
#include <string>
#include <vector>

#include "peer_output.hpp"
#include "posix_io.hpp"

namespace korvel::emu_cli {
namespace {

using namespace std::chrono_literals;

// Both ends of a pipe or a socket pair, closed at the end.
struct Ends {
  Fd reader;
  Fd writer;
};

Ends blocking_pipe() {
  std::array<int, 2> fds{};
  EXPECT_EQ(::pipe(fds.data()), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

Ends socket_pair() {
  std::array<int, 2> fds{};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

std::string drain(int fd) {
  set_nonblocking(fd);
  std::string out;
  std::array<std::uint8_t, 4096> buffer{};
  for (;;) {
    const auto got = read_some(fd, buffer);
    if (got.bytes == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), got.bytes);
  }
}

TEST(WriteSome, AFullBlockingPipeNobodyReadsTakesWhatFitsAndNeverWaits) {
  // Standard output stays a blocking descriptor (it is shared with the
  // shell): a reader that stops must not stop the emulator.
  const Ends pipe = blocking_pipe();
  const std::vector<std::uint8_t> megabyte(1 << 20, 'x');
  bool broken = false;
  std::size_t taken = 0;
  for (int i = 0; i < 4; ++i) taken += write_some(pipe.writer.get(), megabyte, broken);
  EXPECT_FALSE(broken);
  EXPECT_GT(taken, 0U);
  EXPECT_LT(taken, megabyte.size()) << "a pipe holds far less than a megabyte";
  EXPECT_EQ(drain(pipe.reader.get()).size(), taken) << "what was taken is what the reader gets";
}

TEST(WriteSome, APeerThatHasGoneIsReportedBroken) {
  std::signal(SIGPIPE, SIG_IGN);  // as korvel-emu does: a write to a gone reader fails instead
  for (auto* make : {&blocking_pipe, &socket_pair}) {
    Ends ends = make();
    ends.reader.reset();
    bool broken = false;
    const std::uint8_t byte = 'x';
    EXPECT_EQ(write_some(ends.writer.get(), std::span(&byte, 1), broken), 0U);
    EXPECT_TRUE(broken);
  }
}

TEST(PeerOutput, KeepsWhatThePeerHasNotTakenUpToTheLimitInOrder) {
  const Ends ends = socket_pair();
  const auto t0 = PeerOutput::Clock::time_point{} + 1h;
  PeerOutput output(10);
  EXPECT_EQ(output.push(std::string_view("hello "), t0), 6U);
  EXPECT_EQ(output.push(std::string_view("world!"), t0), 4U) << "the rest passes the limit and is not kept";
  EXPECT_EQ(output.waiting(), 10U);
  EXPECT_TRUE(output.send(ends.writer.get(), t0));
  EXPECT_TRUE(output.empty());
  EXPECT_EQ(output.push(std::string_view("!"), t0), 1U);
  EXPECT_TRUE(output.send(ends.writer.get(), t0));
  EXPECT_EQ(drain(ends.reader.get()), "hello worl!");
}

TEST(PeerOutput, AStallLastsFromTheLastBytesThePeerTookUntilItTakesMore) {
  const Ends ends = socket_pair();
  const int writer = ends.writer.get();
  const auto t0 = PeerOutput::Clock::time_point{} + 1h;
  PeerOutput output(16U << 20);
  EXPECT_EQ(output.stalled(t0 + 1h), 0s) << "nothing waits: no stall";
  const std::string big(8U << 20, 'x');  // far more than a socket holds
  output.push(big, t0);
  EXPECT_TRUE(output.send(writer, t0 + 1s));
  ASSERT_FALSE(output.empty());
  EXPECT_EQ(output.stalled(t0 + 1s), 0s) << "the peer took bytes at 1 s";
  EXPECT_TRUE(output.send(writer, t0 + 5s)) << "nothing more fits, and nothing waits for it";
  EXPECT_EQ(output.stalled(t0 + 12s), 11s);
  // The reader takes some: the stall ends with the next write it takes.
  const std::size_t before = output.waiting();
  std::array<char, 65536> buffer{};
  ASSERT_GT(::read(ends.reader.get(), buffer.data(), buffer.size()), 0);
  EXPECT_TRUE(output.send(writer, t0 + 13s));
  EXPECT_LT(output.waiting(), before);
  EXPECT_EQ(output.stalled(t0 + 14s), 1s);
}

TEST(PeerOutput, APeerThatHasGoneFailsTheSendAndLeavesTheBytesToCount) {
  Ends ends = socket_pair();
  ends.reader.reset();
  PeerOutput output(100);
  output.push(std::string_view("lost"), PeerOutput::Clock::now());
  EXPECT_FALSE(output.send(ends.writer.get(), PeerOutput::Clock::now()));
  EXPECT_EQ(output.waiting(), 4U);
}

}  // namespace
}  // namespace korvel::emu_cli
