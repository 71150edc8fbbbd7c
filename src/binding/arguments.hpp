// File: arguments.hpp
// Matching the arguments of a fast call (argument vector, positional count,
// tuple of keyword names) against a static list of parameters that may each
// be given by position or by keyword, all required.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "binding/py_error.hpp"

namespace kz::binding {

struct FunctionDescription {
  const char* name;                          // "f": texts say "f()"
  std::span<const char* const> parameters;   // in order; ASCII names
};

// Fills slots[i] with the argument object of parameter i (borrowed from the
// call's vector). Errors are TypeErrors, checked in this order: too many
// positional arguments; each keyword in the caller's order (a name that is
// no str, a parameter given twice, an unknown name); then missing
// parameters, all named in one text. `slots` has one entry per parameter.
PyStatus match_arguments(const FunctionDescription& function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::span<PyObject*> slots);

}  // namespace kz::binding
