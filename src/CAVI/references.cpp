/*
 * Lookups on the finished reference table: a role code resolves through a record's pointers or by
 * splitting its t key, a variable key by scanning its family.
 */
#include "CAVI/references.hpp"

#include <array>

#include "CAVI/utility.hpp"

namespace kz {

std::optional<std::string_view> ReferenceRecord::role(std::string_view code) const {
  std::array<std::string_view, 4> parts;
  auto part = [&](std::size_t i) -> std::string_view {
    split_key(*t, parts);
    return parts[i];
  };
  // Every known code dereferences a pointer that starts out null, so the record must be filled
  // first.
  if (code == "t") return *t;
  if (code == "gi") return part(0);
  if (code == "hj") return part(1);
  if (code == "fk") return part(2);
  if (code == "l") return part(3);
  if (code == "gl") return *gl;
  if (code == "hl") return *hl;
  if (code == "fl") return *fl;
  if (code == "r") return *r;
  if (code == "s") return *s;
  return std::nullopt;
}

const KeyReferences* FamilyReferences::find(std::string_view key) const {
  // Linear scan; the result points into `keys`, so it dangles once that vector reallocates.
  for (const KeyReferences& entry : keys)
    if (entry.key == key) return &entry;
  return nullptr;
}

}  // namespace kz
