// File: panic.hpp
// How a native failure that ends a call reaches Python: a report line on
// standard error, then the panic exception, a type that derives directly
// from BaseException, so that `except Exception` lets it pass.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

namespace kz::binding {

// The text given to a failure that carries none.
inline constexpr std::string_view kPanicFallbackText = "native failure without a message";

// The panic exception type, made on first use and kept for the life of the
// process (borrowed). Null, with the interpreter's error set, only if the
// type cannot be made.
PyObject* panic_exception_type();

// Writes "kzNEBU: fatal error: <text>\n" to file descriptor 2.
void report_fatal_error(std::string_view text) noexcept;

// Sets the panic exception, with `text` as its single argument, as the
// interpreter's current exception.
void raise_panic(std::string_view text);

// The report, then the panic exception; an empty text becomes the fallback
// text in both.
void raise_fatal_error(std::string_view text);

}  // namespace kz::binding
