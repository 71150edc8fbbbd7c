// Tests of the texts that the fatal-error helpers carry.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/array.hpp"
#include "platform/fatal_error.hpp"

namespace kz {
namespace {

// Calls each helper through a table of callables and compares the whole text of the FatalError it
// throws with the expected one. A helper that returns normally is recorded as a failure, and the
// loop goes on to the next case.
struct Case {
  std::function<void()> fail;
  std::string expected;
};

TEST(FatalError, HelperTexts) {
  // The index cases use values above 2^63 - 1, which would print as negative numbers if they were
  // treated as signed. Index 0 with length 0 shows that an empty range has no valid index.
  const std::vector<Case> cases = {
      {[] { fail_with_message("Failed to map guide to gene"); }, "Failed to map guide to gene"},
      {[] { fail_with_message(""); }, ""},
      {[] { fail_if_none(); }, "called `Option::unwrap()` on a `None` value"},
      {[] { fail_if_error("PoisonError { .. }"); },
       "called `Result::unwrap()` on an `Err` value: PoisonError { .. }"},
      {[] { fail_if_error(ShapeMismatch{ShapeMismatch::Kind::IncompatibleShape}.debug_text()); },
       "called `Result::unwrap()` on an `Err` value: ShapeError/IncompatibleShape: incompatible shapes"},
      {[] { fail_index_out_of_bounds(1, 18446744073709551615ULL); },
       "index out of bounds: the len is 1 but the index is 18446744073709551615"},
      {[] { fail_index_out_of_bounds(0, 0); }, "index out of bounds: the len is 0 but the index is 0"},
      {[] { fail_index_out_of_bounds(18446744073709551615ULL, 9223372036854775808ULL); },
       "index out of bounds: the len is 18446744073709551615 but the index is 9223372036854775808"},
  };
  for (const Case& c : cases) {
    try {
      c.fail();
      ADD_FAILURE() << "no failure for " << c.expected;
    } catch (const FatalError& error) {
      // Wrapping what() in a std::string makes this a comparison of characters, not of pointers.
      EXPECT_EQ(std::string(error.what()), c.expected);
    }
  }
}

}  // namespace
}  // namespace kz
