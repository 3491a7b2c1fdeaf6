// korvel-emu: runs a firmware image on the emulated board and makes
// the board reachable as a real one is: its serial line on a
// pseudo-terminal, standard input and output or TCP, a GDB server, and a
// signal trace. See --help.
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "board_trace.hpp"
#include "emulator_loop.hpp"
#include "fault_plan.hpp"
#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"
#include "korvel/cli/version.hpp"
#include "korvel/emu/board.hpp"
#include "link_words.hpp"
#include "options.hpp"
#include "posix_io.hpp"
#include "serial_port.hpp"

namespace {

using namespace korvel::emu_cli;
using korvel::cli::ExitCode;
using korvel::cli::status;

constexpr auto kReportTimeout = std::chrono::seconds(10);
// How long the messages still waiting at exit may take to leave.
constexpr auto kMessagesAtExit = std::chrono::seconds(1);

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
}

// Standard input, output and error that were closed when the program
// started are opened on /dev/null, before anything else takes their
// numbers: otherwise the trace file could become descriptor 1 and the
// board's replies on --serial stdio would be written into it.
bool reserve_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number, which is `fd`: the ones below are open.
    const int null = ::open("/dev/null", O_RDWR);
    if (null != fd) return false;
  }
  return true;
}

// A readable file, or the reason it is not. Nothing is opened here, so a
// FIFO given as the image cannot block the start; the loader refuses what
// is not a regular file.
std::optional<std::string> unreadable(const std::filesystem::path& path) {
  if (::access(path.c_str(), R_OK) != 0) return std::string(std::strerror(errno));
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return std::string("is a directory");
  return std::nullopt;
}

// Board seconds as board time, to the nearest tick.
korvel::emu::Time board_time(double seconds) {
  return static_cast<korvel::emu::Time>(std::llround(seconds * static_cast<double>(korvel::emu::kTicksPerSecond)));
}

class Program {
 public:
  explicit Program(korvel::cli::Messages& messages) : messages_(messages) {}

  int fail(ExitCode code, const std::string& message) {
    messages_.say(message);
    return status(code);
  }

  int run(const Options& options);

 private:
  // The link words after the run, where the report goes; false when it
  // could not be written.
  bool write_counters(const korvel::emu::Board& board, const Options& options, bool stdout_is_line);

  // The accesses to peripherals without a model, one message a register.
  void say_unmodelled(const korvel::emu::Board& board);

  korvel::cli::Messages& messages_;
};

void Program::say_unmodelled(const korvel::emu::Board& board) {
  const auto accesses = board.unmodelled_accesses();
  messages_.say(accesses.empty() ? std::string("no access to a peripheral address without a model")
                                 : std::to_string(accesses.size()) + " peripheral register" +
                                       (accesses.size() == 1U ? "" : "s") + " without a model accessed:");
  for (const auto& access : accesses) messages_.say("unmodelled " + korvel::emu::describe(access));
}

bool Program::write_counters(const korvel::emu::Board& board, const Options& options, bool stdout_is_line) {
  std::ostringstream text;
  text << "korvel-emu: link words of " << options.image.filename().string() << ":\n";
  print_link_words(board, text);
  // With the serial line on standard output the report goes to standard
  // error, after the messages before it.
  const int fd = stdout_is_line ? STDERR_FILENO : STDOUT_FILENO;
  if (stdout_is_line) messages_.drain(kMessagesAtExit);
  const auto error =
      korvel::cli::write_report(fd, stdout_is_line ? "standard error" : "standard output", text.str(), kReportTimeout);
  if (!error) return true;
  messages_.say("cannot write the link words: " + *error);
  return false;
}

