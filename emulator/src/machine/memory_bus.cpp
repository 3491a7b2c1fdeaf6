// The memory bus: flash and its alias, SRAM and CCM RAM served by the
// machine's own callbacks, the peripheral regions with their dispatch, the
// refusal of unaligned peripheral accesses and of accesses no model maps,
// stacking access for exception entry and return, and the debugger's
// access to memory and registers of the models.
#include "machine_impl.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

#include "korvel/emu/hex.hpp"

namespace korvel::emu {
namespace {

// The engine's RAM accesses are 1, 2, 4 or 8 bytes: copies of a fixed
// size, which compile to one move each.
std::uint64_t load_le(const std::uint8_t* p, unsigned size) {
  switch (size) {
    case 1: return *p;
    // memcpy rather than a pointer cast, because p need not be aligned for the wider type. The
    // result is zero-extended to 64 bits.
    case 2: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case 4: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    default: { std::uint64_t v; std::memcpy(&v, p, 8); return v; }
  }
}

// The casts keep the low bytes of the value: size 2 with 0x12345678 stores 0x5678. The copy uses
// the host's byte order, so the guest sees little-endian data only on a little-endian host.
void store_le(std::uint8_t* p, unsigned size, std::uint64_t value) {
  switch (size) {
    case 1: *p = static_cast<std::uint8_t>(value); return;
    case 2: { const auto v = static_cast<std::uint16_t>(value); std::memcpy(p, &v, 2); return; }
    case 4: { const auto v = static_cast<std::uint32_t>(value); std::memcpy(p, &v, 4); return; }
    default: std::memcpy(p, &value, 8); return;
  }
}

}  // namespace

// While the idle skip proves a loop pass, RAM accesses also go to its log.
std::uint64_t Machine::Impl::ram_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  const Bank& b = *static_cast<const Bank*>(user);
  Impl& m = *b.machine;
  // The engine passes an offset from the start of the mapped bank, while `ram` holds both banks in
  // a row. Adding the bank's index gives the position in that array, which is also the position
  // the log works with.
  const auto i = b.index + static_cast<std::uint32_t>(offset);
  if (m.skip.logging()) {
    m.skip.pass_log.read(i, size);
  }
  return load_le(m.ram.data() + i, size);
}

void Machine::Impl::ram_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  const Bank& b = *static_cast<const Bank*>(user);
  Impl& m = *b.machine;
  const auto i = b.index + static_cast<std::uint32_t>(offset);
  if (m.skip.logging()) {
    m.skip.pass_log.write(i, size);
  }
  store_le(m.ram.data() + i, size, value);
}

std::uint64_t Machine::Impl::ram_read_timed(uc_engine* uc, std::uint64_t offset, unsigned size, void* user) {
  const Bank& b = *static_cast<const Bank*>(user);
  // Turns the array index back into a bus address for note_data. For SRAM, index 0 and offset 0x20
  // give kSramBase + 0x20; for CCM RAM the index starts at kSramSize, which the subtracted
  // kSramSize cancels, giving kCcmBase + 0x20.
  b.machine->note_data((b.index < kSramSize ? kSramBase : kCcmBase - kSramSize) + b.index +
                       static_cast<std::uint32_t>(offset));
  return ram_read(uc, offset, size, user);
}

void Machine::Impl::ram_write_timed(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value,
                                    void* user) {
  const Bank& b = *static_cast<const Bank*>(user);
  b.machine->note_data((b.index < kSramSize ? kSramBase : kCcmBase - kSramSize) + b.index +
                       static_cast<std::uint32_t>(offset));
  ram_write(uc, offset, size, value, user);
}

