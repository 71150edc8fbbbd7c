// File: convert.hpp
// Conversion of argument objects into native values, one function per kind.
// Each returns the value or the error to raise (before any naming of the
// parameter). A type-mismatch failure is the TypeError of type_mismatch()
// with the target named here; errors raised by the interpreter or by the
// caller's own objects (index, float, iteration and string protocols) pass
// on as they are.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "binding/py_error.hpp"
#include "platform/array.hpp"
#include "platform/key_table.hpp"

namespace kz::binding {

// Exactly True or False (type bool itself); target "PyBool".
PyResult<bool> to_flag(PyObject* object);
// The index protocol, 0 to 2^32 - 1; larger values that fit 64 bits are the
// OverflowError "out of range integral type conversion attempted".
PyResult<std::uint32_t> to_small_count(PyObject* object);
// The index protocol, 0 to 2^64 - 1.
PyResult<std::uint64_t> to_count(PyObject* object);
// Whatever float() of the object would accept in the C API
// (PyFloat_AsDouble): float and subclasses, int, __float__, __index__.
PyResult<double> to_number(PyObject* object);
// A str or str subclass, as UTF-8; target "PyString". to_text reads it in
// place: the view lives as long as the object.
PyResult<std::string> to_string(PyObject* object);
PyResult<std::string_view> to_text(PyObject* object);

// Sequences (PySequence_Check; target "Sequence"), read by iteration (a
// plain list or tuple in place, as its iterator would read it).
PyResult<std::vector<std::string>> to_string_list(PyObject* object);
PyResult<std::vector<double>> to_number_list(PyObject* object);

// Dicts and dict subclasses (target "PyDict"), read in the dict's order;
// keys as strings.
PyResult<KeyTable<std::string>> to_string_map(PyObject* object);
PyResult<KeyTable<std::vector<std::string>>> to_string_list_map(PyObject* object);
PyResult<KeyTable<std::uint64_t>> to_position_map(PyObject* object);
// Values: tuples of exactly two counts (target "PyTuple").
PyResult<KeyTable<Cell>> to_cell_map(PyObject* object);

}  // namespace kz::binding
