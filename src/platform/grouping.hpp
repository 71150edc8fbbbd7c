// File: grouping.hpp
// group_by_key: items filed under small integer keys, on the pool. Each item
// names the keys it belongs to once; the result lists, for every key, its
// items in rising order. The reference step inverts its lookups with it: an
// observation finds the stored keys it belongs to, and each key gets its
// observations in order.
//
// Every (key, item) pair is one 64-bit word, key in the high half, so the
// grouping is a least-significant-digit radix sort on the key bits alone:
// stable, so the items of a key keep the order they were found in, and
// linear in the number of pairs.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "platform/thread_pool.hpp"
#include "platform/uninitialized_vector.hpp"

namespace kz {

struct KeyGroups {
  std::vector<std::uint32_t> offsets;  // key k's items are items[offsets[k] .. offsets[k + 1])
  UninitializedVector<std::uint32_t> items;
};

namespace detail {

// One stable pass of the radix sort: `from` by the `bits` bits of each word
// from bit `shift`, into `to`.
void radix_pass(const std::vector<std::uint64_t>& from, std::vector<std::uint64_t>& to, int shift, int bits);

// The offsets of the keys below `keys` in words sorted by their high half.
void key_offsets(const std::vector<std::uint64_t>& sorted, std::size_t keys, std::vector<std::uint32_t>& offsets);

}  // namespace detail

// emit_all(i, emit) calls emit(key) for every key (below `keys`) that item i
// belongs to, each key at most once; items are 0..n-1 (n below 2^32). It
// runs once per item, on the pool. emitted() runs once every item has
// emitted, before the sort: to free what only emit_all reads.
template <class EmitAll, class Emitted>
KeyGroups group_by_key(std::size_t n, std::size_t keys, const EmitAll& emit_all, const Emitted& emitted) {
  if (n >= UINT32_MAX || keys >= UINT32_MAX) throw std::bad_alloc();
  constexpr std::size_t kPiece = 4096;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<std::vector<std::uint64_t>> found(pieces);
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::vector<std::uint64_t>& out = found[p];
      for (std::size_t i = p * kPiece; i < std::min(n, (p + 1) * kPiece); ++i)
        emit_all(i, [&](std::uint32_t key) { out.push_back(std::uint64_t{key} << 32 | i); });
    }
  });
  emitted();
  std::vector<std::size_t> starts(pieces + 1, 0);
  for (std::size_t p = 0; p < pieces; ++p) starts[p + 1] = starts[p] + found[p].size();
  if (starts[pieces] >= UINT32_MAX) throw std::bad_alloc();
  std::vector<std::uint64_t> words(starts[pieces]);
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::copy(found[p].begin(), found[p].end(), words.begin() + static_cast<std::ptrdiff_t>(starts[p]));
      std::vector<std::uint64_t>().swap(found[p]);
    }
  });
  const int key_bits = keys <= 1 ? 0 : std::bit_width(keys - 1);
  constexpr int kDigit = 11;
  const int passes = (key_bits + kDigit - 1) / kDigit;
  if (passes > 0) {
    std::vector<std::uint64_t> other(words.size());
    for (int pass = 0; pass < passes; ++pass) {
      const int shift = 32 + pass * kDigit;
      detail::radix_pass(words, other, shift, std::min(kDigit, 32 + key_bits - shift));
      words.swap(other);
    }
  }
  KeyGroups groups;
  detail::key_offsets(words, keys, groups.offsets);
  groups.items.resize(words.size());
  pool::parallel_for(words.size(), 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) groups.items[i] = static_cast<std::uint32_t>(words[i]);
  });
  return groups;
}

template <class EmitAll>
KeyGroups group_by_key(std::size_t n, std::size_t keys, const EmitAll& emit_all) {
  return group_by_key(n, keys, emit_all, [] {});
}

}  // namespace kz
