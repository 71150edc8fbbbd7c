// File: block_allocator.hpp
// BlockAllocator: a standard allocator over a pair of functions that get and
// free one block of memory, for the kinds of large block the project makes
// in its own way (huge pages, pages first touched on the pool).
#pragma once

#include <cstddef>
#include <new>

namespace kz {

template <class T, void* (*Allocate)(std::size_t), void (*Free)(void*, std::size_t) noexcept>
struct BlockAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = BlockAllocator<U, Allocate, Free>;
  };

  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U, Allocate, Free>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(Allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept { Free(block, n * sizeof(T)); }

  template <class U>
  bool operator==(const BlockAllocator<U, Allocate, Free>&) const noexcept {
    return true;
  }
};

}  // namespace kz
