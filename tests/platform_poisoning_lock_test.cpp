// Tests of PoisoningLock: recursive shared guards, exclusion, and poisoning
// by a failure that unwinds through an exclusive guard.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fatal_text.hpp"
#include "platform/fatal_error.hpp"
#include "platform/poisoning_lock.hpp"

namespace kz {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPoisonText = "called `Result::unwrap()` on an `Err` value: PoisonError { .. }";

// Runs `body` on its own thread. A lock fault shows up as a deadlock, so a
// body that has not ended within the deadline ends the test program with a
// message instead of hanging it.
void within_deadline(const char* what, std::function<void()> body) {
  std::packaged_task<void()> task(std::move(body));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "deadlock: %s did not finish\n", what);
    std::abort();
  }
  runner.join();
  done.get();  // rethrows what the body threw
}

TEST(PoisoningLock, OneThreadHoldsSeveralSharedGuards) {
  PoisoningLock<int> lock(5);
  within_deadline("nested shared guards", [&] {
    auto a = lock.read();
    auto b = lock.read();
    auto c = lock.read();
    EXPECT_EQ(*a + *b + *c, 15);
  });
}

TEST(PoisoningLock, SharedGuardTakenAgainWhileWriterWaits) {
  // A writer queues up behind this thread's shared guard; the thread then
  // takes a second shared guard. A lock that lets a waiting writer hold
  // back new readers deadlocks here.
  PoisoningLock<int> lock(1);
  std::atomic<bool> writer_started{false};
  std::thread writer;
  within_deadline("second shared guard behind a waiting writer", [&] {
    auto first = lock.read();
    writer = std::thread([&] {
      writer_started = true;
      auto guard = lock.write();
      *guard = 2;
    });
    while (!writer_started) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // gives the writer time to block
    {
      auto second = lock.read();
      EXPECT_EQ(*second, 1);
    }
    EXPECT_EQ(*first, 1);  // the writer has not got in
  });
  writer.join();
  EXPECT_EQ(*lock.read(), 2);
}

TEST(PoisoningLock, ManyThreadsHoldSharedGuardsAtOnce) {
  // Every thread keeps its guard until all hold one: only a lock that grants
  // shared guards side by side lets the latch open.
  constexpr int kThreads = 8;
  PoisoningLock<int> lock(3);
  std::latch all_in(kThreads);
  within_deadline("shared guards side by side", [&] {
    std::vector<std::thread> readers;
    std::atomic<int> sum{0};
    for (int i = 0; i < kThreads; ++i)
      readers.emplace_back([&] {
        auto guard = lock.read();
        all_in.arrive_and_wait();
        sum += *guard;
      });
    for (auto& t : readers) t.join();
    EXPECT_EQ(sum, 3 * kThreads);
  });
}

TEST(PoisoningLock, WriterWaitsForTheLastReader) {
  PoisoningLock<int> lock(0);
  std::atomic<bool> writer_in{false};
  std::thread writer;
  {
    auto outer = lock.read();
    {
      auto inner = lock.read();
      writer = std::thread([&] {
        auto guard = lock.write();
        writer_in = true;
        *guard = 1;
      });
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(writer_in);
    }
    // Releasing one of two shared guards must not let the writer in.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(writer_in);
    EXPECT_EQ(*outer, 0);
  }
  writer.join();
  EXPECT_TRUE(writer_in);
  EXPECT_EQ(*lock.read(), 1);
}

// The writers keep first == second except inside their exclusive guard, and
// count their turns without atomics: a reader that sees a half-made pair,
// or two writers inside at once, shows a fault. Under ThreadSanitizer any
// lapse of exclusion is also a reported race.
TEST(PoisoningLock, ExclusiveGuardExcludesEveryoneElse) {
  struct Pair {
    long first = 0;
    long second = 0;
    long turns = 0;
  };
  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  constexpr int kRounds = 2000;
  PoisoningLock<Pair> lock(Pair{});
  std::atomic<int> torn{0};
  within_deadline("readers and writers", [&] {
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w)
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto guard = lock.write();
          ++guard->first;
          if (i % 64 == 0) std::this_thread::yield();
          ++guard->second;
          ++guard->turns;
        }
      });
    for (int r = 0; r < kReaders; ++r)
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto guard = lock.read();
          const long before = guard->first;
          if (i % 64 == 0) std::this_thread::yield();
          if (guard->first != guard->second || guard->first != before) ++torn;
        }
      });
    for (auto& t : threads) t.join();
  });
  EXPECT_EQ(torn, 0);
  auto guard = lock.read();
  EXPECT_EQ(guard->turns, kWriters * kRounds);
  EXPECT_EQ(guard->first, kWriters * kRounds);
}

