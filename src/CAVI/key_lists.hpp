// File: key_lists.hpp
// The observation lists of the families whose keys have lists (x, y, r and
// s): which observations each key's update sums over, in hash_td order. The
// lists come out as a walk over every observation for every key would give
// them, but they are read from indexes made in one pass over the
// observations, so the cost grows with the number of observations plus
// list entries, not with their product.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "CAVI/key_index.hpp"
#include "platform/returned_buffer.hpp"
#include "platform/uninitialized_vector.hpp"

namespace kz {

struct Model;

// The lists of all keys of a family: key k's observations are
// entries[offsets[k] .. offsets[k + 1]).
struct FamilyLists {
  std::vector<std::uint32_t> offsets;  // one more than keys
  UninitializedVector<std::uint32_t> entries;

  std::span<const std::uint32_t> list(std::size_t k) const {
    return std::span<const std::uint32_t>(entries.data() + offsets[k], offsets[k + 1] - offsets[k]);
  }
};

// A family of n keys whose every list is empty.
FamilyLists empty_lists(std::size_t n);

// For every name, the observations that hold it as one of their parts other
// than the last (for a well-formed key: as one of its three guides), each
// observation once, in hash_td order.
class GuideIndex {
 public:
  GuideIndex() = default;
  GuideIndex(const Model& model, const KeyIndex& index, const ObservationNames& observations);

  std::span<const std::uint32_t> observations_of(NameId name) const;

 private:
  std::vector<std::uint32_t> offsets_;  // per name, one more
  std::vector<std::uint32_t> observations_;
};

// x key X: the observations that hold X as a guide.
FamilyLists x_lists(const Model& model, const KeyIndex& index, const GuideIndex& guides);
// y key g_l: the observations of every guide of g in its stored order, one
// guide after the other, of every sample. Empty for a key that fails.
FamilyLists y_lists(const Model& model, const KeyIndex& index, const GuideIndex& guides);
// r key a_b_c: the observations whose three guides are each one of a, b, c.
// Every observation key must be well-formed; reads the index of index.r_keys.
FamilyLists r_lists(const Model& model, const KeyIndex& index, const ObservationNames& observations);
// s key g_h_f_l: the observations of sample l whose three guides are each a
// guide of g, h or f. Every observation key must be well-formed; reads the
// index of index.s_keys, except for the observations whose key `found` holds
// (the records' sole s keys, see ObservationRecords; it may be empty), and
// frees `found` once read.
FamilyLists s_lists(const Model& model, const KeyIndex& index, const ObservationNames& observations,
                    ReturnedBuffer<std::uint32_t>& found);

}  // namespace kz
