// How the link fuzzers hold the firmware to the model (link_model.hpp):
// the invariants of the link state, and the comparison of everything the
// firmware shows (link words, queued ring bytes, the line in progress,
// replies, LED toggles, arming and abort calls, PRIMASK, the fatal stop)
// with what the model says. Compiled without the fuzzer's coverage: these
// branches are the oracle's, not the code under test's, and they run after
// every event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvel_fake.h"
#include "link_model.hpp"

namespace korvel::fuzz {

// What must hold of the firmware's link state at any pass boundary,
// whatever happened before: whether all of it holds (builds no text), and
// "what broke; " for each rule that does not, empty when all hold.
bool invariants_hold();
std::string invariant_faults();

// The comparison over one input: replies once found equal are not compared
// again, as both lists only grow within an input.
class FirmwareComparison {
 public:
  // The firmware's replies go through `link_uart` with this time-out.
  FirmwareComparison(const UART_HandleTypeDef* link_uart, std::uint32_t transmit_timeout_ms)
      : link_uart_(link_uart), transmit_timeout_ms_(transmit_timeout_ms) {}

  // Whether the firmware shows what the model does; builds no text.
  bool agrees(const LinkModel& model, const korvel::fake::Firmware& firmware);
  // Every difference as text ("name: expected E, is A; ..."); empty when
  // they agree.
  std::string differences(const LinkModel& model, const korvel::fake::Firmware& firmware) const;

 private:
  const UART_HandleTypeDef* link_uart_;
  std::uint32_t transmit_timeout_ms_;
  std::size_t replies_checked_ = 0;
};

}  // namespace korvel::fuzz
