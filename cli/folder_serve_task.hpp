#pragma once
// Lending a local folder to a remote agent run while a command runs: the
// core's background serving, read-only, reporting its own failures on
// standard error, so the command never sees them.

#include <filesystem>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/backend/convex_client.hpp"
#include "core/serve/folder_serve_task.hpp"

namespace vellumtide::cli {

using FolderServeHandle = folder_serve::ServeHandle;

// Starts serving `folder` to the run (`run_kind` selects the grant:
// "designSystem", "journey") and returns at once; `executor` may be the
// command's strand. A serving error prints "→ folder serve ended: {chain}"
// on standard error.
FolderServeHandle spawn_folder_serve(boost::asio::any_io_executor executor, convex_client::ConvexHttpClient client,
                                     std::string run_id, std::string run_kind, std::filesystem::path folder);

}  // namespace vellumtide::cli
