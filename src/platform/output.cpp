#include "platform/output.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace kz {

void print_stdout(std::string_view message) {
  static std::mutex stdout_mutex;
  std::lock_guard<std::mutex> lock(stdout_mutex);
  const char* data = message.data();
  std::size_t left = message.size();
  while (left > 0) {
    ssize_t written = ::write(1, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
}

void print_stderr(std::initializer_list<std::string_view> parts) noexcept {
  iovec pieces[8];
  int left = 0;
  for (std::string_view part : parts) {
    if (left == 8) break;
    pieces[left++] = {const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = pieces;
  while (left > 0) {
    const ssize_t written = ::writev(2, next, left);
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
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  if (digits == "0") {
    out += '0';
    return;
  }
  const int count = static_cast<int>(digits.size());
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else if (exponent + 1 >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent + 1 - count), '0');
  } else {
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
// objects, so they are valid UTF-8. A stray byte is taken as itself.
char32_t decode_utf8(std::string_view text, std::size_t& i) {
  unsigned char lead = static_cast<unsigned char>(text[i]);
  int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
  if (extra > 0 && i + static_cast<std::size_t>(extra) >= text.size()) {
    ++i;
    return lead;
  }
  char32_t cp = extra == 0 ? lead : extra == 1 ? (lead & 0x1F) : extra == 2 ? (lead & 0x0F) : (lead & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

// Characters that a debug form shows as an escape rather than as themselves:
// the control characters and the invisible formatting characters.
bool is_printable(char32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp <= 0x9F) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x200B && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202E) return false;
  if (cp >= 0x2060 && cp <= 0x2064) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  if (cp >= 0xFFF0 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // noncharacters U+xxFFFE/F
  if (cp >= 0xF0000) return false;            // supplementary private use
  return true;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    char32_t cp = decode_utf8(text, i);
    switch (cp) {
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

}  // namespace kz
