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
#include <new>

namespace kz {

// ::operator new, its pages written once (with zeros) on the pool.
void* allocate_prefaulted(std::size_t bytes);

template <class T>
struct PrefaultedAllocator {
  using value_type = T;

  PrefaultedAllocator() = default;
  template <class U>
  PrefaultedAllocator(const PrefaultedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocate_prefaulted(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) noexcept { ::operator delete(block); }

  template <class U>
  bool operator==(const PrefaultedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace kz
