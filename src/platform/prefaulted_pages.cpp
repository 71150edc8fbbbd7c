#include "platform/prefaulted_pages.hpp"

#include <new>

#include "platform/thread_pool.hpp"

namespace kz {

void* allocate_prefaulted(std::size_t bytes) {
  void* block = ::operator new(bytes);
  // Small blocks are cheap to touch from one thread.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kWorthIt = std::size_t{4} << 20;
  if (bytes < kWorthIt) return block;
  auto* first = static_cast<unsigned char*>(block);
  // A piece per 2 MiB: a huge page, or a run of small ones.
  constexpr std::size_t kPagesPerPiece = (std::size_t{2} << 20) / kPage;
  try {
    pool::parallel_for((bytes + kPage - 1) / kPage, kPagesPerPiece, [&](std::size_t begin, std::size_t end) {
      for (std::size_t page = begin; page < end; ++page) first[page * kPage] = 0;
    });
  } catch (...) {  // the pool's first start may fail here; a forced unwind passes too
    ::operator delete(block);
    throw;
  }
  return block;
}

void free_prefaulted(void* block, std::size_t) noexcept { ::operator delete(block); }

}  // namespace kz
