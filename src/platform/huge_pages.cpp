#include "platform/huge_pages.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kz {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this a block is no large table: ordinary memory.
constexpr std::size_t kLargeBlock = 2 * kHugePage;

bool large(std::size_t bytes) { return bytes >= kLargeBlock; }

std::size_t rounded(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

#if defined(__linux__) && defined(MADV_HUGEPAGE)

// Fresh pages straight from the kernel, aligned to a huge page: memory that
// the heap hands back out may already be in small pages, which a request
// no longer changes. Freeing returns them to the system at once.
void* allocate_huge(std::size_t bytes) {
  if (!large(bytes)) return ::operator new(bytes);
  const std::size_t size = rounded(bytes);
  if (size + kHugePage < size) throw std::bad_alloc();
  void* mapped = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  // Cut the mapping down to the aligned block.
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(mapped, aligned - start);
  const std::uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  void* block = reinterpret_cast<void*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);  // a request: where it is refused, the pages stay small
  return block;
}

void free_huge(void* block, std::size_t bytes) noexcept {
  if (!large(bytes)) {
    ::operator delete(block);
    return;
  }
  ::munmap(block, rounded(bytes));
}

#else

void* allocate_huge(std::size_t bytes) { return ::operator new(bytes); }
void free_huge(void* block, std::size_t) noexcept { ::operator delete(block); }

#endif

}  // namespace kz
