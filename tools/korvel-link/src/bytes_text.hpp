// Bytes of the line shown to a person: readable text with \r, \n and \xNN
// for the rest, and the hexadecimal bytes ("41 2C 31").
#pragma once

#include <string>
#include <string_view>

namespace korvel::link {

std::string readable(std::string_view bytes);
std::string hex_bytes(std::string_view bytes);

}  // namespace korvel::link
