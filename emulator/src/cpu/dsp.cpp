// Placeholder until the DSP extension lands.
#include "dsp.hpp"

namespace korvel::emu::cpu {

DspOutcome execute_dsp(State&, std::uint32_t) { return DspOutcome::NotDsp; }

}  // namespace korvel::emu::cpu
