// What the memory bus tells the parts that watch the code's peripheral
// accesses (the idle skip): every access to a model, as it happens. The
// bus itself knows nothing of them.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/emu/peripheral.hpp"

namespace korvel::emu {

class BusObserver {
 public:
  virtual ~BusObserver() = default;
  // Before a read reaches the model: the value to answer in its place (a
  // register as it was at the time of the read, when the model has been
  // run ahead of it), or nullopt to ask the model.
  virtual std::optional<std::uint32_t> answer_for(Peripheral& p, std::uint32_t offset, unsigned size) = 0;
  // A read the model answered with `value`; `pure`: its register table
  // marks the read free of side effects.
  virtual void read(Peripheral& p, std::uint32_t offset, unsigned size, std::uint32_t value, bool pure) = 0;
  // Before a write reaches the model.
  virtual void writing(Peripheral& p, std::uint32_t offset, unsigned size, std::uint32_t value) = 0;
  // An access to a peripheral region no model maps, logged and answered
  // (a read gives 0) in place of a refusal.
  virtual void unmodelled(std::uint32_t address, unsigned size, bool write) = 0;
};

}  // namespace korvel::emu
