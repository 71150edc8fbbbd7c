// File: hash_index.hpp
// HashIndex<Payload>: items filed by a 64-bit hash of their key, each with a
// small payload (the key itself, as numbers), built on the pool: the
// grouping indexes of the reference step.
//
// A lookup visits, in rising item order, the items whose hash agrees with
// the query's in its top 32 bits, with their payloads; the caller tells
// equal keys from the rare collisions by comparing payloads, so a collision
// costs time, never a wrong answer. Rising order keeps a group of
// observation numbers in hash_td iteration order, and makes the first match
// of a group the first in iteration order.
//
// Layout: one flat table in hash order. Entry e has a home slot, its hash
// scaled to the table; entries sorted by hash are laid out each at its
// home or just after the entry before it. A lookup starts at the home of
// its hash and reads on until an empty slot or a larger hash: usually one
// cache line, where a directory and a separate key array would cost three
// misses. The table has a quarter more slots than entries (24 to 30 bytes
// per entry for the payloads here).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/huge_pages.hpp"
#include "platform/piece_buckets.hpp"
#include "platform/prefetch.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

template <class Payload>
class HashIndex {
 public:
  struct Entry {
    std::uint32_t fragment;  // the hash's top 32 bits
    std::uint32_t item;
    Payload payload;
  };

  static Entry entry(std::uint64_t hash, std::uint32_t item, const Payload& payload) {
    return Entry{static_cast<std::uint32_t>(hash >> 32), item, payload};
  }

  // Files the entries that emit_all(i, emit) passes to emit for items
  // 0..n-1 (item numbers below UINT32_MAX). emit_all runs on the pool, twice
  // for every item (to count, then to fill), and must pass the same entries
  // both times.
  template <class EmitAll>
  void build_all(std::size_t n, const EmitAll& emit_all);

  // One entry make(i) for every item i with include(i).
  template <class Include, class Make>
  void build(std::size_t n, const Include& include, const Make& make) {
    build_all(n, [&](std::size_t i, const auto& emit) {
      if (include(i)) emit(make(i));
    });
  }

  // Calls visit(item, payload) for every entry filed under a hash that
  // agrees with `hash` in its top 32 bits, in rising item order.
  template <class Visit>
  void for_each_candidate(std::uint64_t hash, const Visit& visit) const {
    if (home_slots_ == 0) return;
    const auto fragment = static_cast<std::uint32_t>(hash >> 32);
    for (std::size_t s = home_of(fragment); s < table_.size(); ++s) {
      const Entry& e = table_[s];
      if (e.item == kEmpty || e.fragment > fragment) return;
      if (e.fragment == fragment) visit(e.item, e.payload);
    }
  }

  // Asks for the memory that a lookup of `hash` reads first.
  void prefetch(std::uint64_t hash) const {
    if (home_slots_ != 0) kz::prefetch(&table_[home_of(static_cast<std::uint32_t>(hash >> 32))]);
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;

  static std::size_t slots_for(std::size_t count) { return count + count / 4 + 1; }
  std::size_t home_of(std::uint32_t fragment) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(fragment) * home_slots_) >> 32);
  }

  static bool before(const Entry& x, const Entry& y) {
    return x.fragment != y.fragment ? x.fragment < y.fragment : x.item < y.item;
  }
  // Sorts the entries of a bucket (those whose fragments agree above bit
  // `shift`, in item order) by fragment, then item: a stable counting pass
  // on the next bits leaves runs of about one entry, each finished by an
  // insertion sort, or a comparison sort where a run is long.
  static void sort_bucket(Entry* first, Entry* last, int shift, std::vector<Entry>& scratch);

  std::vector<Entry, HugePageAllocator<Entry>> table_;
  std::size_t home_slots_ = 0;  // homes lie in [0, home_slots_); the table may run on past them
};

template <class Payload>
void HashIndex<Payload>::sort_bucket(Entry* first, Entry* last, int shift, std::vector<Entry>& scratch) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  auto finish = [](Entry* begin, Entry* end) {
    if (end - begin > 16) {
      std::sort(begin, end, before);
      return;
    }
    for (Entry* i = begin + (begin != end); i < end; ++i)
      for (Entry* j = i; j > begin && before(*j, *(j - 1)); --j) std::swap(*j, *(j - 1));
  };
  int bits = 0;
  while (bits < std::min(shift, 12) && (std::size_t{1} << bits) < n) ++bits;
  if (bits < 4) {
    finish(first, last);
    return;
  }
  const int low = shift - bits;
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  std::array<std::uint32_t, (1u << 12) + 1> starts;
  std::fill(starts.begin(), starts.begin() + mask + 2, 0u);
  for (const Entry* e = first; e < last; ++e) ++starts[((e->fragment >> low) & mask) + 1];
  for (std::size_t d = 0; d < mask + std::size_t{1}; ++d) starts[d + 1] += starts[d];
  scratch.resize(n);
  std::array<std::uint32_t, (1u << 12) + 1> next;
  std::copy(starts.begin(), starts.begin() + mask + 1, next.begin());
  for (const Entry* e = first; e < last; ++e) scratch[next[(e->fragment >> low) & mask]++] = *e;
  std::copy(scratch.begin(), scratch.end(), first);
  for (std::size_t d = 0; d <= mask; ++d) finish(first + starts[d], first + starts[d + 1]);
}

