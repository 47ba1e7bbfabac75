#pragma once
// Mutexes with a poisoned mark, and `lock_recover`, which carries on past it.
//
// A holder that leaves its critical section by an exception (a panic, or any
// other throw: the guarded value may be half-updated either way) marks the
// mutex poisoned. A plain `lock` then refuses; `lock_recover` logs one
// warning naming its caller, clears the mark and hands out the value as the
// holder left it, so one failed task does not make every later user fail.

#include <exception>
#include <mutex>
#include <utility>

#include "core/base/error.hpp"
#include "core/base/source_location.hpp"

namespace vellumtide::locks {

template <class T>
class Mutex;

// Logs "recovering poisoned mutex at {file}:{line}:{col} — …" under the
// target vellumtide_sync_core::locks.
void log_poison_recovery(const SourceLocation& caller) noexcept;

// Exclusive access to a Mutex's value until destroyed; move-only. Marks the
// mutex poisoned if destroyed by unwinding.
template <class T>
class Guard {
 public:
  Guard(Guard&& other) noexcept
      : mutex_(std::exchange(other.mutex_, nullptr)),
        lock_(std::move(other.lock_)),
        exceptions_(other.exceptions_) {}
  Guard& operator=(Guard&&) = delete;
  ~Guard() {
    if (mutex_ != nullptr && std::uncaught_exceptions() > exceptions_)
      mutex_->poisoned_ = true;
  }

  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

 private:
  friend class Mutex<T>;
  Guard(Mutex<T>& mutex, std::unique_lock<std::mutex> lock)
      : mutex_(&mutex), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

  Mutex<T>* mutex_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;  // in flight when the guard was made
};

// A std::mutex that guards one value. Safe to use from any thread.
template <class T>
class Mutex {
 public:
  Mutex() = default;
  explicit Mutex(T value) : value_(std::move(value)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Blocks until free; throws instead of handing out a poisoned value.
  Guard<T> lock() {
    std::unique_lock lock(mutex_);
    if (poisoned_)
      throw Error("mutex poisoned: a thread panicked while holding it");
    return Guard<T>(*this, std::move(lock));
  }

  // Blocks until free; a poisoned mark is logged and cleared.
  Guard<T> lock_recover(SourceLocation caller) {
    std::unique_lock lock(mutex_);
    if (poisoned_) {
      log_poison_recovery(caller);
      poisoned_ = false;
    }
    return Guard<T>(*this, std::move(lock));
  }

  bool is_poisoned() {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

 private:
  friend class Guard<T>;

  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

// Locks `mutex`, recovering from a poisoned mark; the warning names the call
// site.
template <class T>
Guard<T> lock_recover(Mutex<T>& mutex, SourceLocation caller = SourceLocation::current()) {
  return mutex.lock_recover(caller);
}

}  // namespace vellumtide::locks
