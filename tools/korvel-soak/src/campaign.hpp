// A seeded fault campaign on one image: rounds of request frames with line
// faults, core holds, a stuck transmitter and traffic during start-up, each
// round followed by a clean probe frame that must be acknowledged, with the
// byte ledger (ledger.hpp) kept throughout. The same image, seed and round
// count give the same campaign.
//
//   korvel::soak::CampaignReport r = korvel::soak::run_campaign("korvel_chunk.elf", {.rounds = 100, .seed = 7});
//   r.ok();   // no unaccounted byte, no halt or fault, every probe answered, no problem
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ledger.hpp"

namespace korvel::soak {

struct CampaignOptions {
  std::uint64_t rounds = 100;
  std::uint64_t seed = 1;
  // Asked before each round; true ends the campaign there, the round before
  // it complete, with the report of the rounds done.
  std::function<bool()> stop_requested;
};

// What the campaign put on the line and did to the board.
struct FaultCounts {
  std::uint64_t framing = 0;        // bytes sent with a low stop bit
  std::uint64_t noise = 0;          // bytes sent with a glitch in a data bit
  std::uint64_t on_terminators = 0; // of these, on a CR or LF
  std::uint64_t bursts = 0;         // runs of consecutive faulty bytes
  std::uint64_t holds = 0;          // the core held while the line goes on
  std::uint64_t holds_in_ack = 0;   // of these, while an acknowledgement was being sent
  std::uint64_t stuck_transmitter = 0;  // rounds with the transmitter stuck under traffic
  std::uint64_t start_ups = 0;      // resets with traffic from the first instant
};

struct CampaignReport {
  std::string image;
  std::uint64_t seed = 0;
  std::uint64_t rounds = 0;         // done
  std::uint64_t rounds_planned = 0;
  bool interrupted = false;         // stopped on request before the rounds planned
  std::uint64_t frames = 0;         // request frames sent, probes included
  std::uint64_t probes = 0;
  std::uint64_t probes_answered = 0;
  FaultCounts faults;
  LedgerTotals ledger;
  std::vector<std::string> problems;
  std::optional<std::string> stopped;  // a halt or fault report of the board, or a link that never settled
  double board_seconds = 0.0;
  double wall_seconds = 0.0;

  // Everything checked in the rounds done held (an interrupted campaign may
  // still be ok in this sense).
  bool ok() const {
    return ledger.unaccounted == 0U && !stopped && probes_answered == probes && problems.empty();
  }
};

// Loads the image into a board and finds the link words the ledger needs;
// throws std::runtime_error with a message naming the file, and for a
// missing symbol that symbol and what needs it.
void check_image(const std::filesystem::path& image);

// The campaign stops early after kMaxUnansweredProbes probes without their
// answer. Throws as check_image() does.
inline constexpr std::uint64_t kMaxUnansweredProbes = 10;
CampaignReport run_campaign(const std::filesystem::path& image, const CampaignOptions& options);

}  // namespace korvel::soak
