// Board emulator benchmark.
//
//   korvel_bench <korvel_chunk.elf> <korvel_byte.elf> [--quick] [--report DIR]
//   korvel_bench <image.elf>... --profile-load [--load-seconds S]
//                                  (only the loaded run with the skip, S board
//                                   seconds, default 2, for a profiler)
//
// See bench_options.cpp for the command line, bench_report.hpp for the
// report.
//
// For each image, on one core, side by side in one run:
// - board seconds per wall second for an idle board and for a board under
//   back-to-back frames at full line rate, with and without the exact idle
//   skip, and the ratio between the two;
// - under that load: instructions in interrupt context per received byte,
//   the longest window with PRIMASK set (instructions), and the time from
//   the last stop bit of a request to the first start bit of its
//   acknowledgement;
// - under the same load with both timings of the emulator (one cycle per
//   instruction, and cycle-approximate time): cycles in interrupt context
//   per received byte, the share of the core's cycles the interrupts take
//   at that full line rate, and the acknowledgement latency.
// Wall times vary with the machine; the counts do not.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bench_options.hpp"
#include "bench_report.hpp"
#include "korvel/cli/exit_code.hpp"
#include "korvel/cli/message.hpp"
#include "korvel/cli/report_output.hpp"
#include "korvel/cli/version.hpp"
#include "korvel/emu/board.hpp"
#include "korvel/emu/peripherals/serial_line.hpp"
#include "korvel/emu/peripherals/usart.hpp"
#include "korvel/protocol/frame.hpp"

