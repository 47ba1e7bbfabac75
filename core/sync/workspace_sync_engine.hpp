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
// insertion or removal and never across a wait. Only `ds_snapshot` and
// `ds_snapshot_public` hold two locks, always `build_phases` before `known`;
// a document write holds `document_write_` (on the blocking pool, never on
// a runtime thread) around its snapshot.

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
#include "core/checks/agent_docs.hpp"
#include "core/live_source/build_host.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/notify.hpp"
#include "core/sync/workspace_services.hpp"

namespace vellumtide::serializer {
struct OnDisk;
}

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

// A text the engine holds once and lends out: snapshots and look-ups copy
// the pointer, never the text. Never null.
using SharedText = std::shared_ptr<const std::string>;

// The row's status and bundle are shared the same way; null when absent.
struct SnapshotRow {
  std::string slug;
  SharedText yaml;
  std::shared_ptr<const DesignSystemStatus> status;
  std::shared_ptr<const PublishedBundle> published_bundle;
  std::optional<double> foreign_publish_observed_at;
  std::optional<BuildPhaseInfo> build_phase;
};

// A design system's row as the desktop app's window lists it: independent
// copies, nothing refers back into the engine.
struct DsRowSnapshot {
  std::string design_system_id;
  std::string slug;
  std::string display_name;  // the YAML's `name`, else the slug
  std::string_view source_kind;  // live_source::yaml_source_kind of the YAML
  bool is_live = false;
  std::optional<std::string> builtin_key;
  std::optional<DesignSystemStatus> status;
  std::optional<PublishedBundle> published_bundle;
  std::optional<double> foreign_publish_observed_at;
  double updated_at = 0;
  std::optional<BuildPhaseInfo> build_phase;
};

// The string value of a top-level `name` key of the YAML text (tags looked
// through, the text unchanged, an empty one kept); none when the text is not
// one YAML mapping or `name` is missing or not a string.
std::optional<std::string> parse_ds_display_name(std::string_view yaml);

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
  // How long a rewrite of the two documents gathers further requests before
  // it starts: a burst of verdicts is written once.
  std::chrono::milliseconds documents_settle{100};
};

