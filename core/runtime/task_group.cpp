/*
 * Runs each spawned task on a strand of its own and records it in a shared State until it ends.
 * spawn() registers the task; its completion handler takes it out again, keeps the first real
 * failure and, when the map becomes empty, signals wait(). cancel() reaches a task only by posting
 * to its strand. The handlers share ownership of State, so tasks may still end after the TaskGroup
 * is destroyed.
 */
#include "core/runtime/task_group.hpp"

#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include "core/base/error.hpp"
#include "core/runtime/notify.hpp"

namespace vellumtide::runtime {

namespace asio = boost::asio;

namespace {

// Touched only on the task's strand: the signal is emitted there, and the
// completion handler marks the task finished there, so a late cancel never
// reaches a finished coroutine.
struct Task {
  explicit Task(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;
  bool finished = false;
};

}  // namespace

struct TaskGroup::State {
  std::mutex mutex;
  std::map<std::uint64_t, std::shared_ptr<Task>> tasks;
  std::uint64_t next_id = 0;
  std::exception_ptr first_error;
  Notify done;

  void finished(std::uint64_t id, std::exception_ptr error) {
    bool empty = false;
    {
      std::lock_guard lock(mutex);
      tasks.erase(id);
      if (error && !first_error && !is_cancellation(error))
        first_error = error;
      empty = tasks.empty();
    }
    if (empty)
      done.notify_one();
  }
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() { cancel(); }

void TaskGroup::spawn(asio::awaitable<void> task) {
  auto entry = std::make_shared<Task>(asio::make_strand(executor_));
  std::uint64_t id = 0;
  {
    std::lock_guard lock(state_->mutex);
    id = state_->next_id++;
    // Registered before the coroutine starts: it may end on another thread at once, and finished()
    // must find its id to erase.
    state_->tasks.emplace(id, entry);
  }
  auto on_done = [state = state_, entry, id](std::exception_ptr error) {
    entry->finished = true;
    entry->signal.slot().clear();
    state->finished(id, error);
  };
  asio::co_spawn(entry->strand, std::move(task),
                 asio::bind_cancellation_slot(entry->signal.slot(), asio::bind_executor(entry->strand, on_done)));
}

void TaskGroup::cancel() {
  std::lock_guard lock(state_->mutex);
  for (auto& [id, entry] : state_->tasks) {
    // post never runs the lambda inside this call, so the signal is emitted without the mutex held
    // here, which finished() also takes. Tasks spawned later are not cancelled.
    asio::post(entry->strand, [entry = entry] {
      if (!entry->finished)
        entry->signal.emit(asio::cancellation_type::all);
    });
  }
}

asio::awaitable<void> TaskGroup::wait() {
  // A wake-up is only a hint: the permit passed on below can outlive this round, so notified() may
  // return at once while new tasks still run, and the map is checked again.
  for (;;) {
    {
      std::unique_lock lock(state_->mutex);
      if (state_->tasks.empty()) {
        // Taken, not copied: a group used again must not report this round's
        // failure a second time.
        auto error = std::exchange(state_->first_error, nullptr);
        lock.unlock();
        state_->done.notify_one();  // let any other waiter see it too
        if (error)
          std::rethrow_exception(error);
        co_return;
      }
    }
    co_await state_->done.notified();
  }
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->tasks.size();
}

bool is_cancellation(const std::exception& error) {
  const auto* system = dynamic_cast<const boost::system::system_error*>(&error);
  // A channel's own cancellation code would not match here; Waiter::wait() turns it into
  // operation_aborted first.
  return system != nullptr && system->code() == asio::error::operation_aborted;
}

bool chain_is_cancellation(const std::exception& error) {
  bool cancelled = false;
  for_each_in_chain(error, [&](const std::exception& layer) { cancelled = cancelled || is_cancellation(layer); });
  return cancelled;
}

bool is_cancellation(const std::exception_ptr& error) {
  if (!error)
    return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return is_cancellation(e);
  } catch (...) {
    // Anything not derived from std::exception counts as a failure, so wait() can report it.
    return false;
  }
}

}  // namespace vellumtide::runtime
