// The table of link words, from protocol/link_counters.def.
#include "link_words.hpp"

#include <array>

namespace korvel::python {

namespace {

constexpr std::array kLinkWords{
#define KORVEL_LINK_WORD(name, type, meaning) LinkWord{#name, std::string_view(type).ends_with("uint8_t")},
#include "protocol/link_counters.def"
#undef KORVEL_LINK_WORD
};

}  // namespace

std::span<const LinkWord> link_words() { return kLinkWords; }

}  // namespace korvel::python