namespace {

using namespace korvel::emu;
using Clock = std::chrono::steady_clock;

constexpr unsigned kUsart1Exception = exception::irq(Usart::kIrq);

struct Load {
  double board_s = 0;
  double wall_s = 0;
  double rate() const { return board_s / wall_s; }
};

struct LoadFigures {
  Load run;
  std::uint64_t rx_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t acks = 0;
  std::uint64_t irq_instructions = 0;    // all handlers
  std::uint64_t usart_instructions = 0;  // USART1 handler only
  std::uint64_t longest_masked = 0;
  std::uint64_t skipped = 0;
  std::uint64_t total = 0;
  std::uint64_t irq_cycles = 0;    // all handlers, entry and return included
  std::uint64_t usart_cycles = 0;  // USART1 handler only
  std::uint64_t total_cycles = 0;
  IdleSkipStats skip;
  double latency_min_us = 0, latency_mean_us = 0, latency_max_us = 0;
  std::vector<double> latency_us;  // of every acknowledged request
};

void boot(Board& b, const char* image) {
  b.load_elf(image);
  b.run_for(milliseconds(10));
}

Load idle_run(const char* image, bool skip, double board_seconds) {
  Board b(BoardOptions{.idle_skip = skip});
  boot(b, image);
  const auto t0 = Clock::now();
  b.run_for(static_cast<Time>(board_seconds * static_cast<double>(kTicksPerSecond)));
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  return Load{board_seconds, wall};
}

// Requests back to back at full line rate for `board_seconds`: the host
// queues a little ahead of the line so that it never goes idle.
LoadFigures load_run(const char* image, bool skip, double board_seconds, Timing timing = Timing::Instructions) {
  // Every byte kept: the requests and their acknowledgements are paired below.
  Board b(BoardOptions{.idle_skip = skip, .timing = timing, .history_limit = korvel::emu::kUnlimitedHistory});
  boot(b, image);
  b.reset_counts();
  const std::uint32_t rx_before = b.read_u32("rx_bytes");
  const Time end = b.now() + static_cast<Time>(board_seconds * static_cast<double>(kTicksPerSecond));
  std::uint32_t seq = 0;
  std::vector<std::size_t> request_last_byte;  // index in host().sent() of each request's CR, which ends the line
  std::size_t queued_bytes = 0;
  const auto t0 = Clock::now();
  while (b.now() < end) {
    // Keep about 2 ms of bytes queued.
    while (queued_bytes < b.host().sent().size() + 24U) {
      const std::string line = korvel::protocol::request_line(seq++, "0A1B2C3D");
      b.send(line);
      queued_bytes += line.size();
      request_last_byte.push_back(queued_bytes - 2U);
    }
    b.run_for(std::min<Time>(milliseconds(1), end - b.now()));
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();

  LoadFigures f;
  f.run = Load{board_seconds, wall};
  f.rx_bytes = b.read_u32("rx_bytes") - rx_before;
  const InstructionCounts c = b.counts();
  f.irq_instructions = c.handler_total();
  f.usart_instructions = c.handler.contains(kUsart1Exception) ? c.handler.at(kUsart1Exception) : 0U;
  f.longest_masked = c.longest_masked_window;
  f.skipped = c.skipped;
  f.total = c.total;
  f.skip = b.machine().idle_skip_stats();
  const CycleCounts cycles = b.cycle_counts();
  f.irq_cycles = cycles.handler_total();
  f.usart_cycles = cycles.handler.contains(kUsart1Exception) ? cycles.handler.at(kUsart1Exception) : 0U;
  f.total_cycles = cycles.total;

  // Pair each request with the acknowledgement that echoes its number.
  const auto& sent = b.host().sent();
  const auto& tx = b.transmitted();
  std::vector<Time> ack_starts;
  std::vector<std::uint32_t> ack_seqs;
  std::string line;
  Time line_start = 0;
  for (const LineByte& t : tx) {
    if (line.empty()) {
      line_start = t.start;
    }
    line.push_back(static_cast<char>(t.value));
    if (line.ends_with("\r\n")) {
      if (auto ack = korvel::protocol::parse_ack(line)) {
        ack_starts.push_back(line_start);
        ack_seqs.push_back(ack->sequence);
      }
      line.clear();
    }
  }
  f.acks = ack_seqs.size();
  double sum = 0, lo = 1e30, hi = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < ack_seqs.size(); ++i) {
    const std::size_t idx = request_last_byte[ack_seqs[i]];
    if (idx >= sent.size()) {
      continue;
    }
    const double us = (static_cast<double>(ack_starts[i]) - static_cast<double>(sent[idx].end)) * 1e6 /
                      static_cast<double>(kTicksPerSecond);
    f.latency_us.push_back(us);
    sum += us;
    lo = std::min(lo, us);
    hi = std::max(hi, us);
    ++n;
  }
  f.frames = seq;
  if (n > 0) {
    f.latency_min_us = lo;
    f.latency_mean_us = sum / static_cast<double>(n);
    f.latency_max_us = hi;
  }
  return f;
}

std::string image_name(const std::filesystem::path& image) { return image.stem().string(); }

int run(const korvel::bench::Options& options) {
  std::vector<const char*> images;
  for (const std::filesystem::path& image : options.images) {
    images.push_back(image.c_str());
  }
  const bool quick = options.quick;
  const bool profile = options.profile_load;
  if (options.report) {
    korvel::bench::make_report_directory(*options.report);
  }
  if (profile) {
    // Only the loaded run with the skip, for a profiler.
    for (const char* image : images) {
      const LoadFigures f = load_run(image, true, options.load_seconds);
      std::printf("%s: %.2f board s per wall s under load; executed %llu (handlers %llu), skipped %llu\n", image,
                  f.run.rate(), static_cast<unsigned long long>(f.total - f.skipped),
                  static_cast<unsigned long long>(f.irq_instructions), static_cast<unsigned long long>(f.skipped));
      std::printf("  idle skip (from power-on): %llu snapshots, %llu proofs, %llu reused, %llu skips\n",
                  static_cast<unsigned long long>(f.skip.snapshots), static_cast<unsigned long long>(f.skip.proofs),
                  static_cast<unsigned long long>(f.skip.reuses), static_cast<unsigned long long>(f.skip.skips));
    }
    return 0;
  }
  const double skip_seconds = quick ? 1.0 : 4.0;
  const double plain_seconds = quick ? 0.1 : 0.5;

  std::printf("korvel board emulator, one core; board s per wall s (higher is faster)\n\n");
  std::printf("%-14s %-6s %12s %12s %8s\n", "image", "load", "with skip", "without", "ratio");
  std::vector<LoadFigures> loaded;
  std::vector<LoadFigures> loaded_cycles;  // the same load under cycle-approximate time
  std::vector<korvel::bench::ImageFigures> report;
  for (const char* image : images) {
    const std::string name = image_name(image);
    const Load idle_with = idle_run(image, true, skip_seconds * 4.0);
    const Load idle_without = idle_run(image, false, plain_seconds);
    std::printf("%-14s %-6s %12.2f %12.2f %8.1f\n", name.c_str(), "idle", idle_with.rate(), idle_without.rate(),
                idle_with.rate() / idle_without.rate());
    const LoadFigures with = load_run(image, true, skip_seconds);
    const LoadFigures without = load_run(image, false, plain_seconds);
    std::printf("%-14s %-6s %12.2f %12.2f %8.1f\n", name.c_str(), "frames", with.run.rate(), without.run.rate(),
                with.run.rate() / without.run.rate());
    loaded.push_back(with);
    loaded_cycles.push_back(load_run(image, true, skip_seconds, Timing::Cycles));
    std::vector<korvel::bench::TimingFigures> by_timing;
    for (const auto& [timing, f] : {std::pair{Timing::Instructions, with}, std::pair{Timing::Cycles, loaded_cycles.back()}}) {
      const double n = static_cast<double>(std::max<std::uint64_t>(f.rx_bytes, 1U));
      by_timing.push_back(korvel::bench::TimingFigures{
          .timing = std::string(to_string(timing)),
          .irq_cycles_per_byte = static_cast<double>(f.irq_cycles) / n,
          .usart_cycles_per_byte = static_cast<double>(f.usart_cycles) / n,
          .irq_share = static_cast<double>(f.irq_cycles) / static_cast<double>(std::max<std::uint64_t>(f.total_cycles, 1U)),
          .latency_us = f.latency_us,
      });
    }
    const double bytes = static_cast<double>(std::max<std::uint64_t>(with.rx_bytes, 1U));
    report.push_back(korvel::bench::ImageFigures{
        .name = name,
        .elf = image,
        .idle_with_skip = idle_with.rate(),
        .idle_without_skip = idle_without.rate(),
        .load_with_skip = with.run.rate(),
        .load_without_skip = without.run.rate(),
        .rx_bytes = with.rx_bytes,
        .acks = with.acks,
        .irq_per_byte = static_cast<double>(with.irq_instructions) / bytes,
        .usart_per_byte = static_cast<double>(with.usart_instructions) / bytes,
        .longest_masked = with.longest_masked,
        .latency_us = with.latency_us,
        .by_timing = std::move(by_timing),
    });
  }
  std::printf("\nunder back-to-back frames at 115200 baud (with skip; the counts are the same without):\n");
  std::printf("%-14s %10s %10s %10s %10s %10s %12s %22s\n", "image", "rx bytes", "acks", "irq/byte", "usart/byte",
              "masked max", "skipped %", "reply latency us");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const LoadFigures& f = loaded[i];
    const std::string name = image_name(images[i]);
    const double bytes = static_cast<double>(std::max<std::uint64_t>(f.rx_bytes, 1U));
    std::printf("%-14s %10llu %10llu %10.1f %10.1f %10llu %11.1f%% %6.1f / %5.1f / %5.1f\n", name.c_str(),
                static_cast<unsigned long long>(f.rx_bytes), static_cast<unsigned long long>(f.acks),
                static_cast<double>(f.irq_instructions) / bytes, static_cast<double>(f.usart_instructions) / bytes,
                static_cast<unsigned long long>(f.longest_masked),
                100.0 * static_cast<double>(f.skipped) / static_cast<double>(std::max<std::uint64_t>(f.total, 1U)),
                f.latency_min_us, f.latency_mean_us, f.latency_max_us);
  }
  std::printf("\nreply latency: from the end of the stop bit of the CR that ends a request (its LF follows\n"
              "and is swallowed) to the first start bit of its acknowledgement, min / mean / max;\n"
              "irq/byte: instructions in all handlers per received byte; usart/byte: in USART1_IRQHandler.\n");
  std::printf("\ninterrupt cost and acknowledgement latency by timing (same load, with skip):\n");
  std::printf("%-14s %-13s %12s %12s %10s %22s\n", "image", "timing", "irq cyc/byte", "usart cyc/b", "irq share",
              "reply latency us");
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::string name = image_name(images[i]);
    for (const auto& [timing, f] : {std::pair{Timing::Instructions, loaded[i]}, std::pair{Timing::Cycles, loaded_cycles[i]}}) {
      const double bytes = static_cast<double>(std::max<std::uint64_t>(f.rx_bytes, 1U));
      std::printf("%-14s %-13s %12.1f %12.1f %9.2f%% %6.1f / %5.1f / %5.1f\n", name.c_str(),
                  std::string(to_string(timing)).c_str(), static_cast<double>(f.irq_cycles) / bytes,
                  static_cast<double>(f.usart_cycles) / bytes,
                  100.0 * static_cast<double>(f.irq_cycles) / static_cast<double>(std::max<std::uint64_t>(f.total_cycles, 1U)),
                  f.latency_min_us, f.latency_mean_us, f.latency_max_us);
    }
  }
  std::printf("\ncycles: core clock (HCLK, 72 MHz) cycles, one per instruction under instructions timing;\n"
              "irq share: cycles in all handlers (exception entry and return included) of all the core's\n"
              "cycles while bytes arrive back to back at the full line rate.\n");
  if (options.report) {
    korvel::bench::write_report(*options.report, report);
    std::printf("\nreport: %s\n", (*options.report / "bench-report.md").c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using korvel::cli::ExitCode;
  using korvel::cli::status;
  const auto say = [](const std::string& text) { std::fputs(korvel::cli::message_line("korvel_bench", text).c_str(), stderr); };
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (const auto shown = korvel::cli::answer_version(args, "korvel_bench")) return *shown;
  const auto parsed = korvel::bench::parse_options(args);
  if (const auto* error = std::get_if<std::string>(&parsed)) {
    say(*error + " (see korvel_bench --help)");
    return status(ExitCode::bad_arguments);
  }
  const auto& options = std::get<korvel::bench::Options>(parsed);
  if (options.help) {
    if (const auto failed = korvel::cli::write_report(STDOUT_FILENO, "standard output", korvel::bench::usage(),
                                                      std::chrono::seconds(10))) {
      say("cannot print the help: " + *failed);
      return status(ExitCode::cannot_run);
    }
    return status(ExitCode::success);
  }
  int result = status(ExitCode::success);
  try {
    result = run(options);
  } catch (const std::exception& e) {
    say(e.what());
    return status(ExitCode::cannot_run);
  }
  // The figures went out through stdio: a full disk or a closed pipe shows here.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    say(std::string("cannot write the figures: standard output: ") + std::strerror(errno));
    return status(ExitCode::cannot_run);
  }
  return result;
}
