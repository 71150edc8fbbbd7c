// Tests of the process-wide pool: coverage of parallel_for, deterministic
// parallel_reduce at every pool size, failures raised inside pieces, the
// short lists that stay on the caller, and the KZNEBU_NUM_THREADS setting.
//
// The pool is made once per process, so its size is tested in child
// processes: the test program runs itself with a filter for the probe test
// below and a KZNEBU_NUM_THREADS of its choosing.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fatal_text.hpp"
#include "platform/fatal_error.hpp"
#include "platform/thread_pool.hpp"
#include "oneapi/tbb/info.h"

extern char** environ;

namespace kz {
namespace {

// A million values of widely spread magnitudes and both signs, so that a
// different grouping of the sum changes its last bits.
const std::vector<double>& spread_values() {
  static const std::vector<double> values = [] {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::vector<double> v(1000000);
    for (double& x : v) x = std::ldexp(mantissa(random), exponent(random));
    return v;
  }();
  return values;
}

double pool_sum(const std::vector<double>& v, std::size_t n, std::size_t grain) {
  return pool::parallel_reduce(
      n, grain, 0.0,
      [&](std::size_t begin, std::size_t end) {
        double s = 0.0;
        for (std::size_t i = begin; i < end; ++i) s += v[i];
        return s;
      },
      [](double a, double b) { return a + b; });
}

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// ---------------------------------------------------------------------------
// parallel_for

TEST(ThreadPool, ParallelForCoversEveryIndexOnce) {
  const std::vector<std::pair<std::size_t, std::size_t>> shapes = {
      {1, 1}, {2, 1}, {7, 3}, {1000, 1}, {1000, 1000}, {1001, 1000}, {100000, 64}, {250000, 4096}};
  for (auto [n, grain] : shapes) {
    std::vector<std::atomic<int>> hits(n);
    std::atomic<bool> bad_piece{false};
    pool::parallel_for(n, grain, [&](std::size_t begin, std::size_t end) {
      if (begin >= end || end > n) bad_piece = true;
      for (std::size_t i = begin; i < end && i < n; ++i) hits[i].fetch_add(1, std::memory_order_relaxed);
    });
    EXPECT_FALSE(bad_piece) << "n " << n << ", grain " << grain;
    std::size_t wrong = 0;
    for (auto& h : hits) wrong += h.load() != 1;
    EXPECT_EQ(wrong, 0u) << "n " << n << ", grain " << grain;
  }
}

TEST(ThreadPool, ShortListsStayOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();

  int calls = 0;
  pool::parallel_for(0, 1, [&](std::size_t, std::size_t) { ++calls; });
  EXPECT_EQ(calls, 0);

  std::vector<std::pair<std::size_t, std::size_t>> pieces;
  bool on_caller = true;
  pool::parallel_for(1, 1, [&](std::size_t b, std::size_t e) {
    pieces.emplace_back(b, e);
    on_caller = on_caller && std::this_thread::get_id() == caller;
  });
  pool::parallel_for(500, 500, [&](std::size_t b, std::size_t e) {
    pieces.emplace_back(b, e);
    on_caller = on_caller && std::this_thread::get_id() == caller;
  });
  EXPECT_TRUE(on_caller);
  EXPECT_EQ(pieces, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {0, 500}}));

  calls = 0;
  const double none = pool::parallel_reduce(
      0, 1, -1.5, [&](std::size_t, std::size_t) { return ++calls, 0.0; }, [](double a, double b) { return a + b; });
  EXPECT_EQ(none, -1.5);
  EXPECT_EQ(calls, 0);

  const double one = pool::parallel_reduce(
      1, 1, 0.0,
      [&](std::size_t b, std::size_t e) {
        on_caller = on_caller && std::this_thread::get_id() == caller;
        return b == 0 && e == 1 ? 2.5 : 100.0;
      },
      [](double a, double b) { return a + b; });
  EXPECT_EQ(one, 2.5);
  EXPECT_TRUE(on_caller);
}

TEST(ThreadPool, ZeroGrainIsTakenAsOne) {
  std::atomic<std::size_t> covered{0};
  pool::parallel_for(1000, 0, [&](std::size_t b, std::size_t e) { covered += e - b; });
  EXPECT_EQ(covered, 1000u);
  const double total = pool::parallel_reduce(
      1000, 0, 0.0, [](std::size_t b, std::size_t e) { return static_cast<double>(e - b); },
      [](double a, double b) { return a + b; });
  EXPECT_EQ(total, 1000.0);
}

// ---------------------------------------------------------------------------
// parallel_reduce

