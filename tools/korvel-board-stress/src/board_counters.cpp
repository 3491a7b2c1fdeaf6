/*
 * Fills a snapshot by looking up each entry of the link word table among the board's symbols and
 * reading the board's memory at the address found.
 */
#include "board_counters.hpp"

#include <stdexcept>
#include <string>

namespace korvel::board_stress {

link::CounterSnapshot board_counters(const emu::Board& board) {
  link::CounterSnapshot s;
  for (std::size_t i = 0; i < link::kLinkWordCount; ++i) {
    const std::string_view name = link::kLinkWords[i].name;
    const auto symbol = board.symbol(name);
    // A function of that name is refused, and so is a size such as 2, because the read below knows
    // only one-byte and four-byte words.
    if (!symbol || symbol->function || (symbol->size != 1 && symbol->size != 4)) {
      throw std::runtime_error("no link word '" + std::string(name) +
                               "' among the image's symbols: the ledger reads korvel's link words, so it needs a "
                               "korvel image");
    }
    s.values[i] = symbol->size == 1 ? board.read_u8(symbol->address) : board.read_u32(symbol->address);
  }
  return s;
}

}  // namespace korvel::board_stress
