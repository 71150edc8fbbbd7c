#include "binding/convert.hpp"

#include <algorithm>
#include <limits>

#include "binding/owned_ref.hpp"

namespace kz::binding {

namespace {

// How many items a sequence's reported length may reserve in advance. Plain
// lists and tuples hold their items already, so their length is trusted in
// full; any other sequence (a range, a caller's class, also a subclass of
// list or tuple, whose __len__ may say anything) may report a length that no
// memory could hold, so its hint is capped and the list grows beyond it.
constexpr Py_ssize_t kUntrustedSizeHint = 1 << 16;

std::size_t size_hint(PyObject* sequence) {
  Py_ssize_t length = PyObject_Length(sequence);
  if (length < 0) {
    PyErr_Clear();  // only a hint
    return 0;
  }
  if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) length = std::min(length, kUntrustedSizeHint);
  return static_cast<std::size_t>(length);
}

template <class T, class Convert>
PyResult<std::vector<T>> to_list(PyObject* object, Convert convert) {
  if (!PySequence_Check(object)) return type_mismatch(object, "Sequence");
  std::vector<T> items;
  items.reserve(size_hint(object));
  OwnedRef iterator = OwnedRef::steal(PyObject_GetIter(object));
  if (!iterator) return PyError::fetch();
  while (OwnedRef item = OwnedRef::steal(PyIter_Next(iterator.get()))) {
    PyResult<T> value = convert(item.get());
    if (!value.ok()) return std::move(value).error();
    items.push_back(std::move(value).value());
  }
  if (PyErr_Occurred()) return PyError::fetch();
  return items;
}

template <class V, class Convert>
PyResult<StringMap<V>> to_map(PyObject* object, Convert convert) {
  if (!PyDict_Check(object)) return type_mismatch(object, "PyDict");
  StringMap<V> map;
  map.reserve(static_cast<std::size_t>(PyDict_Size(object)));
  Py_ssize_t position = 0;
  PyObject* borrowed_key = nullptr;
  PyObject* borrowed_value = nullptr;
  while (PyDict_Next(object, &position, &borrowed_key, &borrowed_value)) {
    // Held for the conversion: a value's own Python code could change the
    // dict and drop the dict's references.
    OwnedRef key = OwnedRef::borrow(borrowed_key);
    OwnedRef value = OwnedRef::borrow(borrowed_value);
    PyResult<std::string> native_key = to_string(key.get());
    if (!native_key.ok()) return std::move(native_key).error();
    PyResult<V> native_value = convert(value.get());
    if (!native_value.ok()) return std::move(native_value).error();
    map.insert_or_assign(std::move(native_key).value(), std::move(native_value).value());
  }
  return map;
}

PyResult<Cell> to_cell(PyObject* object) {
  if (!PyTuple_Check(object)) return type_mismatch(object, "PyTuple");
  const Py_ssize_t length = PyTuple_GET_SIZE(object);
  if (length != 2) {
    return PyError::with_message(
        PyExc_ValueError,
        OwnedRef::steal(PyUnicode_FromFormat("Expected tuple of length 2, but got tuple of length %zd.", length)));
  }
  PyResult<std::uint64_t> row = to_count(PyTuple_GET_ITEM(object, 0));
  if (!row.ok()) return std::move(row).error();
  PyResult<std::uint64_t> column = to_count(PyTuple_GET_ITEM(object, 1));
  if (!column.ok()) return std::move(column).error();
  return Cell{row.value(), column.value()};
}

}  // namespace

PyResult<bool> to_flag(PyObject* object) {
  if (!Py_IS_TYPE(object, &PyBool_Type)) return type_mismatch(object, "PyBool");
  return object == Py_True;
}

PyResult<std::uint64_t> to_count(PyObject* object) {
  OwnedRef index = OwnedRef::steal(PyNumber_Index(object));
  if (!index) return PyError::fetch();
  unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
  return static_cast<std::uint64_t>(value);
}

PyResult<std::uint32_t> to_small_count(PyObject* object) {
  PyResult<std::uint64_t> wide = to_count(object);
  if (!wide.ok()) return std::move(wide).error();
  if (wide.value() > std::numeric_limits<std::uint32_t>::max()) {
    return PyError::with_message(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(wide.value());
}

PyResult<double> to_number(PyObject* object) {
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return PyError::fetch();
  return value;
}

PyResult<std::string> to_string(PyObject* object) {
  if (!PyUnicode_Check(object)) return type_mismatch(object, "PyString");
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
  if (bytes == nullptr) return PyError::fetch();
  return std::string(bytes, static_cast<std::size_t>(size));
}

PyResult<std::vector<std::string>> to_string_list(PyObject* object) {
  return to_list<std::string>(object, to_string);
}

PyResult<std::vector<double>> to_number_list(PyObject* object) { return to_list<double>(object, to_number); }

PyResult<StringMap<std::string>> to_string_map(PyObject* object) {
  return to_map<std::string>(object, to_string);
}

PyResult<StringMap<std::vector<std::string>>> to_string_list_map(PyObject* object) {
  return to_map<std::vector<std::string>>(object, to_string_list);
}

PyResult<StringMap<std::uint64_t>> to_position_map(PyObject* object) {
  return to_map<std::uint64_t>(object, to_count);
}

PyResult<StringMap<Cell>> to_cell_map(PyObject* object) { return to_map<Cell>(object, to_cell); }

}  // namespace kz::binding
