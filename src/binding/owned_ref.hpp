// File: owned_ref.hpp
// OwnedRef: one strong reference to a Python object, released when the
// handle goes. Every handle says where its reference came from:
//   OwnedRef::steal(p)  takes over a new reference that a C API call returned
//                       (may be null: the call failed and set an exception);
//   OwnedRef::borrow(p) adds a reference to an object that someone else owns.
// Handles move (noexcept) but never copy; a moved-from handle is empty.
//
// Only used with the interpreter's global lock held; the one exception is a
// thread being ended during finalization (interpreter_state.hpp), whose
// handles then give up their references without touching the objects.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "binding/interpreter_state.hpp"

namespace kz::binding {

class OwnedRef {
 public:
  OwnedRef() noexcept = default;

  [[nodiscard]] static OwnedRef steal(PyObject* object) noexcept { return OwnedRef(object); }
  [[nodiscard]] static OwnedRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return OwnedRef(object);
  }

  OwnedRef(OwnedRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  OwnedRef& operator=(OwnedRef&& other) noexcept {
    if (this != &other) {
      drop(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  OwnedRef(const OwnedRef&) = delete;
  OwnedRef& operator=(const OwnedRef&) = delete;
  ~OwnedRef() { drop(object_); }

  [[nodiscard]] PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // Hands the reference to the caller (for a C API that steals it, or for
  // returning it to the interpreter); the handle becomes empty.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

 private:
  explicit OwnedRef(PyObject* object) noexcept : object_(object) {}

  static void drop(PyObject* object) noexcept {
    if (object != nullptr && interpreter_usable()) Py_DECREF(object);
  }

  PyObject* object_ = nullptr;
};

}  // namespace kz::binding
