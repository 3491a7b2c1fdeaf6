// The link words of protocol/link_counters.def, the variables a debugger
// reads by name, in the order the firmware declares them.
#pragma once

#include <span>
#include <string_view>

namespace korvel::python {

struct LinkWord {
  std::string_view name;
  bool one_byte = false;  // a uint8_t; else a 32-bit word
};

std::span<const LinkWord> link_words();

}  // namespace korvel::python
