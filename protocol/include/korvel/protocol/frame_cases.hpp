// The shared table of lines and what the board does with each one
// (protocol/frame_cases.def), as C++ data for the tests.
//
//   for (const auto& c : korvel::protocol::kFrameCases) { ... c.line, c.rule, c.reply ... }
#pragma once

#include <string_view>

#include "korvel/protocol/frame.hpp"

namespace korvel::protocol {

struct FrameCase {
  std::string_view line;   // without terminator
  FrameRule rule;          // accepted, or the first rule the line breaks
  std::string_view reply;  // the acknowledgement without CR LF; empty when none
};

inline constexpr FrameCase kFrameCases[] = {
#define KORVEL_FRAME_CASE(line, rule, reply) FrameCase{std::string_view(line, sizeof(line) - 1U), FrameRule::rule, reply},
#include "frame_cases.def"
#undef KORVEL_FRAME_CASE
};

}  // namespace korvel::protocol
