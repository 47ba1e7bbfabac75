#include "cli/folder_serve_task.hpp"

#include <fmt/format.h>

#include "cli/output.hpp"
#include "cli/sync/sync_session.hpp"
#include "core/base/error.hpp"

namespace vellumtide::cli {

FolderServeHandle spawn_folder_serve(boost::asio::any_io_executor executor, convex_client::ConvexHttpClient client,
                                     std::string run_id, std::string run_kind, std::filesystem::path folder) {
  // On the runtime's pool, not inside the command's strand, so serving and
  // the command's waits run side by side.
  return folder_serve::spawn_serve(
      unstranded(executor),
      {.client = std::move(client), .run_id = std::move(run_id), .run_kind = std::move(run_kind),
       .folder = std::move(folder)},
      [](const std::exception_ptr& error) { print_err(fmt::format("→ folder serve ended: {}\n", format_chain(error))); });
}

}  // namespace vellumtide::cli
