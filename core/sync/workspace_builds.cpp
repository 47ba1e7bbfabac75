// Validation runs after YAML edits, and the per-slug scheduling of live
// builds: settling, one build in flight with one follow-up queued, back-off
// after failures, and the process-wide permits.

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/sync/workspace_engine_detail.hpp"
#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::workspace_sync_engine {

namespace asio = boost::asio;
using detail::is_cancelled;
using detail::log;
using detail::unless_cancelled;

// ---- Validation ----

void WorkspaceSyncEngine::schedule_validate(std::string slug, std::string yaml) {
  // Registered here, before the run exists, so the newest request is always
  // the one that survives.
  auto cancel = std::make_shared<CancelCell>();
  {
    auto tasks = locks::lock_recover(validate_tasks_);
    auto& registered = (*tasks)[slug];
    if (registered)
      registered->request();
    registered = cancel;
  }
  spawn(validation_run(shared_from_this(), std::move(slug), std::move(yaml), std::move(cancel)));
}

asio::awaitable<void> WorkspaceSyncEngine::validation_run(std::shared_ptr<WorkspaceSyncEngine> engine,
                                                          std::string slug, std::string yaml,
                                                          std::shared_ptr<CancelCell> cancel) {
  const bool waited = co_await unless_cancelled(engine->sleep(Wait::Validate, engine->timings_.validate_delay), *cancel);
  if (!waited)
    co_return;
  co_await unless_cancelled(engine->run_validation_now(std::move(slug), std::move(yaml)), *cancel);
}

asio::awaitable<void> WorkspaceSyncEngine::run_validation_now(std::string slug, std::string yaml) {
  const std::optional<HeldDs> known = held_for_slug(slug);
  if (!known)
    co_return;

  std::optional<ValidationOutcome> bounded = co_await validate_bounded(std::move(yaml));
  if (!bounded)
    co_return;  // the engine stopped
  const ValidationOutcome& outcome = *bounded;
  if (const auto* failure = std::get_if<std::string>(&outcome)) {
    log().warn("[ws:{}] validator infra failure for {}: {}", workspace_id, slug, *failure);
    co_return;
  }

  DesignSystemStatus status = std::get<ValidationResult>(outcome).into_status("daemon-watcher", now_ms());
  try {
    co_await client.update_design_system_status(known->row.id, status);
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    log().warn("[ws:{}] publishing status for {} failed: {}", workspace_id, slug, format_chain(e));
    co_return;
  }
  {
    auto entries = locks::lock_recover(known_);
    if (auto it = entries->find(slug); it != entries->end())
      it->second.status = std::make_shared<const DesignSystemStatus>(std::move(status));
  }
  // Not awaited: a burst of verdicts is written once, after the last.
  request_documents({}, " rewrite after validate");
}

// ---- Live builds ----

std::chrono::milliseconds build_wait(std::uint32_t failures, BuildTrigger trigger, const Timings& timings) {
  if (failures < 3 || trigger == BuildTrigger::Manual)
    return timings.build_settle;
  if (failures >= 12)
    return timings.build_backoff_max;
  return std::min(timings.build_settle * (std::int64_t{1} << (failures - 2)), timings.build_backoff_max);
}

void WorkspaceSyncEngine::schedule_live_build_with(std::string slug, BuildTrigger trigger) {
  auto cancel = std::make_shared<CancelCell>();
  {
    auto slots = locks::lock_recover(build_slots_);
    auto it = slots->find(slug);
    if (it != slots->end()) {
      if (auto* in_flight = std::get_if<BuildInFlight>(&it->second)) {
        if (!in_flight->follow_up_queued) {
          in_flight->follow_up_queued = true;
          log().debug("[ws:{}] queued follow-up build for {} (current build still in flight)", workspace_id, slug);
        }
        return;
      }
      // A newer request restarts the wait, with its own trigger.
      std::get<BuildWaiting>(it->second).cancel->request();
    }
    slots->insert_or_assign(slug, BuildWaiting{cancel});
  }
  spawn(build_task(shared_from_this(), std::move(slug), trigger, std::move(cancel)));
}

bool WorkspaceSyncEngine::build_pending(const std::string& slug) {
  return locks::lock_recover(build_slots_)->contains(slug);
}

