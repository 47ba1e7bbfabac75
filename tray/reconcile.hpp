#pragma once
// The desktop app's reconcile pass: lists the user's workspaces and
// projects and starts, stops, moves and archives engines so the sync folder
// follows them, then publishes the rows the window shows. The steps shared
// with `vellumtide sync` (engine starts and stops, claims, archives, reslug
// moves, the plan) are core/sync/sync_host and core/sync/reconcile_plan;
// this module is the app's sequencing, locks and texts around them.
//
// Threads: a pass runs on the app's runtime, serialised on
// `AppState::reconcile_lock`; it takes `inner` only for short sections and
// never across an engine start or stop, a backend call or a file operation.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/base/json.hpp"
#include "core/sync/sync_host.hpp"
#include "tray/event_sink.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray {

// What a pass hands its engine starters.
struct PassContext {
  std::filesystem::path root;
  convex_client::ConvexHttpClient client;
  std::string session_id;
  boost::asio::any_io_executor executor;  // not a strand
  std::shared_ptr<EventSink> sink;        // null: the workspace engines get no emitter
};

// The real starters: a project start throws its error (the pass logs and
// records it); a workspace start logs its failures with the app's texts and
// gets the state-change emitter when there is a sink.
sync_host::Starters real_starters(const PassContext& context);

// The result of "billing/queries:getWorkspaceWritabilityForCurrentUser".
struct WorkspaceWritability {
  bool writable = true;
  bool caller_can_write = true;
  std::optional<std::string> owner_email_hint;  // the first expired owner's address

  bool operator==(const WorkspaceWritability&) const = default;
};

// Reads the query's reply: an object (`writable` required, `callerCanWrite`
// default true, `expiredOwnerEmails` default empty; other keys ignored) or
// an array of those values in that order (one to three elements).
WorkspaceWritability read_workspace_writability(const json::Json& value);

// Time the pass held `inner`, for the benchmark.
struct PassStats {
  std::chrono::nanoseconds inner_held{0};
  std::size_t inner_sections = 0;
};

// One pass. Fails only before any engine work: "no folder set", "not signed
// in", "creating {root}", the sync folder's lock held by another program,
// "listing workspaces", "listing accessible projects", "loading daemon
// session id"; every later failure is logged and the pass goes on. A folder
// change or sign-out noticed at the project phase or the merge ends it with
// success, stopping what it started.
boost::asio::awaitable<void> reconcile_projects_inner(AppState& state, PassStats* stats = nullptr);

// One pass, its outcome recorded: `projects_loaded` and `startup` ready
// either way; on failure `projects_error` holds the error's chain, on
// success it is cleared and `last_sync_at_ms` advanced. Returns (throws) the
// pass's outcome. Logs nothing itself.
boost::asio::awaitable<void> reconcile_projects(AppState& state);

// Stops everything, sets the folder (without bumping the generation a
// second time) and runs one pass; its result is the pass's.
boost::asio::awaitable<void> start_engines(AppState& state, std::filesystem::path folder);

}  // namespace vellumtide::tray
