#include "platform/thread_pool.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/info.h"

namespace kz::pool {

namespace {

int configured_threads() {
  int fallback = oneapi::tbb::info::default_concurrency();
  const char* text = std::getenv("KZNEBU_NUM_THREADS");
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > 4096) return fallback;
  return static_cast<int>(value);
}

struct Pool {
  int threads = configured_threads();
  // More threads than processors need the process-wide limit raised too.
  std::unique_ptr<oneapi::tbb::global_control> limit =
      threads > oneapi::tbb::info::default_concurrency()
          ? std::make_unique<oneapi::tbb::global_control>(oneapi::tbb::global_control::max_allowed_parallelism,
                                                          static_cast<std::size_t>(threads))
          : nullptr;
  oneapi::tbb::task_arena arena{threads};
};

// Made on first use and kept to the end of the process: destroying it while
// the interpreter shuts down would race with its own teardown.
Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

int thread_count() { return pool().threads; }

oneapi::tbb::task_arena& arena() { return pool().arena; }

}  // namespace kz::pool
