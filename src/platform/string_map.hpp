// File: string_map.hpp
// The string-keyed hash map of the program. Abseil seeds its hash at random
// in every process and salts each table's iteration order, so no code may
// rely on one particular order of keys. Entries live in nodes of their own:
// the maps of a screen hold millions of keys, and a node table wastes less
// on its empty slots than a flat one; the keys also never move.
#pragma once

#include <string>
#include <string_view>

#include "absl/container/node_hash_map.h"
#include "absl/strings/string_view.h"

namespace kz {

template <class V>
using StringMap = absl::node_hash_map<std::string, V>;

// Abseil's own string_view type serves heterogeneous lookup.
inline absl::string_view as_key(std::string_view text) { return absl::string_view(text.data(), text.size()); }
inline std::string_view as_view(const std::string& text) { return std::string_view(text); }

template <class V>
const V* find_value(const StringMap<V>& map, std::string_view key) {
  auto it = map.find(as_key(key));
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace kz
