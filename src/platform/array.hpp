// File: array.hpp
// One- and two-dimensional arrays of doubles over a flat list that they take
// over (moved in, never copied), with the shape check that admits a list.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kz {

// A (row, column) pair of a two-dimensional array.
using Cell = std::pair<std::uint64_t, std::uint64_t>;

// Why a flat list does not fit a shape.
struct ShapeMismatch {
  enum class Kind { Overflow, OutOfBounds, IncompatibleShape };
  Kind kind;

  // "ShapeError/IncompatibleShape: incompatible shapes" and the like.
  std::string debug_text() const;
};

class Array1D {
 public:
  // Fails when the length exceeds 2^63-1, then when the list is shorter,
  // then when it is longer than the length.
  static std::variant<Array1D, ShapeMismatch> from_vec(std::vector<double>&& values, std::uint64_t length);

  std::uint64_t len() const { return data_.size(); }
  bool contains(std::uint64_t position) const { return position < data_.size(); }
  double operator[](std::uint64_t position) const { return data_[position]; }
  double& operator[](std::uint64_t position) { return data_[position]; }
  const double* data() const { return data_.data(); }
  double* data() { return data_.data(); }
  const std::vector<double>& values() const { return data_; }

 private:
  explicit Array1D(std::vector<double>&& values) : data_(std::move(values)) {}
  std::vector<double> data_;
};

// Row-major: element (row, column) is list element row * columns + column.
class Array2D {
 public:
  // Fails when max(rows,1) * max(columns,1) exceeds 2^63-1, then when the
  // list is shorter, then when it is longer than rows * columns.
  static std::variant<Array2D, ShapeMismatch> from_vec(std::vector<double>&& values, std::uint64_t rows,
                                                       std::uint64_t columns);

  std::uint64_t rows() const { return rows_; }
  std::uint64_t columns() const { return columns_; }
  bool contains(std::uint64_t row, std::uint64_t column) const { return row < rows_ && column < columns_; }
  // Only for a cell that contains() admits.
  std::uint64_t flat_index(std::uint64_t row, std::uint64_t column) const { return row * columns_ + column; }
  double operator()(std::uint64_t row, std::uint64_t column) const { return data_[flat_index(row, column)]; }
  double& operator()(std::uint64_t row, std::uint64_t column) { return data_[flat_index(row, column)]; }
  const double* data() const { return data_.data(); }
  double* data() { return data_.data(); }
  const std::vector<double>& values() const { return data_; }

 private:
  Array2D(std::vector<double>&& values, std::uint64_t rows, std::uint64_t columns)
      : data_(std::move(values)), rows_(rows), columns_(columns) {}
  std::vector<double> data_;
  std::uint64_t rows_;
  std::uint64_t columns_;
};

}  // namespace kz
