// What the korvel._korvel module is made of, each bound in a file of its own,
// and the error a board run raises.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace korvel::python {

namespace py = pybind11;

// A run of the emulated board that ended in a fault or a halt, or a board
// that cannot take host bytes; korvel.BoardError (a RuntimeError) in Python.
class BoardError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// EmulatedBoard (board_binding.cpp).
void bind_board(py::module_& m);
// The frame codec, as the submodule `link` (link_binding.cpp).
void bind_link(py::module_& m);
// SerialDevice, GdbRemote, elf_symbols and the link word table, for the
// serial target (hostio_binding.cpp).
void bind_hostio(py::module_& m);

}  // namespace korvel::python
