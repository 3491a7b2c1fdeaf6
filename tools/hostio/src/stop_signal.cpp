/*
 * Keeps the latest stop signal and a running count in two globals, written by one handler and read
 * by the query functions; nothing here clears them.
 */
#include "korvel/hostio/stop_signal.hpp"

#include <csignal>

namespace korvel::hostio {
namespace {

// volatile sig_atomic_t is what the language lets a handler write while the interrupted code reads
// it.
volatile std::sig_atomic_t g_stop_signal = 0;
volatile std::sig_atomic_t g_stop_count = 0;

extern "C" void on_stop_signal(int signal) {
  // A later signal replaces an earlier one: SIGINT followed by SIGTERM leaves SIGTERM here and a
  // count of 2.
  g_stop_signal = signal;
  g_stop_count = g_stop_count + 1;
}

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting poll() returns with EINTR
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGHUP, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

bool stop_requested() { return g_stop_signal != 0; }

int stop_signal() { return static_cast<int>(g_stop_signal); }

unsigned stop_count() { return static_cast<unsigned>(g_stop_count); }

}  // namespace korvel::hostio
