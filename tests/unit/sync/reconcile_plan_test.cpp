// The reconcile plan: what a pass derives from the listings and what ran,
// the retry schedule and the duration text of its log line.

#include "core/sync/reconcile_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/budget.hpp"
#include "tests/support/listings.hpp"

namespace vellumtide::reconcile_plan {
namespace {

using namespace std::chrono_literals;
using convex_client::ProjectSummary;
using convex_client::WorkspaceSummary;
using Strings = std::vector<std::string>;

using testing::project_summary;

// The id serves for both arguments, since these tests tell workspaces apart by id alone.
WorkspaceSummary workspace(std::string id) { return testing::workspace_summary(id, id); }

// The plan lists its items by pointer. Copying the ids out in plan order lets the tests compare
// the order as well as the contents.
template <class T>
Strings ids(const std::vector<const T*>& items) {
  Strings out;
  for (const T* item : items)
    out.push_back(item->id);
  return out;
}

// One listing covers each way a project can fare, so a project that lands in the wrong list breaks
// the exact comparisons at the end.
TEST(ReconcilePlan, DerivesRemovalsReslugsCandidatesAndNewWorkspaces) {
  const std::vector<ProjectSummary> projects = {
      project_summary("p1", "w1", "team", "home"),     // running, unchanged
      project_summary("p2", "w1", "team", "welcome"),  // running, slug changed: a reslug
      project_summary("p3", "w2", "lab2", "x"),        // its workspace slug changed: no reslug
      project_summary("p4", "w1", "team", "new"),      // new: a candidate
      project_summary("p5", "w1", "team", "late"),     // failed, inside its delay
      project_summary("p6", "w1", "team", "due"),      // failed, delay over
  };
  const std::vector<WorkspaceSummary> workspaces = {workspace("w1"), workspace("w2"), workspace("w4")};
  // p9 went together with its workspace w3, while p8 is gone from w1, which is still listed; both
  // count as removed projects.
  const std::vector<PreviousProject> previous = {
      {"p1", "w1", "team", "home"}, {"p2", "w1", "team", "old"}, {"p3", "w2", "lab", "x"},
      {"p9", "w3", "gone", "y"},    {"p8", "w1", "team", "z"},
  };
  const IdSet running = {"p1", "p2", "p3"};
  // w3 runs but is no longer listed, so it is removed; w4 is listed but does not run, so it is
  // new. The unsorted order is harmless to both results.
  const std::vector<std::string> running_ws = {"w3", "w1", "w2"};
  const Clock::MonoTime now = Clock::MonoTime{} + 100s;
  // The time of a retry is inclusive: at 100 s, p5 is due at 101 s and waits, while p6 is due at
  // exactly 100 s and becomes a candidate.
  const IdMap<EngineFailure> failures = {{"p5", {2, now + 1s}}, {"p6", {2, now}}};

  const Plan plan = make_plan({.projects = projects,
                               .workspaces = workspaces,
                               .previous = previous,
                               .running_projects = &running,
                               .running_workspaces = running_ws,
                               .failures = &failures,
                               .now = now});

  // Removals keep the order of the previous pass, so p9 comes before p8.
  EXPECT_EQ(plan.removed_projects, (Strings{"p9", "p8"}));
  EXPECT_TRUE(plan.removed_project_set.contains("p8"));
  EXPECT_EQ(plan.removed_workspaces, Strings{"w3"});
  // Only the project's own slug counts: p2 went from "old" to "welcome", whereas p3 kept "x" and
  // merely saw its workspace go from "lab" to "lab2".
  ASSERT_EQ(plan.reslugged.size(), 1u);
  EXPECT_EQ(plan.reslugged[0].project->id, "p2");
  EXPECT_EQ(plan.reslugged[0].old_slug, "old");
  EXPECT_EQ(ids(plan.candidates), (Strings{"p4", "p6"}));
  EXPECT_EQ(ids(plan.new_workspaces), Strings{"w4"});
  EXPECT_FALSE(plan.suppress_archive);
}

// Two empty listings at once look more like a failed answer than a real mass deletion, so they
// must not archive anything; one empty listing alongside a filled one is taken at its word.
TEST(ReconcilePlan, ArchivingIsSuppressedOnlyWhenBothListingsAreEmptyWhileSomethingRan) {
  const std::vector<ProjectSummary> one_project = {project_summary("p1", "w1", "team", "a")};
  const std::vector<WorkspaceSummary> one_workspace = {workspace("w1")};
  const std::vector<PreviousProject> previous = {{"p1", "w1", "team", "a"}};
  const std::vector<std::string> running_ws = {"w1"};
  struct Case {
    const char* name;
    bool projects, workspaces, previous, running;
    bool suppress;
  } cases[] = {
      {"both empty, projects ran", false, false, true, false, true},
      {"both empty, a workspace ran", false, false, false, true, true},
      {"both empty, nothing ran", false, false, false, false, false},
      {"only projects empty", false, true, true, true, false},
      {"only workspaces empty", true, false, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The running projects and the failures stay at their defaults in all five cases, so a plan
    // must also come out without them.
    Inputs in;
    if (c.projects)
      in.projects = one_project;
    if (c.workspaces)
      in.workspaces = one_workspace;
    if (c.previous)
      in.previous = previous;
    if (c.running)
      in.running_workspaces = running_ws;
    const Plan plan = make_plan(in);
    EXPECT_EQ(plan.suppress_archive, c.suppress);
    if (c.suppress) {
      // Each suppressing case had exactly one thing to lose, either the project p1 or the
      // workspace w1, so the two lists together hold one entry.
      EXPECT_EQ(plan.removed_projects.size() + plan.removed_workspaces.size(), 1u)
          << "what left is still removed, only not archived";
    }
  }
}

// The delay follows from the count before the new failure: a first failure may be retried at once,
// the second waits 30 s, and from the fifth on the wait stays at 900 s. The count stops at its
// 32-bit maximum, since wrapping to 0 would start the schedule over with no delay.
TEST(ReconcilePlan, TheRetryScheduleEscalatesAndSaturates) {
  const Clock::MonoTime now = Clock::MonoTime{} + 1000s;
  struct Case {
    std::uint32_t before;  // 0: no record
    std::uint32_t after;
    std::chrono::seconds delay;
  } cases[] = {
      {0, 1, 0s}, {1, 2, 30s}, {2, 3, 120s}, {3, 4, 300s}, {4, 5, 900s}, {9, 10, 900s},
      {4294967295u, 4294967295u, 900s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    EngineFailure previous{c.before, now};
    // A null pointer stands for a project that has not failed before. The new retry time is
    // counted from the time passed in.
    EngineFailure next = next_failure(c.before == 0 ? nullptr : &previous, now);
    EXPECT_EQ(next.fail_count, c.after);
    EXPECT_EQ(next.next_retry, now + c.delay);
  }
}

// Seconds are the largest unit, so 900 s is not turned into minutes. Fractions keep full
// nanosecond precision but lose trailing zeros, as in 1'500'000 ns giving "1.5ms", and a negative
// duration is written as zero.
TEST(ReconcilePlan, DurationsAreWrittenInTheLargestUnitBelowThem) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* text;
  } cases[] = {
      {29'999'999'000ns, "29.999999s"}, {30s, "30s"}, {900s, "900s"}, {1'000'000'001ns, "1.000000001s"},
      {999'999'999ns, "999.999999ms"}, {1'500'000ns, "1.5ms"}, {1ms, "1ms"}, {999'999ns, "999.999µs"},
      {1'000ns, "1µs"}, {999ns, "999ns"}, {0ns, "0ns"}, {-5s, "0ns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(duration_text(c.in), c.text);
  }
}

// A pass over thousands of projects must cost its listings, not their
// square.
TEST(ReconcilePlan, PlanningIsLinearInTheListing) {
  // Only make_plan lies between the two clock readings, and the clock counts this thread's CPU
  // time, so neither building the listings nor a busy machine distorts the growth.
  const double growth = testing::growth_of([](std::size_t n) {
    std::vector<ProjectSummary> projects;
    std::vector<PreviousProject> previous;
    std::vector<WorkspaceSummary> workspaces;
    std::vector<std::string> running_ws;
    IdSet running;
    IdMap<EngineFailure> failures;
    projects.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      projects.push_back(project_summary(fmt::format("p{}", i), fmt::format("w{}", i % 50), fmt::format("ws{}", i % 50),
                                 fmt::format("s{}", i)));
      // The retry time is left at zero so that no failure holds its project back; the sum checked
      // after the plan relies on that.
      if (i % 7 == 0)
        failures.emplace(projects.back().id, EngineFailure{1, {}});
      if (i % 2 == 0)
        running.insert(projects.back().id);
    }
    // The two lists are shifted by one: for n = 4000, w0 to w100 are listed and w1 to w101 run,
    // which gives one new and one removed workspace among a hundred matches.
    for (std::size_t i = 0; i < n / 40 + 1; ++i) {
      workspaces.push_back(workspace(fmt::format("w{}", i)));
      running_ws.push_back(fmt::format("w{}", i + 1));
    }
    // The previous pass equals the listing, so every project has to be looked up and matched, and
    // none is removed or reslugged.
    for (const ProjectSummary& p : projects)
      previous.push_back({p.id, p.workspace_id, p.workspace_slug, p.slug});
    const auto start = testing::ThreadCpuClock::now();
    Plan plan = make_plan({.projects = projects,
                           .workspaces = workspaces,
                           .previous = previous,
                           .running_projects = &running,
                           .running_workspaces = running_ws,
                           .failures = &failures});
    const auto spent = testing::ThreadCpuClock::now() - start;
    // Whatever does not run must be a candidate: for n = 4000 that is 2000 of each. It also keeps
    // the plan in use, so that the work cannot be optimized away.
    EXPECT_EQ(plan.candidates.size() + running.size(), n);
    return spent;
  }, 4'000);
  EXPECT_LT(growth, testing::kLinearGrowth);
}

}  // namespace
}  // namespace vellumtide::reconcile_plan
