// What one pass of a loop did to RAM, byte by byte, for the idle skip.
//
// RAM is one array of bytes (SRAM, then CCM RAM). The log keeps
// - every byte the pass read before it stored to it, with the value read;
// - every byte the pass stored to, with the value it held before the first
//   store (the hooks run before the access).
// A pass that reads no peripheral with a side effect and takes no exception
// is then a function of the registers at its start, the bytes it read and
// its peripheral reads: from any state that agrees on those it runs the
// same instructions and stores the same values.
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::emu {

class PassLog {
 public:
  struct Byte {
    std::uint32_t index;  // into RAM
    std::uint8_t value;

    bool operator==(const Byte&) const = default;
  };

  // More bytes than this in either list: the pass is not worth proving.
  static constexpr std::size_t kLimit = 1024;

  explicit PassLog(std::span<std::uint8_t> ram)
      : ram_(ram), read_mark_(ram.size(), 0U), write_mark_(ram.size(), 0U) {
    reads_.reserve(kLimit);
    writes_.reserve(kLimit);
  }

  void restart() {
    reads_.clear();
    writes_.clear();
    overflow_ = false;
    if (++generation_ == 0U) {  // marks of 4 G passes ago would look current
      std::fill(read_mark_.begin(), read_mark_.end(), 0U);
      std::fill(write_mark_.begin(), write_mark_.end(), 0U);
      generation_ = 1;
    }
  }

  // Before a load of `size` bytes at `index`.
  void read(std::uint32_t index, unsigned size) {
    if (!fits(index, size)) {
      return;
    }
    for (std::uint32_t i = index; i < index + size; ++i) {
      if (write_mark_[i] == generation_ || read_mark_[i] == generation_) {
        continue;  // its own store, or read before
      }
      read_mark_[i] = generation_;
      add(reads_, i);
    }
  }

  // Before a store of `size` bytes at `index`.
  void write(std::uint32_t index, unsigned size) {
    if (!fits(index, size)) {
      return;
    }
    for (std::uint32_t i = index; i < index + size; ++i) {
      if (write_mark_[i] != generation_) {
        write_mark_[i] = generation_;
        add(writes_, i);
      }
    }
  }

  // The pass touched more than the log holds, or memory outside RAM.
  bool overflowed() const { return overflow_; }

  // Whether every byte stored to holds its old value again.
  bool restored() const { return !overflow_ && hold(writes_); }

  // Whether RAM holds these values.
  bool hold(std::span<const Byte> bytes) const {
    for (const Byte& b : bytes) {
      if (ram_[b.index] != b.value) {
        return false;
      }
    }
    return true;
  }

  const std::vector<Byte>& reads() const { return reads_; }
  const std::vector<Byte>& writes() const { return writes_; }

 private:
  bool fits(std::uint32_t index, unsigned size) {
    if (index < ram_.size() && size <= ram_.size() - index) {
      return true;
    }
    overflow_ = true;
    return false;
  }

  void add(std::vector<Byte>& list, std::uint32_t index) {
    if (list.size() == kLimit) {
      overflow_ = true;
      return;
    }
    list.push_back(Byte{index, ram_[index]});
  }

  std::span<std::uint8_t> ram_;
  std::vector<std::uint32_t> read_mark_;
  std::vector<std::uint32_t> write_mark_;
  std::uint32_t generation_ = 1;
  std::vector<Byte> reads_;
  std::vector<Byte> writes_;
  bool overflow_ = false;
};

}  // namespace korvel::emu
