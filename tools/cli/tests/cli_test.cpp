// The shared command-line pieces against real descriptors: pipes nobody
// reads, /dev/full, a pipe whose reader is gone.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <string>
#include <vector>

#include "korvel/cli/command_line.hpp"
#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/output_queue.hpp"
#include "korvel/cli/report_output.hpp"
#include "korvel/cli/version.hpp"

namespace {

using namespace korvel::cli;
using namespace std::chrono_literals;

// A blocking pipe for one test, with both ends closed when it goes out of scope. Tests fill it
// through writer() and look at what arrived with read_all(), or call close_reader() to play a
// reader that has gone.
struct Pipe {
  Pipe() {
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    // Without this, a write to a pipe with no reader would kill the test program instead of
    // returning EPIPE. The setting holds for the whole process.
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Pipe() {
    for (const int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void close_reader() {
    ::close(fds[0]);
    // Marks the end as closed, so that the destructor does not close the number again after
    // another descriptor may have taken it.
    fds[0] = -1;
  }
  // Takes what the pipe holds now and returns without waiting for more. The read end is made
  // non-blocking just for this; the write end has its own flags and stays blocking, which the
  // queue tests depend on.
  std::string read_all() const {
    std::string got;
    const int flags = ::fcntl(reader(), F_GETFL);
    ::fcntl(reader(), F_SETFL, flags | O_NONBLOCK);
    std::array<char, 4096> chunk{};
    for (;;) {
      const ssize_t n = ::read(reader(), chunk.data(), chunk.size());
      // 0 is the end of the stream; -1 is mostly EAGAIN, an empty pipe whose writer is still open.
      if (n <= 0) break;
      got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::fcntl(reader(), F_SETFL, flags);
    return got;
  }
  std::array<int, 2> fds{-1, -1};
};

TEST(MessageLine, IsTheToolColonAndTheTextOnOneLine) {
  EXPECT_EQ(message_line("korvel-link", "/dev/ttyUSB0: no such device"), "korvel-link: /dev/ttyUSB0: no such device\n");
  // Each control character becomes one space, so the "\r\t" pair gives two.
  EXPECT_EQ(message_line("korvel-emu", "two\nlines\r\tand a tab"), "korvel-emu: two lines  and a tab\n");
}

TEST(ExitCodeTable, NamesEveryStatusOnceInOrder) {
  const std::string table(kExitCodeTable);
  std::size_t at = 0;
  // Each search starts where the last one matched, so a row out of order is not found.
  for (const char* line : {"  0  ", "  1  ", "  2  ", "  3  "}) {
    const std::size_t found = table.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
  EXPECT_EQ(status(ExitCode::did_not_hold), 1);
  EXPECT_EQ(status(ExitCode::cannot_run), 3);
}

TEST(OutputQueue, NeverWaitsOnAPipeNobodyReadsAndCountsWhatItDrops) {
  Pipe pipe;  // blocking, as an inherited standard error is
  OutputQueue queue(pipe.writer(), "tool", "standard error", 1024);
  const std::string line = message_line("tool", "gdb attached");
  std::size_t kept = 0;
  // Each line is 19 bytes, about 1.9 MB in all, so both the pipe and the 1024 bytes of the queue
  // fill up and the rest must be dropped.
  for (int i = 0; i < 100000; ++i) kept += queue.push(line) ? 1U : 0U;  // far beyond the pipe's 64 KiB
  EXPECT_LE(queue.waiting_bytes(), 1024U);
  EXPECT_GT(queue.dropped_chunks(), 0U);
  // Every push ends as either kept or counted, so no line disappears unnoticed.
  EXPECT_EQ(kept + queue.dropped_chunks(), 100000U);
  EXPECT_FALSE(queue.broken());

  // Once the reader catches up, the next pump says how much was lost.
  const std::string first = pipe.read_all();
  // Reading emptied the pipe, so drain can now write the waiting lines and, after them, the drop
  // note.
  EXPECT_TRUE(queue.drain(1s));
  const std::string rest = pipe.read_all();
  // Nothing could be noted while the pipe was full, so a single note carries the totals since the
  // start.
  const std::string note = "tool: " + std::to_string(queue.dropped_chunks()) + " messages (" +
                           std::to_string(queue.dropped_bytes()) + " bytes) dropped: standard error was not read\n";
  EXPECT_NE((first + rest).find(note), std::string::npos);
  EXPECT_EQ(queue.dropped_bytes(), queue.dropped_chunks() * line.size());
}

TEST(OutputQueue, KeepsOrderAndWholeChunksWhenTheReaderKeepsUp) {
  Pipe pipe;
  // The 50 lines come to 690 bytes, far over the limit of 64, so they are all kept only if written
  // bytes free their room again.
  OutputQueue queue(pipe.writer(), "tool", "standard error", 64);
  std::string expected;
  for (int i = 0; i < 50; ++i) {
    const std::string line = message_line("tool", "line " + std::to_string(i));
    expected += line;
    EXPECT_TRUE(queue.push(line));
    // push writes at once when the descriptor takes data, so the line is there without a separate
    // pump.
    EXPECT_EQ(pipe.read_all(), line);
  }
  EXPECT_EQ(queue.dropped_chunks(), 0U);
}

TEST(OutputQueue, StopsWritingOnceTheReaderIsGone) {
  Pipe pipe;
  pipe.close_reader();
  OutputQueue queue(pipe.writer(), "tool", "standard error", 64);
  // push accepts the chunk and then pumps; that write fails with EPIPE and marks the queue broken.
  queue.push("a\n");
  EXPECT_TRUE(queue.broken());
  // A broken queue refuses further chunks before trying to write them, and drain reports failure
  // without waiting out its time.
  EXPECT_FALSE(queue.push("b\n"));
  EXPECT_FALSE(queue.drain(10ms));
}

TEST(WriteReport, FailsOnAFullDevice) {
  // Every write to /dev/full fails with ENOSPC, which stands in for a full disk.
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  const auto error = write_report(full, "standard output", "{\"passed\": true}\n", 1s);
  ::close(full);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "standard output: No space left on device");
}

TEST(WriteReport, FailsWhenNobodyReadsWithinTheTimeOut) {
  Pipe pipe;
  const std::string report(256 * 1024, 'x');  // more than a pipe holds
  const auto error = write_report(pipe.writer(), "standard output", report, 50ms);
  ASSERT_TRUE(error.has_value());
  // The pipe takes the first part and then nothing more. The message gives the timeout asked for,
  // not the time that passed.
  EXPECT_EQ(*error, "standard output: not read within 50 ms");
}

TEST(WriteReport, WritesAllOfItToAReader) {
  Pipe pipe;
  // A pipe is not a regular file, so write_report returns after the last byte without syncing.
  EXPECT_EQ(write_report(pipe.writer(), "standard output", "report\n", 1s), std::nullopt);
  EXPECT_EQ(pipe.read_all(), "report\n");
}

TEST(WriteReportFile, NamesTheFileItCannotCreate) {
  // O_CREAT creates the file but not a missing directory, so open itself fails and nothing is
  // written.
  const auto error = write_report_file("/nonexistent-directory/report.json", "{}\n");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, "/nonexistent-directory/report.json: No such file or directory");
}

TEST(ParseCommandLine, ABadArgumentIsOneLineAndStatusTwo) {
  CLI::App app{"test tool"};
  int count = 0;
  app.add_option("--count", count, "Frames")->required();
  describe_exit_codes(app);
  // "many" does not convert to an int, so CLI11 throws an error that ends in the ParseError
  // clause.
  const char* argv[] = {"tool", "--count", "many"};
  EXPECT_EQ(parse_command_line(app, 3, argv, "tool"), std::optional<int>(2));
}

TEST(ParseCommandLine, GoesOnWhenTheArgumentsAreRight) {
  CLI::App app{"test tool"};
  int count = 0;
  app.add_option("--count", count, "Frames")->required();
  const char* argv[] = {"tool", "--count", "7"};
  EXPECT_EQ(parse_command_line(app, 3, argv, "tool"), std::nullopt);
  EXPECT_EQ(count, 7);
}

TEST(DescribeExitCodes, EndsTheHelpOfEverySubcommandWithTheTable) {
  CLI::App app{"test tool"};
  CLI::App* sub = app.add_subcommand("send", "Send");
  // Called after add_subcommand, because the table reaches only the subcommands that exist at the
  // time of the call.
  describe_exit_codes(app);
  EXPECT_NE(app.help().find(std::string(kExitCodeTable)), std::string::npos);
  EXPECT_NE(sub->help().find(std::string(kExitCodeTable)), std::string::npos);
}

TEST(Version, IsTheProjectsThreeNumbersAndTheLineNamesTheTool) {
  const std::string text(version());
  // Two dots and otherwise only digits, as in "1.2.3"; a suffix such as "-rc1" would fail the next
  // check.
  ASSERT_EQ(std::count(text.begin(), text.end(), '.'), 2) << text;
  EXPECT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
  EXPECT_EQ(version_line("korvel-link"), "korvel-link " + text);
}

TEST(Version, TheFlagIsListedAndParseCommandLinePrintsItWithStatusZero) {
  CLI::App app{"test tool"};
  int count = 0;
  app.add_option("--count", count, "Frames")->required();  // --version needs none of the rest
  add_version_flag(app, "tool");
  EXPECT_NE(app.help().find("--version"), std::string::npos);
  const char* argv[] = {"tool", "--version"};
  // The capture redirects descriptor 1 itself, so it also sees text that write_report writes past
  // stdio.
  testing::internal::CaptureStdout();
  const auto status = parse_command_line(app, 2, argv, "tool");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "tool " + std::string(version()) + "\n");
  EXPECT_EQ(status, std::optional<int>(0));
}

TEST(Version, AnswerVersionTakesTheOptionAnywhereBeforeTheEndOfOptions) {
  struct Case {
    std::vector<std::string_view> args;
    bool answered;
  };
  // The rows cover the option alone, after other arguments, absent, behind "--" where it no longer
  // counts as an option, as the beginning of a longer word, and an empty command line.
  const Case cases[] = {
      {{"--version"}, true},
      {{"--fast", "image.elf", "--version"}, true},
      {{"image.elf"}, false},
      {{"--", "--version"}, false},
      {{"--versions"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStdout();
    const auto status = answer_version(c.args, "korvel-emu");
    const std::string printed = testing::internal::GetCapturedStdout();
    if (c.answered) {
      EXPECT_EQ(status, std::optional<int>(0)) << c.args.size();
      EXPECT_EQ(printed, "korvel-emu " + std::string(version()) + "\n");
    } else {
      EXPECT_EQ(status, std::nullopt) << c.args.size();
      // When the answer is nullopt the tool goes on to run, so nothing may have been printed.
      EXPECT_EQ(printed, "");
    }
  }
}

TEST(Version, AnswerVersionFailsWithStatusThreeWhenStandardOutputIsFull) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  // Keeps the real standard output, which must be back in place before the checks below, since
  // gtest prints its failures there.
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(full, STDOUT_FILENO);
  const std::vector<std::string_view> args{"--version"};
  testing::internal::CaptureStderr();
  const auto status = answer_version(args, "korvel-emu");
  const std::string said = testing::internal::GetCapturedStderr();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(full);
  EXPECT_EQ(status, std::optional<int>(3));
  // The message is built in layers: the tool's name, what could not be done, then write_report's
  // own line with the descriptor and the reason.
  EXPECT_EQ(said, "korvel-emu: cannot print the version: standard output: No space left on device\n");
}

}  // namespace
