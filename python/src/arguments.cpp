// Checks of Python arguments: seconds, byte strings.
#include "arguments.hpp"

#include <cmath>

namespace korvel::python {

double checked_seconds(double seconds, const char* argument) {
  // NaN compares false with both limits, so only the isfinite test catches it.
  if (!std::isfinite(seconds) || seconds < 0.0 || seconds > kLongestSeconds) {
    throw py::value_error(std::string(argument) + " must be a number of seconds from 0 to " +
                          std::to_string(static_cast<long>(kLongestSeconds)) + ", not " +
                          py::repr(py::float_(seconds)).cast<std::string>());
  }
  return seconds;
}

korvel::emu::Time board_ticks(double seconds, const char* argument) {
  // The range check comes first and bounds the product; rounding then picks the nearest tick where
  // the cast alone would cut off the fraction.
  const double ticks = std::round(checked_seconds(seconds, argument) * static_cast<double>(korvel::emu::kTicksPerSecond));
  return static_cast<korvel::emu::Time>(ticks);
}

double board_seconds(korvel::emu::Time ticks) { return korvel::emu::to_seconds(ticks); }

std::string byte_string(const py::handle& data, const char* argument, std::size_t most) {
  // Builds the error without throwing it, so that the buffer branch can release its view first.
  auto too_long = [&](std::size_t size) {
    return py::value_error(std::string(argument) + " has " + std::to_string(size) + " bytes; at most " +
                           std::to_string(most) + " go in one call");
  };
  if (PyUnicode_Check(data.ptr())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(data.ptr(), &size);
    // A lone surrogate has no UTF-8 form. Python's own error is cleared so that only the
    // ValueError naming the argument remains.
    if (text == nullptr) {
      PyErr_Clear();
      throw py::value_error(std::string(argument) + " is a str without a UTF-8 encoding");
    }
    // The limit applies to encoded bytes, not characters: a two-byte letter counts twice.
    if (static_cast<std::size_t>(size) > most) {
      throw too_long(static_cast<std::size_t>(size));
    }
    return std::string(text, static_cast<std::size_t>(size));
  }
  if (PyObject_CheckBuffer(data.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) {
      PyErr_Clear();
      throw py::type_error(std::string(argument) + " must be a contiguous buffer of bytes");
    }
    const auto size = static_cast<std::size_t>(view.len);
    std::string bytes;
    // Data over the limit is not copied, and the view is released before the throw; a bytearray
    // cannot be resized while a view of it is held.
    if (size <= most) {
      bytes.assign(static_cast<const char*>(view.buf), size);
    }
    PyBuffer_Release(&view);
    if (size > most) {
      throw too_long(size);
    }
    return bytes;
  }
  throw py::type_error(std::string(argument) + " must be bytes, bytearray, memoryview or str, not " +
                       std::string(Py_TYPE(data.ptr())->tp_name));
}

}  // namespace korvel::python
