#include "cli/folder_serve_task.hpp"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/sync/sync_session.hpp"
#include "core/base/error.hpp"
#include "core/runtime/task_group.hpp"
#include "core/serve/folder_session.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;

struct FolderServeHandle::State {
  // Its own strand on the runtime's pool, not inside the command's strand,
  // so serving and the command's waits run side by side.
  explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(unstranded(executor))) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // touched on the strand only
  std::atomic<bool> aborted{false};
  std::atomic<bool> finished{false};
};

namespace {

asio::awaitable<void> serve(std::shared_ptr<FolderServeHandle::State> state, convex_client::ConvexHttpClient client,
                            std::string run_id, std::string run_kind, std::filesystem::path folder) {
  try {
    co_await folder_serve::serve_folder_run(client, std::move(run_id), std::move(run_kind), folder.string());
  } catch (const std::exception& error) {
    // An abort through the handle is the caller's choice, not a failure.
    if (!state->aborted && !runtime::chain_is_cancellation(error))
      print_err(fmt::format("→ folder serve ended: {}\n", format_chain(error)));
  }
}

}  // namespace

void FolderServeHandle::abort() const {
  state_->aborted = true;
  asio::post(state_->strand, [state = state_] { state->signal.emit(asio::cancellation_type::terminal); });
}

bool FolderServeHandle::finished() const { return state_->finished; }

FolderServeHandle spawn_folder_serve(asio::any_io_executor executor, convex_client::ConvexHttpClient client,
                                     std::string run_id, std::string run_kind, std::filesystem::path folder) {
  auto state = std::make_shared<FolderServeHandle::State>(executor);
  asio::co_spawn(state->strand,
                 serve(state, std::move(client), std::move(run_id), std::move(run_kind), std::move(folder)),
                 asio::bind_cancellation_slot(state->signal.slot(),
                                              [state](std::exception_ptr) { state->finished = true; }));
  return FolderServeHandle(state);
}

}  // namespace vellumtide::cli
