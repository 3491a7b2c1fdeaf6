/*
 * Builds a value change dump as text in memory and passes it to the stream in large blocks. Wires
 * are declared first, then start() writes the header with their current values, change() adds one
 * line per real change, and finish() closes the trace with a last time stamp. A byte limit bounds
 * the whole output: header and changes are accepted only if a final stamp would still fit after
 * them.
 */
#include "vcd_writer.hpp"

#include <algorithm>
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
    // Lowest digit first, in base 94: index 0 gives "!", 93 gives "~" and 94 gives the two
    // characters !".
    code.push_back(static_cast<char>('!' + index % 94));
    index /= 94;
  } while (index != 0);
  return code;
}

}  // namespace

Writer::Writer(std::ostream& out, std::string scope, std::uint64_t byte_limit)
    : out_(out), scope_(std::move(scope)), byte_limit_(byte_limit) {
  // The slack beyond a block lets a change be appended to a nearly full buffer without
  // reallocating.
  text_.reserve(kBlockBytes + 256);
}

Writer::Id Writer::add_wire(std::string name, unsigned width, std::uint64_t initial) {
  if (started_) throw std::logic_error("vcd: variables must be declared before the dump starts");
  if (width == 0 || width > 64) throw std::invalid_argument("vcd: width must be 1 to 64 bits");
  vars_.push_back(Variable{std::move(name), width, code_for(vars_.size()), initial});
  // The id is the index into vars_, which change() relies on.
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
  // A refused header leaves the writer unstarted and nothing kept, so no partial header reaches
  // the stream.
  if (header.size() + kLastStampBytes > byte_limit_) return false;
  text_ += header;
  time_ = time_ns;
  started_ = true;
  return true;
}

void Writer::append_time(std::string& to, std::uint64_t time_ns) const {
  char line[kLongestLine];
  to.append(line, put_time(line, time_ns));
}

void Writer::append_value(std::string& to, const Variable& var) const {
  char line[kLongestLine];
  to.append(line, put_value(line, var));
}

char* Writer::put_time(char* at, std::uint64_t time_ns) {
  *at++ = '#';
  at = std::to_chars(at, at + 20, time_ns).ptr;
  *at++ = '\n';
  return at;
}

char* Writer::put_value(char* at, const Variable& var) {
  if (var.width == 1) {
    *at++ = var.value != 0 ? '1' : '0';
  } else {
    *at++ = 'b';
    // No leading zeros are written: 5 in an 8-bit wire becomes "b101", which VCD readers extend
    // with zeros on the left.
    at = std::to_chars(at, at + 64, var.value, 2).ptr;
    *at++ = ' ';
  }
  at = std::copy(var.code.begin(), var.code.end(), at);
  *at++ = '\n';
  return at;
}

bool Writer::change(std::uint64_t time_ns, Id id, std::uint64_t value) {
  if (finished_ || id >= vars_.size()) return true;
  Variable& var = vars_[id];
  // Width 64 is handled apart because shifting a 64-bit value by 64 is undefined; width 4 gives 16
  // - 1 = 15.
  const std::uint64_t mask = var.width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << var.width) - 1U;
  value &= mask;
  if (value == var.value) return true;
  if (!started_) {
    // Before the dump starts, a change only replaces the value that $dumpvars will show.
    var.value = value;
    return true;
  }
  // The change's text (its time stamp first when time has moved on),
  // measured against the limit before it is kept.
  char line[kLongestLine];
  char* end = line;
  // A time at or before the last stamp gets no stamp of its own, so stamps never run backwards.
  if (time_ns > time_) end = put_time(end, time_ns);
  const std::uint64_t old_value = var.value;
  var.value = value;
  end = put_value(end, var);
  const auto length = static_cast<std::size_t>(end - line);
  if (bytes() + length + kLastStampBytes > byte_limit_) {
    // The old value returns, so later calls still compare with what the trace last showed.
    var.value = old_value;
    return false;
  }
  if (time_ns > time_) time_ = time_ns;
  text_.append(line, length);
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
  // The closing stamp extends the trace to its end time even when nothing changed since the last
  // one.
  if (time_ns > time_) {
    time_ = time_ns;
    append_time(text_, time_);
  }
  flush();
  finished_ = true;
}

}  // namespace korvel::vcd
