// File: key_index.hpp
// The keys of a Model as numbers, for the reference step: every name that a
// stored key or a gene/guide map holds (guides, genes, samples) gets one
// number, the y, r and s keys are cut into the numbers of their parts once,
// and the lookups between key formats compare numbers instead of texts.
//
// One text, one number: two names are equal exactly when their numbers are.
// A part of a cut key never holds "_", so a name that holds it (a gene of
// guide_to_gene_map, an x key) never equals a part; and where names are
// joined into a key text that may be stored as it is, a name holding "_"
// can make the text cut into other parts, so those lookups go by text
// (KeyTable::index_of) and every other lookup goes by numbers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "CAVI/key_parts.hpp"
#include "platform/hash_index.hpp"
#include "platform/hash_text.hpp"
#include "platform/name_table.hpp"

namespace kz {

struct Model;

static_assert(std::is_same_v<NameId, NameTable::Id> && kNoName == NameTable::npos,
              "names are numbered by the NameTable");

// The stored r or s key of three names in any order (and, for s keys, a
// sample), found as find_r_key and find_s_key find it: the key stored in
// exactly the caller's order, else the first arrangement in the map's
// iteration order, unless a key of the wrong part count comes first.
class StoredKeyFinder {
 public:
  enum class Outcome : std::uint8_t { found, none, malformed };
  struct Result {
    Outcome outcome;
    std::uint32_t entry;  // the found key's entry in its map
    // Found, and the only well-formed key of its names and sample:
    // for_each_arrangement of the query visits it alone.
    bool sole;
  };

  StoredKeyFinder() = default;
  // keys: every key of the map, in its iteration order, as three names and
  // the sample (kNoName for r keys).
  explicit StoredKeyFinder(std::vector<KeyParts> keys);

  // query: three names and the sample (kNoName for r keys). The key stored
  // in the caller's order is found among the cut keys, which is right when
  // no name holds "_".
  Result find(const KeyParts& query) const { return find(query, true, kNoEntry); }
  // The same with the exact key given: the entry whose text equals the
  // names joined (KeyTable::index_of), or kNoEntry.
  Result find(const KeyParts& query, std::uint32_t exact_entry) const { return find(query, false, exact_entry); }

  // Asks for the memory that find(query) reads first.
  void prefetch(const KeyParts& query) const;

  // visit(entry) for every well-formed key that holds the three names of
  // `query` in any order, and its sample, in iteration order.
  template <class Visit>
  void for_each_arrangement(const KeyParts& query, const Visit& visit) const {
    const std::array<NameId, 3> sorted = sorted_names(query);
    by_names_.for_each_candidate(hash_of_names(sorted, query[3]), [&](std::uint32_t e, const KeyParts& key) {
      if (key[3] == query[3] && sorted_names(key) == sorted) visit(e);
    });
  }

  const KeyParts& parts(std::uint32_t entry) const { return keys_[entry]; }
  std::size_t size() const { return keys_.size(); }
  // Drops the lookup index (parts() stays).
  void release_index() { by_names_ = HashIndex<KeyParts>(); }

 private:
  Result find(const KeyParts& query, bool exact_by_names, std::uint32_t exact_entry) const;

  static std::array<NameId, 3> sorted_names(const KeyParts& parts) {
    std::array<NameId, 3> names = {parts[0], parts[1], parts[2]};
    sort_three(names);
    return names;
  }
  static std::uint64_t hash_of_names(const std::array<NameId, 3>& sorted, NameId sample) {
    return hash_numbers({sorted[0], sorted[1], sorted[2], sample});
  }

  std::vector<KeyParts> keys_;
  std::uint32_t first_malformed_ = kNoEntry;
  HashIndex<KeyParts> by_names_;  // well-formed keys by their sorted names and sample
};

// The numbered names of a Model and its y, r and s keys cut into them.
class KeyIndex {
 public:
  explicit KeyIndex(const Model& model);

  NameTable names;
  // Per name:
  std::vector<NameId> gene_of;            // the gene guide_to_gene_map stores for it, or kNoName
  std::vector<std::uint8_t> separated;    // it holds "_"
  std::vector<std::uint32_t> x_entry;     // its entry in hash_x, or kNoEntry
  std::vector<std::uint32_t> gene_entry;  // its entry in gene_to_guide_map, or kNoEntry
  // The guides of gene entry g, in stored order: guides[guide_offsets[g] .. guide_offsets[g + 1]).
  std::vector<std::uint32_t> guide_offsets;
  std::vector<NameId> guides;
  std::vector<KeyParts> y_keys;  // per entry of hash_y
  StoredKeyFinder r_keys;        // hash_r
  StoredKeyFinder s_keys;        // hash_s

  // The same facts for a name that may be kNoName.
  bool holds_separator(NameId name) const { return name < separated.size() && separated[name] != 0; }
  NameId gene_of_guide(NameId guide) const { return guide < gene_of.size() ? gene_of[guide] : kNoName; }
  std::uint32_t x_entry_of(NameId guide) const { return guide < x_entry.size() ? x_entry[guide] : kNoEntry; }
  std::uint32_t gene_entry_of(NameId gene) const { return gene < gene_entry.size() ? gene_entry[gene] : kNoEntry; }

  // An observation key cut into names (lookups only).
  KeyParts parse_observation(std::string_view key) const;

  // The lookups of the record builder. sample_text is the sample's own
  // text, read only to join a key by text when a gene holds "_".
  // The entry of hash_y whose text is gene "_" sample, or kNoEntry.
  std::uint32_t find_y_key(const Model& model, NameId gene, NameId sample, std::string_view sample_text) const;
  StoredKeyFinder::Result find_r_key(const std::array<NameId, 3>& guides) const;
  StoredKeyFinder::Result find_s_key(const Model& model, const std::array<NameId, 3>& genes, NameId sample,
                                     std::string_view sample_text) const;

  // Asks for the memory that the r and s lookups of an observation's
  // record read first.
  void prefetch_record_keys(const KeyParts& observation) const;

  // The same lookups from texts, as find_r_key and find_s_key of utility
  // take them: three guides; three genes and a sample.
  StoredKeyFinder::Result find_r_key(const Model& model, std::span<const std::string_view> guides) const;
  StoredKeyFinder::Result find_s_key(const Model& model, std::span<const std::string_view> genes_and_sample) const;

  // Drops what only the record builder and the r and s lists read.
  void release_finders();

 private:
  void build_y_lookup();

  HashIndex<KeyParts> y_by_names_;  // well-formed y keys by gene and sample
  // The same, as a table by sample column and gene, when there are few y
  // keys: y_dense_[y_column_[sample] * names.size() + gene]. Three lookups
  // per observation then read one word each.
  std::vector<std::uint32_t> y_column_;  // per name; kNoEntry: no y key has it as sample
  std::vector<std::uint32_t> y_dense_;
};

// Every observation key of hash_td cut into names, on the pool.
struct ObservationNames {
  std::vector<KeyParts> parts;  // per observation, in hash_td order
  bool any_malformed = false;

  ObservationNames(const Model& model, const KeyIndex& index);
};

}  // namespace kz
