// Placeholder until the FPU lands.
#include "fpu.hpp"

namespace korvel::emu::cpu {

FpOutcome execute_fp(State&, const Settings&, std::uint32_t, std::uint32_t, FpMemory&) { return FpOutcome::Undefined; }

}  // namespace korvel::emu::cpu
