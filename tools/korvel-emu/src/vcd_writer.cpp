/*
 * Turns signal changes into value change dump text on the caller's stream. Variables are gathered
 * first, start() writes them out as header and initial values, and change() and finish() then
 * append; both do nothing before start() or after finish(). The last value of each variable and
 * the last time written are kept, so a change is compared with what a viewer already shows.
 */
#include "vcd_writer.hpp"

#include <stdexcept>

namespace korvel::vcd {
namespace {

// Identifier codes from the printable range '!' to '~', as short as possible.
std::string code_for(std::size_t index) {
  std::string code;
  do {
    // Base 94, lowest digit first: index 0 gives "!", 93 gives "~", 94 gives "!" followed by a
    // double quote. No two indexes share a code.
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}

}  // namespace

Writer::Writer(std::ostream& out, std::string scope) : out_(out), scope_(std::move(scope)) {}

Writer::Id Writer::add_wire(std::string name, unsigned width, std::uint64_t initial) {
  if (started_) throw std::logic_error("vcd: variables must be declared before the dump starts");
  if (width == 0 || width > 64) throw std::invalid_argument("vcd: width must be 1 to 64 bits");
  // The code is made from the size before the push, so it belongs to the id returned below.
  vars_.push_back(Variable{std::move(name), width, code_for(vars_.size()), initial});
  return vars_.size() - 1;
}

void Writer::start(std::string_view comment) {
  out_ << "$comment " << comment << " $end\n";
  out_ << "$timescale 1 ns $end\n";
  out_ << "$scope module " << scope_ << " $end\n";
  for (const Variable& var : vars_) {
    out_ << "$var wire " << var.width << ' ' << var.code << ' ' << var.name;
    if (var.width > 1) out_ << " [" << var.width - 1 << ":0]";
    out_ << " $end\n";
  }
  out_ << "$upscope $end\n";
  out_ << "$enddefinitions $end\n";
  out_ << "#0\n$dumpvars\n";
  for (const Variable& var : vars_) write_value(var);
  out_ << "$end\n";
  started_ = true;
}

void Writer::write_value(const Variable& var) {
  if (var.width == 1) {
    out_ << (var.value != 0 ? '1' : '0') << var.code << '\n';
    return;
  }
  out_ << 'b';
  bool leading = true;
  // Leading zeros are dropped but bit 0 is always written: width 4 gives b101 for 5 and b0 for 0.
  for (unsigned bit = var.width; bit-- > 0;) {
    const bool set = ((var.value >> bit) & 1U) != 0;
    if (set) leading = false;
    if (!leading || bit == 0) out_ << (set ? '1' : '0');
  }
  out_ << ' ' << var.code << '\n';
}

void Writer::change(std::uint64_t time_ns, Id id, std::uint64_t value) {
  if (!started_ || finished_ || id >= vars_.size()) return;
  Variable& var = vars_[id];
  // Shifting a 64-bit value by 64 is undefined, hence the separate case; width 4 gives mask 15.
  const std::uint64_t mask = var.width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << var.width) - 1U;
  value &= mask;
  if (value == var.value) return;
  if (time_ns > time_) {
    time_ = time_ns;
    out_ << '#' << time_ << '\n';
  }
  var.value = value;
  write_value(var);
}

void Writer::finish(std::uint64_t time_ns) {
  if (!started_ || finished_) return;
  if (time_ns > time_) {
    time_ = time_ns;
    out_ << '#' << time_ << '\n';
  }
  out_.flush();
  finished_ = true;
}

}  // namespace korvel::vcd
