// File: prefetch.hpp
// Loading memory ahead of a loop that will read it. A walk over a KeyTable
// in iteration order reads key texts that lie in the order they were
// appended, so without a hint every key costs a wait on memory.
#pragma once

#include <algorithm>
#include <cstddef>

namespace kz {

inline void prefetch(const void* address) {
  __builtin_prefetch(address, 0, 3);
  // A prefetch counts as no effect: a function that only prefetches would
  // be taken for one without effects, and its calls dropped.
  asm volatile("" : : "r"(address));
}

// How far ahead a walk asks for the text of a key.
inline constexpr std::size_t kKeysAhead = 16;

// Calls visit(i, table.key(i)) for i in [begin, end), each key's text asked
// for kKeysAhead keys before its turn.
template <class Table, class Visit>
void for_each_key(const Table& table, std::size_t begin, std::size_t end, const Visit& visit) {
  for (std::size_t i = begin; i < std::min(end, begin + kKeysAhead); ++i) prefetch(table.key(i).data());
  for (std::size_t i = begin; i < end; ++i) {
    if (i + kKeysAhead < end) prefetch(table.key(i + kKeysAhead).data());
    visit(i, table.key(i));
  }
}

}  // namespace kz
