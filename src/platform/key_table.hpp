// File: key_table.hpp
// KeyTable<V>: the string-keyed tables of one call (the converted index maps
// and name maps). A table is filled once, by appending: every key's text goes
// into one arena and its value into a plain vector, so filling costs no
// allocation per key and releasing the table frees a handful of buffers.
//
// The first read finishes the table: the entries are sorted by a hash seeded
// at random for every table, which gives both the iteration order (one order
// per table, the same for every walk over it, different from call to call)
// and the lookup index (a directory of buckets on the top bits of the hash).
// Entry i is the i-th key in iteration order.
//
// A key appended again keeps its first entry; insert_or_assign's value
// replaces the earlier one, try_emplace's is dropped.
//
// Threads: filling and finishing happen on one thread. Once finished (Model
// creation finishes every table before any other thread sees it), a table is
// only read and any number of threads may read it at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/hash_text.hpp"
#include "platform/huge_pages.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

template <class V>
class KeyTable {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  KeyTable() : seed_(random_table_seed()) {}
  KeyTable(KeyTable&&) noexcept = default;
  KeyTable& operator=(KeyTable&&) noexcept = default;
  KeyTable(const KeyTable&) = default;
  KeyTable& operator=(const KeyTable&) = default;

  // ---- filling

  void reserve(std::size_t keys, std::size_t text_bytes) {
    text_.reserve(text_bytes);
    spans_.reserve(keys);
    values_.reserve(keys);
    replaces_.reserve(keys);
  }
  void insert_or_assign(std::string_view key, V value) { append(key, std::move(value), true); }
  void try_emplace(std::string_view key, V value) { append(key, std::move(value), false); }
  void erase(std::string_view key) {
    const std::size_t i = index_of(key);
    if (i == npos) return;
    spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(i));
    values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(i));
    mark_unfinished();
  }
  void clear() { *this = KeyTable(); }

  // ---- reading (finishes the table first)

  std::size_t size() const {
    finish();
    return spans_.size();
  }
  bool empty() const { return size() == 0; }
  std::string_view key(std::size_t i) const {
    finish();
    return std::string_view(text_.data() + spans_[i].offset, spans_[i].length);
  }
  const V& value(std::size_t i) const {
    finish();
    return values_[i];
  }
  V& value(std::size_t i) {
    finish();
    return values_[i];
  }

  // The entry of `key`, or npos.
  std::size_t index_of(std::string_view key) const {
    finish();
    if (spans_.empty()) return npos;
    const std::uint64_t h = hash(key);
    const std::size_t bucket = static_cast<std::size_t>(h >> shift_);
    const auto fragment = static_cast<std::uint32_t>(h);
    for (std::uint32_t i = directory_[bucket]; i < directory_[bucket + 1]; ++i) {
      const Span& span = spans_[i];
      if (span.hash_low == fragment && span.length == key.size() &&
          (key.empty() || std::memcmp(text_.data() + span.offset, key.data(), key.size()) == 0))
        return i;
    }
    return npos;
  }
  const V* find_value(std::string_view key) const {
    const std::size_t i = index_of(key);
    return i == npos ? nullptr : &values_[i];
  }
  bool contains(std::string_view key) const { return index_of(key) != npos; }
  const V& at(std::string_view key) const {
    const std::size_t i = index_of(key);
    if (i == npos) throw std::out_of_range("KeyTable::at: no such key");
    return values_[i];
  }
  V& at(std::string_view key) {
    const std::size_t i = index_of(key);
    if (i == npos) throw std::out_of_range("KeyTable::at: no such key");
    return values_[i];
  }
  // Builds the iteration order and the lookup index; the first read does it
  // anyway. Strong guarantee: if an allocation fails, the table is as before.
  void finish() const {
    if (!finished_) const_cast<KeyTable*>(this)->build_index();
  }
  std::size_t text_bytes() const { return text_.size(); }

  // ---- iteration in entry order, map-style: (*it).first is the key, .second the value

  template <bool Mutable>
  class basic_iterator {
   public:
    using Table = std::conditional_t<Mutable, KeyTable, const KeyTable>;
    using Value = std::conditional_t<Mutable, V, const V>;
    struct Entry {
      std::string_view first;
      Value& second;
    };
    struct Arrow {
      Entry entry;
      const Entry* operator->() const { return &entry; }
    };
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = Entry;
    using reference = Entry;
    using pointer = Arrow;
    basic_iterator() = default;
    basic_iterator(Table* table, std::size_t i) : table_(table), i_(i) {}
    Entry operator*() const { return Entry{table_->key(i_), table_->values_[i_]}; }
    Arrow operator->() const { return Arrow{**this}; }
    basic_iterator& operator++() {
      ++i_;
      return *this;
    }
    basic_iterator operator++(int) {
      basic_iterator before = *this;
      ++i_;
      return before;
    }
    bool operator==(const basic_iterator& other) const { return i_ == other.i_; }
    std::size_t index() const { return i_; }

   private:
    Table* table_ = nullptr;
    std::size_t i_ = 0;
  };
  using iterator = basic_iterator<true>;
  using const_iterator = basic_iterator<false>;

  const_iterator begin() const { return const_iterator(this, (finish(), 0)); }
  const_iterator end() const { return const_iterator(this, size()); }
  iterator begin() { return iterator(this, (finish(), 0)); }
  iterator end() { return iterator(this, size()); }
  const_iterator find(std::string_view key) const {
    const std::size_t i = index_of(key);
    return i == npos ? end() : const_iterator(this, i);
  }
  iterator find(std::string_view key) {
    const std::size_t i = index_of(key);
    return i == npos ? end() : iterator(this, i);
  }

 private:
  struct Span {
    std::uint64_t offset;
    std::uint32_t length;
    std::uint32_t hash_low;  // low half of the entry's hash, once finished
  };

  std::uint64_t hash(std::string_view key) const { return hash_text(key, seed_); }

  void append(std::string_view key, V&& value, bool replaces) {
    if (key.size() > UINT32_MAX || spans_.size() >= UINT32_MAX) throw std::bad_alloc();
    // Room first, so that a failed allocation leaves every vector as it was.
    make_room(text_, key.size());
    make_room(spans_, 1);
    make_room(values_, 1);
    make_room(replaces_, spans_.size() + 1 - replaces_.size());
    replaces_.resize(spans_.size(), 1);  // entries kept from a finished table count as assigned
    const std::uint64_t offset = text_.size();
    text_.insert(text_.end(), key.begin(), key.end());
    spans_.push_back(Span{offset, static_cast<std::uint32_t>(key.size()), 0});
    values_.push_back(std::move(value));
    replaces_.push_back(replaces ? 1 : 0);
    finished_ = false;
  }

  // Capacity for `extra` more items, growing geometrically.
  template <class T, class A>
  static void make_room(std::vector<T, A>& v, std::size_t extra) {
    if (v.capacity() - v.size() >= extra) return;
    v.reserve(std::max(v.size() + extra, std::max<std::size_t>(16, v.capacity() * 2)));
  }

  void mark_unfinished() {
    // Entries already in the table count as appended first, keeping their
    // values against later try_emplace calls.
    replaces_.assign(spans_.size(), 1);
    finished_ = false;
  }

  void build_index();

  std::vector<char, HugePageAllocator<char>> text_;  // read at random in iteration order
  std::vector<Span> spans_;
  std::vector<V> values_;
  std::vector<std::uint8_t> replaces_;    // while filling: insert_or_assign (1) or try_emplace (0)
  std::vector<std::uint32_t> directory_;  // bucket b holds entries [directory_[b], directory_[b + 1])
  int shift_ = 63;
  std::uint64_t seed_;
  bool finished_ = true;
};

