#pragma once
// A join set: tasks spawned into the group run concurrently, each on a strand
// of its own. `cancel()` asks every running task to stop (asio terminal
// cancellation: a pending sleep, wait or I/O throws operation_aborted);
// `wait()` returns once all tasks have ended and rethrows the first failure
// other than cancellation; that failure is reported once, so a group can be
// reused for the next round. Safe from any thread.

#include <cstddef>
#include <exception>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace vellumtide::runtime {

class TaskGroup {
 public:
  explicit TaskGroup(boost::asio::any_io_executor executor);
  // Cancels whatever still runs; does not wait (use `co_await wait()`).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The task owns what it needs: take inputs by value.
  void spawn(boost::asio::awaitable<void> task);
  void cancel();
  boost::asio::awaitable<void> wait();
  std::size_t running() const;

 private:
  struct State;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// True when the exception is asio's operation_aborted, i.e. the task was
// cancelled rather than failed.
bool is_cancellation(const std::exception_ptr& error);
bool is_cancellation(const std::exception& error);
// The same for any layer of an Error's chain: callers wrap what a cancelled
// wait threw in their own context.
bool chain_is_cancellation(const std::exception& error);

}  // namespace vellumtide::runtime
