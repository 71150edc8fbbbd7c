/*
 * Cuts and joins "_" keys and finds stored entries by name. The r and s lookups share one scan,
 * which first asks the table for the names joined in the caller's order. Failing that, it walks
 * the entries, splits each key and tries the six orders of its first three parts.
 */
#include "CAVI/utility.hpp"

#include <algorithm>
#include <array>

#include "CAVI.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

std::size_t count_parts(std::string_view key) { return static_cast<std::size_t>(std::count(key.begin(), key.end(), '_')) + 1; }

bool split_key(std::string_view key, std::span<std::string_view> parts) {
  // Keys are short: a plain byte loop beats a library search per part.
  std::size_t count = 0;
  std::size_t start = 0;
  const char* text = key.data();
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (text[i] != '_') continue;
    // The last slot is kept for the text after the final "_": with two slots, "a_b_c" stores "a"
    // and stops at the second "_".
    if (count + 1 == parts.size()) return false;  // more parts than wanted
    parts[count++] = key.substr(start, i - start);
    start = i + 1;
  }
  if (count + 1 != parts.size()) return false;
  // The parts are views into key's own bytes, so they must not outlive it. An empty key gives one
  // empty part.
  parts[count] = key.substr(start);
  return true;
}

const std::string& guide_to_gene(const Model& model, std::string_view guide) {
  const std::string* gene = model.guide_to_gene_map.find_value(guide);
  if (gene == nullptr) fail_with_message("Failed to map guide to gene");
  return *gene;
}

const std::vector<std::string>& gene_to_guides(const Model& model, std::string_view gene) {
  const std::vector<std::string>* guides = model.gene_to_guide_map.find_value(gene);
  if (guides == nullptr) fail_with_message("Failed to map gene to guides");
  return *guides;
}

void join_key(std::string& out, std::span<const std::string_view> names) {
  out.clear();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '_';
    out.append(names[i]);
  }
}

namespace {

// The six arrangements of three parts, in the order the scan tries them.
bool is_arrangement(std::string_view a, std::string_view b, std::string_view c, const std::string_view* p) {
  // Order {1, 2, 0} matches a, b, c against the stored key "c_a_b".
  static constexpr std::array<std::array<int, 3>, 6> kOrders = {
      {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (const auto& o : kOrders)
    if (a == p[o[0]] && b == p[o[1]] && c == p[o[2]]) return true;
  return false;
}

template <class V>
std::optional<StoredKey> scan_for_key(const KeyTable<V>& map, std::span<const std::string_view> names,
                                      std::size_t part_count, std::string_view failure) {
  std::string candidate;
  join_key(candidate, names);
  const std::size_t exact = map.index_of(candidate);
  // The view is taken from the table's key, since candidate dies on return. A hit here splits no
  // key, so malformed entries go unnoticed.
  if (exact != KeyTable<V>::npos) return StoredKey{map.key(exact), exact};
  std::array<std::string_view, 4> parts;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (!split_key(map.key(i), std::span(parts.data(), part_count))) fail_with_message(failure);
    // The sample has a fixed place, so a different one rules the key out before any reordering.
    // With three parts, names[3] does not exist and must not be read.
    if (part_count == 4 && parts[3] != names[3]) continue;
    if (is_arrangement(names[0], names[1], names[2], parts.data())) return StoredKey{map.key(i), i};
  }
  return std::nullopt;
}

}  // namespace

std::optional<StoredKey> find_s_key(const Model& model, std::string_view a, std::string_view b, std::string_view c,
                                   std::string_view d) {
  std::array<std::string_view, 4> names = {a, b, c, d};
  return scan_for_key(model.hash_s, names, 4, "Error find_s_key in utility");
}

std::optional<StoredKey> find_r_key(const Model& model, std::string_view a, std::string_view b, std::string_view c) {
  std::array<std::string_view, 3> names = {a, b, c};
  return scan_for_key(model.hash_r, names, 3, "Error find_r_key in utility");
}

}  // namespace kz
