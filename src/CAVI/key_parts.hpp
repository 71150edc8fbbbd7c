// File: key_parts.hpp
// A key cut at "_" into the numbers of its names (see key_index.hpp): the
// small types that the record builder and the key lists share.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

namespace kz {

// The number of a name in the reference step's name table.
using NameId = std::uint32_t;
// A text that no stored key or map holds: equal to no name.
inline constexpr NameId kNoName = UINT32_MAX;
// The first part of a key of the wrong part count.
inline constexpr NameId kMalformed = UINT32_MAX - 1;
// No entry of a map.
inline constexpr std::uint32_t kNoEntry = UINT32_MAX;

// A key cut at "_": the names of its 2 (y), 3 (r) or 4 (s, observation)
// parts, then kNoName; {kMalformed, ...} for a key of another part count.
using KeyParts = std::array<NameId, 4>;

inline bool well_formed(const KeyParts& parts) { return parts[0] != kMalformed; }

// Three numbers in rising order.
inline void sort_three(std::array<std::uint32_t, 3>& v) {
  if (v[0] > v[1]) std::swap(v[0], v[1]);
  if (v[1] > v[2]) std::swap(v[1], v[2]);
  if (v[0] > v[1]) std::swap(v[0], v[1]);
}

}  // namespace kz
