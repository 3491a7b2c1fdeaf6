// Ctrl-C, SIGTERM and SIGHUP as a request to stop: the handler only sets a
// flag, and every wait of the library returns early once it is set, so the
// program unwinds normally and its destructors restore what they changed
// (a serial device's settings). SIGPIPE is ignored: a broken peer shows as
// a failed write.
#pragma once

namespace korvel::hostio {

// Installs the handlers, without SA_RESTART, so that a blocking poll()
// returns at once on a signal.
void install_stop_handlers();
bool stop_requested();
// The signal that asked to stop, 0 when none.
int stop_signal();
// How many stop signals have come: a wait that must still be done after a
// stop (reading the board's counters for the report) ends at the next one.
unsigned stop_count();

}  // namespace korvel::hostio
