/*
 * Rethrows the exception in flight so that ordered catch clauses can pick its Python counterpart.
 */
#include "binding/translate_exception.hpp"

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <new>

#include "binding/panic.hpp"

namespace kz::binding {

KZNEBU_CATCHES_FORCED_UNWIND void translate_current_exception() {
  try {
    throw;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    // bad_alloc derives from std::exception, so this clause must come first.
    PyErr_NoMemory();
  } catch (const std::exception& failure) {  // FatalError among them
    raise_fatal_error(failure.what());
  } catch (...) {
    raise_fatal_error({});
  }
}

}  // namespace kz::binding
