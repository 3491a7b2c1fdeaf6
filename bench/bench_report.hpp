// The benchmark's figures as a report a person reads at a glance: a
// Markdown file with the figures of each image and the flash and RAM of
// each of its modules, and tab-separated data from which
// bench/plot_report.py draws the plot the Markdown shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::bench {

// Instructions in USART1 context per received byte under back-to-back
// frames that each image must stay within.
constexpr double usart_instructions_per_byte_target(std::string_view image) {
  return image == "korvel_byte" ? 110.0 : 50.0;
}

// The same load under one timing of the emulator (see korvel::emu::Timing).
struct TimingFigures {
  std::string timing;                // "instructions" or "cycles"
  double irq_cycles_per_byte = 0;    // core cycles in all handlers per received byte
  double usart_cycles_per_byte = 0;  // in USART1_IRQHandler
  double irq_share = 0;              // of all core cycles, 0 to 1
  std::vector<double> latency_us;    // reply latency of every acknowledged request
};

// What one image measured, as the report shows it.
struct ImageFigures {
  std::string name;                 // korvel_chunk, korvel_byte
  std::filesystem::path elf;        // its linker map lies beside it as .map
  double idle_with_skip = 0;        // board s per wall s
  double idle_without_skip = 0;
  double load_with_skip = 0;
  double load_without_skip = 0;
  std::uint64_t rx_bytes = 0;       // under back-to-back frames
  std::uint64_t acks = 0;
  double irq_per_byte = 0;          // instructions in all handlers per received byte
  double usart_per_byte = 0;        // instructions in USART1_IRQHandler per received byte
  std::uint64_t longest_masked = 0; // instructions with PRIMASK set, longest window
  std::vector<double> latency_us;   // reply latency of every acknowledged request
  std::vector<TimingFigures> by_timing;
};

// Creates the report's directory if it is missing; throws
// std::runtime_error when it cannot. The benchmark calls it before it
// measures, so a bad directory is reported at once.
void make_report_directory(const std::filesystem::path& dir);

// Writes bench-report.md, bench-latency.tsv, bench-figures.tsv and
// bench-timing.tsv (core cycles per byte under each timing) into
// `dir` (created if missing). Throws std::runtime_error when a file cannot
// be written or a linker map cannot be read.
void write_report(const std::filesystem::path& dir, std::span<const ImageFigures> images);

}  // namespace korvel::bench
