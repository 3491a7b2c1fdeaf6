// The link words of the firmware (protocol/link_counters.def), read from
// the running board by their symbol names.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace korvel::emu {
class Board;
}

namespace korvel::emu_cli {

struct LinkWord {
  std::string_view name;
  std::string_view type;     // as the firmware declares it
  std::string_view meaning;
};

std::span<const LinkWord> link_words();

// Why the loaded image's link words cannot be read (a link word without
// its symbol, of the wrong size or outside SRAM), or nullopt when every one
// can. Only what reads them needs them: any other image runs.
std::optional<std::string> check_link_words(const korvel::emu::Board& board);

// One line per link word (of an image that check_link_words accepts): "  name = value", names aligned.
void print_link_words(const korvel::emu::Board& board, std::ostream& out);

}  // namespace korvel::emu_cli
