// The log of accesses to peripheral addresses without a model, kept when
// the machine runs with Unmodelled::Log: one entry per register address,
// with its counts.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "korvel/emu/unmodelled.hpp"

namespace korvel::emu {

class UnmodelledLog {
 public:
  // One access by the instruction at `pc`; `value` is what a write stored.
  void record(std::uint32_t address, unsigned width, bool write, std::uint32_t value, std::uint32_t pc);
  // Every address logged, by rising address.
  std::vector<UnmodelledAccess> entries() const;
  void clear() { by_address_.clear(); }

 private:
  std::map<std::uint32_t, UnmodelledAccess> by_address_;
};

}  // namespace korvel::emu
