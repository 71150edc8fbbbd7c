#include "platform/thread_pool.hpp"

#include <unistd.h>

#include <atomic>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstddef>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "oneapi/tbb/global_control.h"
#include "oneapi/tbb/info.h"
#include "platform/fatal_error.hpp"
#include "platform/output.hpp"

namespace kz::pool {

namespace {

// The most threads the pool takes from KZNEBU_NUM_THREADS.
constexpr int kMaxThreads = 4096;

int configured_threads() {
  int fallback = oneapi::tbb::info::default_concurrency();
  const char* text = std::getenv("KZNEBU_NUM_THREADS");
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  long value = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value <= 0 || value > kMaxThreads) return fallback;
  return static_cast<int>(value);
}

// ------------------------------------------------------------ pool threads
//
// oneTBB starts its worker threads on demand, from whichever thread asks for
// more workers: the calling thread, or a worker that has just started. When
// a thread cannot be started (pthread_create fails) or the 128-byte
// affinity mask saved around the start cannot be allocated, oneTBB throws;
// on a worker nothing catches it and it ends in std::terminate, and on the
// calling thread it leaves the scheduler's bookkeeping half-updated (the
// worker stays "starting" for ever, later work can wait for ever). oneTBB
// offers no hook for either (no observer or global_control setting sees a
// failed start), so the pool
//   - starts all its threads at once, when it is made, and waits until
//     every one has joined, so that no thread is started during a call;
//   - if that fails on the calling thread, fails that call and keeps no
//     threads: every later call runs on the calling thread alone;
//   - if it fails on a worker, ends the process with one line on standard
//     error, through a terminate handler installed before the first start.

constexpr std::string_view kThreadStartText = "pthread_create has failed";

// True while oneTBB may still be starting threads for the pool: from the
// start until every thread has joined.
std::atomic<bool> g_threads_starting{false};
std::terminate_handler g_previous_terminate = nullptr;
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;

// The text of a failure to start a pool thread, or empty for any other.
std::string_view thread_start_failure(const std::exception_ptr& failure) noexcept {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    if (g_threads_starting.load(std::memory_order_acquire)) return "out of memory";
  } catch (const std::runtime_error& error) {
    if (std::string_view(error.what()).starts_with(kThreadStartText)) return error.what();
  } catch (...) {  // a stored exception, never a forced unwind
  }
  return {};
}

// The pool's own failures end here with one line (several threads may fail
// at once: the first reports and aborts, the others wait for the end);
// anything else goes to the handler that was there before.
[[noreturn]] void on_terminate() noexcept {
  if (std::exception_ptr failure = std::current_exception()) {
    const std::string_view reason = thread_start_failure(failure);
    if (!reason.empty()) {
      if (g_reported.test_and_set(std::memory_order_acq_rel))
        for (;;) ::pause();
      print_stderr({"kzNEBU: fatal error: the thread pool could not start a thread: ", reason, "\n"});
      std::abort();
    }
  }
  if (g_previous_terminate != nullptr) g_previous_terminate();
  std::abort();
}

void install_terminate_handler() {
  static const bool installed = [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    return true;
  }();
  (void)installed;
}

// The workers' roll call at the start: each worker that takes one of the
// pool's start-up tasks checks in and keeps its thread until every worker has
// come or none has come for a quiet spell. It lives as long as the pool, so
// that a start-up task may run after the start has stopped waiting, and it
// allocates nothing.
class RollCall {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuietSpell = std::chrono::milliseconds(200);
  static constexpr int kMaxSlots = kMaxThreads;

  void expect(int workers) {
    std::lock_guard<std::mutex> lock(mutex_);
    expected_ = workers;
    last_arrival_ = Clock::now();
  }

  // A worker that gives up on the others may take a second start-up task:
  // it is counted once, by its slot in the arena.
  void check_in() {
    const int slot = oneapi::tbb::this_task_arena::current_thread_index();
    std::unique_lock<std::mutex> lock(mutex_);
    if (slot >= 0 && slot < kMaxSlots && !seen_[static_cast<std::size_t>(slot)]) {
      seen_[static_cast<std::size_t>(slot)] = true;
      ++arrived_;
      last_arrival_ = Clock::now();
      changed_.notify_all();
    }
    wait_for_all(lock);
  }

