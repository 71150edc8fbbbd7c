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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// The names joined with "_" into out (cleared first).
void join_key(std::string& out, std::span<const std::string_view> names);

}  // namespace kz
