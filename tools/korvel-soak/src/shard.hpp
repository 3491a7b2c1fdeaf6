// A campaign cut into shards that run apart (the array jobs of a batch
// system) and merge into one ledger: shard K of N runs its share of the
// rounds, on a seed of its own.
//
//   const Shard s = *parse_shard("3/8");
//   shard_rounds(100000, s);   // 12500 (the shares of the eight add up to 100000)
//   shard_seed(7, s);          // 9: seed + K - 1
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::soak {

struct Shard {
  std::uint64_t index = 1;  // K, from 1 to count
  std::uint64_t count = 1;  // N
  bool operator==(const Shard&) const = default;
  auto operator<=>(const Shard&) const = default;
};

// "K/N" with 1 <= K <= N <= kMaxShards, or nullopt.
inline constexpr std::uint64_t kMaxShards = 100000;
std::optional<Shard> parse_shard(std::string_view text);
std::string to_string(const Shard& shard);  // "K/N"

// The shard's share of `rounds`: the shares of the N shards add up to
// `rounds` and differ by at most one.
std::uint64_t shard_rounds(std::uint64_t rounds, const Shard& shard);
// The seed shard K runs on: seed + K - 1 (modulo 2^64), so that shard 1 of 1
// is the campaign unsharded.
std::uint64_t shard_seed(std::uint64_t seed, const Shard& shard);

}  // namespace korvel::soak
