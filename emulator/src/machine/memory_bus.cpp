// The memory bus: flash and its alias, SRAM and CCM RAM as the core's
// windows, the peripheral regions with their dispatch, the refusal of
// unaligned peripheral accesses and of accesses no model maps, stacking
// access for exception entry and return, and the debugger's access to
// memory and registers of the models.
#include "machine_impl.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {

// Flash and its alias are read-only code; SRAM and CCM RAM are read,
// written and run from, and their accesses reach the idle skip's log at
// their place in `ram` (SRAM, then CCM RAM). Everything else goes to the
// peripheral regions.
void Machine::Impl::map_windows() {
  // The core gets raw pointers into `flash` and `ram`, so neither vector may be resized once the
  // windows are added.
  core.add_window({.base = kFlashBase, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true});
  // Code outside flash is looked at instruction by instruction (its flags
  // are not kept).
  core.add_window({.base = 0, .size = kFlashSize, .host = flash.data(), .writable = false, .code = true,
                   .watched = true});
  core.add_window({.base = kSramBase, .size = kSramSize, .host = sram.data(), .writable = true, .code = true,
                   .log_index = 0, .watched = true});
  // The log index has to agree with ram_index(), which also places CCM RAM right after SRAM.
  core.add_window({.base = kCcmBase, .size = kCcmSize, .host = ccm.data(), .writable = true, .code = true,
                   .log_index = kSramSize, .watched = true});
  core.set_bus(&peripheral_bus);
}

// SRAM, then CCM RAM, as one array; anything else lies beyond its end.
std::uint32_t Machine::Impl::ram_index(std::uint32_t address) {
  // One unsigned comparison checks both bounds: an address 4 below the base wraps to 0xFFFFFFFC,
  // which is not below the size.
  if (address - kSramBase < kSramSize) {
    return address - kSramBase;
  }
  if (address - kCcmBase < kCcmSize) {
    return kSramSize + (address - kCcmBase);
  }
  return kSramSize + kCcmSize;
}

// Gives a pointer only if the whole access lies in one piece of RAM. The last byte must have the
// index that follows from the first: 4 bytes starting 2 before the end of SRAM would need index
// kSramSize + 1 for the last one, and any other index gives null.
std::uint8_t* Machine::Impl::host_ram(std::uint32_t address, unsigned size) {
  const std::uint32_t i = ram_index(address);
  if (i < ram.size() && ram_index(address + size - 1U) == i + size - 1U) {
    return ram.data() + i;
  }
  return nullptr;
}

void Machine::Impl::map_region(Peripheral& p) {
  // The mask keeps the low 10 bits, so base 0x40000400 passes, while 0x40000410 leaves 0x10 and is
  // refused. A size of 0 would pass the mask and needs its own test.
  if ((p.base() & 0x3FFU) != 0U || (p.size() & 0x3FFU) != 0U || p.size() == 0U) {
    throw std::invalid_argument(std::string(p.name()) + ": a peripheral block must be 1 KiB aligned");
  }
  regions.push_back(Region{&p, p.base(), p.size()});
  // push_back() may move the regions, which would leave the remembered pointer dangling.
  last_region = nullptr;
}

Machine::Impl::Region* Machine::Impl::region_at(std::uint32_t address) {
  // Tries the region of the last hit first, which spares the search when accesses to one
  // peripheral follow each other.
  if (last_region != nullptr && address - last_region->base < last_region->size) {
    return last_region;
  }
  // Iterates by reference, because the address of the element itself is kept in last_region.
  for (Region& r : regions) {
    if (address - r.base < r.size) {
      last_region = &r;
      return &r;
    }
  }
  return nullptr;
}

