// Lower-bound loops of the Python boundary of start_inference, for the
// benchmark (bench/run_bench.py): the least work that any conversion of the
// call's arguments and any building of its result must do.
//
//   copy_arguments(arguments)  one bare C-API pass over the values of the
//       dict of arguments that copies each into one text arena (every key
//       and string appended, with its end offset) and plain vectors (the
//       integers and the floats), with only the checks needed not to crash;
//       returns (seconds, items copied)
//   iterate_arguments(arguments)  the same walk that only visits every dict
//       entry and list item (reads its type); returns (seconds, items seen)
//   build_floats(lengths)  a list of lists of new floats of the given
//       lengths, dropped untimed; returns seconds
//
// Each time is taken inside the loop's own C code.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Arena {
  std::string text;
  std::vector<std::uint64_t> ends;  // end offset of each text in `text`
  std::vector<std::uint64_t> integers;
  std::vector<double> floats;
  std::uint64_t items = 0;
};

bool copy_text(PyObject* object, Arena& arena) {
  if (!PyUnicode_Check(object)) {
    PyErr_SetString(PyExc_TypeError, "expected str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(object, &size);
  if (bytes == nullptr) return false;
  arena.text.append(bytes, static_cast<std::size_t>(size));
  arena.ends.push_back(arena.text.size());
  return true;
}

bool copy_integer(PyObject* object, Arena& arena) {
  unsigned long long value = PyLong_AsUnsignedLongLong(object);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  arena.integers.push_back(value);
  return true;
}

// A list item or a dict value: a string, a number, a pair of integers or a
// list of strings, as the arguments of start_inference hold them.
bool copy_item(PyObject* object, Arena& arena) {
  ++arena.items;
  if (PyUnicode_Check(object)) return copy_text(object, arena);
  if (PyFloat_CheckExact(object)) {
    arena.floats.push_back(PyFloat_AS_DOUBLE(object));
    return true;
  }
  if (PyLong_Check(object)) return copy_integer(object, arena);
  if (PyTuple_Check(object)) {
    if (PyTuple_GET_SIZE(object) != 2) {
      PyErr_SetString(PyExc_ValueError, "expected a pair");
      return false;
    }
    return copy_integer(PyTuple_GET_ITEM(object, 0), arena) && copy_integer(PyTuple_GET_ITEM(object, 1), arena);
  }
  if (PyList_Check(object)) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object); ++i)
      if (!copy_text(PyList_GET_ITEM(object, i), arena)) return false;
    return true;
  }
  double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) return false;
  arena.floats.push_back(value);
  return true;
}

// Each argument goes to an arena of its own, sized up front where its
// length tells the size, as a converter that keeps one table per argument
// would hold it.
bool copy_argument(PyObject* value, Arena& arena) {
  if (PyDict_Check(value)) {
    const auto size = static_cast<std::size_t>(PyDict_GET_SIZE(value));
    arena.ends.reserve(2 * size);
    arena.integers.reserve(2 * size);
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(value, &position, &key, &item))
      if (!copy_text(key, arena) || !copy_item(item, arena)) return false;
    return true;
  }
  if (PyList_Check(value)) {
    arena.floats.reserve(static_cast<std::size_t>(PyList_GET_SIZE(value)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i)
      if (!copy_item(PyList_GET_ITEM(value, i), arena)) return false;
    return true;
  }
  return copy_item(value, arena);
}

PyObject* copy_arguments(PyObject* /*self*/, PyObject* arguments) {
  if (!PyDict_Check(arguments)) {
    PyErr_SetString(PyExc_TypeError, "expected the dict of arguments");
    return nullptr;
  }
  std::uint64_t items = 0;
  double elapsed = 0;
  {
    const Clock::time_point start = Clock::now();
    std::vector<Arena> arenas(static_cast<std::size_t>(PyDict_GET_SIZE(arguments)));
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    for (std::size_t i = 0; PyDict_Next(arguments, &position, &name, &value) && i < arenas.size(); ++i)
      if (!copy_argument(value, arenas[i])) return nullptr;
    elapsed = seconds_since(start);  // the arenas' release is no part of a conversion
    for (const Arena& arena : arenas) items += arena.items;
  }
  return Py_BuildValue("(dK)", elapsed, static_cast<unsigned long long>(items));
}

PyObject* iterate_arguments(PyObject* /*self*/, PyObject* arguments) {
  if (!PyDict_Check(arguments)) {
    PyErr_SetString(PyExc_TypeError, "expected the dict of arguments");
    return nullptr;
  }
  const Clock::time_point start = Clock::now();
  std::uint64_t items = 0;
  std::uintptr_t types = 0;  // keeps the reads of the item headers
  Py_ssize_t position = 0;
  PyObject* name = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(arguments, &position, &name, &value)) {
    if (PyDict_Check(value)) {
      Py_ssize_t at = 0;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      while (PyDict_Next(value, &at, &key, &item)) {
        types ^= reinterpret_cast<std::uintptr_t>(Py_TYPE(key)) ^ reinterpret_cast<std::uintptr_t>(Py_TYPE(item));
        ++items;
      }
    } else if (PyList_Check(value)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        types ^= reinterpret_cast<std::uintptr_t>(Py_TYPE(PyList_GET_ITEM(value, i)));
        ++items;
      }
    } else {
      ++items;
    }
  }
  const double elapsed = seconds_since(start);
  return Py_BuildValue("(dK)", elapsed, static_cast<unsigned long long>(items + (types & 1)));
}

PyObject* build_floats(PyObject* /*self*/, PyObject* lengths) {
  if (!PyList_Check(lengths)) {
    PyErr_SetString(PyExc_TypeError, "expected a list of lengths");
    return nullptr;
  }
  std::vector<Py_ssize_t> sizes;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lengths); ++i) {
    const Py_ssize_t n = PyLong_AsSsize_t(PyList_GET_ITEM(lengths, i));
    if (n < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "negative length");
      return nullptr;
    }
    sizes.push_back(n);
  }
  const Clock::time_point start = Clock::now();
  PyObject* outer = PyList_New(static_cast<Py_ssize_t>(sizes.size()));
  if (outer == nullptr) return nullptr;
  for (std::size_t l = 0; l < sizes.size(); ++l) {
    PyObject* inner = PyList_New(sizes[l]);
    if (inner == nullptr) {
      Py_DECREF(outer);
      return nullptr;
    }
    PyList_SET_ITEM(outer, static_cast<Py_ssize_t>(l), inner);
    for (Py_ssize_t i = 0; i < sizes[l]; ++i) {
      PyObject* item = PyFloat_FromDouble(0.25 + 0.5 * static_cast<double>(i));
      if (item == nullptr) {
        Py_DECREF(outer);
        return nullptr;
      }
      PyList_SET_ITEM(inner, i, item);
    }
  }
  const double elapsed = seconds_since(start);
  Py_DECREF(outer);
  return PyFloat_FromDouble(elapsed);
}

PyMethodDef kMethods[] = {
    {"copy_arguments", copy_arguments, METH_O, "Copies the arguments into an arena; returns (seconds, items)."},
    {"iterate_arguments", iterate_arguments, METH_O, "Visits every argument item; returns (seconds, items)."},
    {"build_floats", build_floats, METH_O, "Builds lists of floats of the given lengths; returns seconds."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "kznebu_bounds", "Lower-bound loops of the benchmark.", -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_kznebu_bounds() { return PyModule_Create(&kModule); }
