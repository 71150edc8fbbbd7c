// File: piece_buckets.hpp
// PieceBuckets: the parallel, stable counting scatter under the radix passes
// of the grouping and the hash index. Items 0..n-1 are cut into pieces in
// order; every piece counts its items per bucket, the counts become each
// piece's first place in every bucket (buckets in order, pieces in order
// within a bucket), and every piece then writes its items at those places.
// So every bucket keeps its items in item order, and no pass but the counts
// runs on one thread.
//
//   PieceBuckets scatter(n, 4096, buckets);
//   scatter.for_each_piece([&](std::size_t begin, std::size_t end, std::size_t* row) {
//     for (std::size_t i = begin; i < end; ++i) ++row[bucket_of(i)];
//   });
//   std::vector<std::size_t> starts = scatter.counts_to_places();
//   scatter.for_each_piece([&](std::size_t begin, std::size_t end, std::size_t* row) {
//     for (std::size_t i = begin; i < end; ++i) out[row[bucket_of(i)]++] = item(i);
//   });
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/thread_pool.hpp"

namespace kz {

class PieceBuckets {
 public:
  // Pieces of at least `piece_items` items, at most four per pool thread.
  PieceBuckets(std::size_t n, std::size_t piece_items, std::size_t buckets)
      : n_(n),
        pieces_(std::clamp<std::size_t>(n / piece_items, 1, 4 * static_cast<std::size_t>(pool::thread_count()))),
        buckets_(buckets),
        rows_(pieces_ * buckets, 0) {}

  // visit(begin, end, row) for every piece, on the pool: the piece's items
  // and its row of one counter per bucket.
  template <class Visit>
  void for_each_piece(const Visit& visit) {
    pool::parallel_for(pieces_, 1, [&](std::size_t first, std::size_t last) {
      for (std::size_t p = first; p < last; ++p) visit(piece_begin(p), piece_begin(p + 1), rows_.data() + p * buckets_);
    });
  }

  // After the counting pass: every counter becomes the place of its piece's
  // first item in its bucket. Returns where each bucket starts, and the
  // total last (buckets + 1 values).
  std::vector<std::size_t> counts_to_places() {
    std::vector<std::size_t> starts(buckets_ + 1, 0);
    std::size_t total = 0;
    for (std::size_t b = 0; b < buckets_; ++b) {
      starts[b] = total;
      for (std::size_t p = 0; p < pieces_; ++p) {
        const std::size_t count = rows_[p * buckets_ + b];
        rows_[p * buckets_ + b] = total;
        total += count;
      }
    }
    starts[buckets_] = total;
    return starts;
  }

  // The counters' memory back, once the scatter is done.
  void release() { std::vector<std::size_t>().swap(rows_); }

 private:
  std::size_t piece_begin(std::size_t p) const { return n_ * p / pieces_; }

  std::size_t n_;
  std::size_t pieces_;
  std::size_t buckets_;
  std::vector<std::size_t> rows_;
};

}  // namespace kz