// What each wait of the engine is for, so tests can see the schedule.
enum class Wait { Poll, Presence, Health, Validate, BuildSettle, Documents };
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

  // Sorted by slug, bytewise. Copies no YAML text.
  std::vector<SnapshotRow> ds_snapshot();
  // The row with a copy of its YAML.
  std::optional<KnownDs> known_for_slug(const std::string& slug) override;
  // The desktop app's views, sorted by slug, bytewise. `ds_summaries` reads
  // the YAML texts after letting go of the rows; `ds_snapshot_public` holds
  // both locks, as `ds_snapshot` does.
  std::vector<agent_docs::DsSummary> ds_summaries();
  std::vector<DsRowSnapshot> ds_snapshot_public();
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
  // Blocking; one document write of the engine at a time.
  void write_status_md() override;
  void write_reference_md();
  // Asks for both documents to be written again and returns at once. Both
  // list every row (each a parse of its YAML) and are written with two
  // fsyncs, so requests coalesce: one write at a time, on the blocking pool,
  // gathering for `documents_settle` first; a request made while one is
  // written gets one more. A failure is logged as
  // "{before}_reference.md{after} failed" with the latest request's texts.
  // Returns the request's number for `documents_written`.
  std::uint64_t request_documents(std::string before, std::string after);
  // Returns once a write that began after request `number` has ended.
  boost::asio::awaitable<void> documents_written(std::uint64_t number);
  // Both: the documents show what the engine held when it was called.
  boost::asio::awaitable<void> rewrite_documents(std::string before, std::string after);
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

  // Ends the poll loop's current wait, so a pass starts now rather than at
  // the end of a backed-off interval; asked during a pass, one more pass
  // follows it. The pass sets the interval as any other. Never waits.
  void request_pull();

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

  // A known row as the engine holds it: its `row.yaml`, `row.status` and
  // `row.published_bundle` are left empty, shared in the members below, so a
  // snapshot under the lock copies pointers.
  struct HeldDs {
    KnownDs row;
    SharedText yaml;
    std::shared_ptr<const DesignSystemStatus> status;
    std::shared_ptr<const PublishedBundle> bundle;
  };
  static HeldDs hold(KnownDs known, SharedText yaml);
  // The row without copying its text.
  std::optional<HeldDs> held_for_slug(const std::string& slug);
  void record_local_edit(const std::string& slug, SharedText yaml);

  double now_ms() const;
  void notify_state_change();
  boost::asio::awaitable<void> sleep(Wait what, std::chrono::milliseconds duration) const;
  // Sleeps, or returns early when `stop` is notified; true once stopping.
  boost::asio::awaitable<bool> sleep_or_stop(Wait what, std::chrono::milliseconds duration, CancelCell& stop) const;
  // The poll loop's wait: the interval, or less when a pass is requested;
  // true once stopping.
  boost::asio::awaitable<bool> wait_for_pass(std::chrono::milliseconds interval);
  void spawn(boost::asio::awaitable<void> task);
  void write_document(std::string_view name, const std::string& content);
  // Regenerates both documents, each whatever happens to the other; a
  // failure is logged as "{before}_reference.md{after} failed". Blocking.
  void write_documents(std::string_view before, std::string_view after = {});
  // Writes the documents until every request has been covered by a write.
  static boost::asio::awaitable<void> document_writer(std::shared_ptr<WorkspaceSyncEngine> engine);
  // The pass's file steps for one fetched row, blocking; notes the row as
  // `held` before its YAML is written. Throws "writing {}" when the YAML
  // cannot be written, the row left as it was (a failed exports file is
  // only logged).
  void write_row_files(const convex_client::DesignSystemRow& row, HeldDs held);
  void remove_row_files(const std::string& slug);
  void remove_row_file(const std::filesystem::path& path);
  // Takes `<slug>.yaml` out of its name and keeps it in `_trash/` when it
  // holds an unsent edit. Throws "removing {}" or "renaming {}".
  void remove_row_yaml(const std::string& slug);
  // Before `<slug>.yaml` is replaced or removed: when `current`, read from
  // `source`, holds text the engine neither wrote nor sent, a copy goes to
  // `_trash/`. Blocking.
  void keep_unsent_text(const std::string& slug, std::string_view incoming, const serializer::OnDisk& current,
                        const std::filesystem::path& source);
  // A copy of `bytes` in `_trash/` under the stamped name of `name`.
  std::filesystem::path keep_in_trash(const std::string& name, std::string_view bytes);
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
  // The rows of `ids` (all listed), fetched in batches whose replies fit
  // under the client's cap: a reply too large splits its batch in two, and a
  // row too large alone is skipped until its `updatedAt` grows. Throws
  // "getYamlByIds" on any other failure.
  boost::asio::awaitable<std::vector<convex_client::DesignSystemRow>> fetch_rows(
      std::vector<std::string> ids, const std::map<std::string, convex_client::DesignSystemMeta>& listed);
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

  locks::Mutex<std::map<std::string, HeldDs>> known_;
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
  locks::Mutex<std::map<std::string, SharedText>> on_disk_;
  // Slugs whose edit could not be sent; the poll loop tries them again.
  locks::Mutex<std::set<std::string>> unsent_;
  // Rows skipped for their size, by id, with the `updatedAt` skipped: not
  // fetched again until it grows.
  locks::Mutex<std::map<std::string, double>> skipped_rows_;
  // The most rows one fetch asks for: halved whenever a reply was too large.
  std::atomic<std::size_t> fetch_batch_rows_{SIZE_MAX};
  // What was warned about, so a row that stays wrong is warned about once.
  locks::Mutex<std::set<std::string>> warned_;
  // Running validations and builds, so that `stop` reaches them.
  struct Work {
    bool stopped = false;
    std::set<std::shared_ptr<CancelCell>> cells;
  };
  locks::Mutex<Work> work_;

  // The document rewrites asked for: requests numbered in order, the last
  // number a finished write covers, whether the writer runs, the log texts
  // of the latest request, and the tasks waiting for a number.
  struct DocumentRequests {
    std::uint64_t asked = 0;
    std::uint64_t covered = 0;
    bool writing = false;
    std::string before;
    std::string after;
    std::vector<std::pair<std::uint64_t, std::shared_ptr<CancelCell>>> waiters;
  };
  locks::Mutex<DocumentRequests> document_requests_;
  // Held across one snapshot, render and write of a document, on the
  // blocking pool: the write that lands last holds the latest rows.
  std::mutex document_write_;

  std::once_flag emitter_once_;
  std::function<void()> emitter_;  // written once, under emitter_once_
  std::atomic<bool> emitter_set_{false};

  // One per loop, so a stop reaches a loop that is busy when it comes. The
  // cell's flag decides: a wake-up that lands as the sleep ends is dropped
  // with the wait that lost the race.
  CancelCell stop_poll_;
  CancelCell stop_presence_;
  CancelCell stop_health_;
  // `request_pull`'s wake-up of the poll loop; one kept while nobody waits.
  runtime::Notify pull_requested_;
};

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
