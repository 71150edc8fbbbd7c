// File: result_list.hpp
// The InferenceResult as the Python return value of start_inference.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "CAVI/start_inference.hpp"
#include "binding/owned_ref.hpp"

namespace kz {

// A new list holding one list of floats per result list, in order; each
// native list is released once converted. If the interpreter cannot make a
// list or a float, its error is printed (PyErr_Print) and the call ends with
// the FatalError "Python API call failed".
binding::OwnedRef result_to_python(InferenceResult&& result);

}  // namespace kz