// Code runs from SRAM (a debugger or a test put it there): from now on
// SRAM is plain memory to the engine, and the idle skip's log gets its
// accesses from memory hooks. Every memory access then takes the
// engine's slow path, so this is not the mode to be in by default.
void Machine::Impl::map_sram_for_code() {
  // The callback mapping has to go first, since the engine refuses overlapping maps. `sram` must
  // be the same bytes as the start of `ram`: what the callbacks stored there then stays visible
  // after the switch without a copy.
  engine.unmap(kSramBase, kSramSize, "unmap SRAM");
  engine.map_host_memory(kSramBase, kSramSize, UC_PROT_ALL, sram.data(), "map SRAM for code");
  engine.add_hook(UC_HOOK_MEM_READ, reinterpret_cast<void*>(&Impl::on_sram_read), this, kSramBase,
                  kSramBase + kSramSize - 1U, "SRAM read hook");
  engine.add_hook(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&Impl::on_sram_write), this, kSramBase,
                  kSramBase + kSramSize - 1U, "SRAM write hook");
  // Code translated so far reaches RAM without hooks: translate it again
  // (a flush of every translation takes much longer).
  for (const std::uint64_t base : {std::uint64_t{kFlashBase}, std::uint64_t{0}}) {
    // The engine keeps translations by guest address, so code translated through the alias at 0 is
    // separate from the same code at kFlashBase, and both ranges are dropped.
    Engine::check(uc_ctl(engine.handle(), UC_CTL_WRITE(UC_CTL_TB_REMOVE_CACHE, 2), base, base + kFlashSize),
                  "drop translations");
  }
  // on_invalid tests this flag. Once it is set, a failing fetch in SRAM is reported as a fault
  // instead of asking the run loop for the mapping again.
  sram_code = true;
}

// Only observes, as the engine does the load itself. The hook gets an absolute address, and
// subtracting kSramBase gives the index ram_read would have logged, because SRAM comes first in
// the array.
void Machine::Impl::on_sram_read(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  Impl& m = *static_cast<Impl*>(user);
  m.note_data(static_cast<std::uint32_t>(address));
  if (m.skip.logging()) {
    m.skip.pass_log.read(static_cast<std::uint32_t>(address) - kSramBase, static_cast<unsigned>(size));
  }
}

bool Machine::Impl::on_sram_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  Impl& m = *static_cast<Impl*>(user);
  m.note_data(static_cast<std::uint32_t>(address));
  if (m.skip.logging()) {
    m.skip.pass_log.write(static_cast<std::uint32_t>(address) - kSramBase, static_cast<unsigned>(size));
  }
  return true;
}

// SRAM, then CCM RAM, as one array; anything else lies beyond its end.
std::uint32_t Machine::Impl::ram_index(std::uint32_t address) {
  // One unsigned comparison covers both bounds: an address below the base wraps to a huge number,
  // so kSramBase - 4 becomes 0xFFFFFFFC and fails the test.
  if (address - kSramBase < kSramSize) {
    return address - kSramBase;
  }
  if (address - kCcmBase < kCcmSize) {
    return kSramSize + (address - kCcmBase);
  }
  return kSramSize + kCcmSize;
}

std::uint8_t* Machine::Impl::host_ram(std::uint32_t address, unsigned size) {
  const std::uint32_t i = ram_index(address);
  // Checks the first and the last byte, so an access that runs off the end of a bank gets no
  // pointer. Four bytes from kSramBase + kSramSize - 2 start at a valid index, but the last byte
  // does not map to that index plus 3, and the caller has to take another way.
  if (i < ram.size() && ram_index(address + size - 1U) == i + size - 1U) {
    return ram.data() + i;
  }
  return nullptr;
}

void Machine::Impl::map_region(Peripheral& p) {
  // The low ten bits of base and size must be zero: a base ending in 0x400 passes, one ending in
  // 0x200 throws. Zero would pass as an aligned size, so it is refused separately.
  if ((p.base() & 0x3FFU) != 0U || (p.size() & 0x3FFU) != 0U || p.size() == 0U) {
    throw std::invalid_argument(std::string(p.name()) + ": a peripheral block must be 1 KiB aligned");
  }
  // The engine keeps the raw Region pointer as callback data, so each Region has its own heap
  // allocation, which stays put when the vector grows. The region does not own the peripheral,
  // which must outlive the mapping. The order in `regions` is also the order of reset in power_on.
  auto region = std::make_unique<Region>();
  region->machine = this;
  region->peripheral = &p;
  region->base = p.base();
  engine.map_callbacks(p.base(), p.size(), &Impl::mmio_read, &Impl::mmio_write, region.get(), "map peripheral");
  regions.push_back(std::move(region));
}

std::uint64_t Machine::Impl::mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& r = *static_cast<Region*>(user);
  return r.machine->bus_read(r, static_cast<std::uint32_t>(offset), size);
}

