// Tests of the text forms (floats, quoted keys, key lists) and of the writer
// to file descriptor 1.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "capture_stdout.hpp"
#include "platform/output.hpp"

namespace kz {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// ---------------------------------------------------------------------------
// Floats

struct FloatCase {
  double value;
  std::string expected;
};

// A one-digit head is written "1"s: for "1" + std::string&& g++ 12 gives a
// false -Wrestrict warning, depending on what else the file inlines.
std::string zeros(std::size_t n) { return std::string(n, '0'); }

TEST(FormatFloat, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<FloatCase> cases = {
      {1.0, "1"},
      {-1.0, "-1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.10000000000000002, "0.10000000000000002"},
      {0.1, "0.1"},
      {0.5, "0.5"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {10.0, "10"},
      {1e16, "1"s + zeros(16)},
      {1e21, "1"s + zeros(21)},
      {1e23, "1"s + zeros(23)},
      {9007199254740992.0, "9007199254740992"},  // 2^53
      {1e15 + 0.3, "1000000000000000.2"},        // stored as ...0.25
      {123456789012345680.0, "123456789012345680"},
      {1e-7, "0.0000001"},
      {1.5e-5, "0.000015"},
      {-1e-7, "-0.0000001"},
      {5e-324, "0." + zeros(323) + "5"},
      {-5e-324, "-0." + zeros(323) + "5"},
      {2.2250738585072014e-308, "0." + zeros(307) + "22250738585072014"},
      {1.7976931348623157e308, "17976931348623157" + zeros(292)},
      {-1.7976931348623157e308, "-17976931348623157" + zeros(292)},
      {nan, "NaN"},
      {std::copysign(nan, -1.0), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const FloatCase& c : cases) {
    EXPECT_EQ(format_float(c.value), c.expected) << "value with bits 0x" << std::hex
                                                 << std::bit_cast<std::uint64_t>(c.value);
  }
  EXPECT_EQ(format_float(1.7976931348623157e308).size(), 309u);
}

TEST(FormatFloat, AppendKeepsWhatIsThere) {
  std::string out = "value: ";
  append_float(out, -2.5);
  out += ", ";
  append_float(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "value: -2.5, inf");
}

// The significant digits of a plain decimal text: no sign, no point, no
// leading or trailing zeros. "0.00120" and "1200" both give "12".
std::string significant_digits(std::string_view text) {
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return "0";
  digits.erase(0, first);
  digits.erase(digits.find_last_not_of('0') + 1);
  return digits;
}

// The significant digits of std::to_chars's shortest form.
std::string to_chars_digits(double value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  return significant_digits(text.substr(0, text.find('e')));
}

// The layout of the no-exponent form: an optional "-", an integer part
// without leading zeros, and an optional fraction that does not end in 0.
bool plain_decimal_layout(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t point = text.find('.');
  std::string_view integer = text.substr(0, point);
  if (integer.empty() || (integer.size() > 1 && integer.front() == '0')) return false;
  for (char c : integer)
    if (c < '0' || c > '9') return false;
  if (point == std::string_view::npos) return true;
  std::string_view fraction = text.substr(point + 1);
  if (fraction.empty() || fraction.back() == '0') return false;
  for (char c : fraction)
    if (c < '0' || c > '9') return false;
  return true;
}

double parse(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// True when no decimal with `count` significant digits reads back as
// `value`. Such a decimal lies in the value's rounding interval, and the
// interval holds the value, so it holds the nearest count-digit decimal
// below or above the exact value if it holds any: those two are tried.
bool no_shorter_form(double value, std::size_t count) {
  // glibc prints the exact binary value for any precision.
  std::vector<char> exact(1000);
  std::snprintf(exact.data(), exact.size(), "%.780e", std::fabs(value));
  std::string_view text(exact.data());
  const std::size_t e = text.find('e');
  const int exponent = std::atoi(text.data() + e + 1);
  std::string digits;
  for (char c : text.substr(0, e))
    if (c != '.') digits += c;
  std::string below = digits.substr(0, count);
  // The decimal one unit above in the last kept digit (carrying).
  std::string above = below;
  int at = static_cast<int>(above.size()) - 1;
  while (at >= 0 && above[static_cast<std::size_t>(at)] == '9') above[static_cast<std::size_t>(at--)] = '0';
  if (at < 0)
    above.insert(above.begin(), '1');
  else
    ++above[static_cast<std::size_t>(at)];
  const int scale = exponent - static_cast<int>(count) + 1;
  for (const std::string& candidate : {below, above}) {
    const std::string form = candidate + "e" + std::to_string(scale);
    if (std::fabs(parse(form)) == std::fabs(value)) return false;
  }
  return true;
}

TEST(FormatFloat, RandomBitPatternsRoundTripWithFewestDigits) {
  std::mt19937_64 random(20240611);
  int checked = 0;
  while (checked < 100000) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    ++checked;
    const std::string text = format_float(value);
    ASSERT_TRUE(plain_decimal_layout(text)) << text;
    ASSERT_TRUE(same_bits(parse(text), value)) << text;
    const std::string digits = significant_digits(text);
    ASSERT_EQ(digits, to_chars_digits(value)) << text;
    if (digits.size() > 1) {
      ASSERT_TRUE(no_shorter_form(value, digits.size() - 1)) << text;
    }
  }
}

TEST(FormatFloat, IntegersAndShortDecimalsRoundTrip) {
  // Values near the ends of the exact-integer range and of the digit
  // boundaries, where a layout step that places the point is easiest to
  // get wrong.
  std::vector<double> values;
  for (int k = -20; k <= 25; ++k) {
    const double p = std::pow(10.0, k);
    values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300), 3 * p, -7.25 * p});
  }
  for (double v : values) {
    const std::string text = format_float(v);
    EXPECT_TRUE(plain_decimal_layout(text)) << text;
    EXPECT_TRUE(same_bits(parse(text), v)) << text;
    EXPECT_EQ(significant_digits(text), to_chars_digits(v)) << text;
  }
}

// ---------------------------------------------------------------------------
// Quoted keys and key lists

struct QuoteCase {
  std::string_view text;
  std::string_view expected;
};

TEST(AppendQuoted, EscapesTable) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"g1_g2_g3_s1", R"("g1_g2_g3_s1")"},
      {"with space, comma and 'quote'", R"("with space, comma and 'quote'")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t\n\r", R"("\t\n\r")"},
      {"a\0b"sv, R"("a\0b")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x1f", R"("\u{1f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\u0085", R"("\u{85}")"},     // a C1 control character
      {"x\u200by", R"("x\u{200b}y")"},  // zero width space
      {"\u00e9t\u00e9", "\"\u00e9t\u00e9\""},
      {"\u65e5\u672c", "\"\u65e5\u672c\""},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const QuoteCase& c : cases) {
    std::string out;
    append_quoted(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

// The UTF-8 form of a code point outside the surrogates.
std::string utf8(char32_t cp) {
  std::string out;
  const auto byte = [&out](char32_t bits) { out += static_cast<char>(bits); };
  if (cp < 0x80) {
    byte(cp);
  } else if (cp < 0x800) {
    byte(0xC0 | cp >> 6);
    byte(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    byte(0xE0 | cp >> 12);
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  } else {
    byte(0xF0 | cp >> 18);
    byte(0x80 | (cp >> 12 & 0x3F));
    byte(0x80 | (cp >> 6 & 0x3F));
    byte(0x80 | (cp & 0x3F));
  }
  return out;
}

struct CategoryCase {
  char32_t cp;
  const char* category;
  bool printable;
};

// Characters of each general category, with the neighbours where the
// printable ranges start or end.
TEST(AppendQuoted, PrintsByGeneralCategory) {
  const std::vector<CategoryCase> cases = {
      {0x0001, "Cc", false}, {0x001F, "Cc", false}, {0x007F, "Cc", false}, {0x0085, "Cc", false},
      {0x009F, "Cc", false},
      {0x00AD, "Cf", false}, {0x0600, "Cf", false}, {0x200B, "Cf", false}, {0x200F, "Cf", false},
      {0x202A, "Cf", false}, {0x202E, "Cf", false}, {0x2060, "Cf", false}, {0x2066, "Cf", false},
      {0x2067, "Cf", false}, {0x2068, "Cf", false}, {0x2069, "Cf", false}, {0xFEFF, "Cf", false},
      {0xFFF9, "Cf", false}, {0x110BD, "Cf", false}, {0x1D173, "Cf", false}, {0xE0001, "Cf", false},
      // Surrogates have no UTF-8 form: the strings come from Python str
      // objects, whose conversion to UTF-8 refuses a lone surrogate.
      {0xD800, "Cs", false}, {0xDFFF, "Cs", false},
      {0xE000, "Co", false}, {0xF8FF, "Co", false}, {0xF0000, "Co", false}, {0x10FFFD, "Co", false},
      {0x0378, "Cn", false}, {0x09FF, "Cn", false}, {0xFFFE, "Cn", false}, {0xFFFF, "Cn", false},
      {0x1FFFE, "Cn", false}, {0x10FFFF, "Cn", false},
      {0x2028, "Zl", false},
      {0x2029, "Zp", false},
      {0x00A0, "Zs", false}, {0x1680, "Zs", false}, {0x2000, "Zs", false}, {0x200A, "Zs", false},
      {0x202F, "Zs", false}, {0x205F, "Zs", false}, {0x3000, "Zs", false},
      {0x0020, "Zs", true},  // the ASCII space alone prints as itself
      {0x0021, "Po", true}, {0x007E, "Sm", true}, {0x00A1, "Po", true}, {0x00AE, "So", true},
      {0x0041, "Lu", true}, {0x00E9, "Ll", true}, {0x0377, "Ll", true}, {0x03A9, "Lu", true},
      {0x0416, "Lu", true}, {0x05D0, "Lo", true}, {0x0627, "Lo", true}, {0x0915, "Lo", true},
      {0x65E5, "Lo", true}, {0xAC00, "Lo", true}, {0xF900, "Lo", true}, {0x20000, "Lo", true},
      {0x2B740, "Lo", true}, {0x1F600, "So", true}, {0x2E80, "So", true}, {0xFFFC, "So", true},
      {0xFFFD, "So", true}, {0x0300, "Mn", true}, {0x0301, "Mn", true}, {0xFE0F, "Mn", true},
      {0xE0100, "Mn", true}, {0x20DD, "Me", true},
  };
  for (const CategoryCase& c : cases) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c.cp));
    EXPECT_EQ(is_printable(c.cp), c.printable) << name << " (" << c.category << ")";
    if (c.cp >= 0xD800 && c.cp <= 0xDFFF) continue;
    char escape[16];
    std::snprintf(escape, sizeof escape, "\\u{%x}", static_cast<unsigned>(c.cp));
    const std::string character = utf8(c.cp);
    std::string out;
    append_quoted(out, std::string("a").append(character).append("b"));
    const std::string shown = c.printable ? character : std::string(escape);
    EXPECT_EQ(out, std::string("\"a").append(shown).append("b\"")) << name << " (" << c.category << ")";
  }
}

TEST(AppendQuoted, IsolateAndEmbeddingMarksAreEscapedAlike) {
  std::string out;
  append_quoted(out, "\u2066x\u2069 \u202ay\u202c e\u0301");
  EXPECT_EQ(out, R"("\u{2066}x\u{2069} \u{202a}y\u{202c} )" "e\u0301\"");
}

