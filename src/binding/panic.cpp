#include "binding/panic.hpp"

#include "binding/owned_ref.hpp"
#include "platform/output.hpp"

namespace kz::binding {

PyObject* panic_exception_type() {
  // Only touched with the interpreter's lock held, so no other thread races
  // on the first use. The type is never released: it may still be referenced
  // by exceptions that outlive any one module object.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewException("kzNEBU_binding.PanicException", PyExc_BaseException, nullptr);
  }
  return type;
}

void report_fatal_error(std::string_view text) noexcept {
  // Written from its pieces, never assembled: the failure being reported may
  // be that memory has run out.
  print_stderr({"kzNEBU: fatal error: ", text, "\n"});
}

void raise_panic(std::string_view text) {
  PyObject* type = panic_exception_type();
  if (type == nullptr) return;  // its own error is set
  OwnedRef message =
      OwnedRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return;
  // A str value becomes the instance's single argument.
  PyErr_SetObject(type, message.get());
}

void raise_fatal_error(std::string_view text) {
  if (text.empty()) text = kPanicFallbackText;
  report_fatal_error(text);
  raise_panic(text);
}

}  // namespace kz::binding
