// File: prefaulted_pages.hpp
// PrefaultedAllocator: for a large block that is filled as soon as it is
// made, with its pages first touched on the pool. Fresh memory costs a fault
// per page the first time it is written, and more where the machine itself
// hands out memory lazily; touched by one thread, as std::vector's fill
// would, a block of tens of megabytes waits on every such fault in turn.
// (Huge pages would round the block up to 2 MiB, which at these sizes is
// memory the call cannot spare.)
#pragma once

#include <cstddef>

#include "platform/block_allocator.hpp"

namespace kz {

// ::operator new, its pages written once (with zeros) on the pool.
void* allocate_prefaulted(std::size_t bytes);
void free_prefaulted(void* block, std::size_t bytes) noexcept;

template <class T>
using PrefaultedAllocator = BlockAllocator<T, allocate_prefaulted, free_prefaulted>;

}  // namespace kz
