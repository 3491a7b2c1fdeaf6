// korvel._korvel: the C++ half of the korvel Python package.
#include <pybind11/pybind11.h>

#include "bindings.hpp"
#include "korvel/hostio/error.hpp"

// Runs at import. Registering the exceptions with these bases lets Python code catch a BoardError
// as RuntimeError and an IoError as OSError; the bind functions then fill m.
PYBIND11_MODULE(_korvel, m) {
  namespace py = pybind11;
  m.doc() = "The korvel board emulator, frame codec and host I/O, for the korvel package.";
  py::register_exception<korvel::python::BoardError>(m, "BoardError", PyExc_RuntimeError);
  py::register_exception<korvel::hostio::IoError>(m, "IoError", PyExc_OSError);
  korvel::python::bind_board(m);
  korvel::python::bind_link(m);
  korvel::python::bind_hostio(m);
}
