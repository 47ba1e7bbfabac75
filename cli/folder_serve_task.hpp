#pragma once
// Lending a local folder to a remote agent run while a command runs: the
// serving is a background task beside the command, read-only, and reports
// its own failures on standard error, so the command never sees them.

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/backend/convex_client.hpp"

namespace vellumtide::cli {

// The handle of one serving task. Dropping it leaves the task running until
// it ends or the program exits; `abort` ends it without any output.
// Thread-safe.
class FolderServeHandle {
 public:
  struct State;
  explicit FolderServeHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void abort() const;
  bool finished() const;

 private:
  std::shared_ptr<State> state_;
};

// Starts serving `folder` to the run (`run_kind` selects the grant:
// "designSystem", "journey") and returns at once. A serving error prints
// "→ folder serve ended: {chain}" on standard error.
FolderServeHandle spawn_folder_serve(boost::asio::any_io_executor executor, convex_client::ConvexHttpClient client,
                                     std::string run_id, std::string run_kind, std::filesystem::path folder);

}  // namespace vellumtide::cli
