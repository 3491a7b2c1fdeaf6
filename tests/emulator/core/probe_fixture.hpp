// A machine running one of the probe programs of probes/*.S, with the
// probe's symbols at hand.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvel/emu/elf_image.hpp"
#include "korvel/emu/machine.hpp"

namespace korvel::emu {

// Builds a fresh machine for a probe, loads its ELF image and resets it; load() comes first in a
// test, since the other helpers dereference pointers that are null until then.
class ProbeTest : public ::testing::Test {
 protected:
  void load(const char* probe, MachineOptions options = {}, Peripheral* extra = nullptr) {
    machine_ = std::make_unique<Machine>(options);
    if (extra != nullptr) {
      machine_->map(*extra);
    }
    image_ = std::make_unique<ElfImage>(ElfImage::load(std::string(KORVEL_PROBE_DIR) + "/" + probe + ".elf"));
    machine_->load(*image_);
    machine_->reset();
  }
  Machine& m() { return *machine_; }
  std::uint32_t sym(const char* name) const {
    auto s = image_->symbol(name);
    EXPECT_TRUE(s) << name;
    // EXPECT_TRUE records a missing symbol but lets the test run on, so word() would then read
    // address 0.
    return s ? s->address : 0U;
  }
  std::uint32_t word(const char* name) const { return machine_->read_u32(sym(name)); }

  std::unique_ptr<Machine> machine_;
  std::unique_ptr<ElfImage> image_;
};

}  // namespace korvel::emu
