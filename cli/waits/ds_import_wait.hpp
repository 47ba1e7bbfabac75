#pragma once
// Design-system import runs: a cloud agent turns a repository or a served
// checkout into a design system, parks it for review ("idle"), and publishes
// it on request ("done"), or fails. These are the reads, the wait, the
// printer and the publish the `design-system import` commands share. Human
// text goes to standard error, JSON to standard output; a missing (3),
// failed (1) or overdue (124) run ends the process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/waits/run_waits.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/json.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::cli {

// The run, or "→ run not found: {}" and exit 3.
boost::asio::awaitable<convex_client::DesignSystemImportRun> ds_import_require_run(
    const convex_client::ConvexHttpClient& client, std::string run_id);

json::Json ds_import_status_json(const convex_client::DesignSystemImportRun& run);
std::string ds_import_status_text(const convex_client::DesignSystemImportRun& run);
void emit_ds_import_status(const convex_client::DesignSystemImportRun& run, bool json,
                           const RunOutput& output = RunOutput::standard());

// Returns at "done", or at "idle" when `idle_ends` (every wait but the one
// after a publish).
boost::asio::awaitable<void> ds_import_wait_for_terminal(const convex_client::ConvexHttpClient& client,
                                                         RunWaitRequest request, bool idle_ends);
// The same over any read (none: missing), output and clock.
boost::asio::awaitable<void> ds_import_wait(RunFetch<convex_client::DesignSystemImportRun> fetch,
                                            RunWaitRequest request, bool idle_ends, RunOutput output,
                                            RunWaitTimings timings);

// Publishes the staged run into its workspace, serving `folder` to it first
// (for a folder import; the serving lasts until the program exits), then
// waits for "done" when `wait`.
boost::asio::awaitable<void> ds_import_publish_and_wait(const convex_client::ConvexHttpClient& client,
                                                        RunWaitRequest request,
                                                        std::optional<std::filesystem::path> folder, bool wait);

}  // namespace vellumtide::cli
