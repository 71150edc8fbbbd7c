// File: alloc_fail.cpp
// An allocation-failure injector for tests, loaded with LD_PRELOAD in front
// of the C++ runtime (and in front of a sanitizer's runtime, whose own
// operator new it then wraps).
//
// It replaces every form of operator new and forwards each to the next
// definition in the process (dlsym RTLD_NEXT). Once armed with n, the n-th
// operator new call from then on, on any thread, fails: a throwing form
// throws std::bad_alloc, a nothrow form returns null. Every other call
// succeeds. Only operator new is touched; malloc, and with it the
// interpreter's own allocations, never fails here.
//
// It also keeps the number of live operator new blocks (news minus deletes
// of non-null pointers), so that a test can see whether a failed call
// released everything it had allocated.
//
// Calls that the runtime makes from inside one of these functions (the
// nothrow and array forms of libstdc++ call the plain form) are neither
// counted nor failed: one request of the program is one call.
//
// The control functions are extern "C" for ctypes:
//   kz_alloc_fail_arm(n)      the n-th call from now on fails (n >= 1); the
//                             count of calls restarts at 0
//   kz_alloc_fail_disarm()    no call fails; the count stays readable
//   kz_alloc_fail_calls()     operator new calls since the last arm
//   kz_alloc_fail_fired()     1 once the armed call has failed, else 0
//   kz_alloc_fail_size()      the size asked for by the failed call
//   kz_alloc_fail_live()      live operator new blocks in the process
//
// Diagnostics on standard error, every line starting "alloc_fail:":
//   KZ_ALLOC_FAIL_BACKTRACE=1  the call stack of the failed call;
//   KZ_ALLOC_FAIL_TRACE=1      every call counted while armed, with its size
//                              and the return address that asked for it.
// Addresses are written as module+offset, for addr2line -e module.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<long> g_target{0};  // 0: disarmed
std::atomic<long> g_calls{0};
std::atomic<int> g_fired{0};
std::atomic<std::size_t> g_failed_size{0};
std::atomic<long> g_live{0};

// Set while this thread runs inside one of the replacements. Static TLS of a
// preloaded library: reading it never allocates.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inside = false;

class Inside {
 public:
  Inside() : outer_(!t_inside) { t_inside = true; }
  ~Inside() {
    if (outer_) t_inside = false;
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool outer() const { return outer_; }

 private:
  bool outer_;
};

bool flag_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

const bool g_backtrace = flag_set("KZ_ALLOC_FAIL_BACKTRACE");
const bool g_trace = flag_set("KZ_ALLOC_FAIL_TRACE");

// One line, written with a single write and no allocation.
void write_line(const char* text) {
  std::size_t length = std::strlen(text);
  while (length > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, length);
    if (written <= 0) return;
    text += written;
    length -= static_cast<std::size_t>(written);
  }
}

void format_address(char* out, std::size_t room, const char* prefix, void* address) {
  Dl_info info;
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr) {
    std::snprintf(out, room, "%s%s+0x%lx\n", prefix, info.dli_fname,
                  static_cast<unsigned long>(static_cast<char*>(address) - static_cast<char*>(info.dli_fbase)));
  } else {
    std::snprintf(out, room, "%s%p\n", prefix, address);
  }
}

void write_backtrace(long call, std::size_t size) {
  char line[1024];
  std::snprintf(line, sizeof line, "alloc_fail: call %ld of %zu bytes failed at\n", call, size);
  write_line(line);
  void* frames[64];
  const int depth = backtrace(frames, 64);
  for (int i = 1; i < depth; ++i) {
    format_address(line, sizeof line, "alloc_fail:   ", frames[i]);
    write_line(line);
  }
}

// Whether this (outer) request is the armed one.
bool take_turn(std::size_t size, void* caller) {
  const long target = g_target.load(std::memory_order_acquire);
  if (target == 0) return false;
  const long call = g_calls.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (g_trace) {
    char prefix[96];
    char line[1024];
    std::snprintf(prefix, sizeof prefix, "alloc_fail: call %ld of %zu bytes from ", call, size);
    format_address(line, sizeof line, prefix, caller);
    write_line(line);
  }
  if (call != target) return false;
  g_failed_size.store(size, std::memory_order_relaxed);
  g_fired.store(1, std::memory_order_release);
  if (g_backtrace) write_backtrace(call, size);
  return true;
}

