// The link words of protocol/link_counters.def read from the emulated board
// by their symbols, as korvel-link reads them through a debug port.
#pragma once

#include "korvel/emu/board.hpp"
#include "link_counters.hpp"

namespace korvel::board_stress {

// Every link word, in the table's order. Throws std::runtime_error naming
// the first word the image has no symbol (of 1 or 4 bytes) for.
link::CounterSnapshot board_counters(const emu::Board& board);

}  // namespace korvel::board_stress
