#pragma once
// What one reconcile pass has to do, derived from the two backend listings
// and what ran before it: projects and workspaces that left, projects whose
// slug changed, projects to start, workspaces to start, and whether an empty
// listing must not archive anything. Pure and linear in the listings (hash
// sets throughout), so a pass over thousands of projects costs its listings
// and little else. Both `vellumtide sync` and the desktop app plan with it.
//
// It also holds the start-failure record and its retry schedule, which
// decide whether a listed project is tried in this pass.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"

namespace vellumtide::reconcile_plan {

// Hash sets and maps of ids that a string_view looks up without a copy.
struct IdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>{}(id); }
};
using IdSet = std::unordered_set<std::string, IdHash, std::equal_to<>>;
template <class T>
using IdMap = std::unordered_map<std::string, T, IdHash, std::equal_to<>>;

// A project whose engine failed to start: not tried again before
// `next_retry`.
struct EngineFailure {
  std::uint32_t fail_count = 0;  // consecutive failed starts, saturating
  Clock::MonoTime next_retry{};

  bool operator==(const EngineFailure&) const = default;
};

// The wait after the `fail_count`-th failed start in a row: 0 s, 30 s,
// 120 s, 300 s, then 900 s for every later one.
std::chrono::seconds retry_delay(std::uint32_t fail_count);

// The record after one more failed start at `now`.
EngineFailure next_failure(const EngineFailure* previous, Clock::MonoTime now);

// A duration as the log lines write it: seconds with up to nine decimals
// ("29.999999s", "30s"), below one second in "ms", "µs" or "ns" ("1.5ms",
// "0ns"); trailing zeros of the fraction dropped.
std::string duration_text(std::chrono::nanoseconds duration);

// What ran before the pass, one per project: the previous rows of the app,
// the known projects of `sync`.
struct PreviousProject {
  std::string_view id;
  std::string_view workspace_id;
  std::string_view workspace_slug;
  std::string_view slug;
};

struct Inputs {
  std::span<const convex_client::ProjectSummary> projects;      // listing order
  std::span<const convex_client::WorkspaceSummary> workspaces;  // listing order
  std::span<const PreviousProject> previous;
  // Project ids with a running engine; a listed one is no candidate.
  const IdSet* running_projects = nullptr;
  // Workspace ids with a running engine, in their order.
  std::span<const std::string> running_workspaces;
  // Start failures by project id (none: no retry schedule); a project whose
  // `next_retry` is later than `now` is no candidate.
  const IdMap<EngineFailure>* failures = nullptr;
  Clock::MonoTime now{};
};

// A listed project that kept its workspace slug but changed its own.
struct Reslug {
  const convex_client::ProjectSummary* project;
  std::string old_slug;
};

// Pointers point into the inputs' listings; ids are copies.
struct Plan {
  IdSet listed_projects;
  IdSet listed_workspaces;
  // Previous projects no longer listed, in previous order.
  std::vector<std::string> removed_projects;
  IdSet removed_project_set;
  // Running workspaces no longer listed, in running order.
  std::vector<std::string> removed_workspaces;
  IdSet removed_workspace_set;
  std::vector<Reslug> reslugged;                                     // listing order
  std::vector<const convex_client::ProjectSummary*> candidates;      // listing order
  std::vector<const convex_client::WorkspaceSummary*> new_workspaces;  // listing order
  // Both listings empty while something ran: looks like a backend hiccup
  // more than a user who deleted everything, so engines stop but no folder
  // moves.
  bool suppress_archive = false;
};

Plan make_plan(const Inputs& inputs);

}  // namespace vellumtide::reconcile_plan
