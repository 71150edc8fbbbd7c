// File: record_view.hpp
// A record beside the Model it belongs to, so that tests can read the key in
// each of its roles (records hold positions only; the texts come back from
// the maps).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "CAVI.hpp"
#include "CAVI/lookup_functions.hpp"

namespace kz::testing {

struct RecordView {
  const Model* model;
  std::uint32_t number;  // the observation's entry in hash_td
  ReferenceRecord record;

  std::optional<std::string_view> role(std::string_view code) const {
    return record_role_text(*model, number, code);
  }
};

// The record of an observation key of the Model.
inline RecordView view_of(const Model& model, std::string_view observation_key, const ReferenceRecord& record) {
  return {&model, static_cast<std::uint32_t>(model.hash_td.index_of(observation_key)), record};
}

// Key `key` of a family, as an index of its table; npos when absent.
inline std::size_t key_index(const Model& model, const FamilyReferences& family, Family id, std::string_view key) {
  for (std::size_t k = 0; k < family.key_count(); ++k)
    if (family_key_text(model, id, k) == key) return k;
  return static_cast<std::size_t>(-1);
}

}  // namespace kz::testing
