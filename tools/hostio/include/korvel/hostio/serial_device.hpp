// A serial device as korvel's link uses it: opened raw at 115200 baud 8N1
// with no flow control, exclusively (TIOCEXCL and an advisory lock, so a
// second client gets "in use" instead of stealing bytes), with the previous
// settings restored when the object goes away. Works the same on a USB
// serial adapter and on korvel-emu's pseudo-terminal.
//
//   SerialDevice line = SerialDevice::open("/dev/ttyUSB0");
//   line.write_all(bytes, Clock::now() + 1s);
//   auto got = line.read_some(buffer, Clock::now() + 100ms);
#pragma once

#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "korvel/hostio/deadline.hpp"
#include "korvel/hostio/fd.hpp"

namespace korvel::hostio {

inline constexpr unsigned kLineBaud = 115200;
inline constexpr unsigned kBitsPerCharacter = 10;  // start, 8 data, stop
inline constexpr double kLineCharactersPerSecond = static_cast<double>(kLineBaud) / kBitsPerCharacter;

class SerialDevice {
 public:
  // Throws IoError with a one-line message: the device is missing, is not
  // a terminal (a regular file is never written), is in use, or cannot be
  // set up.
  static SerialDevice open(const std::string& path);

  SerialDevice(SerialDevice&& other) noexcept;
  SerialDevice& operator=(SerialDevice&&) = delete;
  SerialDevice(const SerialDevice&) = delete;
  SerialDevice& operator=(const SerialDevice&) = delete;
  // Restores the settings found at open.
  ~SerialDevice();

  const std::string& path() const { return path_; }

  struct Read {
    std::size_t bytes = 0;
    bool timed_out = false;  // the deadline passed (or a stop was requested) with nothing read
  };
  // Waits until some bytes arrive or `deadline`; throws IoError when the
  // device has gone away (end of file, hang-up, an I/O error).
  Read read_some(std::span<std::uint8_t> out, Clock::time_point deadline);
  // Writes every byte before `deadline`; false when the deadline passed
  // first (a peer that does not read) or a stop was requested; throws
  // IoError when the device has gone away.
  bool write_all(std::span<const std::uint8_t> bytes, Clock::time_point deadline);
  // Throws away what was received and not yet read.
  void discard_input();

 private:
  SerialDevice(std::string path, Fd fd, const termios& saved);

  std::string path_;
  Fd fd_;
  termios saved_{};
  bool restore_ = false;
};

}  // namespace korvel::hostio
