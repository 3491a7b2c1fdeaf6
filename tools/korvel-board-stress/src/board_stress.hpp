// korvel-link stress's load test against the emulated board, with the host
// in board time: the host's frames go onto the board's RX line at the
// board time the host writes them, and the host sees each acknowledgement
// at the board time its last stop bit ends, then reacts after a fixed
// delay (0: at once). Nothing depends on the machine that runs it, so the
// same settings give the same counts on any machine.
#pragma once

#include <optional>

#include "korvel/emu/board.hpp"
#include "stress_plan.hpp"
#include "stress_run.hpp"

namespace korvel::board_stress {

struct BoardStressSettings {
  unsigned window = 1;                                    // frames in flight
  emu::Time ack_timeout = emu::kTicksPerSecond;           // a frame unanswered this long is missing
  emu::Time drain = emu::milliseconds(200);               // quiet watch for late answers at the end
  emu::Time host_delay = 0;                               // from an acknowledgement to the frame it lets go
};

// Sends every frame of `plan` to `board` (loaded, past its reset) the way
// korvel-link stress sends them to a serial device, and counts the answers
// as it does. Board seconds take the place of host seconds in the result
// (elapsed time, latency). A board that stops (a fault, a halt for good)
// ends the run, said in `lost`.
link::RunResult run_on_board(emu::Board& board, const BoardStressSettings& settings, link::FramePlan& plan);

// Runs the board until the firmware has armed USART1's receiver, at most
// `timeout`: false when it did not.
bool wait_until_receiving(emu::Board& board, emu::Time timeout);

}  // namespace korvel::board_stress
