#include "blind_spots.hpp"

#include <algorithm>
#include <optional>
#include <random>
#include <stdexcept>
#include <utility>

#include "korvel/protocol/frame.hpp"

namespace korvel::checksum {
namespace {

class Counter {
 public:
  explicit Counter(std::string_view frame) : original_(protocol::parse_request(frame)) {
    if (!original_) {
      throw std::invalid_argument("not a valid frame: " + std::string(frame));
    }
  }

  void count(std::string_view corrupted) {
    ++tally_.tried;
    const std::optional<protocol::Request> r = protocol::parse_request(corrupted);
    if (r) {
      ++tally_.undetected;
      if (r->sequence == original_->sequence && r->checksum == original_->checksum) {
        ++tally_.same_ack;
      }
    }
  }

  Tally tally() const { return tally_; }

 private:
  std::optional<protocol::Request> original_;
  Tally tally_;
};

void flip(std::string& text, std::size_t bit) {
  text[bit / 8] = static_cast<char>(static_cast<unsigned char>(text[bit / 8]) ^ (1U << (bit % 8)));
}

}  // namespace

const char* describe(Corruption c) {
  switch (c) {
    case Corruption::bit_flip: return "one bit flipped";
    case Corruption::replaced: return "one character replaced";
    case Corruption::adjacent_swap: return "two neighbouring characters swapped";
    case Corruption::any_swap: return "two characters swapped";
    case Corruption::dropped: return "one character dropped";
    case Corruption::doubled: return "one character doubled";
    case Corruption::two_bit_flips: return "two bits flipped";
  }
  return "unknown";
}

Tally& Tally::operator+=(const Tally& other) {
  tried += other.tried;
  undetected += other.undetected;
  same_ack += other.same_ack;
  return *this;
}

Tally measure(std::string_view frame, Corruption c) {
  Counter counter(frame);
  std::string text(frame);
  const std::size_t n = text.size();
  switch (c) {
    case Corruption::bit_flip:
      for (std::size_t bit = 0; bit < 8 * n; ++bit) {
        flip(text, bit);
        counter.count(text);
        flip(text, bit);
      }
      break;
    case Corruption::replaced:
      for (std::size_t i = 0; i < n; ++i) {
        const char kept = text[i];
        for (unsigned v = 0; v < 256; ++v) {
          if (static_cast<char>(v) != kept) {
            text[i] = static_cast<char>(v);
            counter.count(text);
          }
        }
        text[i] = kept;
      }
      break;
    case Corruption::adjacent_swap:
    case Corruption::any_swap:
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t last = (c == Corruption::adjacent_swap) ? std::min(i + 2, n) : n;
        for (std::size_t j = i + 1; j < last; ++j) {
          if (text[i] != text[j]) {
            std::swap(text[i], text[j]);
            counter.count(text);
            std::swap(text[i], text[j]);
          }
        }
      }
      break;
    case Corruption::dropped:
      for (std::size_t i = 0; i < n; ++i) {
        counter.count(std::string(frame.substr(0, i)) + std::string(frame.substr(i + 1)));
      }
      break;
    case Corruption::doubled:
      for (std::size_t i = 0; i < n; ++i) {
        counter.count(std::string(frame.substr(0, i + 1)) + std::string(frame.substr(i)));
      }
      break;
    case Corruption::two_bit_flips:
      for (std::size_t a = 0; a < 8 * n; ++a) {
        flip(text, a);
        for (std::size_t b = a + 1; b < 8 * n; ++b) {
          flip(text, b);
          counter.count(text);
          flip(text, b);
        }
        flip(text, a);
      }
      break;
  }
  return counter.tally();
}

std::vector<std::string> sample_frames(std::size_t count, std::uint64_t seed) {
  static constexpr std::string_view kHexDigits = "0123456789ABCDEF";
  std::mt19937_64 random(seed);
  std::vector<std::string> frames;
  frames.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // A number of 1 to 10 digits, each length as likely, within 32 bits.
    const int digits = std::uniform_int_distribution<int>(1, 10)(random);
    std::uint64_t low = 1;
    for (int d = 1; d < digits; ++d) {
      low *= 10;
    }
    const std::uint64_t high = std::min<std::uint64_t>(low * 10 - 1, 0xFFFFFFFFULL);
    const auto sequence =
        static_cast<std::uint32_t>(std::uniform_int_distribution<std::uint64_t>(digits == 1 ? 0 : low, high)(random));
    const std::size_t payload_digits = 2 * std::uniform_int_distribution<std::size_t>(0, 32)(random);
    std::string payload;
    for (std::size_t i = 0; i < payload_digits; ++i) {
      payload.push_back(kHexDigits[std::uniform_int_distribution<std::size_t>(0, 15)(random)]);
    }
    frames.push_back(protocol::request(sequence, payload));
  }
  return frames;
}

}  // namespace korvel::checksum