void Machine::Impl::mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto& r = *static_cast<Region*>(user);
  r.machine->bus_write(r, static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

// Recognises a callback for an access already served by the same instruction. Without this, a
// model whose reads or writes have side effects would go through them twice. The address is part
// of the match, so an instruction that touches two registers reaches both.
const Machine::Impl::Access* Machine::Impl::repeated(std::uint32_t address, bool write) const {
  for (unsigned i = 0; i < access_count; ++i) {
    const Access& a = accesses[i];
    if (a.instruction_number == instruction_number && a.address == address && a.write == write) {
      return &a;
    }
  }
  return nullptr;
}

void Machine::Impl::remember(std::uint32_t address, bool write, std::uint32_t value) {
  // The first entry tells which instruction the list belongs to; a new instruction number empties
  // it. power_on restarts the numbering and must therefore clear the count too, or old entries
  // could match reused numbers.
  if (access_count > 0 && accesses[0].instruction_number != instruction_number) {
    access_count = 0;
  }
  if (access_count < accesses.size()) {
    accesses[access_count++] = Access{instruction_number, address, write, value};
  }
}

std::uint32_t Machine::Impl::bus_read(Region& r, std::uint32_t offset, unsigned size) {
  const std::uint32_t address = r.base + offset;
  note_data(address);
  if (const Access* a = repeated(address, false)) {
    return a->value;  // the engine fired the callback again for the same access
  }
  // After a fault the engine may still finish the instruction, and its remaining accesses must not
  // reach a model. Bytes cannot be unaligned, so they skip the costly decoding.
  if (pending_fault || (size > 1U && unaligned(false))) {
    return 0;
  }
  if (skip.replaying && *now < skip.replay_end) {
    // A pass in which the skip ran events ahead: before an event's time
    // the register reads what the event found.
    const IoRead key{r.peripheral, offset, size, 0};
    for (std::size_t i = 0; i < skip.ahead_reads.size(); ++i) {
      if (skip.ahead_reads[i].same_register(key)) {
        const std::uint32_t v = read_seen_at(skip.ahead_reads, i, *now);
        // Remembered like a value from the model, so a repeated callback in this instruction gets
        // the same answer. The model itself is not called on this path.
        remember(address, false, v);
        return v;
      }
    }
  }
  ReadResult res = r.peripheral->read(offset, size);
  if (const auto* err = std::get_if<AccessError>(&res)) {
    record_fault(last_pc, address, size, false,
                 fault_message(std::to_string(size) + "-byte read at " + format_hex(address), last_pc, err->reason));
    // Not remembered, and it need not be: record_fault has set pending_fault, so a repeat of this
    // access returns 0 at the check above.
    return 0;
  }
  const std::uint32_t v = std::get<std::uint32_t>(res);
  if (r.peripheral->read_is_pure(offset)) {
    // dispatch_events looks at this flag: once a pass has read a peripheral, an event that runs
    // counts as activity, since it may change what the next read returns.
    skip.pass_pure_reads = true;
    if (skip.logging()) {
      if (skip.io_reads.size() < kIoReadLimit) {
        // on_code traces the instruction before its accesses arrive, so the last trace entry is
        // the one that reads. The time is kept relative to the start of the pass: a snapshot at
        // 1000 and a read at 1040 give 40.
        IoRead read{r.peripheral, offset, size, v, kAllBits, skip.trace_length - 1U};
        read.at = *now - skip.snapshot.time;
        skip.io_reads.push_back(read);
      } else {
        // With the log full the pass can no longer be described completely, so it counts as
        // activity and is not taken for idle.
        skip.activity = true;
      }
    }
  } else {
    skip.activity = true;
  }
  remember(address, false, v);
  return v;
}

void Machine::Impl::bus_write(Region& r, std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t address = r.base + offset;
  note_data(address);
  if (repeated(address, true) != nullptr) {
    return;
  }
  if (pending_fault || (size > 1U && unaligned(true))) {
    return;
  }
  // A write counts as activity even if the model then refuses it. Both this and remember come
  // before the model is called.
  skip.activity = true;
  remember(address, true, value);
  if (auto err = r.peripheral->write(offset, size, value)) {
    record_fault(
        last_pc, address, size, true,
        fault_message(std::to_string(size) + "-byte write of " + format_hex(value) + " at " + format_hex(address),
                      last_pc, err->reason));
  }
}

// The chip faults on an unaligned access to a peripheral register. The
// engine hands such an access over in aligned pieces, so the address is
// worked out from the instruction (a load or store of one item; the
// engine itself faults the others when unaligned).
bool Machine::Impl::unaligned(bool write) {
  std::array<std::uint16_t, 2> insn{};
  // True only if all four bytes lie in flash; an address below the base wraps and fails. Code
  // running elsewhere, the alias at 0 included, is read through the engine.
  if (last_pc - kFlashBase <= kFlashSize - 4U) {
    std::memcpy(insn.data(), flash.data() + (last_pc - kFlashBase), 4);
  } else if (!engine.read_memory(last_pc, insn.data(), 4)) {
    return false;
  }
  const SingleTransfer t = single_transfer(insn[0], insn[1]);
  if (t.size < 2U) {
    return false;
  }
  // As a base, the PC reads as the instruction's address plus 4, rounded down to a word:
  // 0x08000102 gives 0x08000104. Other registers are read live, so they must still hold their
  // values from before any write-back.
  const std::uint32_t base = t.base == 15U ? (last_pc + 4U) & ~3U : engine.read(kSnapshotRegs[t.base]);
  const std::uint32_t offset =
      t.index >= 0 ? engine.read(kSnapshotRegs[static_cast<unsigned>(t.index)]) << t.shift : t.offset;
  // A post-indexed transfer accesses the base itself and applies the offset afterwards.
  const std::uint32_t address = t.post ? base : (t.add ? base + offset : base - offset);
  const unsigned size = t.size;
  // Tests the whole transfer, not the piece at hand: a word at an address ending in 2 can arrive
  // as two halfwords ending in 2 and 4, each aligned by itself, yet 2 % 4 is not 0.
  if ((address % size) == 0U) {
    return false;
  }
  if (!pending_fault) {
    record_fault(last_pc, address, size, write,
                 fault_message("unaligned " + std::to_string(size) + "-byte " + (write ? "write" : "read") + " at " +
                                   format_hex(address),
                               last_pc, "peripheral registers take only aligned accesses (the chip would fault)"));
  }
  return true;
}

bool Machine::Impl::on_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                               void* user) {
  Impl& m = *static_cast<Impl*>(user);
  const auto a = static_cast<std::uint32_t>(address);
  const auto w = static_cast<unsigned>(size);
  if ((type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT) && a - kSramBase < kSramSize && !m.sram_code) {
    m.fetch_from_sram = true;  // the run loop maps SRAM for code and goes on
    return false;
  }
  std::string what;
  bool write = false;
  switch (type) {
    case UC_MEM_WRITE_UNMAPPED:
    case UC_MEM_WRITE_PROT:
      write = true;
      what = std::to_string(w) + "-byte write of " + format_hex(static_cast<std::uint32_t>(value)) + " at " +
             format_hex(a);
      break;
    case UC_MEM_FETCH_UNMAPPED:
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch at " + format_hex(a);
      break;
    default:
      what = std::to_string(w) + "-byte read at " + format_hex(a);
      break;
  }
  if (!m.pending_fault) {
    // CCM RAM is mapped through callbacks, so a fetch from it can arrive as unmapped. It is
    // counted as a protection error here to get the message that fits.
    const bool protection = type == UC_MEM_WRITE_PROT || type == UC_MEM_FETCH_PROT || type == UC_MEM_READ_PROT ||
                            (type == UC_MEM_FETCH_UNMAPPED && a - kCcmBase < kCcmSize);
    m.record_fault(m.last_pc, a, w, write,
                   fault_message(what, m.last_pc,
                                 protection ? "flash is read-only and CCM RAM holds no code on this board"
                                            : "no memory or peripheral model at this address"));
  }
  // False tells the engine the access was not handled, so its run ends with an error. The run loop
  // then finds `fault` set and returns with it.
  return false;
}

