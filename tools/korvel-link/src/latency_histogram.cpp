/*
 * Counts latencies in buckets and answers quantiles by walking them upwards; bucket_of and
 * lower_edge must stay inverse to each other.
 */
#include "latency_histogram.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace korvel::link {

// 1500 has width 11, so shift is 1, top is 750 and the bucket is 1024 + 0 + 238 = 1262, shared
// with 1501. The largest value lands in 12287, the last bucket.
std::size_t LatencyHistogram::bucket_of(std::uint32_t value) {
  if (value < (1U << kExactBits)) return value;
  // The top kExactBits bits of the value: a power of two from 2^kExactBits
  // on, split into kSubBuckets.
  const auto width = static_cast<unsigned>(std::bit_width(value));  // 11 to 32
  const unsigned shift = width - kExactBits;                           // 1 to 22
  const std::uint32_t top = value >> shift;                            // 512 to 1023
  return (1U << kExactBits) + (shift - 1U) * kSubBuckets + (top - kSubBuckets);
}

// Undoes bucket_of: 1262 gives above 238, shift 1, top 750 and so 1500.
std::uint32_t LatencyHistogram::lower_edge(std::size_t bucket) {
  if (bucket < (1U << kExactBits)) return static_cast<std::uint32_t>(bucket);
  const std::size_t above = bucket - (1U << kExactBits);
  const auto shift = static_cast<unsigned>(above / kSubBuckets) + 1U;
  const auto top = static_cast<std::uint32_t>(above % kSubBuckets) + kSubBuckets;
  return top << shift;
}

void LatencyHistogram::add(std::uint32_t microseconds) {
  counts_[bucket_of(microseconds)] += 1U;
  count_ += 1U;
  max_ = std::max(max_, microseconds);
}

std::uint32_t LatencyHistogram::quantile(double fraction) const {
  if (count_ == 0) return 0;
  // The rank of the wanted value, rounded up: half of 3 values gives rank 2. Fraction 0 is raised
  // to rank 1, the smallest value.
  const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_));
  const auto rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    seen += counts_[b];
    if (seen >= rank) return std::min(lower_edge(b), max_);
  }
  return max_;
}

}  // namespace korvel::link
