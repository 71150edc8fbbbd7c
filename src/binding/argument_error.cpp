#include "binding/argument_error.hpp"

namespace kz::binding {

PyError name_argument_error(const char* parameter, PyError error) {
  if (!error.type_is_exactly(PyExc_TypeError)) return error;
  OwnedRef original = OwnedRef::steal(PyObject_Str(error.value()));
  if (!original) {
    PyErr_Clear();  // the text of the original cannot be had: the prefix alone
    original = OwnedRef::steal(PyUnicode_FromStringAndSize("", 0));
    if (!original) return PyError::fetch();
  }
  return PyError::with_message(PyExc_TypeError, OwnedRef::steal(PyUnicode_FromFormat(
                                                    "argument '%s': %U", parameter, original.get())));
}

}  // namespace kz::binding
