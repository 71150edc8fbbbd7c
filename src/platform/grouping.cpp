#include "platform/grouping.hpp"

namespace kz::detail {

void radix_pass(const std::vector<std::uint64_t>& from, std::vector<std::uint64_t>& to, int shift, int bits) {
  const std::size_t n = from.size();
  const std::size_t buckets = std::size_t{1} << bits;
  const std::uint64_t mask = buckets - 1;
  // Pieces of the words in order, each with its own counts, so that the
  // scatter keeps every bucket in word order.
  const std::size_t pieces =
      std::clamp<std::size_t>(n / 16384, 1, 4 * static_cast<std::size_t>(pool::thread_count()));
  auto piece_begin = [&](std::size_t p) { return n * p / pieces; };
  std::vector<std::size_t> next(pieces * buckets, 0);
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::size_t* counts = next.data() + p * buckets;
      for (std::size_t i = piece_begin(p); i < piece_begin(p + 1); ++i) ++counts[(from[i] >> shift) & mask];
    }
  });
  std::size_t total = 0;
  for (std::size_t b = 0; b < buckets; ++b)
    for (std::size_t p = 0; p < pieces; ++p) {
      const std::size_t count = next[p * buckets + b];
      next[p * buckets + b] = total;
      total += count;
    }
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::size_t* at = next.data() + p * buckets;
      for (std::size_t i = piece_begin(p); i < piece_begin(p + 1); ++i) to[at[(from[i] >> shift) & mask]++] = from[i];
    }
  });
}

void key_offsets(const std::vector<std::uint64_t>& sorted, std::size_t keys, std::vector<std::uint32_t>& offsets) {
  const std::size_t n = sorted.size();
  offsets.assign(keys + 1, static_cast<std::uint32_t>(n));
  // Word i starts the run of its key: the keys after the one before, up to
  // its own, start there. Runs write disjoint offsets.
  pool::parallel_for(n, 16384, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const std::uint64_t key = sorted[i] >> 32;
      const std::uint64_t before = i == 0 ? 0 : (sorted[i - 1] >> 32) + 1;
      for (std::uint64_t k = before; k <= key; ++k)
        offsets[k] = static_cast<std::uint32_t>(i);
    }
  });
}

}  // namespace kz::detail
