/*
 * Snapshots, compares and clears the firmware's link variables. link_counters.def is expanded once
 * to read its words into a map and once to zero them, so a word added to that table is covered by
 * both. Variables outside the table need their own line in the reset.
 */
#include "link_state.h"

#include <cstring>
#include <sstream>

namespace korvel::test
{

Words link_words()
{
#define KORVEL_LINK_WORD(name, type, meaning) {#name, static_cast<uint32_t>(name)},
  return Words{
#include "link_counters.def"
  };
#undef KORVEL_LINK_WORD
}

std::string word_differences(const Words &expected, const Words &actual)
{
  std::ostringstream out;

  // The names come from expected, so a word erased from actual alone, or misspelt in expected, is
  // reported as missing.
  for (const auto &[name, value] : expected)
  {
    const auto found = actual.find(name);
    if (found == actual.end())
    {
      out << name << ": missing; ";
    }
    else if (found->second != value)
    {
      out << name << ": expected " << value << ", is " << found->second << "; ";
    }
  }
  return out.str();
}

void reset_link_state()
{
#define KORVEL_LINK_WORD(name, type, meaning) name = 0U;
#include "link_counters.def"
#undef KORVEL_LINK_WORD
  rx_byte = 0U;
  std::memset(idle_chunk, 0, sizeof idle_chunk);
  std::memset(rx_ring, 0, sizeof rx_ring);
  std::memset(line_buffer, 0, sizeof line_buffer);
}

} // namespace korvel::test