TEST(ThreadPool, ReducePiecesDependOnNAndGrainOnly) {
  // Every index in exactly one piece, no piece longer than the grain, and
  // the same pieces on every run.
  auto pieces_of = [](std::size_t n, std::size_t grain) {
    std::mutex mutex;
    std::multiset<std::pair<std::size_t, std::size_t>> pieces;
    pool::parallel_reduce(
        n, grain, 0,
        [&](std::size_t b, std::size_t e) {
          std::lock_guard<std::mutex> lock(mutex);
          pieces.emplace(b, e);
          return 0;
        },
        [](int a, int b) { return a + b; });
    return pieces;
  };
  for (auto [n, grain] : std::vector<std::pair<std::size_t, std::size_t>>{{2, 1}, {1000, 7}, {100000, 1024}}) {
    const auto first = pieces_of(n, grain);
    std::size_t next = 0;
    for (auto [b, e] : first) {
      EXPECT_EQ(b, next);
      EXPECT_LT(b, e);
      EXPECT_LE(e - b, grain);
      next = e;
    }
    EXPECT_EQ(next, n);
    for (int run = 0; run < 5; ++run) EXPECT_EQ(pieces_of(n, grain), first) << "n " << n << ", grain " << grain;
  }
}

TEST(ThreadPool, ReduceIsBitIdenticalOnEveryRun) {
  const auto& v = spread_values();
  const double first = pool_sum(v, v.size(), 1000);
  for (int run = 0; run < 20; ++run) ASSERT_EQ(bits(pool_sum(v, v.size(), 1000)), bits(first)) << "run " << run;

  // The data do tell groupings apart, so the runs above compared something
  // (halving a million down to 500 gives other pieces than down to 1000).
  EXPECT_NE(bits(pool_sum(v, v.size(), 500)), bits(first));

  // Correct up to rounding: against a sum in extended precision.
  long double exact = 0.0L, magnitude = 0.0L;
  for (double x : v) exact += x, magnitude += std::fabs(x);
  EXPECT_LE(std::fabs(static_cast<long double>(first) - exact), 1e-12L * magnitude);
}

TEST(ThreadPool, ReduceOfNonNumericValuesKeepsListOrder) {
  // combine is not commutative here: the pieces must be joined left to right.
  const std::size_t n = 5000;
  const std::string joined = pool::parallel_reduce(
      n, 13, std::string(),
      [](std::size_t b, std::size_t e) {
        std::string s;
        for (std::size_t i = b; i < e; ++i) s += static_cast<char>('a' + i % 26);
        return s;
      },
      [](const std::string& a, const std::string& b) { return a + b; });
  std::string expected;
  for (std::size_t i = 0; i < n; ++i) expected += static_cast<char>('a' + i % 26);
  EXPECT_EQ(joined, expected);
}

TEST(ThreadPool, NestedReducesMatchTheirStandaloneValues) {
  // The sweeps reduce per key inside a parallel loop over keys.
  const auto& v = spread_values();
  constexpr std::size_t kKeys = 48;
  constexpr std::size_t kLength = 20000;
  std::vector<double> nested(kKeys);
  pool::parallel_for(kKeys, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      std::vector<double> slice(v.begin() + static_cast<long>(k * kLength),
                                v.begin() + static_cast<long>((k + 1) * kLength));
      nested[k] = pool_sum(slice, slice.size(), 100);
    }
  });
  for (std::size_t k = 0; k < kKeys; ++k) {
    std::vector<double> slice(v.begin() + static_cast<long>(k * kLength),
                              v.begin() + static_cast<long>((k + 1) * kLength));
    EXPECT_EQ(bits(nested[k]), bits(pool_sum(slice, slice.size(), 100))) << "key " << k;
  }
}

// ---------------------------------------------------------------------------
// Failures inside pieces

TEST(ThreadPool, FailureInAPieceReachesTheCaller) {
  const std::size_t n = 100000;
  EXPECT_EQ(testing::fatal_text([&] {
              pool::parallel_for(n, 10, [&](std::size_t b, std::size_t e) {
                if (b <= 54321 && 54321 < e) fail_with_message("Wrong length of indices in update_tau");
              });
            }),
            "Wrong length of indices in update_tau");
  EXPECT_EQ(testing::fatal_text([&] {
              pool::parallel_reduce(
                  n, 10, 0.0,
                  [&](std::size_t b, std::size_t e) {
                    if (b <= 777 && 777 < e) fail_if_none();
                    return 1.0;
                  },
                  [](double a, double b) { return a + b; });
            }),
            "called `Option::unwrap()` on a `None` value");
  // Every piece failing at once still gives the caller one failure.
  EXPECT_EQ(testing::fatal_text([&] {
              pool::parallel_for(n, 10, [](std::size_t, std::size_t) { fail_with_message("Error find_s_key in utility"); });
            }),
            "Error find_s_key in utility");
  // A failure on the caller's short path too.
  EXPECT_EQ(testing::fatal_text([&] { pool::parallel_for(1, 1, [](std::size_t, std::size_t) { fail_if_none(); }); }),
            "called `Option::unwrap()` on a `None` value");

  // The pool works on after failures.
  const auto& v = spread_values();
  EXPECT_EQ(bits(pool_sum(v, 100000, 1000)), bits(pool_sum(v, 100000, 1000)));
}

