// Tests of Array1D and Array2D: the shape check with its three failures in
// their order, row-major access, and storage taken over without a copy.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/array.hpp"

namespace kz {
namespace {

// Passes lists of chosen sizes and shapes to from_vec and reads the returned variant either as an
// array or as the text of a ShapeMismatch. The two table tests cover which failure is reported,
// and the element tests then work on arrays known to have been made, guarded by ASSERT_TRUE before
// std::get. The last test follows one data pointer through the moves. The constants mark the edge
// of overflow: 2^63 is the first extent refused as such.
constexpr std::uint64_t kTwo63 = 9223372036854775808ULL;
constexpr std::uint64_t kMax = 9223372036854775807ULL;  // 2^63 - 1
constexpr std::uint64_t kAll = 18446744073709551615ULL;

constexpr const char* kOverflow = "ShapeError/Overflow: arithmetic overflow";
constexpr const char* kOutOfBounds = "ShapeError/OutOfBounds: out of bounds indexing";
constexpr const char* kIncompatible = "ShapeError/IncompatibleShape: incompatible shapes";

// Gives 1, 2, ..., n, or an empty list for 0, so an element's value is its flat index plus one.
std::vector<double> values(std::size_t n) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i + 1);
  return v;
}

// The debug text of the failure, or "" when the array was made.
template <class Result>
std::string failure_text(const Result& result) {
  // get_if takes the variant's address and yields null for another alternative, so one template
  // serves the results of both array types.
  if (const ShapeMismatch* error = std::get_if<ShapeMismatch>(&result)) return error->debug_text();
  return "";
}

// An empty expected text stands for success, matching what failure_text returns when an array was
// made.
struct Case1D {
  std::size_t count;
  std::uint64_t length;
  const char* expected;
};

TEST(Array1D, ShapeCheck) {
  const std::vector<Case1D> cases = {
      {2, 2, ""},
      {0, 0, ""},
      {3, 2, kIncompatible},
      {1, 2, kOutOfBounds},
      {0, 1, kOutOfBounds},
      {1, 0, kIncompatible},
      {0, kTwo63, kOverflow},  // overflow is tested before the list
      {3, kTwo63, kOverflow},
      {0, kAll, kOverflow},
      {0, kMax, kOutOfBounds},  // 2^63 - 1 itself is a legal length
  };
  // The length is compared only when an array was made; for the failing rows the text is the whole
  // check.
  for (const Case1D& c : cases) {
    auto result = Array1D::from_vec(values(c.count), c.length);
    EXPECT_EQ(failure_text(result), c.expected) << c.count << " values, length " << c.length;
    if (const Array1D* array = std::get_if<Array1D>(&result)) {
      EXPECT_EQ(array->len(), c.length);
    }
  }
}

struct Case2D {
  std::size_t count;
  std::uint64_t rows;
  std::uint64_t columns;
  const char* expected;
};

TEST(Array2D, ShapeCheck) {
  // Two products matter in the rows with a zero extent. The overflow test counts the zero as one,
  // while the number of elements needed stays 0, so {2, 0, 5} passes the first test and then fails
  // for having two values too many.
  const std::vector<Case2D> cases = {
      {6, 2, 3, ""},
      {0, 0, 5, ""},
      {0, 3, 0, ""},
      {0, 0, 0, ""},
      {2, 0, 5, kIncompatible},
      {5, 2, 3, kOutOfBounds},
      {7, 2, 3, kIncompatible},
      {0, 4294967296ULL, 2147483648ULL, kOverflow},  // product 2^63
      {3, 4294967296ULL, 2147483648ULL, kOverflow},
      {0, 4294967296ULL, 4294967296ULL, kOverflow},  // product 2^64 wraps to 0
      {0, kTwo63, 1, kOverflow},
      {0, 1, kTwo63, kOverflow},
      {0, 0, kTwo63, kOverflow},  // a zero extent counts as one here
      {0, kTwo63, 0, kOverflow},
      {0, 0, kMax, ""},  // no elements, and 1 * (2^63 - 1) does not overflow
      {0, kMax, 1, kOutOfBounds},
      {0, 3037000499ULL, 3037000499ULL, kOutOfBounds},  // just below 2^63
  };
  for (const Case2D& c : cases) {
    auto result = Array2D::from_vec(values(c.count), c.rows, c.columns);
    EXPECT_EQ(failure_text(result), c.expected)
        << c.count << " values, shape (" << c.rows << ", " << c.columns << ")";
    if (const Array2D* array = std::get_if<Array2D>(&result)) {
      EXPECT_EQ(array->rows(), c.rows);
      EXPECT_EQ(array->columns(), c.columns);
      // Also holds for shapes with a zero extent, where both sides are 0 although the other extent
      // is kept as given.
      EXPECT_EQ(array->values().size(), c.count);
    }
  }
}

