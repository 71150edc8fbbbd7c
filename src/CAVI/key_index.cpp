/*
 * Gives each name found in a model's keys and maps a number, cuts the stored keys into those
 * numbers, and answers key lookups by comparing them. The KeyIndex constructor must add the names
 * first, because the per-name vectors are sized by the final name count and filled by looking
 * names up again. The y lookup and the two StoredKeyFinders are then built from the cut keys.
 * Queries go by numbers, except that a name holding "_" sends them through the joined text.
 * ObservationNames cuts the observation keys against the finished index.
 */
#include "CAVI/key_index.hpp"

#include <algorithm>
#include <string>

#include "CAVI.hpp"
#include "CAVI/utility.hpp"
#include "platform/hash_text.hpp"
#include "platform/prefetch.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

constexpr KeyParts kMalformedKey = {kMalformed, kNoName, kNoName, kNoName};

// A key cut into `count` parts, each looked up.
KeyParts parse(const NameTable& names, std::string_view key, std::size_t count) {
  // Lookups add nothing to the table: a key with the right part count but an unknown name stays
  // well-formed, with kNoName in that slot. Only a wrong count gives kMalformedKey.
  std::array<std::string_view, 4> texts;
  if (!split_key(key, std::span(texts.data(), count))) return kMalformedKey;
  KeyParts parts = {kNoName, kNoName, kNoName, kNoName};
  for (std::size_t k = 0; k < count; ++k) parts[k] = names.find(texts[k]);
  return parts;
}

// Adds the parts of every key of a table that cuts into `count` parts, and
// returns every key cut into the numbers of its parts: the texts of the
// keys are read once.
template <class Table>
std::vector<KeyParts> add_keys(NameTable& names, const Table& table, std::size_t count) {
  const std::size_t n = table.size();
  std::vector<KeyParts> keys(n, kMalformedKey);
  // Numbering takes two passes: the first stores what add returns for each part, and the second
  // replaces it with the number that number_of gives for it.
  names.add_all(
      n,
      [&](std::size_t e, const auto& add) {
        if (e + kKeysAhead < n) prefetch(table.key(e + kKeysAhead).data());
        std::array<std::string_view, 4> texts;
        // A key that does not cut keeps the kMalformedKey it was filled with and adds no names.
        if (!split_key(table.key(e), std::span(texts.data(), count))) return;
        keys[e] = {kNoName, kNoName, kNoName, kNoName};
        for (std::size_t k = 0; k < count; ++k) keys[e][k] = add(texts[k]);
      },
      [&](std::size_t e, const auto& number_of) {
        // A malformed key holds markers, not results of add, so it must not reach number_of.
        if (!well_formed(keys[e])) return;
        for (std::size_t k = 0; k < count; ++k) keys[e][k] = number_of(keys[e][k]);
      });
  return keys;
}

// For every key of a table, at(name of the key) = what(entry); keys are
// distinct, so every entry writes a slot of its own.
template <class Table, class Value>
void fill_per_key(const NameTable& names, const Table& table, std::vector<std::uint32_t>& at, const Value& what) {
  pool::parallel_for(table.size(), 4096, [&](std::size_t begin, std::size_t end) {
    // The key must already be in `names` and `at` must be sized to the name count, since the
    // number found is used as an index unchecked.
    for (std::size_t e = begin; e < end; ++e) at[names.find(table.key(e))] = what(e);
  });
}

}  // namespace

StoredKeyFinder::StoredKeyFinder(std::vector<KeyParts> keys) : keys_(std::move(keys)) {
  const std::size_t n = keys_.size();
  const std::size_t first = pool::first_index_where(n, 4096, [&](std::size_t e) { return !well_formed(keys_[e]); });
  first_malformed_ = first < n ? static_cast<std::uint32_t>(first) : kNoEntry;
  // Entries are hashed by sorted names, so all arrangements of three names share one hash, while
  // the stored KeyParts keep their own order for the exact comparison in find.
  by_names_.build(
      n, [&](std::size_t e) { return well_formed(keys_[e]); },
      [&](std::size_t e) {
        return HashIndex<KeyParts>::entry(hash_of_names(sorted_names(keys_[e]), keys_[e][3]),
                                          static_cast<std::uint32_t>(e), keys_[e]);
      });
}

