// File: lookup_functions.hpp
// The reference step's collections: which observations each variable key's
// update sums over, and the record of every observation.
//
// The lists, the printed key lists and the failures come out exactly as a
// walk over every observation for every key would give them, in the
// iteration order of the maps; they are computed on numbered names
// (key_index.hpp) from indexes made in one pass over the observations
// (key_lists.hpp), with every record built once (reference_records.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "CAVI/reference_records.hpp"
#include "CAVI/references.hpp"

namespace kz {

struct Model;
class KeyIndex;

// The record of one observation key; fails with the collection's texts.
ReferenceRecord collect_all_keys(const Model& model, std::string_view observation_key, Collection collection);

// The text of key k of a family: entry k of its index map ("all" for mae).
std::string_view family_key_text(const Model& model, Family family, std::size_t k);

// The key in each role ("t", "gi", ... "s") of a record (record o is
// observation o of hash_td), read back from the maps: records hold positions
// only. Made once for many records, each role then costs a few lookups;
// nothing for an unknown code or a record that the reference step could not
// have built.
class RecordTexts {
 public:
  explicit RecordTexts(const Model& model);
  ~RecordTexts();
  std::optional<std::string_view> role(std::uint32_t record, std::string_view code) const;

 private:
  const Model& model_;
  std::unique_ptr<KeyIndex> index_;
};

// One role of one record (a RecordTexts made for the one lookup).
std::optional<std::string_view> record_role_text(const Model& model, std::uint32_t record, std::string_view code);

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
  RecordVector take_records();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kz