TEST(Array2D, RowMajorElements) {
  auto result = Array2D::from_vec({1, 2, 3, 4, 5, 6}, 2, 3);
  ASSERT_TRUE(std::holds_alternative<Array2D>(result));
  // A reference into the variant, not a copy, so the write below changes the array that is read
  // back.
  Array2D& a = std::get<Array2D>(result);
  EXPECT_EQ(a(1, 0), 4.0);
  EXPECT_EQ(a(0, 2), 3.0);
  EXPECT_EQ(a(1, 2), 6.0);
  // Row 1, column 1 with 3 columns is 1 * 3 + 1 = 4.
  EXPECT_EQ(a.flat_index(1, 1), 4u);
  EXPECT_TRUE(a.contains(1, 2));
  EXPECT_FALSE(a.contains(2, 0));
  // The flat index of (0, 3) would be 3, which is a valid element of the six, so each index has to
  // be tested against its own extent.
  EXPECT_FALSE(a.contains(0, 3));
  // Writes flat position 3, so the value 4 becomes -4 and the others stay.
  a(1, 0) = -4.0;
  EXPECT_EQ(a.values(), (std::vector<double>{1, 2, 3, -4, 5, 6}));
}

TEST(Array2D, EmptyArrayContainsNothing) {
  auto result = Array2D::from_vec({}, 0, 5);
  ASSERT_TRUE(std::holds_alternative<Array2D>(result));
  const Array2D& a = std::get<Array2D>(result);
  EXPECT_FALSE(a.contains(0, 0));
  // Column 4 is within the 5 columns, so the answer rests on there being no rows.
  EXPECT_FALSE(a.contains(0, 4));
}

TEST(Array1D, ElementsAndBounds) {
  auto result = Array1D::from_vec({1.5, -2.5, 3.5}, 3);
  ASSERT_TRUE(std::holds_alternative<Array1D>(result));
  Array1D& a = std::get<Array1D>(result);
  EXPECT_EQ(a[1], -2.5);
  EXPECT_TRUE(a.contains(2));
  EXPECT_FALSE(a.contains(3));
  // The largest 64-bit index must be refused too; adding one to it before comparing would wrap to
  // 0.
  EXPECT_FALSE(a.contains(kAll));
  a[2] = 0.0;
  EXPECT_EQ(a.values(), (std::vector<double>{1.5, -2.5, 0.0}));
}

TEST(Arrays, StorageIsTakenOverNotCopied) {
  // The address is noted before the move, since flat no longer owns the buffer afterwards.
  std::vector<double> flat = values(6);
  const double* storage = flat.data();
  auto one = Array1D::from_vec(std::move(flat), 6);
  ASSERT_TRUE(std::holds_alternative<Array1D>(one));
  EXPECT_EQ(std::get<Array1D>(one).data(), storage);
  // Moving the array on (into a lock, say) keeps the same storage too.
  Array1D moved = std::move(std::get<Array1D>(one));
  EXPECT_EQ(moved.data(), storage);

  std::vector<double> grid = values(6);
  const double* grid_storage = grid.data();
  // The six values fit 3 x 2 exactly, so the two-dimensional path takes over a full buffer as
  // well.
  auto two = Array2D::from_vec(std::move(grid), 3, 2);
  ASSERT_TRUE(std::holds_alternative<Array2D>(two));
  EXPECT_EQ(std::get<Array2D>(two).data(), grid_storage);
}

}  // namespace
}  // namespace kz
