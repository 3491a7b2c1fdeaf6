#include "link_map.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace korvel::image {

namespace {

std::vector<std::string> split(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  for (std::string token; in >> token;) {
    tokens.push_back(token);
  }
  return tokens;
}

bool is_number(const std::string& token) { return token.rfind("0x", 0) == 0; }

}  // namespace

// In the memory map an input section is a line " <name> <address> <size>
// <file>", or, for a long name, " <name>" with the rest on the next line.
// Output sections start in the first column (the same way, unindented);
// those at address 0 (debug information, attributes) are not allocated.
// Symbols and assignments carry no size, patterns start with '*'.
Contributions read_link_map(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    throw std::runtime_error(path.string() + ": cannot open the link map");
  }
  Contributions result;
  bool in_map = false;
  std::optional<std::string> pending;  // a long input section name waiting for its line
  bool output_pending = false;         // a long output section name waiting for its address
  bool allocated = false;              // the current output section has an address
  for (std::string line; std::getline(in, line);) {
    if (!in_map) {
      in_map = line.rfind("Linker script and memory map", 0) == 0;
      continue;
    }
    const std::vector<std::string> tokens = split(line);
    if (!line.empty() && line[0] != ' ') {
      // An output section: ".name address size", or ".name" alone.
      pending.reset();
      output_pending = tokens.size() == 1 && line[0] == '.';
      if (tokens.size() >= 2 && is_number(tokens[1])) {
        allocated = std::stoul(tokens[1], nullptr, 16) != 0;
      }
      continue;
    }
    if (output_pending) {
      output_pending = false;
      if (!tokens.empty() && is_number(tokens[0])) {
        allocated = std::stoul(tokens[0], nullptr, 16) != 0;
        continue;
      }
    }
    std::string name;
    std::size_t first = 0;
    if (pending && tokens.size() >= 3 && is_number(tokens[0])) {
      name = *pending;
    } else if (line.size() > 1 && line[0] == ' ' && line[1] != ' ' && line[1] != '*' && !tokens.empty()) {
      name = tokens[0];
      first = 1;
      if (tokens.size() == 1) {
        pending = name;
        continue;
      }
    } else {
      pending.reset();
      continue;
    }
    pending.reset();
    if (tokens.size() < first + 3 || !is_number(tokens[first]) || !is_number(tokens[first + 1])) {
      continue;
    }
    const std::uint32_t address = static_cast<std::uint32_t>(std::stoul(tokens[first], nullptr, 16));
    const std::uint32_t size = static_cast<std::uint32_t>(std::stoul(tokens[first + 1], nullptr, 16));
    std::string file = tokens[first + 2];
    for (std::size_t i = first + 3; i < tokens.size(); ++i) {
      file += " " + tokens[i];
    }
    if (allocated && address != 0 && size != 0) {
      result[file][name] += size;
    }
  }
  if (!in_map) {
    throw std::runtime_error(path.string() + ": no memory map in the file");
  }
  return result;
}

}  // namespace korvel::image
