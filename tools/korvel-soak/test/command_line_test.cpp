// korvel-soak as a program: a campaign cut short by SIGINT or SIGTERM
// reports the rounds it did, a report that cannot be written is an error,
// and shard reports merge into one closed ledger or are refused.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; run_soak() passes it on so that the child has the
// test's environment.
extern char** environ;

namespace {

// exit_status also stays -1 when the program could not be started, and `out` stays empty when the
// caller chose the output path.
struct Outcome {
  int exit_status = -1;  // -1: ended by a signal
  std::string out;
  std::string err;
};

// A file that cannot be opened yields an empty string, so the checks on its text fail rather than
// the reading.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs korvel-soak with `args`, standard output into a file (or `out_path`
// when given), and sends `signal` after `wait` when it is not 0.
Outcome run_soak(const std::vector<std::string>& args, int signal = 0,
                 std::chrono::milliseconds wait = std::chrono::milliseconds(0),
                 std::optional<std::string> out_path = std::nullopt) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  // The process id separates test programs running at the same time, the random number the calls
  // within one.
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(std::rand());
  const std::filesystem::path out_file = dir / ("korvel-soak-out-" + tag);
  const std::filesystem::path err_file = dir / ("korvel-soak-err-" + tag);
  const std::string out_target = out_path.value_or(out_file.string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Files rather than pipes: the child can write any amount while the parent sleeps or waits,
  // without blocking on a full pipe.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> argv_text = {KORVEL_SOAK};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of argv_text, which must outlive the spawn and not change after
  // this loop. posix_spawn takes non-const pointers, hence data(), and needs the null entry at the
  // end.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, KORVEL_SOAK, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  // posix_spawn returns its error instead of setting errno, and pid is meaningful only when it
  // returned 0, so nothing may be signalled or waited for here.
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << KORVEL_SOAK;
    return outcome;
  }
  // The child has not been waited for yet, so its pid cannot have passed to another process even
  // if it ended during the sleep.
  if (signal != 0) {
    std::this_thread::sleep_for(wait);
    ::kill(pid, signal);
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  outcome.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  // An output path given by the caller may be a device and is not read back. out_file does not
  // exist in that case, and removing a file that is not there is no error.
  if (!out_path) outcome.out = read_all(out_file);
  outcome.err = read_all(err_file);
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return outcome;
}

struct Interruption {
  const char* name;
  int signal;
};
// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const Interruption& i, std::ostream* os) { *os << i.name; }

class SoakInterrupted : public ::testing::TestWithParam<Interruption> {};

TEST_P(SoakInterrupted, EndsAfterTheRoundInProgressWithTheReportOfTheRoundsDone) {
  // So many rounds that the signal comes long before the campaign could end, and 1.5 s so that at
  // least one round is done by then; the bounds on "rounds" below check both.
  const Outcome o = run_soak({"--rounds", "100000000", "--json", KORVEL_CHUNK_ELF}, GetParam().signal,
                             std::chrono::milliseconds(1500));
  // Stops the test here, since the output of a child killed by the signal (status -1) need not be
  // JSON to parse.
  ASSERT_EQ(o.exit_status, 1) << "a campaign cut short exits 1, not by the signal; stderr: " << o.err;
  const nlohmann::json report = nlohmann::json::parse(o.out);
  EXPECT_EQ(report.at("interrupted"), true);
  EXPECT_EQ(report.at("ok"), false);
  const nlohmann::json& image = report.at("images").at(0);
  EXPECT_GE(image.at("rounds").get<std::uint64_t>(), 1U) << "the rounds done are reported";
  EXPECT_LT(image.at("rounds").get<std::uint64_t>(), 100000000U);
  EXPECT_EQ(image.at("unaccounted"), 0) << "the ledger of the rounds done closes";
  EXPECT_EQ(image.at("probes_answered"), image.at("probes")) << "the round in progress ended cleanly";
  EXPECT_NE(o.err.find("korvel-soak: interrupted"), std::string::npos) << o.err;
}

// Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
std::string signal_name(const ::testing::TestParamInfo<Interruption>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(Signals, SoakInterrupted,
                         ::testing::Values(Interruption{"SIGINT", SIGINT}, Interruption{"SIGTERM", SIGTERM}),
                         signal_name);

TEST(SoakReport, ThatCannotBeWrittenExitsThreeAndSaysWhy) {
  // "--seed=1" takes the place of "--json", so the second pass makes the same kind of run without
  // asking for JSON.
  for (const char* mode : {"--json", "--seed=1"}) {
    SCOPED_TRACE(mode);
    // On Linux, opening /dev/full succeeds and each write fails with "No space left on device", so
    // the error can show only once the report is written.
    const Outcome o = run_soak({"--rounds", "3", mode, KORVEL_CHUNK_ELF}, 0, {}, std::string("/dev/full"));
    EXPECT_EQ(o.exit_status, 3);
    EXPECT_NE(o.err.find("korvel-soak: cannot write the report: standard output: No space left on device"),
              std::string::npos)
        << o.err;
  }
}

class SoakMerge : public ::testing::Test {
 protected:
  // Shard K of 3 of a 30-round campaign, as --json writes it, in a file.
  std::filesystem::path shard(int k) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("korvel-soak-shard-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(k) + ".json");
    const Outcome o = run_soak({"--rounds", "30", "--seed", "11", "--shard", std::to_string(k) + "/3", "--json",
                                KORVEL_CHUNK_ELF, KORVEL_BYTE_ELF});
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value. Status 0 is
    // right although two shards are absent, as SoakRun::ok() asks for completeness only of a
    // merge.
    EXPECT_EQ(o.exit_status, 0) << "a shard alone passes; stderr: " << o.err;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a merge opens it.
    std::ofstream(path) << o.out;
    files_.push_back(path);
    return path;
  }
  // Runs after a failed ASSERT too, so the shard files do not pile up in the temporary directory.
  void TearDown() override {
    for (const auto& f : files_) std::filesystem::remove(f);
  }
  std::vector<std::filesystem::path> files_;
};

TEST_F(SoakMerge, SumsTheShardsIntoOneClosedLedgerPerImage) {
  const std::string a = shard(1).string(), b = shard(2).string(), c = shard(3).string();
  // Given out of order on purpose: the result must not depend on shard 1 coming first.
  const Outcome o = run_soak({"merge", "--json", c, a, b});
  ASSERT_EQ(o.exit_status, 0) << o.err;
  const nlohmann::json merged = nlohmann::json::parse(o.out);
  EXPECT_EQ(merged.at("campaign").at("complete"), true);
  EXPECT_EQ(merged.at("unaccounted"), 0);
  // Without this a report with an empty list would pass the loop below unchecked.
  ASSERT_EQ(merged.at("images").size(), 2U);
  for (const nlohmann::json& image : merged.at("images")) {
    // shard_rounds(30, K/3) is 10 for each shard, and 10 + 10 + 10 gives 30.
    EXPECT_EQ(image.at("rounds"), 30) << "the shards' rounds add up to the campaign's";
    EXPECT_EQ(image.at("unaccounted"), 0);
    EXPECT_EQ(image.at("offered"), image.at("board").at("rx_bytes"));
  }
}

TEST_F(SoakMerge, RefusesAShardTwiceAndFailsWithAShardMissing) {
  const std::string a = shard(1).string(), b = shard(2).string();
  // The third report repeats shard 1/3, which merge() refuses with a MergeError; here that is
  // status 2.
  const Outcome twice = run_soak({"merge", a, b, a});
  EXPECT_EQ(twice.exit_status, 2);
  EXPECT_NE(twice.err.find("shard 1/3 is given twice"), std::string::npos) << twice.err;
  // An absent shard does not make merge() throw: the merged run has 2 shards of a count of 3, so
  // it is not ok and the status is 1.
  const Outcome missing = run_soak({"merge", a, b});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_NE(missing.err.find("shards 3 of 3 are missing"), std::string::npos) << missing.err;
}

TEST_F(SoakMerge, RefusesAFileThatIsNoReport) {
  // An ELF image is not JSON, so parse_report() fails in the parser itself; the text looked for is
  // the prefix it puts before the parser's message.
  const Outcome o = run_soak({"merge", KORVEL_CHUNK_ELF});
  EXPECT_EQ(o.exit_status, 3);
  EXPECT_NE(o.err.find("not a korvel-soak report"), std::string::npos) << o.err;
}

}  // namespace
