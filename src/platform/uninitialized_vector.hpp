// File: uninitialized_vector.hpp
// UninitializedVector<T>: a std::vector of a trivial type whose resize()
// leaves the new elements unset. For large arrays that are sized and then
// filled on the pool: a zero fill first would touch every fresh page on the
// calling thread, one fault after another, before the pool writes them
// again. Every element must be written before it is read.
#pragma once

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kz {

template <class T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  // Value-less construction (resize) default-initialises: no write at all.
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
  requires std::is_trivial_v<T>
using UninitializedVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace kz
