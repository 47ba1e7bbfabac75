/*
 * Writes the log lines of the reconcile pass, so that the templates in the header need no logging
 * headers themselves.
 */
#include "cli/sync/sync_reconcile.hpp"

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "cli/sync/sync_log.hpp"

namespace vellumtide::cli::reconcile_detail {

void log_listing_failed(std::string_view what, const std::exception& error) {
  sync_log()->warn("reconcile: listing {} failed (skipping tick): {}", what, format_chain(error));
}

// The pass calls this before its loops erase anything from the known maps, so the counts show what
// was running when the empty listings came.
void log_empty_listings(std::size_t known_projects, std::size_t known_workspaces) {
  sync_log()->warn(
      "reconcile: fetch returned zero projects and zero workspaces while {} projects / {} workspaces were live — "
      "suppressing archive this tick",
      known_projects, known_workspaces);
}

void log_moved(const std::string& project_id, const std::string& old_slug, const std::string& new_slug) {
  sync_log()->info("sync: moved reslugged project {} folder {} → {}", project_id, old_slug, new_slug);
}

// Takes an exception_ptr because the failure reaches the caller as a field of the move's outcome,
// not inside a catch block.
void log_move_failed(const std::string& project_id, const std::string& old_slug, const std::string& new_slug,
                     const std::exception_ptr& error) {
  sync_log()->error("sync: moving reslugged project {} folder {} → {} failed: {} — keeping it on the old folder for now",
               project_id, old_slug, new_slug, format_chain(error));
}

}  // namespace vellumtide::cli::reconcile_detail