// The region is looked up before the alignment is checked, so an unaligned access outside the
// regions is treated as unmapped. Returning false tells the core that the access failed.
bool Machine::Impl::PeripheralBus::read(std::uint32_t address, unsigned size, std::uint32_t& value) {
  m_.catch_up();  // the model sees the time of the instruction
  Region* r = m_.region_at(address);
  if (r == nullptr) {
    if (m_.log_unmodelled(address, size, false, 0)) {
      value = 0;
      return true;
    }
    m_.refuse_unmapped(address, size, false, 0);
    return false;
  }
  if (m_.refuse_unaligned(address, size, false)) {
    return false;
  }
  value = m_.bus_read(*r, address - r->base, size);
  if (m_.instruction_observer != nullptr) [[unlikely]] {
    m_.instruction_observer->peripheral_access(address, size, value, false, !m_.pending_fault);
  }
  // bus_read() has no error result of its own: it gives 0 and records a fault. pending_fault
  // therefore decides here, and it also covers a model that called report_fault() during the read.
  return !m_.pending_fault;
}

bool Machine::Impl::PeripheralBus::write(std::uint32_t address, unsigned size, std::uint32_t value) {
  // As for a read, time must be brought up to this instruction before the model is called.
  m_.catch_up();
  Region* r = m_.region_at(address);
  if (r == nullptr) {
    if (m_.log_unmodelled(address, size, true, value)) return true;
    m_.refuse_unmapped(address, size, true, value);
    return false;
  }
  if (m_.refuse_unaligned(address, size, true)) {
    return false;
  }
  m_.bus_write(*r, address - r->base, size, value);
  if (m_.instruction_observer != nullptr) [[unlikely]] {
    // The observer is told of a write the model refused too, with false as the last argument.
    m_.instruction_observer->peripheral_access(address, size, value, true, !m_.pending_fault);
  }
  return !m_.pending_fault;
}

std::uint32_t Machine::Impl::bus_read(Region& r, std::uint32_t offset, unsigned size) {
  const std::uint32_t address = r.base + offset;
  // The bus observer may answer in place of the model. Then the model is not called, so the read
  // has no side effect on it, and the observer's read() is not called either.
  if (bus_observer != nullptr) {
    if (const std::optional<std::uint32_t> answer = bus_observer->answer_for(*r.peripheral, offset, size)) {
      return *answer;
    }
  }
  ReadResult res = r.peripheral->read(offset, size);
  if (const auto* err = std::get_if<AccessError>(&res)) {
    const std::uint32_t pc = access_pc();
    record_fault(pc, address, size, false,
                 fault_message(std::to_string(size) + "-byte read at " + format_hex(address), pc, err->reason));
    return 0;
  }
  const std::uint32_t v = std::get<std::uint32_t>(res);
  // Reached only after the model has accepted the read. The observer is also told whether the
  // model calls a read at this offset pure.
  if (bus_observer != nullptr) {
    bus_observer->read(*r.peripheral, offset, size, v, r.peripheral->read_is_pure(offset));
  }
  return v;
}

void Machine::Impl::bus_write(Region& r, std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t address = r.base + offset;
  // Told before the model is written, so the observer can still see the state the write is about
  // to change. It is told even if the model then refuses the write.
  if (bus_observer != nullptr) {
    bus_observer->writing(*r.peripheral, offset, size, value);
  }
  if (auto err = r.peripheral->write(offset, size, value)) {
    record_fault(
        access_pc(), address, size, true,
        fault_message(std::to_string(size) + "-byte write of " + format_hex(value) + " at " + format_hex(address),
                      access_pc(), err->reason));
  }
}

// The chip faults on an unaligned access to a peripheral register.
bool Machine::Impl::refuse_unaligned(std::uint32_t address, unsigned size, bool write) {
  // A 2-byte access at 0x40000001 leaves 1 and is refused, while a 1-byte access passes at any
  // address.
  if ((address % size) == 0U) {
    return false;
  }
  // With a fault already pending nothing new is recorded, but the access is still refused.
  if (!pending_fault) {
    record_fault(access_pc(), address, size, write,
                 fault_message("unaligned " + std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " +
                                   format_hex(address),
                               access_pc(), "peripheral registers take only aligned accesses (the chip would fault)"));
  }
  return true;
}

