// The one error type of the host I/O library: a message that fits on one
// line and names the device or peer, e.g. "/dev/ttyUSB0: in use by another
// program".
#pragma once

#include <stdexcept>
#include <string>

namespace korvel::hostio {

class IoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text of errno, for messages.
std::string errno_text(int error);

}  // namespace korvel::hostio
