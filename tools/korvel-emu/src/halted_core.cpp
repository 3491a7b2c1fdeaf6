#include "halted_core.hpp"

#include <algorithm>

#include "korvel/emu/board.hpp"
#include "korvel/emu/event_scheduler.hpp"

namespace korvel::emu_cli {

// The board library has no call for this yet (see the request in
// main.cpp): its time line is the scheduler of timed events, so the
// events due are dispatched and the clock is moved on directly. Writing a
// register afterwards (with its own value) tells the core that the world
// changed under it, so that the idle skip measures no loop pass across the
// jump.
void advance_line_only(korvel::emu::Board& board, korvel::emu::Time until) {
  auto* events = dynamic_cast<korvel::emu::EventScheduler*>(&board.scheduler());
  if (events == nullptr || until <= events->clock()) return;
  // Event by event, so that the clock stands at each event's time while
  // it runs and anything it schedules lands in order.
  while (events->next_time() <= until) {
    events->clock() = std::max(events->clock(), events->next_time());
    events->dispatch_until(events->clock());
  }
  events->clock() = until;
  board.set_reg(korvel::emu::CoreReg::R0, board.reg(korvel::emu::CoreReg::R0));
}

}  // namespace korvel::emu_cli
