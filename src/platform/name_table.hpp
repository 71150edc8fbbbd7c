// File: name_table.hpp
// NameTable: the distinct texts of a set of keys, numbered 0, 1, 2, ... so
// that the reference step compares names as numbers. Texts are views: the
// table owns no text, and the caller keeps the strings alive (here, the
// keys and values of the Model's maps) while it uses the table.
//
// Filling runs on the pool: every piece of items collects its own distinct
// texts, and the pieces are merged in order; the table is then only read,
// by any number of threads.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/hash_text.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

class NameTable {
 public:
  using Id = std::uint32_t;
  static constexpr Id npos = UINT32_MAX;

  // Adds every text that names_of(i, add) passes to add, for items
  // 0..n-1, on the pool. add(text) returns a number for the text that holds
  // among the items of one piece; once the pieces are merged, renumber(i,
  // number_of) runs for every item, on the pool, and number_of(n) gives the
  // table's number of the text that add numbered n for item i.
  template <class NamesOf, class Renumber>
  void add_all(std::size_t n, const NamesOf& names_of, const Renumber& renumber) {
    // A few pieces per thread: enough to spread a hundred thousand keys over
    // every thread, few enough that the serial merge of the pieces' distinct
    // texts stays small beside the pieces' own work.
    const std::size_t pieces = std::clamp<std::size_t>(n / 1024, 1, 4 * static_cast<std::size_t>(pool::thread_count()));
    auto piece_begin = [&](std::size_t p) { return n * p / pieces; };
    std::vector<Set> found(pieces);
    pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        auto add = [&](std::string_view text) { return found[p].insert(text, hash_short_text(text, seed_)); };
        for (std::size_t i = piece_begin(p); i < piece_begin(p + 1); ++i) names_of(i, add);
      }
    });
    std::vector<std::vector<Id>> numbers(pieces);
    for (std::size_t p = 0; p < pieces; ++p) {
      numbers[p].resize(found[p].texts.size());
      for (std::size_t id = 0; id < numbers[p].size(); ++id)
        numbers[p][id] = set_.insert(found[p].texts[id], found[p].hashes[id]);
      found[p] = Set();
    }
    pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) {
        auto number_of = [&](Id local) { return numbers[p][local]; };
        for (std::size_t i = piece_begin(p); i < piece_begin(p + 1); ++i) renumber(i, number_of);
      }
    });
  }
  template <class NamesOf>
  void add_all(std::size_t n, const NamesOf& names_of) {
    add_all(n, names_of, [](std::size_t, const auto&) {});
  }

  // The number of a text, or npos.
  Id find(std::string_view text) const { return set_.find(text, hash_short_text(text, seed_)); }
  std::string_view text(Id id) const { return set_.texts[id]; }
  std::size_t size() const { return set_.texts.size(); }

 private:
  // Open addressing with linear probing, at most half full.
  struct Set {
    std::vector<std::string_view> texts;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint32_t> slots;  // number + 1; 0 is free

    Id insert(std::string_view text, std::uint64_t hash);
    Id find(std::string_view text, std::uint64_t hash) const;
    void grow();
  };

  Set set_;
  std::uint64_t seed_ = random_table_seed();
};

}  // namespace kz