int Program::run(const Options& options) {
  if (const auto why = unreadable(options.image)) {
    return fail(ExitCode::cannot_run, "cannot read " + options.image.string() + ": " + *why);
  }
  korvel::emu::BoardOptions board_options;
  board_options.hse_present = !options.no_crystal;
  board_options.timing = options.timing;
  board_options.unmodelled = options.unmodelled;
  // The idle skip is on; a trace switches it off inside its window.
  korvel::emu::Board board(board_options);
  try {
    board.load_elf(options.image);
  } catch (const std::exception& e) {
    // The loader's message may start with the file's name already.
    std::string why = e.what();
    const std::string prefix = options.image.string() + ": ";
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return fail(ExitCode::cannot_run, options.image.string() + " is not an ARM image: " + why);
  }
  if (const auto why = options.counters ? check_link_words(board) : std::nullopt) {
    return fail(ExitCode::cannot_run,
                options.image.string() + ": --counters reads korvel's link words by their symbols: " + *why);
  }

  std::unique_ptr<SerialPort> serial;
  std::unique_ptr<TcpListener> gdb;
  std::unique_ptr<BoardTrace> trace;
  try {
    serial = open_serial(options.serial);
    if (options.gdb_port) gdb = std::make_unique<TcpListener>(*options.gdb_port);
    if (options.vcd) {
      TraceSettings trace_settings{options.gdb_wait, options.vcd_exception_vector, board_time(options.vcd_from),
                                   korvel::emu::kNever, options.vcd_limit};
      if (options.vcd_until) trace_settings.until = board_time(*options.vcd_until);
      trace = std::make_unique<BoardTrace>(board, *options.vcd, options.image, trace_settings, messages_);
    }
  } catch (const std::exception& e) {
    return fail(ExitCode::cannot_run, e.what());
  }

  // Messages go to standard error; standard output is the serial line's
  // when --serial stdio is chosen.
  const bool stdout_is_line = options.serial.kind == SerialChoice::Kind::Stdio;
  messages_.say(options.image.filename().string() + (options.fast ? " as fast as possible" : " in real time") +
                (options.no_crystal ? ", no crystal" : ""));
  if (options.serial.kind != SerialChoice::Kind::None) messages_.say("serial on " + serial->where());
  if (gdb) messages_.say("gdb on 127.0.0.1:" + std::to_string(gdb->port()));
  if (options.gdb_wait) messages_.say("the core waits at reset for the debugger to continue");

  FaultPlan faults(options.framing_on, options.noise_on, options.framing_rate, options.noise_rate, options.seed);
  LoopSettings settings;
  settings.fast = options.fast;
  settings.hold_at_reset = options.gdb_wait;
  if (options.time_limit) {
    // At least one tick: the shortest limit the options take is far above one.
    settings.time_limit = std::max<korvel::emu::Time>(1, board_time(*options.time_limit));
  }

  EmulatorLoop loop(board, settings, *serial, faults, gdb.get(), trace.get(), messages_);
  const LoopEnd end = loop.run(g_stop);
  if (trace) trace->finish(board.now());
  serial->flush();

  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%g", korvel::emu::to_seconds(board.now()));
  messages_.say(std::string("stopped at ") + seconds + " s of board time (" +
                (end == LoopEnd::TimeLimit ? "time limit" : end == LoopEnd::Signal ? "signal" : "fault") + ")");
  if (options.unmodelled == korvel::emu::Unmodelled::Log) say_unmodelled(board);
  if (options.counters && !write_counters(board, options, stdout_is_line)) return status(ExitCode::cannot_run);
  return end == LoopEnd::Fault ? status(ExitCode::did_not_hold) : status(ExitCode::success);
}

}  // namespace

int main(int argc, char** argv) {
  if (!reserve_standard_descriptors()) return status(ExitCode::cannot_run);
  korvel::cli::Messages messages("korvel-emu");
  Program program(messages);
  int exit_status = 0;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (const auto shown = korvel::cli::answer_version(args, "korvel-emu")) return *shown;
  const auto parsed = parse_options(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    exit_status = program.fail(ExitCode::bad_arguments, *error + " (see korvel-emu --help)");
  } else if (std::get<Options>(parsed).help) {
    if (const auto failed = korvel::cli::write_report(STDOUT_FILENO, "standard output", usage(), kReportTimeout)) {
      exit_status = program.fail(ExitCode::cannot_run, "cannot print the help: " + *failed);
    }
  } else {
    install_signal_handlers();
    try {
      exit_status = program.run(std::get<Options>(parsed));
    } catch (const std::exception& e) {
      exit_status = program.fail(ExitCode::cannot_run, e.what());
    }
  }
  messages.drain(kMessagesAtExit);
  return exit_status;
}
