// Board time passing while a debugger holds the core halted: the
// peripherals and the serial line go on (bytes that arrive end in an
// overrun, as on a real board), the core executes nothing and takes no
// exception; interrupts that become pending stay pending until it runs.
#pragma once

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu {
class Board;
}

namespace korvel::emu_cli {

// Advances board time to `until` (later than now) with the core halted.
void advance_line_only(korvel::emu::Board& board, korvel::emu::Time until);

}  // namespace korvel::emu_cli
