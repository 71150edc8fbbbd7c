// File: translate_exception.hpp
// The one place where a C++ exception that reaches an entry point of the
// module becomes the Python exception of the call. An entry point catches
// like this:
//
//   KZNEBU_CATCHES_FORCED_UNWIND PyObject* entry(...) {
//     try { ... } catch (abi::__forced_unwind&) { throw; }
//     catch (...) { binding::translate_current_exception(); }
//     return nullptr;
//   }
#pragma once

// A forced unwind has no C++ object: its catch binds a reference to null,
// which UndefinedBehaviorSanitizer would report. Functions that catch it are
// exempt from that one check.
#define KZNEBU_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))

namespace kz::binding {

// Sets the interpreter's current exception for the exception being handled
// (call it only inside a catch block):
//   std::bad_alloc          MemoryError;
//   FatalError and every other std::exception
//                           the report line on standard error, then the panic
//                           exception with its what() (panic.hpp);
//   anything else           the same with the fallback text.
// A forced unwind (the thread is being ended) is rethrown untouched; for it,
// nothing may touch the interpreter.
KZNEBU_CATCHES_FORCED_UNWIND void translate_current_exception();

}  // namespace kz::binding
