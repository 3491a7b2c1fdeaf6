// The log of unmodelled peripheral accesses, and the machine's calls that
// set its mode and read it.
#include "unmodelled_log.hpp"

#include "machine_impl.hpp"

namespace korvel::emu {

void UnmodelledLog::record(std::uint32_t address, unsigned width, bool write, std::uint32_t value, std::uint32_t pc) {
  UnmodelledAccess& entry =
      by_address_.try_emplace(address, UnmodelledAccess{.address = address, .first_pc = pc}).first->second;
  entry.width = width;
  if (write) {
    entry.writes += 1U;
    entry.last_written = value;
  } else {
    entry.reads += 1U;
  }
}

std::vector<UnmodelledAccess> UnmodelledLog::entries() const {
  std::vector<UnmodelledAccess> out;
  out.reserve(by_address_.size());
  for (const auto& [address, entry] : by_address_) out.push_back(entry);
  return out;
}

bool Machine::Impl::log_unmodelled(std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
  if (options.unmodelled != Unmodelled::Log || !in_peripheral_region(address)) return false;
  if (refuse_unaligned(address, size, write)) return false;  // the chip faults on it whatever lies there
  if (bus_observer != nullptr) {
    bus_observer->unmodelled(address, size, write);  // not a pure read: no idle-skip proof rests on it
  }
  unmodelled_log.record(address, size, write, value, access_pc());
  if (instruction_observer != nullptr) [[unlikely]] {
    instruction_observer->peripheral_access(address, size, write ? value : 0U, write, true);
  }
  return true;
}

void Machine::set_unmodelled(Unmodelled mode) { impl_->options.unmodelled = mode; }

std::vector<UnmodelledAccess> Machine::unmodelled_accesses() const { return impl_->unmodelled_log.entries(); }

void Machine::clear_unmodelled_accesses() { impl_->unmodelled_log.clear(); }

}  // namespace korvel::emu