template <class Payload>
template <class EmitAll>
void HashIndex<Payload>::build_all(std::size_t n, const EmitAll& emit_all) {
  if (n >= UINT32_MAX) throw std::bad_alloc();
  // Sorted by a counting pass on the top bits of the hash (pieces of items
  // in order, so each bucket keeps its entries in item order), then each
  // bucket on its own: no pass over the whole table but the counts.
  // About a thousand entries a bucket: few enough buckets for the pieces to
  // write them close together, small enough a bucket to sort in cache, and
  // enough buckets for every thread even at a hundred thousand entries.
  int bits = 0;
  while (bits < 12 && (std::size_t{1024} << bits) < n) ++bits;
  const std::size_t buckets = std::size_t{1} << bits;
  const int shift = 32 - bits;
  auto bucket_of = [&](const Entry& e) { return bits == 0 ? 0 : static_cast<std::size_t>(e.fragment >> shift); };
  PieceBuckets scatter(n, 4096, buckets);
  scatter.for_each_piece([&](std::size_t begin, std::size_t end, std::size_t* counts) {
    auto count = [&](const Entry& e) { ++counts[bucket_of(e)]; };
    for (std::size_t i = begin; i < end; ++i) emit_all(i, count);
  });
  const std::vector<std::size_t> bucket_start = scatter.counts_to_places();
  const std::size_t count = bucket_start[buckets];
  home_slots_ = slots_for(count);
  std::vector<Entry, HugePageAllocator<Entry>> entries;
  entries.reserve(home_slots_ + 64);
  entries.resize(count);
  scatter.for_each_piece([&](std::size_t begin, std::size_t end, std::size_t* at) {
    auto fill = [&](const Entry& e) { entries[at[bucket_of(e)]++] = e; };
    for (std::size_t i = begin; i < end; ++i) emit_all(i, fill);
  });
  scatter.release();
  pool::parallel_for(buckets, 4, [&](std::size_t first, std::size_t last) {
    std::vector<Entry> scratch;
    for (std::size_t b = first; b < last; ++b)
      sort_bucket(entries.data() + bucket_start[b], entries.data() + bucket_start[b + 1], shift, scratch);
  });

  // Each entry at its home or just after the one before. Slots rise with
  // the entries, so none lands before its place in the sorted list, and the
  // table is laid out in the same vector. The slots are worked out bucket
  // by bucket on the pool, each as if the bucket before ended early; then,
  // in bucket order, entries that the bucket before pushes on move up,
  // until the chain meets its own slots again.
  if (home_slots_ + count >= UINT32_MAX) throw std::bad_alloc();
  std::vector<std::uint32_t, HugePageAllocator<std::uint32_t>> slot(count);
  pool::parallel_for(buckets, 4, [&](std::size_t first, std::size_t last) {
    for (std::size_t b = first; b < last; ++b) {
      std::size_t next_free = 0;
      for (std::size_t i = bucket_start[b]; i < bucket_start[b + 1]; ++i) {
        const std::size_t s = std::max(home_of(entries[i].fragment), next_free);
        slot[i] = static_cast<std::uint32_t>(s);
        next_free = s + 1;
      }
    }
  });
  std::size_t end = 0;  // one past the last slot taken so far
  for (std::size_t b = 0; b < buckets; ++b) {
    const std::size_t first = bucket_start[b], last = bucket_start[b + 1];
    std::size_t i = first;
    for (; i < last && slot[i] < end; ++i) slot[i] = static_cast<std::uint32_t>(end++);
    if (i < last) end = slot[last - 1] + std::size_t{1};
  }
  entries.resize(std::max(home_slots_, end));
  const std::size_t table_size = entries.size();
  const Entry empty{0, kEmpty, Payload{}};
  // Entry i goes to slot[i] and empties the slots up to the next entry's.
  // Slots never lie below their entries, so the buckets are moved in
  // waves from the last: a wave's entries are copied aside, then written
  // to their slots, over its own entries and those already moved.
  constexpr std::size_t kWaves = 16;
  std::vector<Entry> aside;
  for (std::size_t wave = kWaves; wave-- > 0;) {
    const std::size_t from = bucket_start[buckets * wave / kWaves];
    const std::size_t to = bucket_start[buckets * (wave + 1) / kWaves];
    aside.resize(to - from);
    pool::parallel_for(to - from, 4096, [&](std::size_t begin, std::size_t stop) {
      std::copy(entries.begin() + static_cast<std::ptrdiff_t>(from + begin),
                entries.begin() + static_cast<std::ptrdiff_t>(from + stop), aside.begin() + static_cast<std::ptrdiff_t>(begin));
    });
    pool::parallel_for(to - from, 4096, [&](std::size_t begin, std::size_t stop) {
      for (std::size_t j = begin; j < stop; ++j) {
        const std::size_t i = from + j;
        const std::size_t next = i + 1 < count ? slot[i + 1] : table_size;
        entries[slot[i]] = aside[j];
        for (std::size_t s = slot[i] + std::size_t{1}; s < next; ++s) entries[s] = empty;
      }
    });
  }
  std::fill(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count > 0 ? slot[0] : table_size), empty);
  table_.swap(entries);
}

}  // namespace kz
