#pragma once
// Lending a local folder to a remote agent run in the background: the
// serving runs as a task of its own beside whatever started it and ends when
// its session ends or its handle aborts it. Both programs start their
// serving here; each says what a failure does (the command line prints it,
// the desktop app logs it).

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/backend/convex_client.hpp"
#include "core/serve/folder_session.hpp"

namespace vellumtide::folder_serve {

// The handle of one serving task. Dropping it leaves the task running until
// its session ends or the program exits. Copies share the task; any thread.
class ServeHandle {
 public:
  struct State;
  explicit ServeHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Ends the serving at its next wait; an aborted serving reports nothing.
  void abort() const;
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// What one task serves.
struct ServeTask {
  convex_client::ConvexHttpClient client;  // the task's own copy
  std::string run_id;
  std::string run_kind;  // selects the grant: "journey", "designSystem", "componentApply", ...
  std::filesystem::path folder;
  ServeMode mode = folder_apply::ReadOnly{};
  // Already obtained: the session pairs with it instead of asking again.
  std::optional<FolderServeGrant> grant;
};

// Called once, on a thread of the runtime, when the serving ends with an
// error that is neither an abort nor a cancellation.
using ServeFailed = std::function<void(const std::exception_ptr&)>;

// Starts the task on a strand of its own over `executor`, which must be the
// runtime's pool and not a strand (the serving would then wait behind its
// caller), and returns at once.
ServeHandle spawn_serve(boost::asio::any_io_executor executor, ServeTask task, ServeFailed on_failure);

}  // namespace vellumtide::folder_serve
