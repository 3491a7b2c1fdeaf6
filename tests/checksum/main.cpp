// korvel-checksum-spots: prints, as a Markdown table, the share of single
// corruptions of valid frames that the 8-bit sum lets through.
//
//   korvel-checksum-spots [--frames N] [--seed S]
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "blind_spots.hpp"

namespace {

// Draws one seeded sample of frames, then for each corruption class adds up a Tally over that
// whole sample and prints a table row of counts and percentages. Because the rows share the
// sample, their shares refer to the same frames. Options are read by hand: a bad value or an
// unknown argument ends with status 2, a request for help with 0, and an exception while sampling
// or measuring with 1.
int usage() {
  std::fprintf(stderr, "usage: korvel-checksum-spots [--frames N] [--seed S]\n");
  return 2;
}

bool parse_count(const char* text, std::uint64_t& value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 10);
  // On its own strtoull would wrap "-5" to a huge number, stop at the x of "12x" and return 0 for
  // an empty text. These tests turn each of them, and an overflow through errno, into a failure
  // that leaves value as it was.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-') {
    return false;
  }
  value = v;
  return true;
}

double percent(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t frames = 1000;
  std::uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "--frames" || arg == "--seed") && i + 1 < argc) {
      // The increment moves i to the option's value, so the message below finds the option's name
      // at i - 1. Zero is refused for --frames but taken for --seed.
      if (!parse_count(argv[++i], arg == "--frames" ? frames : seed) || (arg == "--frames" && frames == 0)) {
        std::fprintf(stderr, "korvel-checksum-spots: %s needs a positive whole number, not \"%s\"\n", argv[i - 1],
                     argv[i]);
        return 2;
      }
    } else if (arg == "--help" || arg == "-h") {
      (void)usage();
      return 0;
    } else {
      return usage();
    }
  }

  try {
    const auto sample = korvel::checksum::sample_frames(frames, seed);
    std::printf("%lu valid frames drawn with seed %lu; every corruption of each class tried on each frame.\n\n",
                static_cast<unsigned long>(frames), static_cast<unsigned long>(seed));
    std::printf("| corruption | tried | undetected | share undetected | same acknowledgement | share |\n");
    std::printf("|---|---:|---:|---:|---:|---:|\n");
    for (const korvel::checksum::Corruption c : korvel::checksum::kCorruptions) {
      korvel::checksum::Tally total;
      for (const std::string& frame : sample) {
        total += korvel::checksum::measure(frame, c);
      }
      std::printf("| %s | %llu | %llu | %.4f %% | %llu | %.4f %% |\n", korvel::checksum::describe(c),
                  static_cast<unsigned long long>(total.tried), static_cast<unsigned long long>(total.undetected),
                  percent(total.undetected, total.tried), static_cast<unsigned long long>(total.same_ack),
                  percent(total.same_ack, total.tried));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel-checksum-spots: %s\n", e.what());
    return 1;
  }
  return 0;
}
