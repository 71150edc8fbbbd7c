// File: huge_pages.hpp
// HugePageAllocator: for large tables that are read at random. It asks the
// kernel for 2 MiB pages (transparent huge pages, on request), so that a
// lookup does not also wait on the page tables: with 4 KiB pages every
// random read of a table of tens of megabytes misses the TLB, and in a
// large process the walk of the page tables misses the caches as well.
// Small blocks, and systems without the request, get ordinary memory.
#pragma once

#include <cstddef>

#include "platform/block_allocator.hpp"

namespace kz {

// At least `bytes`, aligned to and asked for in huge pages when it is large;
// throws std::bad_alloc.
void* allocate_huge(std::size_t bytes);
void free_huge(void* block, std::size_t bytes) noexcept;

template <class T>
using HugePageAllocator = BlockAllocator<T, allocate_huge, free_huge>;

}  // namespace kz
