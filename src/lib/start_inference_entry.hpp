// File: start_inference_entry.hpp
// The Python side of start_inference: the native function behind the
// module's function object (fast calling convention with keywords).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kz {

// Matches and converts the 54 arguments, runs the inference and returns a
// new reference to the list of 12 result lists, or null with the Python
// exception set. No C++ exception leaves it but a forced unwind (the thread
// being ended), which must pass: hence not noexcept.
PyObject* start_inference_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kz
