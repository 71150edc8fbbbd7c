/*
 * Maps blocks of 256 KiB and more straight from the kernel on Linux, so freeing one returns its
 * pages at once; smaller blocks, and all blocks on other systems, use operator new.
 */
#include "platform/returned_buffer.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kz {

namespace {

// Below this a block is cheap to keep in the heap.
constexpr std::size_t kOwnMapping = std::size_t{256} << 10;

bool mapped(std::size_t bytes) { return bytes >= kOwnMapping; }

}  // namespace

#if defined(__linux__)

void* allocate_returned(std::size_t bytes) {
  if (!mapped(bytes)) return ::operator new(bytes);
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  return block;
}

void free_returned(void* block, std::size_t bytes) noexcept {
  // The size must be the one passed at allocation, since it alone chooses between operator delete
  // and munmap.
  if (!mapped(bytes)) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, bytes);
}

#else

void* allocate_returned(std::size_t bytes) { return ::operator new(bytes); }
void free_returned(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace kz
