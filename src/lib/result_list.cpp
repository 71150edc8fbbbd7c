/*
 * Builds the nested Python list for an inference result, converting and freeing one native list at
 * a time to limit how much is held twice. Failures are not returned as values: they leave through
 * python_api_failed.
 */
#include "lib/result_list.hpp"

#include <utility>
#include <vector>

#include "platform/fatal_error.hpp"

namespace kz {

namespace {

using binding::OwnedRef;

[[noreturn]] void python_api_failed() {
  PyErr_Print();
  fail_with_message("Python API call failed");
}

OwnedRef float_list(const std::vector<double>& values) {
  OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) python_api_failed();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) python_api_failed();
    // PyList_New left this place null, so there is no old item to release.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

}  // namespace

OwnedRef result_to_python(InferenceResult&& result) {
  InferenceResult lists = std::move(result);
  OwnedRef outer = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(lists.size())));
  if (!outer) python_api_failed();
  for (std::size_t i = 0; i < lists.size(); ++i) {
    OwnedRef inner = float_list(lists[i]);
    // Swapping with an empty temporary gives the buffer back at once; clear() would keep the
    // capacity.
    std::vector<double>().swap(lists[i]);  // done with it
    PyList_SET_ITEM(outer.get(), static_cast<Py_ssize_t>(i), inner.release());
  }
  return outer;
}

}  // namespace kz