// An exact key wins, even over a malformed key before it. With b_a_c at entry 0 and a_b_c at entry
// 1, the query a, b, c gives entry 1, while c, a, b has no exact key and gives entry 0. Two keys
// match in both cases, so sole is false.
StoredKeyFinder::Result StoredKeyFinder::find(const KeyParts& query, bool exact_by_names,
                                              std::uint32_t exact_entry) const {
  const std::array<NameId, 3> sorted = sorted_names(query);
  // Candidates come in iteration order: the first that holds the same names
  // is the one a scan would meet first.
  std::uint32_t first_match = kNoEntry;
  std::size_t matches = 0;
  by_names_.for_each_candidate(hash_of_names(sorted, query[3]), [&](std::uint32_t e, const KeyParts& key) {
    // Candidates share only the hash, so the names and sample are compared here.
    if (key[3] != query[3] || sorted_names(key) != sorted) return;
    ++matches;
    if (first_match == kNoEntry) first_match = e;
    if (exact_by_names && key[0] == query[0] && key[1] == query[1] && key[2] == query[2]) exact_entry = e;
  });
  // A key found by its text alone may be no arrangement of the names.
  const bool sole = matches == 1 && (exact_by_names || exact_entry == kNoEntry || exact_entry == first_match);
  if (exact_entry != kNoEntry) return {Outcome::found, exact_entry, sole};
  // kNoEntry has to rank above every real entry: then a malformed key also wins when nothing
  // matched, and a map without malformed keys falls through.
  if (first_malformed_ < first_match) return {Outcome::malformed, kNoEntry, false};
  if (first_match == kNoEntry) return {Outcome::none, kNoEntry, false};
  return {Outcome::found, first_match, sole};
}

void StoredKeyFinder::prefetch(const KeyParts& query) const {
  by_names_.prefetch(hash_of_names(sorted_names(query), query[3]));
}

KeyIndex::KeyIndex(const Model& m) {
  // These keys are added whole, so a name holding "_" gets a number of its own here. Only the y, r
  // and s keys below are cut.
  names.add_all(m.hash_x.size(), [&](std::size_t e, const auto& add) { add(m.hash_x.key(e)); });
  names.add_all(m.guide_to_gene_map.size(), [&](std::size_t e, const auto& add) {
    add(m.guide_to_gene_map.key(e));
    add(m.guide_to_gene_map.value(e));
  });
  names.add_all(m.gene_to_guide_map.size(), [&](std::size_t e, const auto& add) {
    add(m.gene_to_guide_map.key(e));
    for (const std::string& guide : m.gene_to_guide_map.value(e)) add(guide);
  });
  y_keys = add_keys(names, m.hash_y, 2);
  std::vector<KeyParts> r_parts = add_keys(names, m.hash_r, 3);
  std::vector<KeyParts> s_parts = add_keys(names, m.hash_s, 4);

  // No name is added after this point, so the count can size the vectors below and later serve as
  // the row length of the dense y table.
  const std::size_t n_names = names.size();
  separated.resize(n_names);
  pool::parallel_for(n_names, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t id = begin; id < end; ++id)
      separated[id] = names.text(static_cast<NameId>(id)).find('_') != std::string_view::npos;
  });
  gene_of.assign(n_names, kNoName);
  fill_per_key(names, m.guide_to_gene_map, gene_of,
               [&](std::size_t e) { return names.find(m.guide_to_gene_map.value(e)); });
  x_entry.assign(n_names, kNoEntry);
  fill_per_key(names, m.hash_x, x_entry, [](std::size_t e) { return static_cast<std::uint32_t>(e); });
  gene_entry.assign(n_names, kNoEntry);
  fill_per_key(names, m.gene_to_guide_map, gene_entry, [](std::size_t e) { return static_cast<std::uint32_t>(e); });

  const auto& genes = m.gene_to_guide_map;
  // Running sums of the list sizes: genes with 2, 0 and 3 guides give offsets 0, 2, 2, 5, so the
  // second gene has an empty range.
  guide_offsets.assign(genes.size() + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t g = 0; g < genes.size(); ++g) {
    total += genes.value(g).size();
    // Checked before the narrowing below, as a wrapped offset would point into another gene's
    // guides.
    if (total > UINT32_MAX) throw std::bad_alloc();
    guide_offsets[g + 1] = static_cast<std::uint32_t>(total);
  }
  guides.resize(total);
  // The offsets give each gene a range of its own, so tasks write `guides` without locking.
  pool::parallel_for(genes.size(), 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) {
      std::uint32_t at = guide_offsets[g];
      for (const std::string& guide : genes.value(g)) guides[at++] = names.find(guide);
    }
  });

  build_y_lookup();
  r_keys = StoredKeyFinder(std::move(r_parts));
  s_keys = StoredKeyFinder(std::move(s_parts));
}

