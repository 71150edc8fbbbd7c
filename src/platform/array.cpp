/*
 * Admits a flat list as an array only if its size matches the shape exactly. Both from_vec
 * functions rule out overflow first, then let fits() compare sizes, and move the list only once
 * all checks have passed.
 */
#include "platform/array.hpp"

#include <algorithm>

namespace kz {

namespace {

constexpr std::uint64_t kMaxElements = 9223372036854775807ULL;  // 2^63 - 1

// The second and third checks, shared by both array kinds.
bool fits(const std::vector<double>& values, std::uint64_t count, ShapeMismatch& error) {
  if (values.size() < count) {
    error.kind = ShapeMismatch::Kind::OutOfBounds;
    return false;
  }
  if (values.size() > count) {
    error.kind = ShapeMismatch::Kind::IncompatibleShape;
    return false;
  }
  return true;
}

}  // namespace

std::string ShapeMismatch::debug_text() const {
  switch (kind) {
    case Kind::Overflow: return "ShapeError/Overflow: arithmetic overflow";
    case Kind::OutOfBounds: return "ShapeError/OutOfBounds: out of bounds indexing";
    case Kind::IncompatibleShape: return "ShapeError/IncompatibleShape: incompatible shapes";
  }
  return "ShapeError";
}

std::variant<Array1D, ShapeMismatch> Array1D::from_vec(std::vector<double>&& values, std::uint64_t length) {
  ShapeMismatch error{ShapeMismatch::Kind::Overflow};
  if (length > kMaxElements) return error;
  if (!fits(values, length, error)) return error;
  return Array1D(std::move(values));
}

std::variant<Array2D, ShapeMismatch> Array2D::from_vec(std::vector<double>&& values, std::uint64_t rows,
                                                       std::uint64_t columns) {
  ShapeMismatch error{ShapeMismatch::Kind::Overflow};
  std::uint64_t extent = 0;
  // Counting an empty axis as 1 keeps the other one under the limit: 0 rows by 2^63 columns is an
  // overflow, although the product is 0.
  if (__builtin_mul_overflow(std::max<std::uint64_t>(rows, 1), std::max<std::uint64_t>(columns, 1), &extent) ||
      extent > kMaxElements)
    return error;
  // This product cannot wrap, being no larger than the extent checked above.
  if (!fits(values, rows * columns, error)) return error;
  return Array2D(std::move(values), rows, columns);
}

}  // namespace kz
