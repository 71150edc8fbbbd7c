// File: poisoning_lock.hpp
// A reader-writer lock that owns its value and remembers a failure.
//
// A failure (any exception) that unwinds through an exclusive guard poisons
// the lock: the value may be half-written. Every later acquisition, shared or
// exclusive, fails with "PoisonError { .. }"; the guard that such an
// acquisition obtained is released again as that failure unwinds.
//
//   state          | read()                     | write()
//   ---------------+----------------------------+--------------------------
//   Free           | -> Shared(1)               | -> Exclusive
//   Shared(n)      | -> Shared(n+1), same or    | waits for Free
//                  |    other thread, no wait   |
//   Exclusive      | waits for Free             | waits for Free
//   Poisoned (any  | guard taken, then fails    | guard taken, then fails
//   of the above)  |                            |
//
// A shared acquisition never waits behind a waiting writer, so one thread may
// hold several shared guards at once (std::shared_mutex makes that undefined).
// A thread that holds a shared guard and asks for the exclusive one waits
// forever: the program never does so.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/fatal_error.hpp"

namespace kz {

template <class T>
class PoisoningLock {
 public:
  explicit PoisoningLock(T value) : value_(std::move(value)) {}
  PoisoningLock(const PoisoningLock&) = delete;
  PoisoningLock& operator=(const PoisoningLock&) = delete;

  class SharedGuard {
   public:
    SharedGuard(const SharedGuard&) = delete;
    SharedGuard& operator=(const SharedGuard&) = delete;
    ~SharedGuard() { lock_->release_shared(); }
    const T& operator*() const { return lock_->value_; }
    const T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisoningLock;
    explicit SharedGuard(const PoisoningLock& lock) : lock_(&lock) {
      lock_->acquire_shared();
      if (lock_->is_poisoned()) {
        lock_->release_shared();
        fail_if_error(kPoisonDebugText);
      }
    }
    const PoisoningLock* lock_;
  };

  class ExclusiveGuard {
   public:
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    ~ExclusiveGuard() {
      if (std::uncaught_exceptions() > exceptions_at_acquire_) lock_->poisoned_.store(true, std::memory_order_release);
      lock_->release_exclusive();
    }
    T& operator*() const { return lock_->value_; }
    T* operator->() const { return &lock_->value_; }

   private:
    friend class PoisoningLock;
    explicit ExclusiveGuard(const PoisoningLock& lock)
        : lock_(&lock), exceptions_at_acquire_(std::uncaught_exceptions()) {
      lock_->acquire_exclusive();
      if (lock_->is_poisoned()) {
        lock_->release_exclusive();  // it stays poisoned
        fail_if_error(kPoisonDebugText);
      }
    }
    const PoisoningLock* lock_;
    int exceptions_at_acquire_;
  };

  // The guards are handed out by guaranteed copy elision. On a poisoned lock
  // the acquisition completes, is released again, and then fails.
  SharedGuard read() const { return SharedGuard(*this); }
  ExclusiveGuard write() const { return ExclusiveGuard(*this); }

  bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  void acquire_shared() const {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !writer_; });
    ++readers_;
  }
  void release_shared() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--readers_ == 0) released_.notify_all();
  }
  void acquire_exclusive() const {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return !writer_ && readers_ == 0; });
    writer_ = true;
  }
  void release_exclusive() const {
    std::lock_guard<std::mutex> lock(mutex_);
    writer_ = false;
    released_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable released_;
  mutable std::size_t readers_ = 0;
  mutable bool writer_ = false;
  mutable std::atomic<bool> poisoned_{false};
  mutable T value_;
};

}  // namespace kz