namespace {

// The pull that closes the first-build race; its failure is only logged.
asio::awaitable<void> pull_before_first_build(WorkspaceSyncEngine& engine, const std::string& slug) {
  try {
    co_await engine.pull_and_apply();
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    log().warn("[ws:{}] pull_now before first build of {} failed: {}", engine.workspace_id, slug, format_chain(e));
  }
}

struct BuildFailed {
  std::string text;
};

using BuildResult = std::variant<BuildOutcome, BuildFailed>;

// Boxed, so the race gives back the whole result as one alternative.
struct Built {
  BuildResult result;
};

// A failed build is a result too, so the race below ends with it rather
// than wait for the deadline.
asio::awaitable<Built> build_result(Services& services, std::shared_ptr<WorkspaceSyncEngine> engine,
                                    std::string slug) {
  // Named, not built inside the co_return: g++ 12 frees such a temporary
  // too early.
  Built built;
  try {
    built.result = co_await services.run_live_build(std::move(engine), std::move(slug));
  } catch (const std::exception& e) {
    if (is_cancelled(e))
      throw;
    built.result = BuildFailed{format_chain(e)};
  }
  co_return built;
}

// Takes a permit, then builds within the deadline; a stop of the engine
// cancels either wait.
asio::awaitable<BuildResult> bounded_build(std::shared_ptr<WorkspaceSyncEngine> engine, std::string slug,
                                           BuildTrigger trigger) {
  WorkLease lease(*engine);
  if (lease.cell().requested())
    co_return BuildOutcome{BuildCancelled{}};
  // A cell of its own: a cell is waited on once (a wait that lost its race
  // may still hold the cell's wake-up).
  runtime::Semaphore::Permit permit;
  {
    WorkLease waiting(*engine);
    namespace build_loop = live_source::build_loop;
    auto granted = co_await runtime::race(
        build_loop::take_build_permit(trigger == BuildTrigger::Manual, build_loop::build_permits(),
                                      build_loop::manual_permits()),
        waiting.cell().wait());
    if (granted.index() == 1)
      co_return BuildOutcome{BuildCancelled{}};
    permit = std::move(std::get<0>(granted));
  }
  const auto timeout = engine->timings().build_timeout;
  Services& services = engine->services();
  auto bounded = runtime::race(build_result(services, engine, std::move(slug)), runtime::sleep_for(timeout));
  auto raced = co_await runtime::race(std::move(bounded), lease.cell().wait());
  if (raced.index() == 1)
    co_return BuildOutcome{BuildCancelled{}};
  auto& built = std::get<0>(raced);
  if (built.index() == 1)
    co_return BuildFailed{fmt::format("build failed: no end within {} ms; it was stopped", timeout.count())};
  co_return std::move(std::get<0>(built).result);
}

}  // namespace

asio::awaitable<void> WorkspaceSyncEngine::build_task(std::shared_ptr<WorkspaceSyncEngine> engine, std::string slug,
                                                      BuildTrigger trigger, std::shared_ptr<CancelCell> cancel) {
  const std::string& id = engine->workspace_id;

  // 1-3. Settle, or back off after repeated failures of automatic builds.
  std::uint32_t failures = 0;
  {
    auto counts = locks::lock_recover(engine->build_failures_);
    if (auto it = counts->find(slug); it != counts->end())
      failures = it->second;
  }
  const auto wait = build_wait(failures, trigger, engine->timings_);
  if (trigger == BuildTrigger::Watch && failures >= 3)
    log().info("[ws:{}] backoff active for {}: {} consecutive failures, next attempt in {}s", id, slug, failures,
               std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  const bool waited = co_await unless_cancelled(engine->sleep(Wait::BuildSettle, wait), *cancel);
  if (!waited)
    co_return;

  // 4. A slug the engine has not seen yet: pull once first.
  if (!engine->held_for_slug(slug)) {
    log().debug("[ws:{}] `known` missing slug `{}` pre-build — forcing pull_now to close the first-build race", id,
                slug);
    const bool pulled = co_await unless_cancelled(pull_before_first_build(*engine, slug), *cancel);
    if (!pulled)
      co_return;
  }

  // 5. Claim the slot; from here on no request can cancel this build.
  {
    auto slots = locks::lock_recover(engine->build_slots_);
    auto it = slots->find(slug);
    if (cancel->requested() || it == slots->end())
      co_return;
    it->second = BuildInFlight{};
  }
  log().debug("[ws:{}] {} waiting for a build slot ({})", id, slug, to_string(trigger));

  // 7-9. Take a permit, build within the deadline, and record the outcome;
  // a stop of the engine cancels the wait or the build.
  const std::variant<BuildOutcome, BuildFailed> result = co_await bounded_build(engine, slug, trigger);
  if (const auto* failed = std::get_if<BuildFailed>(&result)) {
    {
      auto counts = locks::lock_recover(engine->build_failures_);
      auto& count = (*counts)[slug];
      if (count != UINT32_MAX)
        ++count;
    }
    log().warn("[ws:{}] local build failed for {}: {}", id, slug, failed->text);
  } else if (const auto* cancelled = std::get_if<BuildCancelled>(&std::get<BuildOutcome>(result))) {
    if (cancelled->by_shutdown)
      log().info("[ws:{}] local build cancelled by tray shutdown for {}", id, slug);
    else
      log().info("[ws:{}] local build cancelled for {} (the engine stopped)", id, slug);
  } else {
    const bool had_count = locks::lock_recover(engine->build_failures_)->erase(slug) > 0;
    if (had_count && failures >= 3)
      log().info("[ws:{}] backoff cleared for {} after {} prior failures", id, slug, failures);
    const BuildOutcome& outcome = std::get<BuildOutcome>(result);
    if (const auto* published = std::get_if<BuildPublished>(&outcome))
      log().info("[ws:{}] local build published {} hash={} js={}B css={}B", id, slug,
                 published->content_hash.substr(0, 8), published->js_bytes, published->css_bytes.value_or(0));
    else
      log().debug("[ws:{}] local build no-op (bytes unchanged) for {}", id, slug);
  }

  // 10-11. Free the slot; a request that came meanwhile builds next.
  bool follow_up = false;
  {
    auto slots = locks::lock_recover(engine->build_slots_);
    if (auto it = slots->find(slug); it != slots->end()) {
      if (const auto* in_flight = std::get_if<BuildInFlight>(&it->second))
        follow_up = in_flight->follow_up_queued;
      slots->erase(it);
    }
  }
  if (follow_up) {
    log().info("[ws:{}] firing queued follow-up build for {}", id, slug);
    engine->schedule_live_build_with(slug, trigger);
  }
}

}  // namespace vellumtide::workspace_sync_engine
