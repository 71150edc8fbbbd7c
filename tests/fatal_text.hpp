// File: fatal_text.hpp
// The text of the FatalError a piece of code throws, for tests that compare
// failure texts: "" when it throws none, so an unexpected success shows as an
// empty text in the assertion. Any other exception passes through.
#pragma once

#include <string>

#include "platform/fatal_error.hpp"

namespace kz::testing {

template <class Attempt>
std::string fatal_text(const Attempt& attempt) {
  try {
    attempt();
  } catch (const FatalError& error) {
    return error.what();
  }
  return "";
}

}  // namespace kz::testing
