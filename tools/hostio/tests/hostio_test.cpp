// The host I/O library on its own: time-outs from text, and a serial
// device on a pseudo-terminal whose other end the test holds.
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "korvel/hostio/deadline.hpp"
#include "korvel/hostio/error.hpp"
#include "korvel/hostio/gdb_remote.hpp"
#include "korvel/hostio/serial_device.hpp"

namespace korvel::hostio {
namespace {

using namespace std::chrono_literals;

// 3600 is accepted and 3600.001 is not, which pins the upper limit from both sides, as 0 and -1 do
// for the lower one.
TEST(ParseSeconds, TakesPlainSecondsAndRefusesWhatTheClockCannotHold) {
  EXPECT_EQ(parse_seconds("2"), Duration(2s));
  EXPECT_EQ(parse_seconds("0.3"), Duration(300ms));
  EXPECT_EQ(parse_seconds("0"), Duration(0));
  EXPECT_EQ(parse_seconds("3600"), Duration(3600s));
  // strtod would take "nan", "inf", " 1" and "0x10" as numbers, and would read "1s" as 1, so these
  // hold the parser to a stricter form.
  for (const char* bad : {"", "nan", "inf", "-inf", "1e10", "3600.001", "-1", "1s", " 1", "0x10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_seconds(bad).has_value());
  }
}

TEST(ParseEndpoint, SplitsHostAndPortAndDefaultsToLoopback) {
  EXPECT_EQ(parse_endpoint(":3333")->host, "127.0.0.1");
  EXPECT_EQ(parse_endpoint("localhost:3333")->port, 3333);
  EXPECT_EQ(parse_endpoint("[::1]:1")->host, "::1");
  EXPECT_EQ(parse_endpoint("[::1]:1")->port, 1);
  // Each entry breaks one rule: no colon at all, port 0 or no port, a port above 65535, trailing
  // characters, IPv6 without brackets, or brackets that are empty or not followed by a colon.
  for (const char* bad : {"3333", "abc", ":0", "host:", "host:0", "host:65536", "127.0.0.1:99999", "host:33x", "::1:1",
                          "[::1]", "[]:1", "[::1]1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_endpoint(bad).has_value());
  }
}

// A pseudo-terminal: the test holds the master, the device under test
// opens the slave by its name.
class PseudoTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    // openpty() writes the slave's path into name_, and the tests open the device by that path.
    // The fixture's own slave descriptor stays open beside it, to set and inspect the terminal's
    // settings.
    ASSERT_EQ(::openpty(&master_, &slave_, name_.data(), nullptr, nullptr), 0);
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  void TearDown() override {
    // The hang-up test closes both ends itself and sets them to -1, so these checks prevent a
    // second close of a number that may have been reused.
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }
  std::string name() const { return name_.data(); }

  int master_ = -1;
  int slave_ = -1;
  std::array<char, 128> name_{};
};

TEST_F(PseudoTerminal, OpensRawAt115200AndRestoresTheSettingsItFound) {
  termios before{};
  ASSERT_EQ(::tcgetattr(slave_, &before), 0);
  // Echo, line mode and 9600 baud all differ from what open() sets, so a restore that did nothing
  // would show.
  before.c_lflag |= ECHO | ICANON;
  ::cfsetispeed(&before, B9600);
  ::cfsetospeed(&before, B9600);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before), 0);
  {
    // The end of this block destroys `line`, and that is what puts the old settings back.
    SerialDevice line = SerialDevice::open(name());
    termios now{};
    // The settings belong to the terminal and not to a descriptor, so slave_ sees what `line`
    // changed through its own.
    ASSERT_EQ(::tcgetattr(slave_, &now), 0);
    EXPECT_EQ(::cfgetospeed(&now), static_cast<speed_t>(B115200));
    EXPECT_EQ(now.c_lflag & (ECHO | ICANON), 0U);
    EXPECT_EQ(now.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(slave_, &after), 0);
  EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B9600));
  EXPECT_EQ(after.c_lflag & (ECHO | ICANON), static_cast<tcflag_t>(ECHO | ICANON));
}

// Two paths lead to this message: open() fails with EBUSY under TIOCEXCL, or, for root, which
// passes that, the advisory lock is refused.
TEST_F(PseudoTerminal, ASecondClientIsToldTheLineIsInUse) {
  SerialDevice first = SerialDevice::open(name());
  try {
    SerialDevice second = SerialDevice::open(name());
    FAIL() << "a second client opened the line";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), name() + ": in use by another program");
  }
}

TEST_F(PseudoTerminal, ReadsEndAtTheDeadlineAndAHangUpIsAnError) {
  SerialDevice line = SerialDevice::open(name());
  std::array<std::uint8_t, 16> buffer{};
  const auto started = Clock::now();
  const auto quiet = line.read_some(buffer, Clock::now() + 50ms);
  EXPECT_TRUE(quiet.timed_out);
  // `started` is taken before the deadline is computed, so a return at the deadline or later
  // cannot measure less than 50 ms.
  EXPECT_GE(Clock::now() - started, 50ms) << "a wait never ends before its deadline";

  ASSERT_EQ(::write(master_, "A,1,4D\r\n", 8), 8);
  const auto got = line.read_some(buffer, Clock::now() + 1s);
  // Raw mode leaves "\r\n" as it is; a terminal that maps carriage returns would hand back
  // different bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), got.bytes), "A,1,4D\r\n");

  ::close(master_);
  master_ = -1;
  ::close(slave_);
  slave_ = -1;
  // read_some() throws whether poll() reports only the hang-up or reports input and the read then
  // yields 0 bytes or EIO.
  EXPECT_THROW(line.read_some(buffer, Clock::now() + 1s), IoError) << "no spin on a device that went away";
}

TEST_F(PseudoTerminal, AWriteToAPeerThatNeverReadsEndsAtItsDeadline) {
  SerialDevice line = SerialDevice::open(name());
  const std::string block(4096, 'x');
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
  bool written = true;
  // Offers up to 64 blocks of 4096 bytes, 256 KiB in all, and stops at the first one that misses
  // its 100 ms deadline.
  for (int i = 0; i < 64 && written; ++i) written = line.write_all(bytes, Clock::now() + 100ms);
  EXPECT_FALSE(written) << "the kernel's buffer fills and the write gives up";
}

TEST(SerialDeviceOpen, RefusesWhatIsNotAFreeTerminalWithOneLine) {
  // A writable array, since mkdtemp() replaces the X's in place.
  char dir[] = "/tmp/hostio_testXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/ttyFAKE";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "keep", 4), 4);
  ::close(fd);
  // The cases fail at different steps of open(): the regular file at the character-device check,
  // the missing path at stat(), and /dev/null, which is a character device, only at isatty().
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {file, file + ": not a terminal (not a character device)"},
      {std::string(dir) + "/missing", std::string(dir) + "/missing: no such device"},
      {"/dev/null", "/dev/null: not a terminal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      SerialDevice::open(c.path);
      ADD_FAILURE() << "opened";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Room for more than the 4 bytes written, so a file that had grown would give a larger count.
  char kept[8] = {};
  const int again = ::open(file.c_str(), O_RDONLY);
  EXPECT_EQ(::read(again, kept, sizeof kept), 4) << "the regular file is untouched";
  ::close(again);
  ::unlink(file.c_str());
  ::rmdir(dir);
}

}  // namespace
}  // namespace korvel::hostio