template <class Fn>
Fn next(const char* symbol) {
  void* found = dlsym(RTLD_NEXT, symbol);
  if (found == nullptr) {
    std::fprintf(stderr, "alloc_fail: no next definition of %s\n", symbol);
    std::abort();
  }
  return reinterpret_cast<Fn>(found);
}

using New = void* (*)(std::size_t);
using NewAligned = void* (*)(std::size_t, std::align_val_t);
using NewNothrow = void* (*)(std::size_t, const std::nothrow_t&) noexcept;
using NewAlignedNothrow = void* (*)(std::size_t, std::align_val_t, const std::nothrow_t&) noexcept;
using Delete = void (*)(void*) noexcept;
using DeleteSized = void (*)(void*, std::size_t) noexcept;
using DeleteAligned = void (*)(void*, std::align_val_t) noexcept;
using DeleteSizedAligned = void (*)(void*, std::size_t, std::align_val_t) noexcept;
using DeleteNothrow = void (*)(void*, const std::nothrow_t&) noexcept;
using DeleteAlignedNothrow = void (*)(void*, std::align_val_t, const std::nothrow_t&) noexcept;

// The next definitions, looked up once on first use (a function-local
// static: dlsym allocates with malloc only).
struct Next {
  New new_plain = next<New>("_Znwm");
  New new_array = next<New>("_Znam");
  NewAligned new_aligned = next<NewAligned>("_ZnwmSt11align_val_t");
  NewAligned new_array_aligned = next<NewAligned>("_ZnamSt11align_val_t");
  NewNothrow new_nothrow = next<NewNothrow>("_ZnwmRKSt9nothrow_t");
  NewNothrow new_array_nothrow = next<NewNothrow>("_ZnamRKSt9nothrow_t");
  NewAlignedNothrow new_aligned_nothrow = next<NewAlignedNothrow>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  NewAlignedNothrow new_array_aligned_nothrow = next<NewAlignedNothrow>("_ZnamSt11align_val_tRKSt9nothrow_t");
  Delete delete_plain = next<Delete>("_ZdlPv");
  Delete delete_array = next<Delete>("_ZdaPv");
  DeleteSized delete_sized = next<DeleteSized>("_ZdlPvm");
  DeleteSized delete_array_sized = next<DeleteSized>("_ZdaPvm");
  DeleteAligned delete_aligned = next<DeleteAligned>("_ZdlPvSt11align_val_t");
  DeleteAligned delete_array_aligned = next<DeleteAligned>("_ZdaPvSt11align_val_t");
  DeleteSizedAligned delete_sized_aligned = next<DeleteSizedAligned>("_ZdlPvmSt11align_val_t");
  DeleteSizedAligned delete_array_sized_aligned = next<DeleteSizedAligned>("_ZdaPvmSt11align_val_t");
  DeleteNothrow delete_nothrow = next<DeleteNothrow>("_ZdlPvRKSt9nothrow_t");
  DeleteNothrow delete_array_nothrow = next<DeleteNothrow>("_ZdaPvRKSt9nothrow_t");
  DeleteAlignedNothrow delete_aligned_nothrow = next<DeleteAlignedNothrow>("_ZdlPvSt11align_val_tRKSt9nothrow_t");
  DeleteAlignedNothrow delete_array_aligned_nothrow =
      next<DeleteAlignedNothrow>("_ZdaPvSt11align_val_tRKSt9nothrow_t");
};

const Next& next_definitions() {
  static const Next definitions;
  return definitions;
}

// Resolved while the library loads, before any thread of the program runs.
[[maybe_unused]] const Next& g_resolved_at_load = next_definitions();

