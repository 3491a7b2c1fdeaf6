/*
 * Parses and prints the "K/N" form of a shard and derives its rounds and seed from it.
 */
#include "shard.hpp"

#include <charconv>

namespace korvel::soak {

namespace {

// The whole text has to be digits: "", "-1", "+1", "3x" and a value beyond 64 bits give nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Shard> parse_shard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> k = whole_number(text.substr(0, slash));
  const std::optional<std::uint64_t> n = whole_number(text.substr(slash + 1));
  // K >= 1 and K <= N also rule out N = 0, by which shard_rounds() would divide.
  if (!k || !n || *k < 1U || *k > *n || *n > kMaxShards) return std::nullopt;
  return Shard{*k, *n};
}

std::string to_string(const Shard& shard) {
  return std::to_string(shard.index) + "/" + std::to_string(shard.count);
}

// For 10 rounds in 3 shards base is 3 and extra 1, so the shares are 4, 3 and 3.
std::uint64_t shard_rounds(std::uint64_t rounds, const Shard& shard) {
  const std::uint64_t base = rounds / shard.count;
  const std::uint64_t extra = rounds % shard.count;  // the first `extra` shards run one more
  return base + (shard.index <= extra ? 1U : 0U);
}

std::uint64_t shard_seed(std::uint64_t seed, const Shard& shard) { return seed + (shard.index - 1U); }

}  // namespace korvel::soak