void KeyIndex::build_y_lookup() {
  // A table of every sample column and name, when it stays small beside
  // the names and the keys; the first key of a cell is the one a scan meets.
  constexpr std::size_t kMaxDenseKeys = 65536;
  const std::size_t n_names = names.size();
  if (y_keys.size() <= kMaxDenseKeys) {
    std::vector<std::uint32_t> column(n_names, kNoEntry);
    std::uint32_t columns = 0;
    // Samples get columns in order of first appearance, and names that are no key's sample get
    // none, which keeps the table narrow.
    for (const KeyParts& key : y_keys)
      if (well_formed(key) && key[1] != kNoName && column[key[1]] == kNoEntry) column[key[1]] = columns++;
    // With 1000 names, 10 samples and 5000 keys, 10000 cells are within 4 * 6000 + 65536 = 89536,
    // so the table is used. With 20000 names, 50 samples and 60000 keys, 1000000 cells exceed
    // 385536, and the hash index is built instead.
    if (std::uint64_t{columns} * n_names <= 4 * (n_names + y_keys.size()) + 65536) {
      y_dense_.assign(std::size_t{columns} * n_names, kNoEntry);
      for (std::size_t e = 0; e < y_keys.size(); ++e) {
        const KeyParts& key = y_keys[e];
        if (!well_formed(key) || key[0] == kNoName || key[1] == kNoName) continue;
        std::uint32_t& cell = y_dense_[std::size_t{column[key[1]]} * n_names + key[0]];
        if (cell == kNoEntry) cell = static_cast<std::uint32_t>(e);
      }
      // Set only when the table is kept: find_y_key takes a non-empty y_column_ as the sign to
      // read y_dense_.
      y_column_ = std::move(column);
      return;
    }
  }
  y_by_names_.build(
      y_keys.size(), [&](std::size_t e) { return well_formed(y_keys[e]); },
      [&](std::size_t e) {
        return HashIndex<KeyParts>::entry(hash_numbers({y_keys[e][0], y_keys[e][1]}), static_cast<std::uint32_t>(e),
                                          y_keys[e]);
      });
}

KeyParts KeyIndex::parse_observation(std::string_view key) const { return parse(names, key, 4); }

std::uint32_t KeyIndex::find_y_key(const Model& m, NameId gene, NameId sample, std::string_view sample_text) const {
  // Gene "g_1" and sample "s" join to "g_1_s", which cuts into three parts. Such a stored key is
  // malformed as a y key and absent from the number lookups, yet its text can still match.
  if (holds_separator(gene)) {
    std::string joined;
    // The sample may be kNoName, which has no text in the table, so its text comes from the
    // caller.
    const std::array<std::string_view, 2> texts = {names.text(gene), sample_text};
    join_key(joined, texts);
    const std::size_t entry = m.hash_y.index_of(joined);
    return entry == KeyTable<Cell>::npos ? kNoEntry : static_cast<std::uint32_t>(entry);
  }
  if (!y_column_.empty()) {
    // The range tests come before the indexing and also catch kNoName.
    if (gene >= names.size() || sample >= y_column_.size() || y_column_[sample] == kNoEntry) return kNoEntry;
    // With 100 names, column 2 and gene 7 this reads cell 207.
    return y_dense_[std::size_t{y_column_[sample]} * names.size() + gene];
  }
  std::uint32_t found = kNoEntry;
  y_by_names_.for_each_candidate(hash_numbers({gene, sample}), [&](std::uint32_t e, const KeyParts& key) {
    if (found == kNoEntry && key[0] == gene && key[1] == sample) found = e;
  });
  return found;
}

