// The input sections that the GNU linker placed in an image, read from its
// map file (-Wl,-Map): which object file gave which allocated section, and
// how many bytes of it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace korvel::image {

// Object file (as the linker names it, archive members as lib.a(member.o))
// -> input section name -> size in bytes. Only allocated contributions of
// at least one byte are listed.
using Contributions = std::map<std::string, std::map<std::string, std::uint32_t>>;

// Throws std::runtime_error when the file cannot be read or has no memory map.
Contributions read_link_map(const std::filesystem::path& path);

}  // namespace korvel::image
