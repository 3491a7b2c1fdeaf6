// The machine's data watchpoints: the ranges a debugger watches, matched
// against every load and store the core makes while any is set.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "cpu/core.hpp"
#include "korvel/emu/machine.hpp"

namespace korvel::emu {

class Watchpoints final : public cpu::AccessWatch {
 public:
  bool empty() const { return set_.empty(); }
  // Each watchpoint added counts once: the same range added twice needs
  // two removals.
  void add(const Watchpoint& w) { set_.push_back(w); }
  // Removes one watchpoint equal to `w`; false when there is none.
  bool remove(const Watchpoint& w);
  // The watchpoint the last matching access hit.
  const std::optional<Watchpoint>& last_hit() const { return last_hit_; }

  // Whether an access of `size` bytes at `address` touches a watched range
  // in the way it is watched; remembers the first watchpoint it hits.
  bool matches(std::uint32_t address, unsigned size, bool write) override;

  // The idle skip is off while watchpoints are set (a skipped pass makes
  // no accesses); whether it was on before the first.
  bool skip_was_on = false;

 private:
  std::vector<Watchpoint> set_;
  std::optional<Watchpoint> last_hit_;
};

}  // namespace korvel::emu