template <class V>
void KeyTable<V>::build_index() {
  static_assert(std::is_nothrow_move_assignable_v<V>, "entries are moved into their places without a failure");
  const std::size_t n = spans_.size();
  struct Keyed {
    std::uint64_t hash;
    std::uint32_t item;  // append order
    bool operator<(const Keyed& other) const {
      return hash != other.hash ? hash < other.hash : item < other.item;
    }
  };
  std::vector<Keyed> order(n);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      order[i] = {hash(std::string_view(text_.data() + spans_[i].offset, spans_[i].length)),
                  static_cast<std::uint32_t>(i)};
  });
  pool::parallel_sort(order.begin(), order.end(), std::less<>());

  // Equal keys have equal hashes: within a run of one hash, the first
  // appearance of a text keeps the entry and later ones are merged into it.
  // Runs are independent, so each is settled by the piece holding its start.
  auto same_text = [&](std::uint32_t a, std::uint32_t b) {
    const Span& x = spans_[a];
    const Span& y = spans_[b];
    return x.length == y.length &&
           (x.length == 0 || std::memcmp(text_.data() + x.offset, text_.data() + y.offset, x.length) == 0);
  };
  constexpr std::uint32_t kMerged = UINT32_MAX;
  std::vector<std::uint32_t> source(n);  // the item whose value an entry takes, or kMerged
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) source[i] = order[i].item;
  });
  std::atomic<bool> merged_any{false};
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t run = begin; run < end; ++run) {
      if (run > 0 && order[run - 1].hash == order[run].hash) continue;  // the piece of the run's start has it
      std::size_t run_end = run + 1;
      while (run_end < n && order[run_end].hash == order[run].hash) ++run_end;
      for (std::size_t a = run; a + 1 < run_end; ++a) {
        if (source[a] == kMerged) continue;
        for (std::size_t b = a + 1; b < run_end; ++b) {
          if (source[b] == kMerged || !same_text(order[a].item, order[b].item)) continue;
          if (replaces_.empty() || replaces_[order[b].item]) source[a] = order[b].item;
          source[b] = kMerged;
          merged_any.store(true, std::memory_order_relaxed);
        }
      }
    }
  });

  // Where each kept entry goes: its rank among the kept ones.
  std::vector<std::uint32_t> rank;
  std::size_t kept = n;
  if (merged_any.load()) {
    rank.resize(n);
    std::uint32_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      rank[i] = next;
      if (source[i] != kMerged) ++next;
    }
    kept = next;
  }
  int bits = 1;
  while (bits < 32 && (std::size_t{1} << bits) < kept) ++bits;
  const int shift = 64 - bits;
  const std::size_t buckets = std::size_t{1} << bits;
  std::vector<Span> spans(kept);
  std::vector<V> values(kept);
  std::vector<std::uint32_t> bucket_of(kept);
  std::vector<std::uint32_t> directory(buckets + 1, 0);

  // Everything is allocated: from here on nothing throws.
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      if (source[i] == kMerged) continue;
      const std::size_t out = rank.empty() ? i : rank[i];
      const std::uint32_t item = order[i].item;
      spans[out] = Span{spans_[item].offset, spans_[item].length, static_cast<std::uint32_t>(order[i].hash)};
      values[out] = std::move(values_[source[i]]);
      bucket_of[out] = static_cast<std::uint32_t>(order[i].hash >> shift);
    }
  });
  // Entries are in hash order, so bucket b is the run of entries whose
  // bucket is b: it starts at the first entry of a bucket b or more.
  pool::parallel_for(buckets + 1, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b)
      directory[b] = static_cast<std::uint32_t>(std::lower_bound(bucket_of.begin(), bucket_of.end(), b) - bucket_of.begin());
  });

  spans_.swap(spans);
  values_.swap(values);
  directory_.swap(directory);
  shift_ = shift;
  std::vector<std::uint8_t>().swap(replaces_);
  finished_ = true;
}

template <class V>
const V* find_value(const KeyTable<V>& table, std::string_view key) {
  return table.find_value(key);
}

}  // namespace kz
