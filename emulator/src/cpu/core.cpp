// Placeholder until the interpreter lands.
#include "core.hpp"

namespace korvel::emu::cpu {

struct Core::Impl {};

Core::Core() : impl_(std::make_unique<Impl>()) {}
Core::~Core() = default;
void Core::add_window(const Window&) {}
ExitInfo Core::run(std::uint64_t) {
  return ExitInfo{.exit = Exit::Fault, .fault = Fault::UndefinedInstruction, .value = 0, .address = 0, .write = false};
}
bool Core::read_memory(std::uint32_t, std::span<std::uint8_t>) { return false; }
bool Core::write_memory(std::uint32_t, std::span<const std::uint8_t>) { return false; }
void Core::invalidate(std::uint32_t, std::uint32_t) {}
std::string Core::disassemble(std::uint32_t) { return ""; }

}  // namespace korvel::emu::cpu