void Machine::Impl::record_fault(std::uint32_t pc, std::uint32_t address, unsigned width, bool write,
                                 std::string message) {
  // The first fault is kept until power_on clears it; later ones may only follow from it. Zero
  // attention makes the next code hook call attend, which stops the run.
  if (!fault) {
    fault = FaultReport{pc, address, width, write, std::move(message)};
  }
  pending_fault = true;
  attention = 0;
}

// Stacking and unstacking go straight to the RAM buffers (the engine is
// told nothing: no code runs from the stack); anything else through it.
bool Machine::Impl::write_word(std::uint32_t address, std::uint32_t v) {
  if ((address & 3U) == 0U) {
    // This path bypasses the callbacks, so neither note_data nor the idle skip's log hears of the
    // access.
    if (std::uint8_t* p = host_ram(address, 4)) {
      std::memcpy(p, &v, 4);
      return true;
    }
  }
  return engine.write_memory(address, &v, 4);
}

bool Machine::Impl::read_word(std::uint32_t address, std::uint32_t& v) {
  if ((address & 3U) == 0U) {
    if (const std::uint8_t* p = host_ram(address, 4)) {
      std::memcpy(&v, p, 4);
      return true;
    }
    // The bound is the last start of a whole word: for a size of 0x1000, 0xFFC passes as it is
    // below 0xFFD. The second test covers the alias at 0.
    if (address - kFlashBase < kFlashSize - 3U || address < kFlashSize - 3U) {
      std::memcpy(&v, flash.data() + (address >= kFlashBase ? address - kFlashBase : address), 4);
      return true;
    }
  }
  return engine.read_memory(address, &v, 4);
}

