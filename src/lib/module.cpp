// The module kzNEBU: single-phase initialisation that makes the module with
// its one function start_inference and the list __all__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <utility>

#include "binding/interpreter_state.hpp"
#include "binding/owned_ref.hpp"
#include "binding/py_error.hpp"
#include "binding/translate_exception.hpp"
#include "lib/start_inference_entry.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

namespace {

using binding::OwnedRef;
using binding::PyError;
using binding::PyResult;
using binding::PyStatus;

// The interpreter's API version the module is built for (PYTHON_API_VERSION
// of 3.11).
constexpr int kApiVersion = 1013;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kzNEBU",  // name
    "",        // docstring: present, empty
    0,         // no per-module state
    nullptr,   // no methods: start_inference is added by init_module
    nullptr,   // no slots
    nullptr,   // traverse
    nullptr,   // clear
    nullptr,   // free
};

PyMethodDef start_inference_definition = {
    "start_inference",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(&start_inference_entry)),
    METH_FASTCALL | METH_KEYWORDS,
    "",
};

// The module's __all__ list, made and set if the module has none.
PyResult<OwnedRef> all_list(PyObject* module) {
  OwnedRef all = OwnedRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyError::fetch();
    PyErr_Clear();
    OwnedRef fresh = OwnedRef::steal(PyList_New(0));
    if (!fresh) return PyError::fetch();
    if (PyObject_SetAttrString(module, "__all__", fresh.get()) < 0) return PyError::fetch();
    return fresh;
  }
  if (!PyList_Check(all.get())) return binding::type_mismatch(all.get(), "PyList");
  return all;
}

PyStatus init_module(PyObject* module) {
  OwnedRef function = OwnedRef::steal(PyCFunction_NewEx(&start_inference_definition, nullptr, nullptr));
  if (!function) return PyError::fetch();

  OwnedRef name = OwnedRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return PyError::fetch();
  if (!PyUnicode_Check(name.get())) return binding::type_mismatch(name.get(), "PyString");
  if (PyUnicode_AsUTF8AndSize(name.get(), nullptr) == nullptr) return PyError::fetch();

  PyResult<OwnedRef> all = all_list(module);
  if (!all.ok()) return std::move(all).error();
  if (PyList_Append(all.value().get(), name.get()) < 0) {
    fail_with_message("could not append __name__ to __all__: " + PyError::fetch().debug_text());
  }

  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return PyError::fetch();
  return binding::kSuccess;
}

PyResult<OwnedRef> create_module(PyModuleDef* definition) {
  OwnedRef module = OwnedRef::steal(PyModule_Create2(definition, kApiVersion));
  if (!module) return PyError::fetch();
  PyStatus initialised = init_module(module.get());
  if (!initialised.ok()) return std::move(initialised).error();  // the module goes with its handle
  return module;
}

}  // namespace

}  // namespace kz

PyMODINIT_FUNC KZNEBU_CATCHES_FORCED_UNWIND PyInit_kzNEBU(void) {
  kz::binding::EntryScope entered;
  try {
    kz::binding::PyResult<kz::binding::OwnedRef> module = kz::create_module(&kz::module_definition);
    if (module.ok()) return std::move(module).value().release();
    std::move(module).error().restore();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    kz::binding::translate_current_exception();
  }
  return nullptr;
}
