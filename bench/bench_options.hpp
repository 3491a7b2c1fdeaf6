// The command line of korvel_bench, parsed by CLI11.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvel::bench {

struct Options {
  std::vector<std::filesystem::path> images;
  bool quick = false;                             // shorter runs
  bool profile_load = false;                      // only the loaded run with the skip, for a profiler
  double load_seconds = 2.0;                      // board seconds of that run
  std::optional<std::filesystem::path> report;    // directory for the Markdown report and its plot data
  bool help = false;
};

// The options (arguments without the program name), or a one-line message
// saying what is wrong; --help gives Options with `help` set.
std::variant<Options, std::string> parse_options(std::span<const std::string_view> args);

// The text of --help, ending with the exit-code table.
std::string usage();

}  // namespace korvel::bench
