// File: py_error.hpp
// PyError: a Python exception held as a value, outside the interpreter's
// error indicator, so that it can travel up through native code and be set
// again at the boundary. PyResult<T>: a value or such an error.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "binding/owned_ref.hpp"

namespace kz::binding {

class PyError {
 public:
  // Takes the interpreter's current exception, normalized, and clears the
  // indicator. For a C API call that failed without setting one, the error
  // is a SystemError saying so.
  [[nodiscard]] static PyError fetch();

  // An instance of the exception type `type` with the single argument
  // `message` (a str). A null `message` (making the text failed) or a
  // failure to make the instance: that failure is the error instead.
  [[nodiscard]] static PyError with_message(PyObject* type, OwnedRef message);
  [[nodiscard]] static PyError with_message(PyObject* type, std::string_view message);

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;

  // The exception instance (borrowed).
  [[nodiscard]] PyObject* value() const noexcept { return value_.get(); }
  // True when the exception's type is `type` itself, not a subclass of it.
  [[nodiscard]] bool type_is_exactly(PyObject* type) const noexcept { return type_.get() == type; }

  // Makes this the interpreter's current exception.
  void restore() &&;

  // "PyErr { type: <class 'T'>, value: T('text'), traceback: None }", with
  // the ascii() form of each part; for failure texts.
  [[nodiscard]] std::string debug_text() const;

 private:
  PyError(OwnedRef type, OwnedRef value, OwnedRef traceback) noexcept
      : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}

  OwnedRef type_;
  OwnedRef value_;
  OwnedRef traceback_;
};

// The TypeError "'<qualified name of type(object)>' object cannot be
// converted to '<target>'".
[[nodiscard]] PyError type_mismatch(PyObject* object, const char* target);

template <class T>
class [[nodiscard]] PyResult {
 public:
  PyResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  PyResult(PyError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  [[nodiscard]] bool ok() const noexcept { return state_.index() == 0; }
  [[nodiscard]] T& value() & { return std::get<0>(state_); }
  [[nodiscard]] T&& value() && { return std::get<0>(std::move(state_)); }
  [[nodiscard]] PyError& error() & { return std::get<1>(state_); }
  [[nodiscard]] PyError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, PyError> state_;
};

// The outcome of a step that yields nothing but success or an error.
using PyStatus = PyResult<std::monostate>;
inline constexpr std::monostate kSuccess{};

}  // namespace kz::binding
