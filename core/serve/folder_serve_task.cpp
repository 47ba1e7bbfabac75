/*
 * Runs one folder serving as a coroutine on a strand of its own and gives its starter a handle to
 * stop or poll it. The handles, the coroutine and the completion handler share one State through
 * shared pointers, so it lives as long as one of them needs it. An abort sets a flag at once and
 * sends the cancellation through the strand, and `finished` turns true once the coroutine has
 * completed, after any failure callback.
 */
#include "core/serve/folder_serve_task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/base/error.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::folder_serve {
namespace asio = boost::asio;

struct ServeHandle::State {
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

namespace {

asio::awaitable<void> serve_task(std::shared_ptr<ServeHandle::State> state, ServeTask task, ServeFailed on_failure) {
  // Every argument a named local: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  std::string folder = task.folder.string();
  try {
    // The session borrows `task.client` by reference, so `task` must stay in this frame until the
    // awaited call ends.
    if (task.grant) {
      co_await serve_inner(std::move(task.mode), std::move(task.grant), task.client, std::move(task.run_id),
                           std::move(task.run_kind), std::move(folder));
    } else {
      co_await serve_folder_run_with_mode(std::move(task.mode), task.client, std::move(task.run_id),
                                          std::move(task.run_kind), std::move(folder));
    }
  } catch (const std::exception& error) {
    // An abort through the handle is the owner's choice, not a failure.
    if (!state->aborted && !runtime::chain_is_cancellation(error) && on_failure)
      on_failure(std::current_exception());
  }
}

}  // namespace

void ServeHandle::abort() const {
  // Set before the post, so an error the serving raises in between already counts as part of the
  // abort.
  state_->aborted = true;
  // A cancellation_signal is not thread-safe, hence the post; the captured state keeps the signal
  // alive if the last handle goes first.
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool ServeHandle::finished() const { return state_->finished; }

ServeHandle spawn_serve(asio::any_io_executor executor, ServeTask task, ServeFailed on_failure) {
  auto state = std::make_shared<ServeHandle::State>(executor);
  asio::co_spawn(state->strand, serve_task(state, std::move(task), std::move(on_failure)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](const std::exception_ptr&) { state->finished = true; }));
  return ServeHandle(state);
}

}  // namespace vellumtide::folder_serve
