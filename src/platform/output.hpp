// File: output.hpp
// Messages to the process's standard output (file descriptor 1, never the
// interpreter's sys.stdout), and the text forms that the messages use.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kz {

// Writes all of `bytes` to the descriptor `fd`, again after a short write or
// an interrupted one. Any other error of the descriptor (closed, broken pipe)
// ends the write quietly: what is written here is a report, never a result.
void write_all(int fd, std::string_view bytes) noexcept;
// The same for up to eight parts in one go, without joining them.
void write_all(int fd, std::initializer_list<std::string_view> parts) noexcept;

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

// One line of a value: the label, the value as append_float writes it and
// ".\n" ("New tau 0.5.\n").
void print_value(std::string_view label, double value);

// Whether the quoted form shows the character as itself: every character
// except those of general category Cc, Cf, Cs, Co, Cn, Zl, Zp, and Zs other
// than the space U+0020, as Python 3.11's str.isprintable (Unicode 14.0).
// The table is printable_table.inc, written by
// scripts/generate_printable_table.py. Values above U+10FFFF are not
// printable.
bool is_printable(char32_t cp);

// A key in double quotes with \" \\ \t \n \r \0 escaped and other
// non-printable characters as \u{hex} (lowercase hex digits, no leading
// zeros). A byte that starts no complete UTF-8 sequence is taken as the code
// point of its value.
void append_quoted(std::string& out, std::string_view text);

// ["a", "b"] for a list of keys; [] for none.
std::string format_debug_list(std::span<const std::string_view> keys);

}  // namespace kz
