// File: output.hpp
// Messages to the process's standard output (file descriptor 1, never the
// interpreter's sys.stdout), and the text forms that the messages use.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kz {

// Writes one message to file descriptor 1. Every message of the program ends
// in a line feed, so each is written out at once, as a line-buffered writer
// would. Errors of the descriptor (closed, full pipe) are ignored: output is
// a report, never the result.
void print_stdout(std::string_view message);

// Writes the parts, in order, to file descriptor 2 in one writev call where
// the descriptor takes it all. It allocates nothing, so it serves reports of
// exhausted memory; at most eight parts. Errors of the descriptor are
// ignored.
void print_stderr(std::initializer_list<std::string_view> parts) noexcept;

// The shortest decimal digits that read back as the same double, written
// without an exponent: 1 for 1.0, 0.30000000000000004, 1e23 as a 1 and 23
// zeros, -0 for negative zero, NaN, inf and -inf.
std::string format_float(double value);
void append_float(std::string& out, double value);

// A key in double quotes with \" \\ \t \n \r \0 escaped and other
// non-printable characters as \u{hex}.
void append_quoted(std::string& out, std::string_view text);

// ["a", "b"] for a list of keys; [] for none.
std::string format_debug_list(std::span<const std::string_view> keys);

}  // namespace kz
