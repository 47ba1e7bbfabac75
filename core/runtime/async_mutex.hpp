#pragma once
// A value behind an asynchronous lock: one holder at a time, served in the
// order they asked, and the guard may be held across suspension points (a
// std::mutex must not be). Built on the FIFO semaphore, whose cancellation
// rules it keeps: a task cancelled while waiting leaves the queue holding
// nothing. Safe from any thread.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/semaphore.hpp"

namespace vellumtide::runtime {

template <class T>
class AsyncMutex {
 public:
  // Access to the value until destroyed; move-only. The mutex must outlive it.
  class Guard {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class AsyncMutex;
    Guard(Semaphore::Permit permit, T* value) : permit_(std::move(permit)), value_(value) {}
    Semaphore::Permit permit_;
    T* value_;
  };

  AsyncMutex() = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Throws operation_aborted when the waiting task is cancelled.
  boost::asio::awaitable<Guard> lock() {
    Semaphore::Permit permit = co_await semaphore_.acquire();
    co_return Guard(std::move(permit), &value_);
  }

 private:
  Semaphore semaphore_{1};
  T value_{};
};

}  // namespace vellumtide::runtime
