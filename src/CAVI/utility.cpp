#include "CAVI/utility.hpp"

#include <algorithm>
#include <array>
#include <tuple>

#include "CAVI.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

std::size_t count_parts(std::string_view key) { return static_cast<std::size_t>(std::count(key.begin(), key.end(), '_')) + 1; }

bool split_key(std::string_view key, std::span<std::string_view> parts) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t cut = key.find('_', start);
    if (count == parts.size()) return false;
    if (cut == std::string_view::npos) {
      parts[count++] = key.substr(start);
      return count == parts.size();
    }
    parts[count++] = key.substr(start, cut - start);
    start = cut + 1;
  }
}

const std::string& guide_to_gene(const Model& model, std::string_view guide) {
  const std::string* gene = find_value(model.guide_to_gene_map, guide);
  if (gene == nullptr) fail_with_message("Failed to map guide to gene");
  return *gene;
}

const std::vector<std::string>& gene_to_guides(const Model& model, std::string_view gene) {
  const std::vector<std::string>* guides = find_value(model.gene_to_guide_map, gene);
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
  static constexpr std::array<std::array<int, 3>, 6> kOrders = {
      {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  for (const auto& o : kOrders)
    if (a == p[o[0]] && b == p[o[1]] && c == p[o[2]]) return true;
  return false;
}

template <class V>
const std::string* scan_for_key(const StringMap<V>& map, std::span<const std::string_view> names,
                                std::size_t part_count, std::string_view failure) {
  std::string candidate;
  join_key(candidate, names);
  auto exact = map.find(as_key(candidate));
  if (exact != map.end()) return &exact->first;
  std::array<std::string_view, 4> parts;
  for (const auto& entry : map) {
    if (!split_key(entry.first, std::span(parts.data(), part_count))) fail_with_message(failure);
    if (part_count == 4 && parts[3] != names[3]) continue;
    if (is_arrangement(names[0], names[1], names[2], parts.data())) return &entry.first;
  }
  return nullptr;
}

// Sorted names joined, with the sample after them; a name holding "_" makes
// a text that no stored key's names can give.
void names_index_key(std::string& out, std::span<const std::string_view> names) {
  std::array<std::string_view, 3> sorted = {names[0], names[1], names[2]};
  std::sort(sorted.begin(), sorted.end());
  join_key(out, sorted);
  if (names.size() == 4) {
    out += '_';
    out.append(names[3]);
  }
}

}  // namespace

const std::string* find_s_key(const Model& model, std::string_view a, std::string_view b, std::string_view c,
                              std::string_view d) {
  std::array<std::string_view, 4> names = {a, b, c, d};
  return scan_for_key(model.hash_s, names, 4, "Error find_s_key in utility");
}

const std::string* find_r_key(const Model& model, std::string_view a, std::string_view b, std::string_view c) {
  std::array<std::string_view, 3> names = {a, b, c};
  return scan_for_key(model.hash_r, names, 3, "Error find_r_key in utility");
}

StoredKeyFinder::StoredKeyFinder(const std::vector<const std::string*>& keys, std::size_t name_parts)
    : parts_(name_parts), first_malformed_(UINT64_MAX) {
  by_names_.reserve(keys.size());
  std::array<std::string_view, 4> parts;
  std::string index_key;
  for (std::uint64_t position = 0; position < keys.size(); ++position) {
    if (!split_key(*keys[position], std::span(parts.data(), parts_))) {
      first_malformed_ = std::min(first_malformed_, position);
      continue;
    }
    names_index_key(index_key, std::span(parts.data(), parts_));
    by_names_.try_emplace(index_key, position, keys[position]);  // keeps the first in iteration order
  }
}

StoredKeyFinder::Result StoredKeyFinder::find(std::span<const std::string_view> names,
                                              const std::string* exact) const {
  if (exact != nullptr) return {Outcome::found, exact};
  bool plain = std::none_of(names.begin(), names.end(),
                            [](std::string_view n) { return n.find('_') != std::string_view::npos; });
  std::uint64_t match_position = UINT64_MAX;
  const std::string* match = nullptr;
  if (plain) {
    thread_local std::string index_key;
    names_index_key(index_key, names);
    auto it = by_names_.find(index_key);
    if (it != by_names_.end()) std::tie(match_position, match) = it->second;
  }
  if (first_malformed_ < match_position) return {Outcome::malformed, nullptr};
  return match ? Result{Outcome::found, match} : Result{Outcome::none, nullptr};
}

}  // namespace kz
