#include "link_words.hpp"

#include <algorithm>
#include <array>
#include <iomanip>

#include "korvel/emu/hex.hpp"
#include "korvel/emu/board.hpp"

namespace korvel::emu_cli {
namespace {

constexpr LinkWord kLinkWords[] = {
#define KORVEL_LINK_WORD(name, type, meaning) {#name, type, meaning},
#include "link_counters.def"
#undef KORVEL_LINK_WORD
};

// Bytes of a link word's type: the firmware declares only 32-bit words
// and 8-bit flags.
std::size_t size_of(std::string_view type) { return type.ends_with("uint8_t") ? 1 : 4; }

// The firmware keeps its link words in SRAM; a symbol elsewhere (a crafted
// image, or one whose word lies at the top of the address space) is not one.
bool in_sram(std::uint32_t address, std::size_t size) {
  using korvel::emu::kSramBase;
  using korvel::emu::kSramSize;
  return address >= kSramBase && address - kSramBase < kSramSize && size <= kSramSize - (address - kSramBase);
}

}  // namespace

std::span<const LinkWord> link_words() { return kLinkWords; }

std::optional<std::string> check_link_words(const korvel::emu::Board& board) {
  for (const LinkWord& word : kLinkWords) {
    const auto symbol = board.symbol(word.name);
    if (!symbol) return "no symbol '" + std::string(word.name) + "'";
    if (symbol->function || symbol->size != size_of(word.type)) {
      return "'" + std::string(word.name) + "' is not a " + std::string(word.type);
    }
    if (!in_sram(symbol->address, symbol->size)) {
      return "link word '" + std::string(word.name) + "' at " + korvel::emu::format_hex(symbol->address) + " lies outside SRAM";
    }
  }
  return std::nullopt;
}

void print_link_words(const korvel::emu::Board& board, std::ostream& out) {
  std::size_t width = 0;
  for (const LinkWord& word : kLinkWords) width = std::max(width, word.name.size());
  for (const LinkWord& word : kLinkWords) {
    out << "  " << std::left << std::setw(static_cast<int>(width)) << word.name << " = ";
    const auto symbol = board.symbol(word.name);
    if (!symbol || !in_sram(symbol->address, symbol->size)) {
      out << "(not in SRAM)\n";  // check_link_words refuses such an image before it runs
      continue;
    }
    const std::vector<std::uint8_t> bytes = board.read_memory(symbol->address, symbol->size);
    std::uint32_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
    out << value << '\n';
  }
  out.flush();
}

}  // namespace korvel::emu_cli
