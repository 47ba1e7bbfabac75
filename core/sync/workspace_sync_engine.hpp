#pragma once
// One workspace's design-system engine: it mirrors the workspace's design
// systems into `<sync>/<workspace slug>/_design-systems/` (`<slug>.yaml`,
// `<slug>.exports.txt`, and `_status.md` and `_reference.md` rendered from
// its snapshot), polls the backend, pings presence, checks its design systems
// every 30 minutes, validates edited YAML and schedules live builds.
//
// Thread safety: the engine is shared (std::shared_ptr) by the host, its
// three loops, the folder watcher and every validation and build task, on
// any thread of the runtime. No member is replaced after construction; each
// changing member is a mutex-guarded value held for one lookup, copy,
// insertion or removal and never across a wait. Only `ds_snapshot` holds two
// locks, always `build_phases` before `known`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"
#include "core/base/locks.hpp"
#include "core/live_source/build_host.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/notify.hpp"
#include "core/sync/workspace_services.hpp"

namespace vellumtide::workspace_sync_engine {

using convex_client::DesignSystemStatus;
using convex_client::PublishedBundle;

// The last known server row of one design system (keyed by its slug).
using live_source::build_host::KnownDs;

struct BuildPhaseInfo {
  std::string phase;
  double started_at_ms = 0;
};

using live_source::build_host::BuildTrigger;

struct SnapshotRow {
  std::string slug;
  std::string yaml;
  std::optional<DesignSystemStatus> status;
  std::optional<PublishedBundle> published_bundle;
  std::optional<double> foreign_publish_observed_at;
  std::optional<BuildPhaseInfo> build_phase;
};

// The engine's schedules; tests shrink them.
struct Timings {
  // How long the engine's own write of a path hides the watcher's events
  // for it, and how long stamps are kept at all.
  std::chrono::milliseconds suppression_window{800};
  std::chrono::milliseconds stamp_retention{1'600};
  // Pulls: the first spacing, doubled after three quiet passes up to the
  // maximum.
  std::chrono::milliseconds poll_initial{2'000};
  std::chrono::milliseconds poll_max{90'000};
  std::chrono::milliseconds presence_interval{45'000};
  std::chrono::milliseconds health_interval{1'800'000};
  // Quiet time after a YAML edit before it is validated.
  std::chrono::milliseconds validate_delay{3'000};
  // Quiet time before a live build; after three failures in a row an
  // automatic build waits settle × 2^(failures − 2), at most the maximum.
  std::chrono::milliseconds build_settle{500};
  std::chrono::milliseconds build_backoff_max{300'000};
  // The longest a live build and a check of a design system may run; then
  // they are cancelled (a hung build would hold a process-wide permit).
  std::chrono::milliseconds build_timeout{900'000};
  std::chrono::milliseconds validate_timeout{120'000};
};

// What each wait of the engine is for, so tests can see the schedule.
enum class Wait { Poll, Presence, Health, Validate, BuildSettle };
// Sleeps for the duration; must end early (operation_aborted) when the
// awaiting task is cancelled. The default is runtime::sleep_for.
using Sleeper = std::function<boost::asio::awaitable<void>(Wait, std::chrono::milliseconds)>;

// The wait before a build of a slug with `failures` consecutive failed
// builds: the settle time, or the back-off of an automatic build.
std::chrono::milliseconds build_wait(std::uint32_t failures, BuildTrigger trigger, const Timings& timings);

struct StartOptions {
  std::filesystem::path sync_root;
  convex_client::WorkspaceSummary workspace;
  convex_client::ConvexHttpClient client;
  std::string session_id;
  std::shared_ptr<Services> services;
  // Runs the engine's loops and tasks.
  boost::asio::any_io_executor executor;
  const Clock* clock = nullptr;  // null: the system clock
  Timings timings{};
  Sleeper sleeper{};  // empty: runtime::sleep_for
};

// A request to stop one waiting task; it is never lost, even when made
// before the task waits.
class CancelCell {
 public:
  void request() {
    requested_.store(true);
    notify_.notify_one();
  }
  bool requested() const { return requested_.load(); }
  boost::asio::awaitable<void> wait() { return notify_.notified(); }

 private:
  std::atomic<bool> requested_{false};
  runtime::Notify notify_;
};

// A slug's live build: its task waits (settling or backing off, and can be
// replaced by a newer request), or has claimed the slot.
struct BuildWaiting {
  std::shared_ptr<CancelCell> cancel;
};
struct BuildInFlight {
  bool follow_up_queued = false;
};
using BuildSlot = std::variant<BuildWaiting, BuildInFlight>;

class WorkspaceSyncEngine : public std::enable_shared_from_this<WorkspaceSyncEngine>,
                            public live_source::build_host::BuildHost {
 public:
  // Creates the design-system folder and the engine, pulls once, writes the
  // two documents, runs the resume sweep, pings presence and spawns the
  // poll, presence and health loops. Only a refused workspace slug or a
  // folder that cannot be created fail it ("creating {}").
  static boost::asio::awaitable<std::shared_ptr<WorkspaceSyncEngine>> start(StartOptions options);
  // The record alone, with no loop running (tests, and `start` itself).
  static std::shared_ptr<WorkspaceSyncEngine> create(StartOptions options);

  WorkspaceSyncEngine(const WorkspaceSyncEngine&) = delete;
  WorkspaceSyncEngine& operator=(const WorkspaceSyncEngine&) = delete;
  ~WorkspaceSyncEngine();

  const std::string workspace_id;
  const std::filesystem::path ds_dir;
  const convex_client::ConvexHttpClient client;
  const std::string session_id;
  // Registers the process groups of this engine's live builds.
  const process_registry::RegistryHandle build_registry;

  const std::string& build_workspace_id() const override { return workspace_id; }
  const convex_client::ConvexHttpClient& build_client() const override { return client; }
  const process_registry::RegistryHandle& build_process_registry() const override { return build_registry; }

  // ---- State ----

  // Sorted by slug, bytewise.
  std::vector<SnapshotRow> ds_snapshot();
  std::optional<KnownDs> known_for_slug(const std::string& slug) override;
  // The engine wrote or removed the path within the suppression window.
  bool is_suppressed(const std::filesystem::path& path);
  // Notes a path the engine is about to write or remove.
  void stamp_written(std::filesystem::path path);
  void record_status(const std::string& slug, DesignSystemStatus status) override;
  void record_local_edit(const std::string& slug, std::string yaml);
  void record_local_publish(const std::string& slug, PublishedBundle bundle) override;
  void mark_build_phase(const std::string& slug, std::string phase) override;
  void clear_build_phase(const std::string& slug) override;
  // Rewrites the document only when its content changed; throws "writing {}".
  void write_status_md() override;
  void write_reference_md();
  // `write_documents` on the blocking pool: both documents list every row,
  // each written with two fsyncs, and many verdicts at once must not hold
  // the runtime's threads.
  boost::asio::awaitable<void> rewrite_documents(std::string_view after);
  // Set once (a second callback is dropped); called at once, then after each
  // change the desktop app shows. Called with no lock held, on any thread.
  void set_state_change_emitter(std::function<void()> emitter);

  // ---- Local edits ----

  // The slug whose `<slug>.yaml` this path is: a file directly in `ds_dir`
  // that the pull itself wrote under this name.
  std::optional<std::string> slug_for_yaml_file(const std::filesystem::path& path);
  // Sends the text of the slug's `<slug>.yaml` to the backend when it differs
  // from what the engine last wrote there or sent from there, then records
  // it and schedules its validation. The engine's own writes thus never
  // return as edits, however soon a save follows them. A failed push is kept
  // and tried again by the poll loop; it throws "updating {slug}".
  boost::asio::awaitable<void> push_local_edit(std::string slug);
  // Tries the pushes that failed again; failures are logged.
  boost::asio::awaitable<void> retry_unsent_edits();

  // ---- Pull ----

  // One pull pass; true when it removed or applied a design system. A
  // `<slug>.yaml` holding an edit the engine has not sent is kept in
  // `_trash/` before the pass replaces or removes it.
  boost::asio::awaitable<bool> pull_and_apply();
  // Starts the first build of registered, unpublished live sources, once
  // per slug in the engine's life.
  void schedule_unbuilt_local_slugs();

  // ---- Loops ----

  // Ends the three loops, each at its current or next wait; a pass or ping
  // under way finishes first. Running validations and builds are cancelled
  // (a build then counts as cancelled), and none starts after it.
  void stop();
  // Validates every non-built-in design system and publishes changed
  // verdicts with source "daemon-health".
  boost::asio::awaitable<void> run_periodic_health_check();

  // ---- Validation and live builds ----

  // Validates the text after the validation delay; a newer request for the
  // slug cancels this one. Never waits.
  void schedule_validate(std::string slug, std::string yaml);
  boost::asio::awaitable<void> run_validation_now(std::string slug, std::string yaml);
  // Requests a live build of the slug; returns at once.
  void schedule_live_build_with(std::string slug, BuildTrigger trigger) override;
  // Whether a live build of the slug waits or runs.
  bool build_pending(const std::string& slug);

  const Timings& timings() const { return timings_; }
  Services& services() const { return *services_; }

 private:
  WorkspaceSyncEngine(StartOptions& options, std::filesystem::path dir);

  double now_ms() const;
  void notify_state_change();
  boost::asio::awaitable<void> sleep(Wait what, std::chrono::milliseconds duration) const;
  // Sleeps, or returns early when `stop` is notified; true once stopping.
  boost::asio::awaitable<bool> sleep_or_stop(Wait what, std::chrono::milliseconds duration, CancelCell& stop) const;
  void spawn(boost::asio::awaitable<void> task);
  void write_document(std::string_view name, const std::string& content);
  // Regenerates both documents, each whatever happens to the other; a
  // failure is logged as "{before}_reference.md{after} failed".
  void write_documents(std::string_view before, std::string_view after = {});
  // The pass's file steps for one fetched row, blocking; notes the row as
  // `known` before its YAML is written. Throws "writing {}" when the YAML
  // cannot be written, the row left as it was (a failed exports file is
  // only logged).
  void write_row_files(const convex_client::DesignSystemRow& row, KnownDs known);
  void remove_row_files(const std::string& slug);
  void remove_row_file(const std::filesystem::path& path);
  // Before `<slug>.yaml` is replaced or removed: when it holds text the
  // engine neither wrote nor sent, a copy goes to `_trash/`. Blocking.
  void keep_unsent_text(const std::string& slug, std::string_view incoming);
  // Logs the warning unless the same key was warned about already.
  void warn_once(std::string key, const std::string& message);
  // Whether a row shows a publish of another daemon: when it was first seen,
  // and the warning of a first sighting, given once the row is recorded (a
  // row whose file cannot be written is seen again by every pass).
  struct ForeignPublish {
    std::optional<double> observed_at;
    std::optional<std::string> warning;
  };
  ForeignPublish observe_foreign_publish(const convex_client::DesignSystemRow& row);
  // The checker's answer within the validation deadline (past it, an answer
  // saying so); none when the engine stops first.
  boost::asio::awaitable<std::optional<ValidationOutcome>> validate_bounded(std::string yaml);
  // A cell that `stop` requests, already requested once stopped; given back
  // with `discharge` when the work ends.
  std::shared_ptr<CancelCell> enlist_work();
  void discharge(const std::shared_ptr<CancelCell>& cell);
  friend class WorkLease;

  static boost::asio::awaitable<void> poll_loop(std::shared_ptr<WorkspaceSyncEngine> engine);
  static boost::asio::awaitable<void> presence_loop(std::shared_ptr<WorkspaceSyncEngine> engine);
  static boost::asio::awaitable<void> health_loop(std::shared_ptr<WorkspaceSyncEngine> engine);
  static boost::asio::awaitable<void> validation_run(std::shared_ptr<WorkspaceSyncEngine> engine, std::string slug,
                                                     std::string yaml, std::shared_ptr<CancelCell> cancel);
  static boost::asio::awaitable<void> build_task(std::shared_ptr<WorkspaceSyncEngine> engine, std::string slug,
                                                 BuildTrigger trigger, std::shared_ptr<CancelCell> cancel);

  struct RecentWrite {
    Clock::MonoTime at;
    std::filesystem::path path;
  };

  const std::shared_ptr<Services> services_;
  const boost::asio::any_io_executor executor_;
  const Clock* clock_;
  const Timings timings_;
  const Sleeper sleeper_;

  locks::Mutex<std::map<std::string, KnownDs>> known_;
  locks::Mutex<std::vector<RecentWrite>> recent_writes_;
  // The validation run registered last per slug.
  locks::Mutex<std::map<std::string, std::shared_ptr<CancelCell>>> validate_tasks_;
  locks::Mutex<std::map<std::string, BuildSlot>> build_slots_;
  locks::Mutex<std::map<std::string, std::uint32_t>> build_failures_;
  // The `jsHash` this engine itself published last per slug; never shrinks.
  locks::Mutex<std::map<std::string, std::string>> local_publish_hashes_;
  // Slugs whose first build the pull scheduled; only grows.
  locks::Mutex<std::set<std::string>> auto_scheduled_;
  locks::Mutex<std::map<std::string, BuildPhaseInfo>> build_phases_;
  // Per slug, the text its `<slug>.yaml` held when the engine last wrote it
  // or sent it: a save is an edit only when it differs. Only slugs whose file
  // the pull wrote have an entry.
  locks::Mutex<std::map<std::string, std::string>> on_disk_;
  // Slugs whose edit could not be sent; the poll loop tries them again.
  locks::Mutex<std::set<std::string>> unsent_;
  // Rows skipped for their size, by id, with the `updatedAt` skipped: not
  // fetched again until it grows.
  locks::Mutex<std::map<std::string, double>> skipped_rows_;
  // What was warned about, so a row that stays wrong is warned about once.
  locks::Mutex<std::set<std::string>> warned_;
  // Running validations and builds, so that `stop` reaches them.
  struct Work {
    bool stopped = false;
    std::set<std::shared_ptr<CancelCell>> cells;
  };
  locks::Mutex<Work> work_;

  std::once_flag emitter_once_;
  std::function<void()> emitter_;  // written once, under emitter_once_
  std::atomic<bool> emitter_set_{false};

  // One per loop, so a stop reaches a loop that is busy when it comes. The
  // cell's flag decides: a wake-up that lands as the sleep ends is dropped
  // with the wait that lost the race.
  CancelCell stop_poll_;
  CancelCell stop_presence_;
  CancelCell stop_health_;
};

// Backend slugs become path parts: only a single normal component is used.
bool is_usable_slug(std::string_view slug);

// The longest design-system slug, as for state slugs: `<slug>.exports.txt`
// and a trash stamp must still fit in a file name.
inline constexpr std::size_t kMaxDsSlugBytes = 200;

// Why a design system's slug cannot name its files, or none when it can: one
// file name of at most kMaxDsSlugBytes of UTF-8 without control characters,
// not ending in ".yaml" (`a.yaml` would write `a.yaml.yaml`, and a file name
// must map back to exactly one slug).
std::optional<std::string> ds_slug_problem(std::string_view slug);

// The slug whose `<slug>.yaml` is this file name: exactly one ".yaml" taken
// off, and only a usable slug.
std::optional<std::string> slug_of_yaml_name(std::string_view name);

// The content of `<slug>.exports.txt`.
std::string exports_file_content(std::string_view slug, const std::vector<std::string>& names);

}  // namespace vellumtide::workspace_sync_engine
