// File: argument_error.hpp
// Naming the parameter in a conversion error. Only an exception whose type
// is exactly TypeError is replaced, by the TypeError
// "argument '<name>': <str() of the original>"; any other exception
// (subclasses of TypeError included) passes unchanged.
#pragma once

#include <utility>

#include "binding/py_error.hpp"

namespace kz::binding {

[[nodiscard]] PyError name_argument_error(const char* parameter, PyError error);

// The outcome of one parameter's conversion, with the rule applied to its
// error.
template <class T>
[[nodiscard]] PyResult<T> named(const char* parameter, PyResult<T> outcome) {
  if (outcome.ok()) return outcome;
  return name_argument_error(parameter, std::move(outcome).error());
}

}  // namespace kz::binding
