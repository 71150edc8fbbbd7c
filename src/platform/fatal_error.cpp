/*
 * Each helper builds one message text and throws it as a FatalError, so none of them returns and
 * callers need no code after the call.
 */
#include "platform/fatal_error.hpp"

namespace kz {

void fail_with_message(std::string_view message) { throw FatalError(std::string(message)); }

void fail_if_none() { throw FatalError(std::string(kNoneText)); }

void fail_if_error(std::string_view debug_text) {
  std::string text(kErrPrefix);
  text += ": ";
  text += debug_text;
  throw FatalError(text);
}

void fail_index_out_of_bounds(std::uint64_t length, std::uint64_t index) {
  throw FatalError("index out of bounds: the len is " + std::to_string(length) +
                   " but the index is " + std::to_string(index));
}

}  // namespace kz
