// The wait of `project status --wait`: which reports count as fresh, and
// the verdict they give, on scripted listings and a clock the pauses move.

#include "cli/waits/project_render_wait.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"

namespace vellumtide::cli::wait {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using RenderKind = ProjectRenderOutcome::Kind;
using convex_client::StateRenderParseError;

using Rows = std::vector<StateRenderStatusRow>;

// Leaves both error fields unset, so a wait that finds this row fresh and no fresh erroring row
// beside it ends with `Clean`.
StateRenderStatusRow clean(std::string state, double at) {
  return {.state_id = std::move(state), .parse_error = std::nullopt, .runtime_error = std::nullopt, .reported_at = at};
}
// Adds a parse error to a row from `clean` and leaves the runtime error unset. The message comes
// back in the failure line checked by the progress test; the line number does not.
StateRenderStatusRow broken(std::string state, double at) {
  StateRenderStatusRow row = clean(std::move(state), at);
  row.parse_error = StateRenderParseError{.message = "Unexpected token", .line = 3.0, .column = std::nullopt};
  return row;
}

// What one scripted wait left behind. `lines` holds progress and status text in one sequence, so a
// test can check their order against each other; `listings` counts fetches, the baseline included.
struct RenderWaitRun {
  ProjectRenderOutcome outcome{RenderKind::TimedOut};
  std::vector<std::string> lines;
  std::size_t listings = 0;
};

// The first listing is the baseline; each later one takes the next script
// entry, the last repeating.
RenderWaitRun run_wait(const std::vector<Rows>& listings, std::optional<std::string> state = std::nullopt,
             std::chrono::seconds limit = 10s) {
  // Moves only when the sleeper advances it, so a ten-second limit is reached without real waiting
  // and reads take no time.
  FixedClock clock;
  RenderWaitRun run;
  RowsFetcher fetch = [&]() -> asio::awaitable<Rows> {
    // Clamps the index to the last entry: with two listings, calls 0, 1, 2, 3 return entries 0, 1,
    // 1, 1. The script must hold at least one listing, since there is no entry to repeat
    // otherwise.
    std::size_t at = std::min(run.listings, listings.size() - 1);
    ++run.listings;
    co_return listings[at];
  };
  runtime::Runtime rt{1};
  // The lambda is called at once and its closure is a temporary. It lives to the end of this full
  // expression, and `block_on` returns only after the coroutine is done, so the captured
  // references stay valid throughout.
  rt.block_on([&]() -> asio::awaitable<void> {
    std::function<void(const std::string&)> progress = [&](const std::string& line) { run.lines.push_back(line); };
    // The status line shows as a line of its own, cleared as "(cleared)".
    StatusLine::Redraw status = [&](std::string_view text) {
      run.lines.push_back(text.empty() ? std::string("(cleared)") : std::string(text));
    };
    // Stands in for the real pause: it advances the clock by the requested time and completes
    // without suspending.
    RunPoll::Sleeper sleeper = [&](std::chrono::nanoseconds d) -> asio::awaitable<void> {
      clock.advance(d);
      co_return;
    };
    run.outcome =
        co_await wait_for_project_render(fetch, clock, limit, state, progress, std::move(status), std::move(sleeper));
  }());
  return run;
}

TEST(ProjectRenderWait, FreshReportsAndVanishedStates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* why;
    std::vector<Rows> listings;
    std::optional<std::string> state;
    RenderKind outcome;
    std::string failed_state;
  };
  // With the default limit of 10 s, a case expecting `TimedOut` shows that no poll up to the limit
  // took its rows as fresh. The last listing repeats, so such a row is offered again on each later
  // poll and still has to be refused.
  const Case cases[] = {
      {"an empty baseline ends on the first row", {{}, {clean("home", 1)}}, std::nullopt, RenderKind::Clean, ""},
      {"an empty baseline and an erroring first row", {{}, {broken("home", 1)}}, std::nullopt, RenderKind::Failed, "home"},
      {"an unchanged report is never fresh, errors or not", {{broken("home", 5)}}, std::nullopt, RenderKind::TimedOut, ""},
      {"a newer report is fresh", {{broken("home", 5)}, {broken("home", 5)}, {clean("home", 6)}}, std::nullopt,
       RenderKind::Clean, ""},
      {"an older report is not fresh", {{clean("home", 5)}, {broken("home", 4)}}, std::nullopt, RenderKind::TimedOut, ""},
      {"NaN is never fresh", {{clean("home", 5)}, {broken("home", nan)}}, std::nullopt, RenderKind::TimedOut, ""},
      {"against a NaN baseline nothing is fresh either", {{clean("home", nan)}, {broken("home", 9)}}, std::nullopt,
       RenderKind::TimedOut, ""},
      {"a new state is fresh", {{clean("home", 5)}, {clean("home", 5), broken("cart", 1)}}, std::nullopt,
       RenderKind::Failed, "cart"},
      {"the first fresh erroring row wins over a fresh clean one",
       {{clean("a", 1), clean("b", 1)}, {clean("a", 2), broken("b", 2)}}, std::nullopt, RenderKind::Failed, "b"},
      {"a vanished state ends clean", {{clean("home", 5), clean("cart", 5)}, {clean("home", 5)}}, std::nullopt,
       RenderKind::Clean, ""},
      {"unless a fresh erroring row is seen in the same poll",
       {{clean("home", 5), clean("cart", 5)}, {broken("home", 6)}}, std::nullopt, RenderKind::Failed, "home"},
      {"the state filter ignores other states", {{clean("home", 5)}, {clean("home", 5), broken("cart", 9)}},
       std::string("home"), RenderKind::TimedOut, ""},
      {"a vanished state outside the filter does not count", {{clean("home", 5), clean("cart", 5)},
       {clean("home", 5)}}, std::string("home"), RenderKind::TimedOut, ""},
      {"the filtered state reported anew", {{clean("home", 5)}, {broken("cart", 9), clean("home", 7)}},
       std::string("home"), RenderKind::Clean, ""},
      {"a later baseline row of one state replaces the earlier",
       {{clean("home", 1), clean("home", 5)}, {broken("home", 3)}}, std::nullopt, RenderKind::TimedOut, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    RenderWaitRun run = run_wait(c.listings, c.state);
    EXPECT_EQ(run.outcome.kind, c.outcome);
    // The failure is set for `Failed` outcomes; the assertion stops the test before an empty one
    // is dereferenced.
    if (c.outcome == RenderKind::Failed) {
      ASSERT_TRUE(run.outcome.failure);
      EXPECT_EQ(run.outcome.failure->state_id, c.failed_state);
    }
  }
}

TEST(ProjectRenderWait, ProgressLinesAndTheLimit) {
  // The single listing serves as baseline and as each later read, so nothing becomes fresh and the
  // wait runs its full 3 s.
  RenderWaitRun waited = run_wait({{clean("home", 5)}}, std::nullopt, 3s);
  EXPECT_EQ(waited.outcome.kind, RenderKind::TimedOut);
  // The notice once, after a second; no read once the limit is reached.
  // Between reads the status line, cleared before the next read.
  const std::string cleared = "(cleared)";
  // Six reads at 0, 0.5, 1, 1.5, 2 and 2.5 s give six status lines showing whole seconds 0, 0, 1,
  // 1, 2, 2, with the spinner one frame further each time. The notice falls between the third and
  // fourth, after the clearing, so it does not land on a drawn status line.
  EXPECT_EQ(waited.lines, (std::vector<std::string>{
                              "⠋ waiting for a render report (0s)", cleared, "⠙ waiting for a render report (0s)",
                              cleared, "⠹ waiting for a render report (1s)", cleared,
                              "→ waiting for daemon or browser to surface state-render signal…\n",
                              "⠸ waiting for a render report (1s)", cleared, "⠼ waiting for a render report (2s)",
                              cleared, "⠴ waiting for a render report (2s)", cleared}));
  EXPECT_EQ(waited.listings, 1u + 6u);  // baseline, then reads at 0, 0.5 ... 2.5 s

  // The first read after the baseline already decides, so no status line or notice is printed
  // before the verdict.
  RenderWaitRun failed = run_wait({{}, {broken("home", 1)}});
  EXPECT_EQ(failed.lines, (std::vector<std::string>{"✗ state `home`: failed\n  parse: Unexpected token\n"}));
  // A verdict without failure names the filter, not the row that ended the wait: the same row
  // gives `home` here and `(project)` below, where no filter is set.
  EXPECT_EQ(run_wait({{}, {clean("home", 1)}}, std::string("home")).lines,
            (std::vector<std::string>{"✓ home: clean\n"}));
  EXPECT_EQ(run_wait({{}, {clean("home", 1)}}).lines, (std::vector<std::string>{"✓ (project): clean\n"}));
}

}  // namespace
}  // namespace vellumtide::cli::wait