TEST(PoisoningLock, FailureUnderExclusiveGuardPoisons) {
  PoisoningLock<int> lock(1);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_THROW(
      {
        auto guard = lock.write();
        *guard = 2;
        fail_with_message("Wrong length of indices in update_tau");
      },
      FatalError);
  EXPECT_TRUE(lock.is_poisoned());

  // Each failed acquisition leaves the lock free, so the next one fails the
  // same way instead of waiting for a guard that was never released.
  within_deadline("acquisitions of a poisoned lock", [&] {
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(testing::fatal_text([&] { auto g = lock.read(); }), kPoisonText);
      EXPECT_EQ(testing::fatal_text([&] { auto g = lock.write(); }), kPoisonText);
      EXPECT_EQ(testing::fatal_text([&] { auto g = lock.write(); }), kPoisonText);
      EXPECT_EQ(testing::fatal_text([&] { auto g = lock.read(); }), kPoisonText);
    }
    // Also from another thread.
    std::thread other([&] {
      EXPECT_EQ(testing::fatal_text([&] { auto g = lock.write(); }), kPoisonText);
      EXPECT_EQ(testing::fatal_text([&] { auto g = lock.read(); }), kPoisonText);
    });
    other.join();
  });
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisoningLock, SharedGuardReleasedByAFailureDoesNotPoison) {
  PoisoningLock<int> lock(1);
  EXPECT_THROW(
      {
        auto a = lock.read();
        auto b = lock.read();
        fail_if_none();
      },
      FatalError);
  EXPECT_FALSE(lock.is_poisoned());
  within_deadline("write after the failure", [&] { *lock.write() = 4; });
  EXPECT_EQ(*lock.read(), 4);
}

// Takes and releases an exclusive guard in its destructor, which runs while
// the failure that ends the enclosing block unwinds.
struct WritesWhenDestroyed {
  PoisoningLock<int>& lock;
  ~WritesWhenDestroyed() {
    auto guard = lock.write();
    *guard = 7;
  }
};

TEST(PoisoningLock, GuardTakenWhileAFailureUnwindsDoesNotPoison) {
  PoisoningLock<int> lock(1);
  EXPECT_THROW(
      {
        WritesWhenDestroyed writer{lock};
        fail_with_message("Failed to map guide to gene");
      },
      FatalError);
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 7);
}

TEST(PoisoningLock, GuardTakenInACatchBlockDoesNotPoison) {
  PoisoningLock<int> lock(1);
  try {
    fail_if_none();
  } catch (const FatalError&) {
    auto guard = lock.write();
    *guard = 3;
  }
  EXPECT_FALSE(lock.is_poisoned());
  EXPECT_EQ(*lock.read(), 3);
}

// During unwinding, a second failure that begins after the guard was taken
// and passes through it poisons, even though it is caught in the same
// destructor.
struct FailsUnderGuardWhenDestroyed {
  PoisoningLock<int>& lock;
  ~FailsUnderGuardWhenDestroyed() {
    try {
      auto guard = lock.write();
      fail_with_message("inner failure");
    } catch (const FatalError&) {
    }
  }
};

TEST(PoisoningLock, NewFailureDuringUnwindingPoisons) {
  PoisoningLock<int> lock(1);
  EXPECT_THROW(
      {
        FailsUnderGuardWhenDestroyed inner{lock};
        fail_with_message("outer failure");
      },
      FatalError);
  EXPECT_TRUE(lock.is_poisoned());
}

TEST(PoisoningLock, GuardsGiveTheOwnedValue) {
  PoisoningLock<std::vector<double>> lock(std::vector<double>{1.0});
  lock.write()->push_back(2.0);
  auto guard = lock.read();
  ASSERT_EQ(guard->size(), 2u);
  EXPECT_EQ((*guard)[1], 2.0);
}

}  // namespace
}  // namespace kz
