#include "platform/grouping.hpp"

#include "platform/piece_buckets.hpp"

namespace kz::detail {

void radix_pass(const std::vector<std::uint64_t>& from, std::vector<std::uint64_t>& to, int shift, int bits) {
  const std::uint64_t mask = (std::uint64_t{1} << bits) - 1;
  PieceBuckets scatter(from.size(), 16384, std::size_t{1} << bits);
  scatter.for_each_piece([&](std::size_t begin, std::size_t end, std::size_t* counts) {
    for (std::size_t i = begin; i < end; ++i) ++counts[(from[i] >> shift) & mask];
  });
  scatter.counts_to_places();
  scatter.for_each_piece([&](std::size_t begin, std::size_t end, std::size_t* at) {
    for (std::size_t i = begin; i < end; ++i) to[at[(from[i] >> shift) & mask]++] = from[i];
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