template <class Forward>
void* allocate(std::size_t size, void* caller, const Forward& forward) {
  Inside inside;
  if (inside.outer() && take_turn(size, caller)) throw std::bad_alloc();
  void* block = forward();
  if (inside.outer()) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

template <class Forward>
void* allocate_nothrow(std::size_t size, void* caller, const Forward& forward) noexcept {
  Inside inside;
  if (inside.outer() && take_turn(size, caller)) return nullptr;
  void* block = forward();
  if (inside.outer() && block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

template <class Forward>
void release(void* block, const Forward& forward) noexcept {
  Inside inside;
  if (inside.outer() && block != nullptr) g_live.fetch_sub(1, std::memory_order_relaxed);
  forward();
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kz_alloc_fail_arm(long n) {
  g_target.store(0, std::memory_order_release);
  g_calls.store(0, std::memory_order_release);
  g_fired.store(0, std::memory_order_release);
  g_failed_size.store(0, std::memory_order_release);
  g_target.store(n > 0 ? n : 0, std::memory_order_release);
}

__attribute__((visibility("default"))) void kz_alloc_fail_disarm() { g_target.store(0, std::memory_order_release); }

__attribute__((visibility("default"))) long kz_alloc_fail_calls() { return g_calls.load(std::memory_order_acquire); }

__attribute__((visibility("default"))) int kz_alloc_fail_fired() { return g_fired.load(std::memory_order_acquire); }

__attribute__((visibility("default"))) std::size_t kz_alloc_fail_size() {
  return g_failed_size.load(std::memory_order_acquire);
}

__attribute__((visibility("default"))) long kz_alloc_fail_live() { return g_live.load(std::memory_order_acquire); }

}  // extern "C"

// The replacements. Arming counts only while armed; the live count runs
// always.

void* operator new(std::size_t size) {
  return allocate(size, __builtin_return_address(0), [&] { return next_definitions().new_plain(size); });
}

void* operator new[](std::size_t size) {
  return allocate(size, __builtin_return_address(0), [&] { return next_definitions().new_array(size); });
}

void* operator new(std::size_t size, std::align_val_t align) {
  return allocate(size, __builtin_return_address(0), [&] { return next_definitions().new_aligned(size, align); });
}

void* operator new[](std::size_t size, std::align_val_t align) {
  return allocate(size, __builtin_return_address(0), [&] { return next_definitions().new_array_aligned(size, align); });
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocate_nothrow(size, __builtin_return_address(0), [&] { return next_definitions().new_nothrow(size, tag); });
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return allocate_nothrow(size, __builtin_return_address(0), [&] { return next_definitions().new_array_nothrow(size, tag); });
}

void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return allocate_nothrow(size, __builtin_return_address(0), [&] { return next_definitions().new_aligned_nothrow(size, align, tag); });
}

void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return allocate_nothrow(size, __builtin_return_address(0), [&] { return next_definitions().new_array_aligned_nothrow(size, align, tag); });
}

void operator delete(void* block) noexcept {
  release(block, [&] { next_definitions().delete_plain(block); });
}

void operator delete[](void* block) noexcept {
  release(block, [&] { next_definitions().delete_array(block); });
}

void operator delete(void* block, std::size_t size) noexcept {
  release(block, [&] { next_definitions().delete_sized(block, size); });
}

void operator delete[](void* block, std::size_t size) noexcept {
  release(block, [&] { next_definitions().delete_array_sized(block, size); });
}

void operator delete(void* block, std::align_val_t align) noexcept {
  release(block, [&] { next_definitions().delete_aligned(block, align); });
}

void operator delete[](void* block, std::align_val_t align) noexcept {
  release(block, [&] { next_definitions().delete_array_aligned(block, align); });
}

void operator delete(void* block, std::size_t size, std::align_val_t align) noexcept {
  release(block, [&] { next_definitions().delete_sized_aligned(block, size, align); });
}

void operator delete[](void* block, std::size_t size, std::align_val_t align) noexcept {
  release(block, [&] { next_definitions().delete_array_sized_aligned(block, size, align); });
}

void operator delete(void* block, const std::nothrow_t& tag) noexcept {
  release(block, [&] { next_definitions().delete_nothrow(block, tag); });
}

void operator delete[](void* block, const std::nothrow_t& tag) noexcept {
  release(block, [&] { next_definitions().delete_array_nothrow(block, tag); });
}

void operator delete(void* block, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  release(block, [&] { next_definitions().delete_aligned_nothrow(block, align, tag); });
}

void operator delete[](void* block, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  release(block, [&] { next_definitions().delete_array_aligned_nothrow(block, align, tag); });
}