// An access no model maps stops the run with a report, so that the gap
// is seen (the chip would take a BusFault).
void Machine::Impl::refuse_unmapped(std::uint32_t address, unsigned size, bool write, std::uint32_t value) {
  // The first fault explains why the run stops, so later accesses add no report. The caller
  // returns false in either case.
  if (pending_fault) {
    return;
  }
  const std::string what = write ? std::to_string(size) + "-byte write of " + format_hex(value) + " at " + format_hex(address)
                                 : std::to_string(size) + "-byte read at " + format_hex(address);
  record_fault(access_pc(), address, size, write,
               fault_message(what, access_pc(), "no memory or peripheral model at this address"));
}

void Machine::Impl::record_fault(std::uint32_t pc, std::uint32_t address, unsigned width, bool write,
                                 std::string message) {
  // The first report is kept until `fault` is emptied. A later one only sets the pending flag and
  // asks for attention.
  if (!fault) {
    fault = FaultReport{pc, address, width, write, std::move(message)};
  }
  pending_fault = true;
  // Makes the run loop look before the next instruction, not at its next deadline.
  look_again();
}

// Stacking and unstacking go straight to the RAM buffers (the engine is
// told nothing: no code runs from the stack); anything else through it.
bool Machine::Impl::write_word(std::uint32_t address, std::uint32_t v) {
  // False means that nothing was written, because the address is unaligned or not in RAM. Flash
  // counts as not in RAM here, though read_word() can read it.
  if ((address & 3U) == 0U) {
    if (std::uint8_t* p = host_ram(address, 4)) {
      std::memcpy(p, &v, 4);
      return true;
    }
  }
  return false;
}

bool Machine::Impl::read_word(std::uint32_t address, std::uint32_t& v) {
  if ((address & 3U) == 0U) {
    if (const std::uint8_t* p = host_ram(address, 4)) {
      std::memcpy(&v, p, 4);
      return true;
    }
    // The last aligned word of flash starts at kFlashSize - 4, hence the limit of kFlashSize - 3.
    // The first test takes the flash addresses and the second the alias at 0; both read the same
    // buffer.
    if (address - kFlashBase < kFlashSize - 3U || address < kFlashSize - 3U) {
      std::memcpy(&v, flash.data() + (address >= kFlashBase ? address - kFlashBase : address), 4);
      return true;
    }
  }
  return false;
}

void Machine::load(const ElfImage& image) {
  for (const ElfSegment& seg : image.segments()) {
    const std::uint32_t a = seg.load_address;
    const auto n = static_cast<std::uint32_t>(seg.bytes.size());
    // The flash alias at 0 is not accepted for a segment, although write_memory() would take it.
    // Segments are checked one at a time, so those before a refused one have already been written
    // when this throws.
    auto fits = [&](std::uint32_t base, std::uint32_t size) { return a >= base && a - base + n <= size; };
    if (!fits(kFlashBase, kFlashSize) && !fits(kSramBase, kSramSize) && !fits(kCcmBase, kCcmSize)) {
      throw std::runtime_error(image.path().string() + ": segment at " + format_hex(a) + " of " + std::to_string(n) +
                               " bytes lies outside flash, SRAM and CCM RAM");
    }
    write_memory(a, seg.bytes);
  }
}

namespace {

// Whether [address, address + length) lies inside [base, base + size),
// computed without wrapping at 2^32.
bool within(std::uint32_t address, std::size_t length, std::uint32_t base, std::uint32_t size) {
  // In 32 bits, offset 0x10 plus length 0xFFFFFFF8 would wrap to 8 and seem to fit; the 64-bit sum
  // is 0x100000008.
  return address >= base && std::uint64_t{address - base} + length <= size;
}

std::out_of_range no_memory(std::uint32_t address, std::size_t length) {
  return std::out_of_range("no memory at " + format_hex(address) + " (" + std::to_string(length) + " bytes)");
}

}  // namespace

