// A firmware image run on the board under host traffic, with every
// instruction of the core held to the Unicorn oracle (image_lockstep.hpp)
// from power-on until enough are compared.
//
//   const ImageCampaignReport r = run_image_campaign(
//       {.image = "korvel_byte.elf", .instructions = 2'000'000, .seed = 1, .traffic = Traffic::Faults});
//   r.lockstep.mismatches();   // 0: no difference outside the known-differences table
//   std::puts(r.summary().c_str());
//
// The same image, seed, traffic and count give the same run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "image_lockstep.hpp"
#include "korvel/emu/timing.hpp"

namespace korvel::emu::cpu::lockstep {

enum class Traffic : std::uint8_t {
  Load,    // requests back to back at the full line rate
  Faults,  // rounds of requests with framing and noise errors (single, in bursts, on
           // terminators), bad lines, core holds, a stuck transmitter and resets with
           // traffic from the first instant, each round followed by a clean probe frame
};

std::string_view to_string(Traffic traffic);

struct ImageCampaignOptions {
  std::filesystem::path image;
  std::uint64_t instructions = 1'000'000;  // compared, at least (the run stops at the next slice after)
  std::uint64_t seed = 1;                  // of the traffic
  Traffic traffic = Traffic::Load;
  Timing timing = Timing::Instructions;  // how the board's time follows the code
  std::size_t examples_kept = 20;
};

struct ImageCampaignReport {
  std::string image;  // the file name
  Traffic traffic = Traffic::Load;
  Timing timing = Timing::Instructions;
  ImageLockstepReport lockstep;
  std::uint64_t frames = 0;  // requests sent
  std::uint64_t bytes_transmitted = 0;  // by the board
  std::uint64_t handler_instructions = 0;  // of those executed, in handler mode
  std::uint64_t rounds = 0;                // fault rounds
  std::uint64_t line_faults = 0;           // bytes sent with a framing or noise error
  std::uint64_t holds = 0;
  std::uint64_t stuck_rounds = 0;
  std::uint64_t resets = 0;
  std::uint64_t probes = 0;
  std::uint64_t probes_answered = 0;
  double board_seconds = 0.0;
  double wall_seconds = 0.0;
  std::optional<std::string> stopped;  // the board stopped for good: why

  // No difference outside the table, the board never stopped, every probe answered.
  bool ok() const { return lockstep.mismatches() == 0U && !stopped && probes_answered == probes; }
  std::string summary() const;
};

// Throws std::runtime_error for a file that is not an image.
ImageCampaignReport run_image_campaign(const ImageCampaignOptions& options);

}  // namespace korvel::emu::cpu::lockstep