  // Whether every worker came.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    wait_for_all(lock);
    return arrived_ >= expected_;
  }

 private:
  void wait_for_all(std::unique_lock<std::mutex>& lock) {
    while (arrived_ < expected_) {
      const Clock::time_point deadline = last_arrival_ + kQuietSpell;
      if (Clock::now() >= deadline) return;
      changed_.wait_until(lock, deadline);
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::bitset<kMaxSlots> seen_;
  int expected_ = 0;
  int arrived_ = 0;
  Clock::time_point last_arrival_ = Clock::now();
};

// Starts the arena's workers and waits until each has joined; returns whether
// all came. One task per worker is enqueued from this thread, outside any
// task, and no start-up task spawns work: so oneTBB launches threads only here
// (where a failure throws to the caller) or from a worker that has just
// started (where it ends in the terminate handler), never inside a running
// task, where a failed launch is swallowed into a cancellation that can leave
// a wait without end. Nothing here waits for a task to finish: a task whose
// thread never starts runs, if ever, after the start has given up on it. A
// worker that is only slow in coming is not waited for past the quiet spell:
// the pool then works with the threads it has, and oneTBB starts the others
// when they are first needed.
bool start_every_thread(oneapi::tbb::task_arena& arena, RollCall& roll_call, int threads) {
  const int workers = threads - 1;
  roll_call.expect(workers);
  for (int i = 0; i < workers; ++i) arena.enqueue([&roll_call] { roll_call.check_in(); });
  return roll_call.wait();
}

// ------------------------------------------------------------ the pool

struct Pool {
  enum class State { unstarted, running, failed };

  std::mutex start_mutex;
  std::atomic<State> state{State::unstarted};
  std::atomic<int> threads{1};
  // More threads than processors need the process-wide limit raised too.
  std::optional<oneapi::tbb::global_control> limit;
  std::optional<oneapi::tbb::task_arena> arena;
  RollCall roll_call;

  // Made with the first parallel operation, on its calling thread. A
  // failure fails that operation; the pool then stays without threads, as
  // oneTBB may not be asked again (its one-time setup, for one, waits
  // forever for a setup that threw).
  void start() {
    std::lock_guard<std::mutex> lock(start_mutex);
    if (state.load(std::memory_order_acquire) != State::unstarted) return;
    install_terminate_handler();
    g_threads_starting.store(true, std::memory_order_release);
    try {
      const int wanted = configured_threads();
      if (wanted > oneapi::tbb::info::default_concurrency())
        limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(wanted));
      arena.emplace(wanted);
      const bool all_joined = wanted == 1 || start_every_thread(*arena, roll_call, wanted);
      if (all_joined) g_threads_starting.store(false, std::memory_order_release);
      threads.store(wanted, std::memory_order_release);
      state.store(State::running, std::memory_order_release);
    } catch (const std::runtime_error& error) {
      give_up();
      if (!std::string_view(error.what()).starts_with(kThreadStartText)) throw;
      throw FatalError(std::string("the thread pool could not start a thread: ") + error.what());
    } catch (...) {
      give_up();
      throw;
    }
  }

  // Threads that oneTBB is still starting may yet fail, so the window of
  // g_threads_starting stays open.
  void give_up() { state.store(State::failed, std::memory_order_release); }

  void ensure_started() {
    if (state.load(std::memory_order_acquire) == State::unstarted) start();
  }
};

// Made on first use and kept to the end of the process: destroying it while
// the interpreter shuts down would race with its own teardown.
Pool& pool() {
  static Pool* instance = new Pool();
  return *instance;
}

}  // namespace

int thread_count() {
  Pool& p = pool();
  p.ensure_started();
  return p.threads.load(std::memory_order_acquire);
}

oneapi::tbb::task_arena& arena() {
  Pool& p = pool();
  p.ensure_started();
  return *p.arena;  // only asked for when thread_count() > 1, so made
}

}  // namespace kz::pool
