// Data watchpoints: matching accesses against the watched ranges, and the
// Machine's calls that set them.
#include "watchpoints.hpp"

#include <algorithm>
#include <stdexcept>

#include "machine_impl.hpp"

namespace korvel::emu {
namespace {

bool watches(WatchKind kind, bool write) {
  switch (kind) {
    case WatchKind::Write: return write;
    case WatchKind::Read: return !write;
    case WatchKind::Access: return true;
  }
  return false;
}

}  // namespace

bool Watchpoints::remove(const Watchpoint& w) {
  const auto it = std::find(set_.begin(), set_.end(), w);
  if (it == set_.end()) {
    return false;
  }
  set_.erase(it);
  return true;
}

// Works on half-open ranges in 64 bits, so an access or a range ending at the top of the address
// space does not wrap to 0. A 4-byte access at 0x20000000 hits a 1-byte range at 0x20000002, since
// 0x20000000 < 0x20000003 and 0x20000002 < 0x20000004.
bool Watchpoints::matches(std::uint32_t address, unsigned size, bool write) {
  const std::uint64_t begin = address;
  const std::uint64_t end = begin + size;
  for (const Watchpoint& w : set_) {
    const std::uint64_t w_begin = w.address;
    if (begin < w_begin + w.length && w_begin < end && watches(w.kind, write)) {
      // Where ranges overlap, the one added earliest is reported. A miss leaves the previous hit
      // in place.
      last_hit_ = w;
      return true;
    }
  }
  return false;
}

void Machine::add_watchpoint(const Watchpoint& w) {
  // The end may equal 2^32: address 0xFFFFFFFF takes length 1, but length 2 throws.
  if (w.length == 0U || std::uint64_t{w.address} + w.length > (std::uint64_t{1} << 32U)) {
    throw std::out_of_range("a watchpoint covers 1 byte or more inside the address space");
  }
  Impl& m = *impl_;
  // Only the first watchpoint saves the idle-skip setting; a later one would save the false set
  // here.
  if (m.watchpoints.empty()) {
    m.watchpoints.skip_was_on = m.options.idle_skip;
    set_idle_skip(false);
    m.core.set_access_watch(&m.watchpoints);
  }
  m.watchpoints.add(w);
}

void Machine::remove_watchpoint(const Watchpoint& w) {
  Impl& m = *impl_;
  if (!m.watchpoints.remove(w) || !m.watchpoints.empty()) {
    return;
  }
  m.core.set_access_watch(nullptr);
  if (m.watchpoints.skip_was_on) {
    set_idle_skip(true);
  }
}

std::optional<Watchpoint> Machine::watchpoint_hit() const { return impl_->watchpoints.last_hit(); }

}  // namespace korvel::emu
