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

// A reason why the loaded image is not a korvel firmware image (a link word
// without its symbol, or of the wrong size), or nullopt when it is one.
std::optional<std::string> check_korvel_image(const korvel::emu::Board& board);

// One line per link word: "  name = value", names aligned.
void print_link_words(const korvel::emu::Board& board, std::ostream& out);

}  // namespace korvel::emu_cli
