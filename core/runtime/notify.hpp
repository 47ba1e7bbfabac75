#pragma once
// Wakes tasks that wait for "something changed". A notification with nobody
// waiting is kept as one permit, so a wake-up sent just before the wait is
// not lost; repeated notifications coalesce. Safe from any thread.

#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::runtime {

namespace detail {
struct Waiter;
}

class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  // Wakes the longest waiting task, or stores the permit.
  void notify_one();
  // Wakes every task waiting now; stores nothing.
  void notify_waiters();

  // Returns when notified; throws boost::system::system_error
  // (operation_aborted) when the awaiting task is cancelled.
  boost::asio::awaitable<void> notified();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace vellumtide::runtime