void KeyIndex::prefetch_record_keys(const KeyParts& parts) const {
  // Prefetching is only a hint, so giving up early on a malformed key or a guide without a gene
  // changes no result.
  if (!well_formed(parts)) return;
  std::array<NameId, 3> genes;
  for (int k = 0; k < 3; ++k) {
    genes[k] = gene_of_guide(parts[k]);
    if (genes[k] == kNoName) return;
  }
  s_keys.prefetch({genes[0], genes[1], genes[2], parts[3]});
  r_keys.prefetch({parts[0], parts[1], parts[2], kNoName});
}

StoredKeyFinder::Result KeyIndex::find_r_key(const std::array<NameId, 3>& g) const {
  // Goes by numbers alone, so the guides must be parts of cut keys, which hold no "_".
  return r_keys.find({g[0], g[1], g[2], kNoName});
}

StoredKeyFinder::Result KeyIndex::find_s_key(const Model& m, const std::array<NameId, 3>& genes, NameId sample,
                                             std::string_view sample_text) const {
  const KeyParts query = {genes[0], genes[1], genes[2], sample};
  if (!holds_separator(genes[0]) && !holds_separator(genes[1]) && !holds_separator(genes[2]))
    return s_keys.find(query);
  std::string joined;
  const std::array<std::string_view, 4> texts = {names.text(genes[0]), names.text(genes[1]), names.text(genes[2]),
                                                 sample_text};
  // Reached when some gene holds "_". All three genes need a number by now, because their texts
  // are read from the table.
  join_key(joined, texts);
  const std::size_t entry = m.hash_s.index_of(joined);
  return s_keys.find(query, entry == KeyTable<Cell>::npos ? kNoEntry : static_cast<std::uint32_t>(entry));
}

namespace {

// Texts to names, and whether the joined texts may cut into other parts.
template <class Table>
StoredKeyFinder::Result find_by_texts(const NameTable& names, const Table& table, const StoredKeyFinder& finder,
                                      std::span<const std::string_view> texts) {
  KeyParts query = {kNoName, kNoName, kNoName, kNoName};
  bool separated = false;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // An unknown text becomes kNoName. Stored names all have numbers, so such a query matches no
    // arrangement, though the joined text may still be found.
    query[k] = names.find(texts[k]);
    separated = separated || texts[k].find('_') != std::string_view::npos;
  }
  if (!separated) return finder.find(query);
  std::string joined;
  join_key(joined, texts);
  const std::size_t entry = table.index_of(joined);
  return finder.find(query, entry == Table::npos ? kNoEntry : static_cast<std::uint32_t>(entry));
}

}  // namespace

StoredKeyFinder::Result KeyIndex::find_r_key(const Model& m, std::span<const std::string_view> guides) const {
  // The span must hold at least three texts; further ones are ignored.
  return find_by_texts(names, m.hash_r, r_keys, guides.first(3));
}

StoredKeyFinder::Result KeyIndex::find_s_key(const Model& m, std::span<const std::string_view> genes_and_sample) const {
  return find_by_texts(names, m.hash_s, s_keys, genes_and_sample.first(4));
}

// Call this after the last y, r or s lookup. The names, per-name vectors, y_keys and the finders'
// parts() remain usable.
void KeyIndex::release_finders() {
  r_keys.release_index();
  s_keys.release_index();
  y_by_names_ = HashIndex<KeyParts>();
  // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
  std::vector<std::uint32_t>().swap(y_column_);
  std::vector<std::uint32_t>().swap(y_dense_);
}

ObservationNames::ObservationNames(const Model& m, const KeyIndex& index) {
  const std::size_t n = m.hash_td.size();
  // Sized before the parallel loop, so each task writes its own slots and nothing reallocates.
  parts.resize(n);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for_each_key(m.hash_td, begin, end, [&](std::size_t o, std::string_view key) { parts[o] = index.parse_observation(key); });
  });
  // Unknown names do not set this flag, only keys of the wrong part count. GuideIndex reads it to
  // skip its pass over malformed keys.
  any_malformed = pool::first_index_where(n, 4096, [&](std::size_t o) { return !well_formed(parts[o]); }) < n;
}

}  // namespace kz