TEST(ThreadPool, OutOfMemoryOnAPoolThreadReachesTheCallerAsBadAlloc) {
  // Exactly std::bad_alloc, which the entry turns into MemoryError.
  if (pool::thread_count() == 1) GTEST_SKIP() << "a pool of one thread runs every piece on the caller";
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> thrown{0};
  auto piece = [&](std::size_t, std::size_t) {
    if (std::this_thread::get_id() != caller) {
      thrown.fetch_add(1);
      throw std::bad_alloc();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));  // leaves pieces to the pool's threads
    return 1;
  };
  EXPECT_THROW(pool::parallel_for(100000, 10, piece), std::bad_alloc);
  EXPECT_GT(thrown.load(), 0);
  thrown = 0;
  EXPECT_THROW(pool::parallel_reduce(100000, 10, 0, piece, [](int a, int b) { return a + b; }), std::bad_alloc);
  EXPECT_GT(thrown.load(), 0);
}

// ---------------------------------------------------------------------------
// parallel_sort

TEST(ThreadPool, ParallelSortSortsShortAndLongRanges) {
  for (std::size_t n : {0u, 1u, 10u, 4095u, 4096u, 50000u}) {
    std::mt19937_64 random(n);
    std::vector<std::uint64_t> values(n);
    for (auto& x : values) x = random() % 1000;
    std::vector<std::uint64_t> expected = values;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    pool::parallel_sort(values.begin(), values.end(), std::greater<>());
    EXPECT_EQ(values, expected) << "n " << n;
  }
}

// ---------------------------------------------------------------------------
// Threads that cannot start
//
// oneTBB starts a worker from another worker, where its failure to do so
// (std::runtime_error "pthread_create has failed: ...") is uncaught and ends
// in std::terminate. The pool's terminate handler turns that into one line;
// every other uncaught exception goes on to the handler before it (here
// libstdc++'s, which names the exception). Each case runs in a fresh child
// (death tests in the threadsafe style re-run the program), whose pool is
// started first.

void throw_on_a_new_thread(std::exception_ptr failure) {
  pool::thread_count();
  std::thread([failure] { std::rethrow_exception(failure); }).join();
}

TEST(ThreadPoolTerminate, ThreadStartFailureEndsWithOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_on_a_new_thread(std::make_exception_ptr(
                  std::runtime_error("pthread_create has failed: Resource temporarily unavailable"))),
              ::testing::KilledBySignal(SIGABRT),
              "^kzNEBU: fatal error: the thread pool could not start a thread: pthread_create has failed: "
              "Resource temporarily unavailable\n$");
}

TEST(ThreadPoolTerminate, OtherFailuresGoToThePreviousHandler) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(throw_on_a_new_thread(std::make_exception_ptr(std::logic_error("pthread_create has failed"))),
              ::testing::KilledBySignal(SIGABRT), "^terminate called after throwing an instance of 'std::logic_error'");
  EXPECT_EXIT(throw_on_a_new_thread(std::make_exception_ptr(std::runtime_error("something else"))),
              ::testing::KilledBySignal(SIGABRT), "^terminate called after throwing an instance of 'std::runtime_error'");
  // Out of memory is the pool's only while its threads are starting; once
  // all have joined, oneTBB starts none, so the failure is someone else's.
  EXPECT_EXIT(throw_on_a_new_thread(std::make_exception_ptr(std::bad_alloc())), ::testing::KilledBySignal(SIGABRT),
              "^terminate called after throwing an instance of 'std::bad_alloc'");
}

// ---------------------------------------------------------------------------
// Pool size, in child processes

// In a child started by PoolSize below (KZNEBU_POOL_PROBE_OUT names the
// report file), writes: thread_count(), the number of distinct threads that
// ran pieces of a parallel loop and a parallel sum, and the bits of a fixed
// sum. Skipped in an ordinary run.
TEST(ThreadPoolProbe, Report) {
  const char* out = std::getenv("KZNEBU_POOL_PROBE_OUT");
  if (out == nullptr) GTEST_SKIP() << "runs only as a child of the pool-size tests";
  std::mutex mutex;
  std::set<std::thread::id> workers;
  auto busy_piece = [&](std::size_t b, std::size_t e) {
    volatile double sink = 0.0;
    for (std::size_t i = b; i < e; ++i)
      for (int k = 0; k < 200; ++k) sink = sink + static_cast<double>(i * k);
    std::lock_guard<std::mutex> lock(mutex);
    workers.insert(std::this_thread::get_id());
    return 0;
  };
  pool::parallel_for(20000, 1, busy_piece);
  pool::parallel_reduce(20000, 16, 0, busy_piece, [](int a, int b) { return a + b; });
  const auto& v = spread_values();
  std::ofstream file(out);
  file << pool::thread_count() << ' ' << workers.size() << ' ' << bits(pool_sum(v, v.size(), 1000)) << '\n';
}

