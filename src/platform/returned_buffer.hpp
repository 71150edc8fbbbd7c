// File: returned_buffer.hpp
// ReturnedBuffer: a short-lived scratch array whose memory goes back to the
// system the moment it is freed. A large block from the heap may stay with
// the process after it is freed (and glibc then serves later blocks of that
// size from the heap too), so a buffer that lives only between two phases
// would still raise the call's peak where a later phase peaks. A large
// buffer here is its own mapping instead, unmapped on destruction; small
// ones come from operator new. Elements are left unset: the filler writes
// every one it reads.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace kz {

// At least `bytes`: a mapping of its own when large; throws std::bad_alloc.
void* allocate_returned(std::size_t bytes);
void free_returned(void* block, std::size_t bytes) noexcept;

template <class T>
class ReturnedBuffer {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

 public:
  ReturnedBuffer() = default;
  explicit ReturnedBuffer(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(allocate_returned(n * sizeof(T)));
    size_ = n;
  }
  ReturnedBuffer(ReturnedBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  ReturnedBuffer& operator=(ReturnedBuffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  ReturnedBuffer(const ReturnedBuffer&) = delete;
  ReturnedBuffer& operator=(const ReturnedBuffer&) = delete;
  ~ReturnedBuffer() { release(); }

  // Frees the memory now; the buffer is then empty.
  void release() noexcept {
    if (data_ != nullptr) free_returned(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kz
