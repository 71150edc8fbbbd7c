/*
 * Moves exceptions between the interpreter's error indicator and PyError values, and makes new
 * ones. fetch empties the indicator and restore fills it again; in between, the exception lives in
 * owned references, so other C API calls can run with no error pending. with_message and
 * type_mismatch return their exception without leaving it set, and when building it fails they
 * return that failure instead.
 */
#include "binding/py_error.hpp"

namespace kz::binding {

namespace {

// ascii() of an object, for texts that must never fail.
std::string ascii_text(PyObject* object) {
  OwnedRef text = OwnedRef::steal(PyObject_ASCII(object));
  if (text) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size)) return std::string(data, size);
  }
  PyErr_Clear();
  return "<unprintable object>";
}

}  // namespace

PyError PyError::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    // Sets at least a MemoryError, so the second fetch finds an exception.
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    PyErr_Fetch(&type, &value, &traceback);
  }
  // C code may have set a bare type with a plain string as value; normalizing turns the value into
  // a real instance, which value() promises.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Normalizing does not attach the traceback to the instance, so it is done here.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return PyError(OwnedRef::steal(type), OwnedRef::steal(value), OwnedRef::steal(traceback));
}

PyError PyError::with_message(PyObject* type, OwnedRef message) {
  if (!message) return fetch();
  OwnedRef instance = OwnedRef::steal(PyObject_CallOneArg(type, message.get()));
  if (!instance) return fetch();
  // The type is read back from the instance, so that the stored pair agrees whatever calling
  // `type` returned.
  OwnedRef instance_type = OwnedRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
  return PyError(std::move(instance_type), std::move(instance), OwnedRef());
}

PyError PyError::with_message(PyObject* type, std::string_view message) {
  return with_message(type, OwnedRef::steal(PyUnicode_DecodeUTF8(message.data(),
                                                                 static_cast<Py_ssize_t>(message.size()), "replace")));
}

void PyError::restore() && {
  // PyErr_Restore steals all three references, hence release(); this PyError is empty afterwards.
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

std::string PyError::debug_text() const {
  std::string text = "PyErr { type: ";
  text += ascii_text(type_.get());
  text += ", value: ";
  text += value_ ? ascii_text(value_.get()) : std::string("None");
  text += ", traceback: ";
  text += traceback_ ? "Some(" + ascii_text(traceback_.get()) + ")" : std::string("None");
  text += " }";
  return text;
}

PyError type_mismatch(PyObject* object, const char* target) {
  OwnedRef type_name = OwnedRef::steal(PyType_GetQualName(Py_TYPE(object)));
  if (!type_name) {
    PyErr_Clear();
    type_name = OwnedRef::steal(PyUnicode_FromString(Py_TYPE(object)->tp_name));
    if (!type_name) return PyError::fetch();
  }
  return PyError::with_message(
      PyExc_TypeError,
      OwnedRef::steal(PyUnicode_FromFormat("'%U' object cannot be converted to '%s'", type_name.get(), target)));
}

}  // namespace kz::binding
