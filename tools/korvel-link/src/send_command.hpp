// korvel-link send: request lines to the board, each answer awaited with a
// time-out and shown byte for byte against the acknowledgement the line
// protocol prescribes (or, for a line the board must reject, silence).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "korvel/hostio/deadline.hpp"

namespace korvel::link {

struct SendSettings {
  std::string port;
  std::vector<std::string> lines;  // the text of each line, without terminator
  hostio::Duration ack_timeout = std::chrono::seconds(2);
  hostio::Duration quiet = std::chrono::milliseconds(300);
};

// 0 when every answer was the prescribed one, 1 otherwise. Throws
// hostio::IoError when the device cannot be used.
int run_send(const SendSettings& settings, std::ostream& out);

}  // namespace korvel::link
