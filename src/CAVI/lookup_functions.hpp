// File: lookup_functions.hpp
// The reference step's collections: which observations each variable key's
// update sums over, and the record of every observation.
//
// The lists, the printed key lists and the failures come out exactly as a
// walk over every observation for every key would give them, in the
// iteration order of the maps; they are computed from indexes made in one
// pass over the observations, so the cost grows with the number of
// observations plus list entries, not with their product.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CAVI/references.hpp"

namespace kz {

struct Model;

// Which collection needs a record: fixes the texts of the record's split,
// s-key and r-key failures. tau and mae use the texts of s.
enum class Collection : std::uint8_t { x, y, r, s };

// The record of one observation key; fails with the collection's texts.
// Finds the r and s keys by scanning the maps, like find_r_key/find_s_key.
ReferenceRecord collect_all_keys(const Model& model, const std::string& observation_key, Collection collection);

// The observation keys (in hash_td order) that hold `name` as one of their
// "_"-separated parts other than the last: for a well-formed key, as one of
// its three guides. Each key at most once.
std::vector<std::string_view> observation_keys_containing(const Model& model, std::string_view name);

// Builds the six families of one reference step. Every record is built once,
// up front and in parallel; a record that cannot be built fails the step
// only where a collection first needs it, with that collection's text.
class ReferenceBuilder {
 public:
  explicit ReferenceBuilder(const Model& model);
  ~ReferenceBuilder();
  ReferenceBuilder(const ReferenceBuilder&) = delete;
  ReferenceBuilder& operator=(const ReferenceBuilder&) = delete;

  // In this order, each once.
  FamilyReferences collect_all_x_keys();
  FamilyReferences collect_all_y_keys();
  FamilyReferences collect_all_r_keys();
  FamilyReferences collect_all_s_keys();
  FamilyReferences collect_all_tau_keys();
  FamilyReferences collect_all_mae_keys();

  // The records that the families' lists point into.
  std::vector<ReferenceRecord> take_records();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kz
