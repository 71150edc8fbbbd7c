#include "platform/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <mutex>

namespace kz {

void write_all(int fd, std::initializer_list<std::string_view> parts) noexcept {
  iovec pieces[8];
  int left = 0;
  for (std::string_view part : parts) {
    if (left == 8) break;
    pieces[left++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = pieces;
  while (left > 0) {
    const ssize_t written = ::writev(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Step over what was written; a part written in part is trimmed.
    std::size_t done = static_cast<std::size_t>(written);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

void write_all(int fd, std::string_view bytes) noexcept { write_all(fd, {bytes}); }

void print_stdout(std::string_view message) {
  static std::mutex stdout_mutex;
  std::lock_guard<std::mutex> lock(stdout_mutex);
  write_all(STDOUT_FILENO, message);
}

void print_stderr(std::initializer_list<std::string_view> parts) noexcept { write_all(STDERR_FILENO, parts); }

void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+05".
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' has to be skipped.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // The sign is already out by now, which is how negative zero becomes -0.
  if (digits == "0") {
    out += '0';
    return;
  }
  const int count = static_cast<int>(digits.size());
  // 0.00123 is 1.23e-03: digits "123" and exponent -3 give "0.", two zeros, then the digits.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    // 1200 is 1.2e+03: two digits, and 3 + 1 - 2 = 2 zeros to fill up.
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
    // 123.45 is 1.2345e+02: the first 2 + 1 digits go before the point, "45" after it.
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
}

std::string format_float(double value) {
  std::string out;
  append_float(out, value);
  return out;
}

namespace {

// Decodes one UTF-8 sequence at text[i]; the strings come from Python str
// objects, so they are valid UTF-8. A stray byte, one whose sequence is cut
// short by the end of the text or by a byte that does not continue it, is
// taken as itself, so a quote or backslash after it is still escaped.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  bool complete = i + static_cast<std::size_t>(extra) < text.size();
  for (int k = 1; complete && k <= extra; ++k) complete = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  if (!complete) {
    ++i;
    return lead;
  }
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

struct CodePointRange {
  char32_t first;
  char32_t last;
};

constexpr CodePointRange kNonPrintable[] = {
#include "platform/printable_table.inc"
};

}  // namespace

bool is_printable(char32_t cp) {
  if (cp > 0x10FFFF) return false;  // no code point: only bytes that are no UTF-8 decode to it
  // The first range that ends at or after cp holds it unless it starts later.
  const CodePointRange* range =
      std::lower_bound(std::begin(kNonPrintable), std::end(kNonPrintable), cp,
                       [](const CodePointRange& r, char32_t c) { return r.last < c; });
  return range == std::end(kNonPrintable) || cp < range->first;
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    // Moves i past the character, so its bytes are those from start up to i.
    char32_t cp = decode_utf8(text, i);
    switch (cp) {
      // Here continue goes on with the while loop, so an escaped character never reaches the
      // printable test below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (is_printable(cp)) {
      out.append(text, start, i - start);
    } else {
      char hex[16];
      // The longest escape has six hex digits, ten characters in all, so the buffer holds it with
      // its terminator.
      int n = std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      out.append(hex, static_cast<std::size_t>(n));
    }
  }
  out += '"';
}

std::string format_debug_list(std::span<const std::string_view> keys) {
  std::string out = "[";
  bool first = true;
  for (std::string_view key : keys) {
    if (!first) out += ", ";
    first = false;
    append_quoted(out, key);
  }
  out += ']';
  return out;
}

void print_value(std::string_view label, double value) {
  std::string line(label);
  append_float(line, value);
  line += ".\n";
  print_stdout(line);
}

}  // namespace kz