struct ProbeReport {
  int threads = 0;
  std::size_t workers = 0;
  std::uint64_t sum_bits = 0;
};

std::string self_path() {
  std::vector<char> path(4096);
  const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
  return n > 0 ? std::string(path.data(), static_cast<std::size_t>(n)) : std::string();
}

// Runs the probe in a child with KZNEBU_NUM_THREADS set to `setting`, or
// unset when there is none.
std::optional<ProbeReport> run_probe(std::optional<std::string> setting) {
  char report_name[] = "/tmp/kznebu_pool_probe_XXXXXX";
  const int report_fd = ::mkstemp(report_name);
  if (report_fd < 0) return std::nullopt;
  ::close(report_fd);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.rfind("KZNEBU_NUM_THREADS=", 0) == 0 || entry.rfind("KZNEBU_POOL_PROBE_OUT=", 0) == 0) continue;
    if (entry.rfind("GTEST_", 0) == 0) continue;
    env.push_back(entry);
  }
  if (setting) env.push_back("KZNEBU_NUM_THREADS=" + *setting);
  env.push_back(std::string("KZNEBU_POOL_PROBE_OUT=") + report_name);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string program = self_path();
  std::string filter = "--gtest_filter=ThreadPoolProbe.Report";
  char* argv[] = {program.data(), filter.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::unlink(report_name);
    return std::nullopt;
  }
  std::ifstream file(report_name);
  ProbeReport report;
  const bool read = static_cast<bool>(file >> report.threads >> report.workers >> report.sum_bits);
  ::unlink(report_name);
  if (!read) return std::nullopt;
  return report;
}

TEST(PoolSize, SettingAndDefault) {
  const auto unset = run_probe(std::nullopt);
  ASSERT_TRUE(unset.has_value()) << "the probe child failed";
  const int fallback = unset->threads;
  EXPECT_GE(fallback, 1);
  EXPECT_EQ(fallback, static_cast<int>(oneapi::tbb::info::default_concurrency()));

  const auto& v = spread_values();
  const std::uint64_t here = bits(pool_sum(v, v.size(), 1000));
  EXPECT_EQ(unset->sum_bits, here);

  struct Case {
    std::string setting;
    int threads;  // 0: the default
  };
  const std::vector<Case> cases = {
      {"1", 1}, {"2", 2}, {"3", 3}, {"32", 32}, {"0", 0}, {"-2", 0}, {"", 0}, {"many", 0}, {"4x", 0},
  };
  for (const Case& c : cases) {
    const auto report = run_probe(c.setting);
    ASSERT_TRUE(report.has_value()) << "the probe child failed with KZNEBU_NUM_THREADS=" << c.setting;
    const int expected = c.threads == 0 ? fallback : c.threads;
    EXPECT_EQ(report->threads, expected) << "KZNEBU_NUM_THREADS=" << c.setting;
    EXPECT_GE(report->workers, 1u);
    EXPECT_LE(report->workers, static_cast<std::size_t>(expected)) << "KZNEBU_NUM_THREADS=" << c.setting;
    EXPECT_EQ(report->sum_bits, here) << "KZNEBU_NUM_THREADS=" << c.setting;
  }
}

}  // namespace
}  // namespace kz

namespace kz {
namespace {

TEST(FirstIndexWhere, FindsTheSmallestMatchWhateverThePieces) {
  for (std::size_t n : {0u, 1u, 7u, 1000u, 100000u}) {
    for (std::size_t grain : {1u, 16u, 4096u}) {
      EXPECT_EQ(pool::first_index_where(n, grain, [](std::size_t) { return false; }), n);
      EXPECT_EQ(pool::first_index_where(n, grain, [](std::size_t) { return true; }), 0u);
      const std::size_t target = n / 3;
      // Every index from target on matches, and so does the last one alone:
      // the answer is the smallest, not the first piece to finish.
      EXPECT_EQ(pool::first_index_where(n, grain, [&](std::size_t i) { return i >= target; }), n == 0 ? 0 : target);
      EXPECT_EQ(pool::first_index_where(n, grain, [&](std::size_t i) { return n > 0 && i == n - 1; }), n == 0 ? 0 : n - 1);
    }
  }
}

}  // namespace
}  // namespace kz
