#include "binding/convert.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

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
  // A range of 1,000,000 items reserves 65,536 places here, a plain list of that length all
  // 1,000,000.
  if (!PyList_CheckExact(sequence) && !PyTuple_CheckExact(sequence)) length = std::min(length, kUntrustedSizeHint);
  return static_cast<std::size_t>(length);
}

// Whether converting an object as an item of a kind can run no Python code:
// true for the exact builtin types that each kind reads directly. Then
// nothing can change the list or dict that holds the item while it is
// converted, and the container's (borrowed) reference is enough; any other
// item is held by a reference of its own for its conversion, because its
// Python code (__float__, __index__, iteration) could drop the container's.
bool plain_number(PyObject* object) { return PyFloat_CheckExact(object); }
bool plain_string(PyObject* object) { return PyUnicode_CheckExact(object); }
bool plain_count(PyObject* object) { return PyLong_CheckExact(object); }
bool plain_cell(PyObject* object) {
  return PyTuple_CheckExact(object) && PyTuple_GET_SIZE(object) == 2 &&
         PyLong_CheckExact(PyTuple_GET_ITEM(object, 0)) && PyLong_CheckExact(PyTuple_GET_ITEM(object, 1));
}
bool never_plain(PyObject*) { return false; }

// A reference of its own for an item that is not plain.
OwnedRef hold_unless_plain(PyObject* item, bool plain) { return plain ? OwnedRef() : OwnedRef::borrow(item); }

template <class T, class Convert, class Plain>
PyResult<std::vector<T>> to_list(PyObject* object, Convert convert, Plain plain) {
  if (!PySequence_Check(object)) return type_mismatch(object, "Sequence");
  std::vector<T> items;
  items.reserve(size_hint(object));
  if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
    // Read in place, item after item as their own iterators read them: the
    // length again before every item, since an item's Python code may
    // change a list.
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(object, i);
      OwnedRef held = hold_unless_plain(item, plain(item));
      PyResult<T> value = convert(item);
      if (!value.ok()) return std::move(value).error();
      items.push_back(std::move(value).value());
    }
    return items;
  }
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

// The text of a str stored as compact ASCII, which is also its UTF-8 form,
// read in place; nothing for any other str.
std::optional<std::string_view> ascii_text(PyObject* str) {
  if (!PyUnicode_IS_COMPACT_ASCII(str)) return std::nullopt;
  return std::string_view(static_cast<const char*>(PyUnicode_DATA(str)),
                          static_cast<std::size_t>(PyUnicode_GET_LENGTH(str)));
}

// Room for the key texts of a dict: its length times the mean length of
// its first keys, so that the arena is sized once for keys of one form.
std::size_t text_bytes_hint(PyObject* dict) {
  constexpr Py_ssize_t kSample = 64;
  Py_ssize_t position = 0, seen = 0;
  std::size_t bytes = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (seen < kSample && PyDict_Next(dict, &position, &key, &value)) {
    if (PyUnicode_Check(key)) bytes += static_cast<std::size_t>(PyUnicode_GET_LENGTH(key));
    ++seen;
  }
  if (seen == 0) return 0;
  return static_cast<std::size_t>(PyDict_GET_SIZE(dict)) * (bytes / static_cast<std::size_t>(seen) + 1);
}

template <class V, class Convert, class Plain>
PyResult<KeyTable<V>> to_map(PyObject* object, Convert convert, Plain plain) {
  if (!PyDict_Check(object)) return type_mismatch(object, "PyDict");
  KeyTable<V> map;
  map.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(object)), text_bytes_hint(object));
  Py_ssize_t position = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(object, &position, &key, &value)) {
    // Borrowed from the dict: held for the entry unless their conversion
    // can run no Python code that could change the dict.
    OwnedRef held_key = hold_unless_plain(key, plain_string(key));
    OwnedRef held_value = hold_unless_plain(value, plain(value));
    // The key's text is read in place: the key lives until it is appended.
    PyResult<std::string_view> native_key = to_text(key);
    if (!native_key.ok()) return std::move(native_key).error();
    PyResult<V> native_value = convert(value);
    if (!native_value.ok()) return std::move(native_value).error();
    map.insert_or_assign(native_key.value(), std::move(native_value).value());
  }
  return map;
}

PyResult<std::uint64_t> unsigned_value(PyObject* integer) {
  unsigned long long value = PyLong_AsUnsignedLongLong(integer);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return PyError::fetch();
  return static_cast<std::uint64_t>(value);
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
  // True and False are singletons, so after the type check identity decides the value; the ints 0
  // and 1 have already been refused.
  return object == Py_True;
}

PyResult<std::uint64_t> to_count(PyObject* object) {
  // An exact int is its own index (PyNumber_Index would hand it back).
  if (PyLong_CheckExact(object)) return unsigned_value(object);
  OwnedRef index = OwnedRef::steal(PyNumber_Index(object));
  if (!index) return PyError::fetch();
  return unsigned_value(index.get());
}

PyResult<std::uint32_t> to_small_count(PyObject* object) {
  PyResult<std::uint64_t> wide = to_count(object);
  if (!wide.ok()) return std::move(wide).error();
  // 4294967295 still passes; 4294967296 is the first value refused here.
  if (wide.value() > std::numeric_limits<std::uint32_t>::max()) {
    return PyError::with_message(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(wide.value());
}

PyResult<double> to_number(PyObject* object) {
  if (PyFloat_CheckExact(object)) return PyFloat_AS_DOUBLE(object);
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return PyError::fetch();
  return value;
}

PyResult<std::string_view> to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) return type_mismatch(object, "PyString");
  if (std::optional<std::string_view> text = ascii_text(object)) return *text;
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
  if (bytes == nullptr) return PyError::fetch();
  return std::string_view(bytes, static_cast<std::size_t>(size));
}

PyResult<std::string> to_string(PyObject* object) {
  PyResult<std::string_view> text = to_text(object);
  if (!text.ok()) return std::move(text).error();
  return std::string(text.value());
}

PyResult<std::vector<std::string>> to_string_list(PyObject* object) {
  return to_list<std::string>(object, to_string, plain_string);
}

PyResult<std::vector<double>> to_number_list(PyObject* object) {
  return to_list<double>(object, to_number, plain_number);
}

PyResult<KeyTable<std::string>> to_string_map(PyObject* object) {
  return to_map<std::string>(object, to_string, plain_string);
}

PyResult<KeyTable<std::vector<std::string>>> to_string_list_map(PyObject* object) {
  return to_map<std::vector<std::string>>(object, to_string_list, never_plain);
}

PyResult<KeyTable<std::uint64_t>> to_position_map(PyObject* object) {
  return to_map<std::uint64_t>(object, to_count, plain_count);
}

PyResult<KeyTable<Cell>> to_cell_map(PyObject* object) { return to_map<Cell>(object, to_cell, plain_cell); }

}  // namespace kz::binding
