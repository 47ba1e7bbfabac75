/*
 * Works out what a reconcile pass has to do without doing it: make_plan compares the listed
 * projects and workspaces with the previous and running ones and sorts out the removed, renamed,
 * startable and new. next_failure sets the retry time that make_plan then honours, and
 * duration_text formats elapsed times. The plan points into the listed projects and workspaces, so
 * these must outlive it.
 */
#include "core/sync/reconcile_plan.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace vellumtide::reconcile_plan {

namespace {

// "<whole>.<fraction>" with the fraction's `digits` digits, trailing zeros
// dropped, then the unit.
std::string with_fraction(std::uint64_t whole, std::uint64_t fraction, int digits, std::string_view unit) {
  if (fraction == 0)
    return fmt::format("{}{}", whole, unit);
  // Zero padding keeps the place value: 1,050,000 ns has whole 1 and fraction 50000, padded to
  // 050000 and trimmed to give 1.05ms; unpadded it would read 1.5ms.
  std::string decimals = fmt::format("{:0{}}", fraction, digits);
  while (!decimals.empty() && decimals.back() == '0')
    decimals.pop_back();
  return fmt::format("{}.{}{}", whole, decimals, unit);
}

}  // namespace

std::chrono::seconds retry_delay(std::uint32_t fail_count) {
  static constexpr std::array<std::chrono::seconds, 5> kDelays{
      std::chrono::seconds(0), std::chrono::seconds(30), std::chrono::seconds(120), std::chrono::seconds(300),
      std::chrono::seconds(900)};
  // Counts 0 and 1 both give no delay, 2 gives 30 s, and from 5 on it stays at 900 s; the cap also
  // keeps the index inside the table.
  const std::uint32_t index = std::min<std::uint32_t>(fail_count == 0 ? 0 : fail_count - 1, 4);
  return kDelays[index];
}

EngineFailure next_failure(const EngineFailure* previous, Clock::MonoTime now) {
  std::uint32_t count = 1;
  // The count stops at its maximum, since wrapping to 0 would turn the longest delay into none.
  if (previous)
    count = previous->fail_count == std::numeric_limits<std::uint32_t>::max() ? previous->fail_count
                                                                               : previous->fail_count + 1;
  return EngineFailure{count, now + retry_delay(count)};
}

std::string duration_text(std::chrono::nanoseconds duration) {
  const std::uint64_t nanos = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  if (nanos >= 1'000'000'000)
    return with_fraction(nanos / 1'000'000'000, nanos % 1'000'000'000, 9, "s");
  if (nanos >= 1'000'000)
    return with_fraction(nanos / 1'000'000, nanos % 1'000'000, 6, "ms");
  if (nanos >= 1'000)
    return with_fraction(nanos / 1'000, nanos % 1'000, 3, "µs");
  return fmt::format("{}ns", nanos);
}

Plan make_plan(const Inputs& in) {
  Plan plan;
  plan.listed_projects.reserve(in.projects.size());
  for (const convex_client::ProjectSummary& project : in.projects)
    plan.listed_projects.insert(project.id);
  plan.listed_workspaces.reserve(in.workspaces.size());
  for (const convex_client::WorkspaceSummary& workspace : in.workspaces)
    plan.listed_workspaces.insert(workspace.id);

  // The first previous entry of an id is the one a reslug compares with.
  std::unordered_map<std::string_view, const PreviousProject*> previous_by_id;
  previous_by_id.reserve(in.previous.size());
  for (const PreviousProject& entry : in.previous) {
    previous_by_id.try_emplace(entry.id, &entry);
    // The set insert guards the list, so an id that occurs twice in the previous entries is
    // reported removed once.
    if (!plan.listed_projects.contains(entry.id) && plan.removed_project_set.emplace(entry.id).second)
      plan.removed_projects.emplace_back(entry.id);
  }
  std::unordered_set<std::string_view> running_workspaces;
  running_workspaces.reserve(in.running_workspaces.size());
  for (const std::string& id : in.running_workspaces) {
    running_workspaces.insert(id);
    if (!plan.listed_workspaces.contains(id) && plan.removed_workspace_set.insert(id).second)
      plan.removed_workspaces.push_back(id);
  }

  // Empty listings while something was known raise this flag; the removed lists are filled all the
  // same, so they must be read together with it.
  plan.suppress_archive =
      in.projects.empty() && in.workspaces.empty() && (!in.previous.empty() || !in.running_workspaces.empty());

  for (const convex_client::ProjectSummary& project : in.projects) {
    if (auto held = previous_by_id.find(project.id); held != previous_by_id.end()) {
      const PreviousProject& before = *held->second;
      // Checked before the skips below, so a running or backed-off project is reported too; one
      // whose workspace slug also changed is not counted as a reslug.
      if (before.workspace_slug == project.workspace_slug && before.slug != project.slug)
        plan.reslugged.push_back(Reslug{&project, std::string(before.slug)});
    }
    if (in.running_projects && in.running_projects->contains(project.id))
      continue;
    if (in.failures) {
      // A retry time equal to now is due, so a first failure, with its zero delay, does not hold
      // the project back.
      if (auto failed = in.failures->find(project.id); failed != in.failures->end() && failed->second.next_retry > in.now)
        continue;
    }
    plan.candidates.push_back(&project);
  }
  for (const convex_client::WorkspaceSummary& workspace : in.workspaces) {
    if (!running_workspaces.contains(workspace.id))
      plan.new_workspaces.push_back(&workspace);
  }
  return plan;
}

}  // namespace vellumtide::reconcile_plan
