// File: fatal_error.hpp
// A failure that ends the whole start_inference call. It carries one message
// text and passes through every layer up to the Python entry point, which is
// the only place that catches it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kz {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

// The fixed texts of the runtime's own failures.
inline constexpr std::string_view kNoneText = "called `Option::unwrap()` on a `None` value";
inline constexpr std::string_view kErrPrefix = "called `Result::unwrap()` on an `Err` value";
inline constexpr std::string_view kPoisonDebugText = "PoisonError { .. }";

// A failure with one of the program's own texts.
[[noreturn]] void fail_with_message(std::string_view message);
// A lookup that found nothing, or a position outside an array.
[[noreturn]] void fail_if_none();
// An error value unwrapped: the prefix, ": " and the error's debug text.
[[noreturn]] void fail_if_error(std::string_view debug_text);
// A position outside a list.
[[noreturn]] void fail_index_out_of_bounds(std::uint64_t length, std::uint64_t index);

}  // namespace kz
