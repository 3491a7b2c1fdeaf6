// A value change dump (IEEE 1364 VCD) as GTKWave and PulseView read it:
// a header with the time scale and the variables of one scope, the
// initial values, then "#time" lines with the changes, in time order.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::vcd {

class Writer {
 public:
  using Id = std::size_t;

  // `out` must outlive the writer. Times are in nanoseconds.
  Writer(std::ostream& out, std::string scope);

  // Declares a variable; only before start().
  Id add_wire(std::string name, unsigned width, std::uint64_t initial);
  // Writes the header and the initial values at time 0.
  void start(std::string_view comment);
  // A change at `time_ns`. Times never go back: a change stamped earlier
  // than the last written time is written at that time. Changes to the
  // same value are left out.
  void change(std::uint64_t time_ns, Id id, std::uint64_t value);
  // Ends the dump at `time_ns` (a last time stamp, so viewers show the
  // signals up to there) and flushes.
  void finish(std::uint64_t time_ns);

  bool started() const { return started_; }

 private:
  struct Variable {
    std::string name;
    unsigned width;
    std::string code;
    std::uint64_t value;
  };
  void write_value(const Variable& var);

  std::ostream& out_;
  std::string scope_;
  std::vector<Variable> vars_;
  std::uint64_t time_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace korvel::vcd
