#include "vcd_writer.hpp"

#include <charconv>
#include <stdexcept>

namespace korvel::vcd {
namespace {

// Text kept before it goes to the stream in one write.
constexpr std::size_t kBlockBytes = 1U << 20;
// The longest last time stamp: '#', 20 digits, a newline.
constexpr std::uint64_t kLastStampBytes = 22;

// Identifier codes from the printable range '!' to '~', as short as possible.
std::string code_for(std::size_t index) {
  std::string code;
  do {
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}

}  // namespace

Writer::Writer(std::ostream& out, std::string scope, std::uint64_t byte_limit)
    : out_(out), scope_(std::move(scope)), byte_limit_(byte_limit) {
  text_.reserve(kBlockBytes + 256);
}

Writer::Id Writer::add_wire(std::string name, unsigned width, std::uint64_t initial) {
  if (started_) throw std::logic_error("vcd: variables must be declared before the dump starts");
  if (width == 0 || width > 64) throw std::invalid_argument("vcd: width must be 1 to 64 bits");
  vars_.push_back(Variable{std::move(name), width, code_for(vars_.size()), initial});
  return vars_.size() - 1;
}

bool Writer::start(std::uint64_t time_ns, std::string_view comment) {
  if (started_) return true;
  std::string header;
  header += "$comment ";
  header += comment;
  header += " $end\n$timescale 1 ns $end\n$scope module " + scope_ + " $end\n";
  for (const Variable& var : vars_) {
    header += "$var wire " + std::to_string(var.width) + ' ' + var.code + ' ' + var.name;
    if (var.width > 1) header += " [" + std::to_string(var.width - 1) + ":0]";
    header += " $end\n";
  }
  header += "$upscope $end\n$enddefinitions $end\n";
  append_time(header, time_ns);
  header += "$dumpvars\n";
  for (const Variable& var : vars_) append_value(header, var);
  header += "$end\n";
  if (header.size() + kLastStampBytes > byte_limit_) return false;
  text_ += header;
  time_ = time_ns;
  started_ = true;
  return true;
}

void Writer::append_time(std::string& to, std::uint64_t time_ns) const {
  char digits[24];
  digits[0] = '#';
  const auto end = std::to_chars(digits + 1, digits + sizeof digits - 1, time_ns).ptr;
  *end = '\n';
  to.append(digits, end + 1);
}

void Writer::append_value(std::string& to, const Variable& var) const {
  if (var.width == 1) {
    to += var.value != 0 ? '1' : '0';
  } else {
    char digits[66];
    digits[0] = 'b';
    const auto end = std::to_chars(digits + 1, digits + sizeof digits, var.value, 2).ptr;
    to.append(digits, end);
    to += ' ';
  }
  to += var.code;
  to += '\n';
}

bool Writer::change(std::uint64_t time_ns, Id id, std::uint64_t value) {
  if (finished_ || id >= vars_.size()) return true;
  Variable& var = vars_[id];
  const std::uint64_t mask = var.width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << var.width) - 1U;
  value &= mask;
  if (value == var.value) return true;
  if (!started_) {
    var.value = value;
    return true;
  }
  // Built in place, and taken back when it does not fit.
  const std::size_t before = text_.size();
  if (time_ns > time_) append_time(text_, time_ns);
  const std::uint64_t old_value = var.value;
  var.value = value;
  append_value(text_, var);
  if (bytes() + kLastStampBytes > byte_limit_) {
    text_.resize(before);
    var.value = old_value;
    return false;
  }
  if (time_ns > time_) time_ = time_ns;
  hand_over_when_full();
  return true;
}

void Writer::hand_over_when_full() {
  if (text_.size() < kBlockBytes) return;
  out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
  handed_ += text_.size();
  text_.clear();
}

void Writer::flush() {
  if (!text_.empty()) {
    out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    handed_ += text_.size();
    text_.clear();
  }
  out_.flush();
}

void Writer::finish(std::uint64_t time_ns) {
  if (!started_ || finished_) return;
  if (time_ns > time_) {
    time_ = time_ns;
    append_time(text_, time_);
  }
  flush();
  finished_ = true;
}

}  // namespace korvel::vcd
