// File: utility.hpp
// Key strings and the lookups between them. Names are joined with "_" and a
// key is cut at every "_": "a__b" has an empty middle part, and a name that
// holds "_" changes the part count of every key that holds it.
//
//   observation key  guide_guide_guide_sample   4 parts, order fixed
//   x key            guide                      never split
//   y key            gene_sample                2 parts, order fixed
//   r key            guide_guide_guide          3 parts, any order
//   s key            gene_gene_gene_sample      4 parts, genes in any order
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CAVI/hash_groups.hpp"
#include <optional>

namespace kz {

struct Model;

// The number of parts that cutting at every "_" gives.
std::size_t count_parts(std::string_view key);

// Cuts key into exactly parts.size() parts; false (and parts unspecified)
// for any other count.
bool split_key(std::string_view key, std::span<std::string_view> parts);

// The gene stored for a guide; fails "Failed to map guide to gene".
const std::string& guide_to_gene(const Model& model, std::string_view guide);
// The guides stored for a gene; fails "Failed to map gene to guides".
const std::vector<std::string>& gene_to_guides(const Model& model, std::string_view gene);

// A view of a stored key and its entry in its table.
struct StoredKey {
  std::string_view text;
  std::size_t entry;
};

// The stored key of hash_s (hash_r) for genes a, b, c and sample d (guides
// a, b, c) in any order, or nothing. A key stored in exactly the caller's
// order wins; otherwise the first arrangement in the map's iteration order.
// A key of the wrong part count met before a match fails with "Error
// find_s_key in utility" ("Error find_r_key in utility").
std::optional<StoredKey> find_s_key(const Model& model, std::string_view a, std::string_view b, std::string_view c,
                                   std::string_view d);
std::optional<StoredKey> find_r_key(const Model& model, std::string_view a, std::string_view b, std::string_view c);

// The same lookups as find_r_key and find_s_key, over an index of the stored
// keys by their sorted names, made once per reference step: a miss of the
// exact key costs one more probe instead of a scan, with the scan's result.
class StoredKeyFinder {
 public:
  // keys: the map's keys in its iteration order; name_parts: 3 for r keys
  // (all parts are names), 4 for s keys (three names and a sample).
  StoredKeyFinder(std::vector<std::string_view> keys, std::size_t name_parts);

  enum class Outcome { found, none, malformed };
  struct Result {
    Outcome outcome;
    std::size_t entry;  // the found key's iteration position
  };
  // names: three names, then the sample for s keys. `exact` is the map's
  // entry for the names joined in the caller's order, or npos.
  Result find(std::span<const std::string_view> names, std::size_t exact) const;

 private:
  // The stored key at an iteration position, cut into sorted names and sample.
  bool names_at(std::uint32_t position, std::array<std::string_view, 4>& parts) const;

  std::vector<std::string_view> keys_;
  std::size_t parts_;
  std::uint64_t first_malformed_;  // iteration position, or UINT64_MAX
  HashGroups by_names_;            // well-formed keys by their sorted names (and sample)
};

// The names joined with "_" into out (cleared first).
void join_key(std::string& out, std::span<const std::string_view> names);

}  // namespace kz