// Flash must be loaded before power_on, which takes the initial stack pointer and PC from its
// first two words. Segments in SRAM or CCM RAM must be loaded after it, because it zeroes both.
// Segments are checked one by one, so those before a refused one are already written.
void Machine::load(const ElfImage& image) {
  for (const ElfSegment& seg : image.segments()) {
    const std::uint32_t a = seg.load_address;
    const auto n = static_cast<std::uint32_t>(seg.bytes.size());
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
  return address >= base && std::uint64_t{address - base} + length <= size;
}

std::out_of_range no_memory(std::uint32_t address, std::size_t length) {
  return std::out_of_range("no memory at " + format_hex(address) + " (" + std::to_string(length) + " bytes)");
}

}  // namespace

void Machine::read_memory(std::uint32_t address, std::span<std::uint8_t> out) const {
  const std::size_t n = out.size();
  if (n == 0U) {
    // An empty request succeeds at any address, mapped or not.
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
      Peripheral& p = *r->peripheral;
      if (within(address, n, p.base(), p.size()) && (n == 1U || n == 2U || n == 4U) && (address % n) == 0U) {
        const auto width = static_cast<unsigned>(n);
        // This is a real read of the model, with whatever side effects it has, which is why idle
        // proofs are dropped afterwards.
        ReadResult res = p.read(address - p.base(), width);
        if (const auto* err = std::get_if<AccessError>(&res)) {
          throw std::runtime_error(err->reason);
        }
        const std::uint32_t v = std::get<std::uint32_t>(res);
        std::memcpy(out.data(), &v, n);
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
    const std::uint32_t off = address >= kFlashBase ? address - kFlashBase : address;
    const auto end = static_cast<std::uint32_t>(off + n);
    std::memcpy(impl_->flash.data() + off, bytes.data(), n);
    // The instruction flags are derived from flash contents and would go stale; the rebuild keeps
    // breakpoints. Translations are dropped at both addresses for the same reason.
    impl_->rebuild_flags(off, end);
    impl_->engine.drop_translations(kFlashBase + off, kFlashBase + end);
    impl_->engine.drop_translations(off, end);
  } else if (within(address, n, kSramBase, kSramSize)) {
    impl_->invalidate_idle();
    std::memcpy(impl_->sram.data() + (address - kSramBase), bytes.data(), n);
    impl_->engine.drop_translations(address, address + static_cast<std::uint32_t>(n));
  } else if (within(address, n, kCcmBase, kCcmSize)) {
    impl_->invalidate_idle();
    // No translations to drop here, as CCM RAM holds no code.
    std::memcpy(impl_->ccm.data() + (address - kCcmBase), bytes.data(), n);
  } else {
    for (const auto& r : impl_->regions) {
      Peripheral& p = *r->peripheral;
      if (within(address, n, p.base(), p.size()) && (n == 1U || n == 2U || n == 4U) && (address % n) == 0U) {
        impl_->invalidate_idle();
        // Starts at zero so that a short write leaves the upper bytes clear: the bytes 34 12 give
        // 0x1234.
        std::uint32_t v = 0;
        std::memcpy(&v, bytes.data(), n);
        if (auto err = p.write(address - p.base(), static_cast<unsigned>(n), v)) {
          // Unlike bus_write, a refusal is thrown to the caller and leaves the machine without a
          // fault, so a debugger's bad access does not end the run.
          throw std::runtime_error(err->reason);
        }
        return;
      }
    }
    throw no_memory(address, n);
  }
}

std::uint32_t Machine::read_u32(std::uint32_t address) const {
  std::uint32_t v = 0;
  read_memory(address, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), 4));
  return v;
}

}  // namespace korvel::emu
