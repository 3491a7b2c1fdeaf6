/*
 * Closes an owned descriptor at most once and turns errno values into message text.
 */
#include "korvel/hostio/fd.hpp"

#include <unistd.h>

#include <cstring>

#include "korvel/hostio/error.hpp"

namespace korvel::hostio {

void Fd::reset() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

std::string errno_text(int error) { return std::strerror(error); }

}  // namespace korvel::hostio
