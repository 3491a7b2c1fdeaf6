// The viewers' set-ups written beside a trace, so that it opens ready to
// read: a GTKWave save file (.gtkw) with the signals in named groups, and a
// PulseView session set-up (.pvs) with the UART decoder on the serial
// line's two wires. PulseView 0.4 has no groups of its own: it shows the
// signals in the trace's order, which keeps each group together.
//
//   gtkwave trace.gtkw
//   pulseview -i trace.vcd -s trace.pvs
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvel::emu_cli {

struct TraceSignal {
  std::string name;  // the VCD variable
  unsigned width = 1;
};

struct TraceGroup {
  std::string name;
  std::vector<TraceSignal> signals;  // in display order
};

struct TraceLayout {
  std::filesystem::path vcd;      // the trace, as the viewers are to find it
  std::string scope;              // the VCD scope of every signal
  std::vector<TraceGroup> groups;
  std::string uart_rx;            // the variables of the line's two wires
  std::string uart_tx;
  std::uint32_t baud = 115200;    // 8 data bits, no parity, one stop bit
};

// The text of a GTKWave save file: the dump file, then each group between
// a group-begin and a group-end marker; one-bit signals in binary, vectors
// in decimal.
std::string gtkwave_save(const TraceLayout& layout);

// The text of a PulseView session set-up (QSettings ini format, as
// PulseView 0.4 reads it with -s beside -i): the input file and one decode
// signal "USART1" running the uart decoder with rx and tx on the line's
// wires, at `baud`, 8N1. (PulseView applies a set-up before the VCD's
// channels exist, so settings of single channels, such as colours, would
// not hold.)
std::string pulseview_session(const TraceLayout& layout);

// Where a viewer's file for `trace` goes: the trace's name with
// `extension` (".gtkw", ".pvs") in place of its own.
std::filesystem::path beside(const std::filesystem::path& trace, const char* extension);

}  // namespace korvel::emu_cli