// The range must lie wholly in one memory or one region; one that runs across two matches none and
// throws. An empty range returns without checking the address.
void Machine::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
  const std::size_t n = out.size();
  if (n == 0U) {
    return;
  }
  if (within(address, n, kFlashBase, kFlashSize)) {
    std::memcpy(out.data(), impl_->flash.data() + (address - kFlashBase), n);
  } else if (within(address, n, 0, kFlashSize)) {
    std::memcpy(out.data(), impl_->flash.data() + address, n);
  } else if (within(address, n, kSramBase, kSramSize)) {
    std::memcpy(out.data(), impl_->sram.data() + (address - kSramBase), n);
  } else if (within(address, n, kCcmBase, kCcmSize)) {
    std::memcpy(out.data(), impl_->ccm.data() + (address - kCcmBase), n);
  } else {
    for (const auto& r : impl_->regions) {
      Peripheral& p = *r.peripheral;
      // A region is read as one register, so only 1, 2 or 4 bytes at an aligned address match.
      // Anything else falls through to the out_of_range below, even inside a mapped block.
      if (within(address, n, p.base(), p.size()) && (n == 1U || n == 2U || n == 4U) && (address % n) == 0U) {
        const auto width = static_cast<unsigned>(n);
        // Calls the model directly, not through bus_read(), so the bus observer does not see the
        // read, and an error becomes an exception for the caller instead of a recorded fault.
        ReadResult res = p.read(address - p.base(), width);
        if (const auto* err = std::get_if<AccessError>(&res)) {
          throw std::runtime_error(err->reason);
        }
        const std::uint32_t v = std::get<std::uint32_t>(res);
        std::memcpy(out.data(), &v, n);
        // Reading a register can change the model, which the idle skip must not miss. Reads of
        // flash and RAM change nothing and do not need this.
        impl_->invalidate_idle();
        return;
      }
    }
    throw no_memory(address, n);
  }
}

void Machine::write_memory(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n == 0U) {
    return;
  }
  if (within(address, n, kFlashBase, kFlashSize) || within(address, n, 0, kFlashSize)) {
    impl_->invalidate_idle();
    // Both views of flash become one offset: kFlashBase + 0x100 and the alias address 0x100 give
    // 0x100.
    const std::uint32_t off = address >= kFlashBase ? address - kFlashBase : address;
    const auto end = static_cast<std::uint32_t>(off + n);
    std::memcpy(impl_->flash.data() + off, bytes.data(), n);
    // The flags are kept per halfword of flash and describe the code there, so they are rebuilt
    // after the new bytes are in place.
    impl_->rebuild_flags(off, end);
    // The core must drop what it holds of the old code. The range is given at the main flash
    // address even if the write came through the alias.
    impl_->core.invalidate(kFlashBase + off, end - off);
  } else if (within(address, n, kSramBase, kSramSize)) {
    impl_->invalidate_idle();
    std::memcpy(impl_->sram.data() + (address - kSramBase), bytes.data(), n);
    // RAM can be run from as well, so the core is told here too. No flags are rebuilt, since they
    // cover only flash.
    impl_->core.invalidate(address, static_cast<std::uint32_t>(n));
  } else if (within(address, n, kCcmBase, kCcmSize)) {
    impl_->invalidate_idle();
    std::memcpy(impl_->ccm.data() + (address - kCcmBase), bytes.data(), n);
    impl_->core.invalidate(address, static_cast<std::uint32_t>(n));
  } else {
    for (const auto& r : impl_->regions) {
      Peripheral& p = *r.peripheral;
      if (within(address, n, p.base(), p.size()) && (n == 1U || n == 2U || n == 4U) && (address % n) == 0U) {
        impl_->invalidate_idle();
        // Starts at 0 so that a 1- or 2-byte write leaves no stray bits in the rest of the value.
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data(), n);
        if (auto err = p.write(address - p.base(), static_cast<unsigned>(n), v)) {
          // As in read_memory(), a refusal by the model goes to the caller as an exception and
          // does not stop the run with a fault report.
          throw std::runtime_error(err->reason);
        }
        return;
      }
    }
    throw no_memory(address, n);
  }
}

// Works at any address in flash or RAM, but in a peripheral region only at a multiple of 4, and
// there the read can have side effects. Exceptions from read_memory() pass through.
std::uint32_t Machine::read_u32(std::uint32_t address) const {
  std::uint32_t v = 0;
  read_memory(address, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), 4));
  return v;
}

}  // namespace korvel::emu
