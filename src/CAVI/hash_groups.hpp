// File: hash_groups.hpp
// Items 0..n-1 grouped by a key, built in parallel: the indexes of the
// reference step. A group lists its items in rising order, so a group of
// observation numbers is in hash_td iteration order.
//
// Keys are compared exactly: two keys with the same 64-bit hash form two
// groups, told apart by the `same` test, so a collision costs time, never a
// wrong list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "platform/hash_text.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

// One to three names (in the order given) and a sample, as one hash.
inline std::uint64_t hash_names(std::string_view sample, std::span<const std::string_view> names) {
  auto key = [](std::string_view t) { return absl::string_view(t.data(), t.size()); };
  absl::string_view n[3] = {};
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) n[i] = key(names[i]);
  return absl::Hash<std::tuple<std::size_t, absl::string_view, absl::string_view, absl::string_view,
                               absl::string_view>>{}(std::make_tuple(names.size(), key(sample), n[0], n[1], n[2]));
}

class HashGroups {
 public:
  HashGroups() = default;

  // hash(i) is item i's key hash; same(i, j) tells whether items i and j
  // have equal keys; include(i) whether item i takes part at all.
  template <class Hash, class Same, class Include>
  void build(std::size_t n, const Hash& hash, const Same& same, const Include& include) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> entries(n);
    std::vector<char> taken(n, 0);
    pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        taken[i] = include(i) ? 1 : 0;
        entries[i] = {taken[i] ? hash(i) : 0, static_cast<std::uint32_t>(i)};
      }
    });
    std::erase_if(entries, [&](const auto& e) { return !taken[e.second]; });
    pool::parallel_sort(entries.begin(), entries.end(), std::less<>());

    // Runs of equal hash; a run whose items do not all share the first
    // one's key is split into groups by key, each in item order.
    items_.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) items_[i] = entries[i].second;
    std::vector<std::uint32_t> run_starts;
    for (std::size_t i = 0; i < entries.size(); ++i)
      if (i == 0 || entries[i].first != entries[i - 1].first) run_starts.push_back(static_cast<std::uint32_t>(i));
    run_starts.push_back(static_cast<std::uint32_t>(entries.size()));
    std::vector<char> mixed(run_starts.size(), 0);
    pool::parallel_for(run_starts.size() - 1, 256, [&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r)
        for (std::uint32_t i = run_starts[r] + 1; i < run_starts[r + 1] && !mixed[r]; ++i)
          if (!same(items_[run_starts[r]], items_[i])) mixed[r] = 1;
    });
    groups_.reserve(run_starts.size());
    for (std::size_t r = 0; r + 1 < run_starts.size(); ++r) {
      const std::uint64_t h = entries[run_starts[r]].first;
      if (!mixed[r]) {
        groups_.push_back({h, run_starts[r], run_starts[r + 1]});
        continue;
      }
      // Stable partition by key, first key first.
      std::uint32_t begin = run_starts[r];
      const std::uint32_t end = run_starts[r + 1];
      while (begin < end) {
        const std::uint32_t first = items_[begin];
        auto middle = std::stable_partition(items_.begin() + begin, items_.begin() + end,
                                            [&](std::uint32_t item) { return same(first, item); });
        const auto split = static_cast<std::uint32_t>(middle - items_.begin());
        groups_.push_back({h, begin, split});
        begin = split;
      }
    }
    build_directory();
  }

  // The items whose key hashes to h and for which matches(item) holds, or
  // none; matches is tried on one item of each group of that hash.
  template <class Matches>
  std::span<const std::uint32_t> find(std::uint64_t h, const Matches& matches) const {
    if (groups_.empty()) return {};
    const std::size_t bucket = h >> shift_;
    for (std::uint32_t g = directory_[bucket]; g < directory_[bucket + 1]; ++g) {
      if (groups_[g].hash != h) continue;
      if (matches(items_[groups_[g].begin]))
        return std::span<const std::uint32_t>(items_.data() + groups_[g].begin, groups_[g].end - groups_[g].begin);
    }
    return {};
  }

  std::size_t group_count() const { return groups_.size(); }

 private:
  struct Group {
    std::uint64_t hash;
    std::uint32_t begin;
    std::uint32_t end;
  };

  // Buckets on the top bits of the hash, about two groups per bucket.
  void build_directory() {
    int bits = 1;
    while (bits < 30 && (std::size_t{1} << bits) < groups_.size() / 2 + 1) ++bits;
    shift_ = 64 - bits;
    directory_.assign((std::size_t{1} << bits) + 1, 0);
    std::size_t g = 0;
    for (std::size_t b = 0; b < (std::size_t{1} << bits); ++b) {
      directory_[b] = static_cast<std::uint32_t>(g);
      while (g < groups_.size() && (groups_[g].hash >> shift_) == b) ++g;
    }
    directory_.back() = static_cast<std::uint32_t>(groups_.size());
  }

  std::vector<std::uint32_t> items_;
  std::vector<Group> groups_;
  std::vector<std::uint32_t> directory_;
  int shift_ = 63;
};

}  // namespace kz
