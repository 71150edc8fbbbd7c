// File: thread_pool.hpp
// The process-wide data-parallel pool: oneTBB's work stealing inside one task
// arena, made on first use. Its size is KZNEBU_NUM_THREADS when that holds a
// positive integer, otherwise one thread per logical processor.
//
// The caller blocks until all pieces have ended and takes part in the work.
// Ranges of at most `grain` items run on the calling thread alone, so short
// lists pay nothing for the pool. An exception thrown by a piece reaches the
// caller after the other pieces have stopped.
//
// The pool starts all its threads with the first parallel operation. If a
// thread cannot be started there, that operation fails (a FatalError "the
// thread pool could not start a thread: ...", or std::bad_alloc) and the
// pool keeps no threads: everything after runs on the calling thread, with
// the same pieces and so the same results. A pool thread that cannot start
// another ends the process with the line "kzNEBU: fatal error: the thread
// pool could not start a thread: <reason>" on standard error.
#pragma once

#include <algorithm>
#include <cstddef>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_reduce.h"
#include "oneapi/tbb/parallel_sort.h"
#include "oneapi/tbb/partitioner.h"
#include "oneapi/tbb/task_arena.h"

namespace kz::pool {

// The number of threads that work in the pool, the caller included; 1 when
// the pool could not start its threads. Starts the pool on first use.
int thread_count();

// The pool's arena; only for use when thread_count() > 1.
oneapi::tbb::task_arena& arena();

// body(begin, end) for contiguous pieces that cover [0, n).
template <class Body>
void parallel_for(std::size_t n, std::size_t grain, const Body& body) {
  if (n == 0) return;
  grain = std::max<std::size_t>(grain, 1);  // a range of grain 0 would split forever
  if (n <= grain || thread_count() == 1) {
    body(std::size_t{0}, n);
    return;
  }
  arena().execute([&] {
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n, grain),
                              [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
  });
}

namespace detail {

// The same pieces and the same tree of combines as the pool's
// deterministic reduction, on the calling thread: [begin, end) is halved
// until a piece holds at most `grain` items.
template <class T, class Chunk, class Combine>
T serial_reduce(std::size_t begin, std::size_t end, std::size_t grain, const T& identity, const Chunk& chunk,
                const Combine& combine) {
  if (end - begin <= grain) return combine(identity, chunk(begin, end));
  const std::size_t middle = begin + (end - begin) / 2;
  T left = serial_reduce(begin, middle, grain, identity, chunk, combine);
  T right = serial_reduce(middle, end, grain, identity, chunk, combine);
  return combine(left, right);
}

}  // namespace detail

// combine(partials) of chunk(begin, end) over pieces of [0, n). The pieces
// depend on n and grain alone, never on the number of threads or on timing,
// so a sum comes out bit for bit the same at every pool size.
template <class T, class Chunk, class Combine>
T parallel_reduce(std::size_t n, std::size_t grain, T identity, const Chunk& chunk, const Combine& combine) {
  if (n == 0) return identity;
  if (grain == 0) grain = 1;
  if (n <= grain || thread_count() == 1) return detail::serial_reduce(0, n, grain, identity, chunk, combine);
  T result = identity;
  arena().execute([&] {
    result = oneapi::tbb::parallel_deterministic_reduce(
        oneapi::tbb::blocked_range<std::size_t>(0, n, grain), identity,
        [&](const oneapi::tbb::blocked_range<std::size_t>& r, T partial) {
          return combine(partial, chunk(r.begin(), r.end()));
        },
        combine, oneapi::tbb::simple_partitioner());
  });
  return result;
}

// The smallest i < n for which predicate(i) holds, or n when none does;
// predicate runs on the pool for pieces of `grain` items. This is how a step
// that must report the first failure in order checks all its items at once.
template <class Predicate>
std::size_t first_index_where(std::size_t n, std::size_t grain, const Predicate& predicate) {
  return parallel_reduce(
      n, grain, n,
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i)
          if (predicate(i)) return i;
        return n;
      },
      [](std::size_t a, std::size_t b) { return std::min(a, b); });
}

// Sorts [first, last) with comp, in parallel for long ranges.
template <class It, class Compare>
void parallel_sort(It first, It last, const Compare& comp) {
  if (last - first < 4096 || thread_count() == 1) {
    std::sort(first, last, comp);
    return;
  }
  arena().execute([&] { oneapi::tbb::parallel_sort(first, last, comp); });
}

}  // namespace kz::pool
