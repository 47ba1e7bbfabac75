#pragma once
// The steady state of `vellumtide sync` over its session: the reconcile
// pass on the session's engines, and the supervisor's way to start a root
// watcher.

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "cli/sync/sync_session.hpp"
#include "cli/sync/sync_supervisor.hpp"

namespace vellumtide::cli {

// Spacing of the reconcile passes; the first comes one interval after
// start-up.
inline constexpr std::chrono::seconds kReconcileInterval{30};

// One reconcile pass over the session (the sync command's task only).
boost::asio::awaitable<void> reconcile_session(SyncSession& session);

// The supervisor's settings for the session: root watchers start on its
// executor.
SupervisorOptions supervisor_options(const SyncSession& session);

// Spawns the supervisor into the session's supervisor group; `stop_all` ends
// it once the engines have stopped.
void start_supervisor(SyncSession& session);

}  // namespace vellumtide::cli
