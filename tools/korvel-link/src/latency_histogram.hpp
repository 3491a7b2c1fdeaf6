// Acknowledgement latencies of a load test in a fixed amount of memory:
// microseconds below 1024 exactly, larger values in buckets 1/512 of their
// size wide (within 0.2 %), the maximum exactly. A test of ten million
// frames keeps the same 100 KiB as one of ten.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace korvel::link {

class LatencyHistogram {
 public:
  void add(std::uint32_t microseconds);

  std::uint64_t count() const { return count_; }
  std::uint32_t max() const { return max_; }
  // The smallest value v such that at least `fraction` (0 to 1) of the
  // values are at most v, to the bucket's precision (its lower edge, never
  // above the maximum); 0 when there is none.
  std::uint32_t quantile(double fraction) const;

 private:
  static constexpr unsigned kExactBits = 10;                    // values below 1024 are exact
  static constexpr std::uint32_t kSubBuckets = 1U << (kExactBits - 1);  // 512 buckets per power of two above
  static constexpr std::size_t kBuckets = (1U << kExactBits) + (32U - kExactBits) * kSubBuckets;

  static std::size_t bucket_of(std::uint32_t value);
  static std::uint32_t lower_edge(std::size_t bucket);

  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t count_ = 0;
  std::uint32_t max_ = 0;
};

}  // namespace korvel::link
