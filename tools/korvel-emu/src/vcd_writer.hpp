// A value change dump (IEEE 1364 VCD) as GTKWave and PulseView read it:
// a header with the time scale and the variables of one scope, the
// values at the dump's first time stamp, then "#time" lines with the
// changes, in time order. The text is built in memory and handed to the
// stream in large blocks; a byte limit bounds the whole dump.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::vcd {

class Writer {
 public:
  using Id = std::size_t;
  static constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

  // `out` must outlive the writer. Times are in nanoseconds. The dump never
  // grows beyond `byte_limit` bytes: room for its last time stamp is always
  // kept, so a dump ended by the limit is still a complete file.
  Writer(std::ostream& out, std::string scope, std::uint64_t byte_limit = kUnlimited);

  // Declares a variable; only before start().
  Id add_wire(std::string name, unsigned width, std::uint64_t initial);
  // Writes the header and the current values at `time_ns`, the dump's first
  // time stamp. False (nothing written) when they do not fit the limit.
  bool start(std::uint64_t time_ns, std::string_view comment);
  // Before start(): sets the value the dump will start with. After it: a
  // change at `time_ns`. Times never go back: a change stamped earlier than
  // the last written time is written at that time. Changes to the same
  // value are left out. False when the change does not fit the limit: it is
  // not written, and the caller is expected to finish() the dump.
  bool change(std::uint64_t time_ns, Id id, std::uint64_t value);
  // Ends the dump at `time_ns` (a last time stamp, so viewers show the
  // signals up to there) and flushes. Nothing more is written after it.
  void finish(std::uint64_t time_ns);
  // Hands the text built so far to the stream and flushes it.
  void flush();

  bool started() const { return started_; }
  bool finished() const { return finished_; }
  // Bytes of the dump so far, handed to the stream or not.
  std::uint64_t bytes() const { return handed_ + text_.size(); }
  // The time of the last time stamp written, in nanoseconds.
  std::uint64_t last_time() const { return time_; }

 private:
  struct Variable {
    std::string name;
    unsigned width;
    std::string code;
    std::uint64_t value;
  };
  // The longest line: "b", 64 digits, a space, a code of at most 10
  // characters and a newline, after a time stamp of at most 22.
  static constexpr std::size_t kLongestLine = 128;
  // A time stamp or a value line at `at`; each returns its end.
  static char* put_time(char* at, std::uint64_t time_ns);
  static char* put_value(char* at, const Variable& var);
  void append_value(std::string& to, const Variable& var) const;
  void append_time(std::string& to, std::uint64_t time_ns) const;
  // Moves the text to the stream once it has grown past a block.
  void hand_over_when_full();

  std::ostream& out_;
  std::string scope_;
  std::uint64_t byte_limit_;
  std::vector<Variable> vars_;
  std::string text_;             // built, not yet handed to the stream
  std::uint64_t handed_ = 0;     // bytes already handed to the stream
  std::uint64_t time_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace korvel::vcd