// Bytes that are no UTF-8 cannot come from a Python str, but the form still
// holds for them: a byte that starts no complete sequence stands for itself
// and never swallows the byte after it.
TEST(AppendQuoted, StrayBytesStandForThemselves) {
  const std::vector<QuoteCase> cases = {
      {"\xc3", "\"\xc3\""},                   // a lead byte at the end
      {"\xc3\"", "\"\xc3\\\"\""},             // before a quote, which is escaped
      {"\xe2\x82\\", "\"\xe2\\u{82}\\\\\""},  // before a backslash; 0x82 alone is U+0082
      {"\xe2\x82_x", "\"\xe2\\u{82}_x\""},    // the separator after a cut sequence stays
      {"\xf0\x9f\x98", "\"\xf0\x9f\x98\""},   // a cut 4-byte lead; 9F 98 read as U+07D8
      {"\xa0", R"("\u{a0}")"},                // a lone byte A0 is U+00A0
  };
  for (const QuoteCase& c : cases) {
    std::string out;
    append_quoted(out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(AppendQuoted, AppendsAfterExistingText) {
  std::string out = "key ";
  append_quoted(out, "x");
  EXPECT_EQ(out, "key \"x\"");
}

// The table behind is_printable, read the way the lookup reads it.
struct TableRange {
  char32_t first;
  char32_t last;
};
constexpr TableRange kTable[] = {
#include "platform/printable_table.inc"
};

TEST(IsPrintable, TableIsSortedDisjointRangesOfCodePoints) {
  ASSERT_GT(std::size(kTable), 0u);
  for (std::size_t i = 0; i < std::size(kTable); ++i) {
    EXPECT_LE(kTable[i].first, kTable[i].last) << i;
    EXPECT_LE(kTable[i].last, 0x10FFFFu) << i;
    // Adjacent ranges would have been merged by the generator.
    if (i > 0) {
      EXPECT_LT(kTable[i - 1].last + 1, kTable[i].first) << i;
    }
  }
}

// The binary search against a walk over the table, at every code point, so
// at both sides of each range's first and last one.
TEST(IsPrintable, AgreesWithTheTableAtEveryCodePoint) {
  std::size_t next = 0;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    while (next < std::size(kTable) && kTable[next].last < cp) ++next;
    const bool listed = next < std::size(kTable) && kTable[next].first <= cp;
    ASSERT_EQ(is_printable(cp), !listed) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
  // What stray bytes can decode to beyond the last code point.
  for (char32_t beyond : {0x110000u, 0x1FFFFFu, 0xFFFFFFFFu}) EXPECT_FALSE(is_printable(beyond));
}

TEST(FormatDebugList, Forms) {
  EXPECT_EQ(format_debug_list({}), "[]");
  const std::vector<std::string_view> one = {"a"};
  EXPECT_EQ(format_debug_list(one), R"(["a"])");
  const std::vector<std::string_view> several = {"a", "b", "", "c\"d\n"};
  EXPECT_EQ(format_debug_list(several), R"(["a", "b", "", "c\"d\n"])");
  // An empty key is listed, not skipped.
  const std::vector<std::string_view> empties = {"", ""};
  EXPECT_EQ(format_debug_list(empties), R"(["", ""])");
}

// ---------------------------------------------------------------------------
// print_stdout

// Points fd 1 at the write end of a pipe for the guard's lifetime.
class PipeOnStdout {
 public:
  PipeOnStdout() {
    if (::pipe(ends_) != 0) throw std::runtime_error("pipe");
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(ends_[1], 1);
    ::close(ends_[1]);
  }
  ~PipeOnStdout() {
    restore();
    ::close(ends_[0]);
  }
  // Restores fd 1 and returns everything written to the pipe.
  std::string finish() {
    restore();
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(ends_[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  int ends_[2] = {-1, -1};
  int saved_ = -1;
};

TEST(PrintStdout, WritesExactBytesToDescriptorOne) {
  const std::string bytes = "Extracting x values.\n"s + "a\0b\xff\xfe\n"s + "\u00e9\n";
  PipeOnStdout pipe;
  print_stdout("first line\n");
  print_stdout(bytes);
  print_stdout("");
  EXPECT_EQ(pipe.finish(), "first line\n" + bytes);
}

TEST(PrintStdout, LongMessageIsWrittenWhole) {
  // Longer than a pipe buffer, so a file: one write call may not take it all.
  std::string message;
  for (int i = 0; i < 200000; ++i) message += std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
  testing::CaptureStdout capture;
  print_stdout(message);
  EXPECT_EQ(capture.finish(), message);
}

TEST(PrintStdout, ClosedDescriptorIsIgnored) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  ASSERT_GE(saved, 0);
  ::close(1);
  print_stdout("lost\n");  // neither throws nor loops
  ASSERT_EQ(::dup2(saved, 1), 1);
  ::close(saved);
}

// The value lines of the sweeps: label, the float form, ".\n", as one message.
TEST(PrintValue, LabelValueAndFullStop) {
  const struct {
    const char* label;
    double value;
    const char* line;
  } cases[] = {
      {"New tau ", 0.5, "New tau 0.5.\n"},
      {"Old xgi ", -0.0, "Old xgi -0.\n"},
      {"New MAE ", std::numeric_limits<double>::quiet_NaN(), "New MAE NaN.\n"},
      {"New r ", -std::numeric_limits<double>::infinity(), "New r -inf.\n"},
      {"MAE at ", 1e23, "MAE at 100000000000000000000000.\n"},
  };
  for (const auto& c : cases) {
    testing::CaptureStdout capture;
    print_value(c.label, c.value);
    EXPECT_EQ(capture.finish(), c.line);
  }
}

}  // namespace
}  // namespace kz
