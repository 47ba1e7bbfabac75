#pragma once
// One project's sync engine: the project's CRDT document, its folder, its
// backend client, the pull cursor and the set of applied log rows, the queue
// of local updates waiting to be pushed, and the cells its tasks share.
//
// Thread safety: the engine is shared (std::shared_ptr) by the host, its
// tasks (each on a strand of its own on the multi-threaded runtime), the
// document's update observer (on whichever thread commits a transaction) and
// the root watcher's thread. No member is replaced after construction; each
// changing member is a mutex-guarded value or an atomic, and no lock is held
// across an await or while another of them is taken.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_client.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/clock.hpp"
#include "core/base/locks.hpp"
#include "core/checks/state_status.hpp"
#include "core/platform/file_watcher.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/task_group.hpp"
#include "core/sync/disk_apply.hpp"
#include "core/sync/orphan_adoption.hpp"
#include "core/sync/written_files.hpp"
#include "core/sync/yjs_schema.hpp"
#include "core/ycrdt/doc.hpp"

namespace vellumtide::watcher {
class WatchedEngine;
struct DiskApply;
}

namespace vellumtide::sync_engine {

// Transaction origins the engine commits with or recognises: the document
// schema's.
using yjs_schema::is_remote_origin;
using yjs_schema::kOriginLocal;
using yjs_schema::kOriginRemote;
using yjs_schema::kOriginSeed;

// Ids per "yjsUpdates:getBytes" query.
inline constexpr std::size_t kFetchChunk = 8;
// Queued update bytes per append, unless one update is larger by itself.
inline constexpr std::size_t kMaxBatchBytes = 512 * 1024;
// Hashes of appended updates remembered to recognise them when pulled back.
// A forgotten one only costs a re-apply, which changes nothing.
inline constexpr std::size_t kMaxOwnAppends = 1024;
// Attempts at a listed log row that cannot be applied (its bytes do not
// decode or apply, or getBytes does not return it) before it is set aside:
// one bad row must not keep an engine from ever hydrating.
inline constexpr std::uint32_t kMaxRowAttempts = 3;
// A whole-document push above this many bytes is logged as a warning; it is
// still sent (the backend may refuse it).
inline constexpr std::size_t kFullStateBudget = 512 * 1024;

// The engine's schedules; tests shrink them.
struct Timings {
  // Quiet time before a flush, so a burst of edits goes out as one append.
  std::chrono::milliseconds flush_settle{150};
  // Spacing of the flush retries while updates stay queued: doubles from
  // the first value up to the second, and starts over once the queue drains.
  std::chrono::milliseconds flush_retry_initial{2'000};
  std::chrono::milliseconds flush_retry_max{30'000};
  // Presence pings; none while the project is idle.
  std::chrono::milliseconds presence_interval{45'000};
  // Pulls: the first spacing, doubled after three quiet polls up to the
  // maximum; the spacing while the project is idle.
  std::chrono::milliseconds pull_initial{2'000};
  std::chrono::milliseconds pull_max{90'000};
  std::chrono::milliseconds pull_idle{150'000};
  // The project is idle after this long without a document update.
  std::chrono::milliseconds idle_after{300'000};
  // Runtime-status polls, backing off like the pulls; none while idle.
  std::chrono::milliseconds runtime_status_initial{3'000};
  std::chrono::milliseconds runtime_status_max{90'000};
  // What the last push at stop may take before the engine gives up on it.
  std::chrono::milliseconds final_flush_limit{5'000};
  // Quiet time before the folder is rewritten after document updates.
  std::chrono::milliseconds disk_settle{200};
  // Quiet time before a parse-status run, so a burst of writes gives one run.
  std::chrono::milliseconds status_settle{500};
  // Spacing of the catch-all folder rescans: doubles after each rescan that
  // found nothing the watcher missed, up to the maximum, and starts over
  // after one that did. Hundreds of idle engines then cost next to nothing
  // while the watcher keeps up.
  std::chrono::milliseconds rescan_interval{20'000};
  std::chrono::milliseconds rescan_max{160'000};
  // Listings start this long before the cursor: a row committed late with
  // an earlier time is still listed. Rows already applied are not fetched.
  std::chrono::milliseconds cursor_overlap{5'000};
  // An in-place save (truncate, then write) read between its steps shows a
  // state source emptied or cut short: an emptied one is taken only when a
  // read this much later agrees and the file was quiet meanwhile; one cut
  // short, after a fifth of it. Reads are repeated every fifth.
  std::chrono::milliseconds save_settle{1'500};
  // A file its writer still has open after writing to it (the watcher tells)
  // is neither taken nor written over until the writer closes it, or until
  // this long passes with no write seen.
  std::chrono::milliseconds open_write_bound{60'000};
  // A folder pass that could not write everything (a full disk) is tried
  // again after these, doubling, without waiting for a document change.
  std::chrono::milliseconds disk_retry_initial{1'000};
  std::chrono::milliseconds disk_retry_max{60'000};
  // A log row set aside is fetched again after these, doubling: a row
  // listed before the backend can return its bytes (replication lag) is
  // there a little later.
  std::chrono::milliseconds bad_row_retry_initial{30'000};
  std::chrono::milliseconds bad_row_retry_max{600'000};
};

// What each wait of the engine's tasks is for, so tests can see the schedule.
enum class Wait {
  FlushSettle,
  FlushRetry,
  Presence,
  Pull,
  RuntimeStatus,
  DiskSettle,
  StatusSettle,
  Rescan,
  SaveSettle,
  DiskRetry
};
// Sleeps for the duration; must end early (throwing operation_aborted) when
// the awaiting task is cancelled. The default is runtime::sleep_for.
using Sleeper = std::function<boost::asio::awaitable<void>(Wait, std::chrono::milliseconds)>;

// Wake-ups between tasks: a full channel drops the extra one, as one is
// already pending.
using WakeChannel = runtime::Channel<std::monostate>;
void wake(WakeChannel& channel);

// The outbound queue: version-1 updates of local commits, oldest first.
using PendingQueue = locks::Mutex<std::deque<ycrdt::Bytes>>;


struct EngineOptions {
  std::string project_id;
  std::filesystem::path project_dir;
  convex_client::ConvexHttpClient client;
  std::string session_id;
  // Runs the engine's tasks and its channels.
  boost::asio::any_io_executor executor;
  const Clock* clock = nullptr;  // null: the system clock
  Timings timings{};
  Sleeper sleeper{};  // empty: runtime::sleep_for
  // Validates the states on disk and writes `_status.md`; null: no
  // parse-status runs.
  std::shared_ptr<state_status::StatusFileWriter> status_writer{};
};

// The last parse result the backend accepted per state id (absent: reported
// without a parse error).
using ReportedParse =
    locks::Mutex<std::unordered_map<std::string, std::optional<convex_client::StateRenderParseError>>>;

class SyncEngine {
 public:
  // Builds the record: a new document, the cells, the channels and the
  // document's update observer. Throws with context "observe_update_v1" when
  // the document refuses the observer.
  static std::shared_ptr<SyncEngine> create(EngineOptions options);
  // Creates the folder and the engine, brings the document up to date with
  // the backend (seeding an empty log from the project body), reconciles and
  // writes the folder, announces presence and spawns the eight tasks. A
  // failed start has spawned no task.
  static boost::asio::awaitable<std::shared_ptr<SyncEngine>> start(EngineOptions options);

  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;
  ~SyncEngine();

  // ---- The record. Hosts and the folder code read these directly. ----
  const std::string project_id;
  const std::filesystem::path project_dir;
  const std::shared_ptr<ycrdt::Doc> doc;
  const convex_client::ConvexHttpClient client;
  // Sent as clientId with every append and as sessionId with presence pings.
  const std::string session_id;
  // Ids of log rows whose content is in `doc`, and of the rows set aside in
  // `bad_rows`; never shrinks.
  locks::Mutex<std::unordered_set<std::string>> applied_ids;
  // Log rows that failed kMaxRowAttempts times and were set aside, so they
  // hold neither hydration nor the cursor; each is fetched again with
  // back-off (Timings) and leaves the set once applied. The status file
  // shows them.
  locks::Mutex<std::set<std::string>> bad_rows;
  // Updates the backend refused for good, each kept in _trash/updates/ and
  // sent again merged with the next edit.
  std::atomic<std::uint64_t> refused_appends{0};
  // A refused update was refused again with later edits: nothing is pushed
  // (the queue holds it all, retried) until the backend takes them.
  std::atomic<bool> push_stopped{false};
  // The pull cursor: a `_creationTime` of the log. Only moves forward.
  locks::Mutex<std::optional<double>> since;
  // Shared with the update observer; always taken through lock_pending.
  const std::shared_ptr<PendingQueue> pending;
  // Epoch ms from which the rescan looks at files again: a little before
  // the engine's last folder write began.
  std::atomic<std::uint64_t> last_write_ms{0};
  // Consecutive failed pushes; shared with the update observer.
  const std::shared_ptr<std::atomic<std::uint64_t>> push_failures;
  // Epoch ms of the last committed document update of any origin.
  const std::shared_ptr<std::atomic<std::uint64_t>> last_update_ms;
  // The whole listed history is in `doc`. Only goes from false to true.
  std::atomic<bool> hydrated{false};
  // The canvas render status of the states and the fresh-presence flag.
  locks::Mutex<state_status::RuntimeStatusSnapshot> runtime_status;
  // Only the parse-status task uses it; lives as long as the engine.
  ReportedParse reported_parse;
  const std::shared_ptr<state_status::StatusFileWriter> status_writer;

  // ---- Cursor and hydration ----

  // Moves `since` to the creation time of the last row of the listing's
  // longest applied prefix, never backwards. `listing` is sorted.
  void advance_since(const std::vector<convex_client::UpdateMeta>& listing);
  // Sets `hydrated` once every listed id is applied; logs what is missing.
  void note_hydration(const std::vector<convex_client::UpdateMeta>& listing);

  // ---- Remote pull ----

  // Lists the log since the cursor, fetches the rows not yet applied and
  // applies them as `vt-remote`. Returns whether any new row was applied or
  // recognised as this engine's own append. With `include_own` false, a row
  // is this engine's own only when it carries the bytes of an update this
  // engine instance appended; every other row is applied.
  boost::asio::awaitable<bool> pull_and_apply(bool include_own);

  // ---- Local push ----

  // Appends everything queued, in merged batches of at most kMaxBatchBytes.
  // Stops at the first failure, counted in `push_failures`; the queue keeps
  // every entry not yet appended.
  boost::asio::awaitable<void> flush_pending();

  // The flush task: waits for a wake-up, lets the burst settle, flushes.
  // At stop it makes one last push, bounded by `final_flush_limit`.
  static boost::asio::awaitable<void> flush_task(std::shared_ptr<SyncEngine> engine);
  // Wakes the flush task at growing intervals while updates stay queued.
  static boost::asio::awaitable<void> flush_retry_loop(std::shared_ptr<SyncEngine> engine);

  // Appends the whole document as one update (the resync's recovery push)
  // and clears `push_failures`. Refused before hydration: an incomplete copy
  // would upload a second copy of whatever it lacks.
  boost::asio::awaitable<void> push_full_state();

  // ---- Folder ----

  // Takes the files changed from outside into the document, then writes the
  // document as the project folder, each file only when its content changes,
  // and records what it wrote. Does nothing before hydration. Throws the
  // folder writer's error, and an error naming the state files it could not
  // write after writing the others.
  void write_to_disk();
  // Loads what an earlier run recorded it wrote to the folder, so edits made
  // since are merged from it. Start calls it before the first rescan.
  void restore_written_files();
  // Queues again the local updates an earlier run saved and never saw the
  // backend take (start, after the first pull), once the document is whole:
  // until then they are held, and saved again with the queue.
  void restore_unsent();
  void apply_held_unsent();
  // Takes state files made while no engine ran into the document (start).
  void adopt_orphans_from_disk();
  // Takes one changed project file into the document, unless it still holds
  // what the engine last wrote there. Never runs during a write pass.
  void ingest(const watcher::DiskApply& apply);
  // The file holds what the engine last wrote there: its own echo.
  bool is_echo(const std::filesystem::path& path);
  // What the watcher saw of a project file's writer: one that wrote to it
  // and has not closed it yet is still saving.
  void writer_seen(const std::filesystem::path& path, file_watcher::Writer writer);
  // Reads back every project file changed after the last folder write.
  // Never throws; failures are logged per file. Returns whether the
  // document changed.
  bool rescan_disk_inner(bool warn_if_changed);
  // Rewrites the folder after document updates settle, then wakes the
  // parse-status task.
  static boost::asio::awaitable<void> disk_writer(std::shared_ptr<SyncEngine> engine);
  // Rescans the folder, backing off while rescans find nothing.
  static boost::asio::awaitable<void> rescan_loop(std::shared_ptr<SyncEngine> engine);
  // Validates the states on disk when woken and reports changed parse results.
  static boost::asio::awaitable<void> parse_status_task(std::shared_ptr<SyncEngine> engine);
  // Asks for a second read of a state source caught mid-save, a settle
  // time after the first (through a folder pass).
  static boost::asio::awaitable<void> settle_loop(std::shared_ptr<SyncEngine> engine);

  // ---- Background loops ----

  // No document update for longer than `idle_after` (never with the wall
  // clock before the epoch).
  bool is_idle() const;
  // Stores the fresh-presence flag; true when it changed.
  bool store_presence(bool fresh);
  // One fetch of the canvas render status into `runtime_status`; true when
  // the rows changed (count, state ids, or a report time moved by 1 ms or more).
  boost::asio::awaitable<bool> poll_runtime_status();

  // Presence pings and freshness checks.
  static boost::asio::awaitable<void> presence_loop(std::shared_ptr<SyncEngine> engine);
  // Pulls with back-off while nothing arrives.
  static boost::asio::awaitable<void> pull_loop(std::shared_ptr<SyncEngine> engine);
  // Canvas render status with back-off while nothing changes.
  static boost::asio::awaitable<void> runtime_status_loop(std::shared_ptr<SyncEngine> engine);

  // ---- Tasks ----

  // Runs a task in the engine's group, holding its engine reference.
  void spawn(boost::asio::awaitable<void> task);
  // Ends every task of the engine and waits for them. Harmless twice.
  boost::asio::awaitable<void> stop();

  // Appends whose bytes the engine still waits to see in a pull (at most
  // kMaxOwnAppends).
  std::size_t remembered_appends();

  WakeChannel& flush_channel() { return *flush_tx_; }
  // Wakes the parse-status run.
  WakeChannel& status_channel() { return *status_tx_; }
  WakeChannel& disk_channel() { return *disk_tx_; }
  const Timings& timings() const { return timings_; }
  const Clock& clock() const { return *clock_; }

 private:
  struct Cells;
  SyncEngine(EngineOptions& options, Cells& cells);

  boost::asio::awaitable<void> sleep(Wait what, std::chrono::milliseconds duration) const;
  // The loop bodies; the loops above end them quietly at stop.
  static boost::asio::awaitable<void> presence_rounds(SyncEngine& self);
  static boost::asio::awaitable<void> runtime_status_rounds(SyncEngine& self);
  // The row carries the bytes of one of this engine's appends; forgets it.
  bool take_own_append(std::string_view bytes);
  bool forget_own_append(const std::string& digest);
  // Counts a failed attempt at a log row; sets it aside at kMaxRowAttempts.
  void note_bad_row(const std::string& id, std::string_view reason);
  // Keeps a refused update's bytes on disk and logs it, once, as an error.
  void set_aside_refused(const ycrdt::Bytes& update, const std::string& why);

  const Clock* clock_;
  const Timings timings_;
  const Sleeper sleeper_;
  const std::shared_ptr<WakeChannel> flush_tx_;
  const std::shared_ptr<WakeChannel> disk_tx_;
  const std::shared_ptr<WakeChannel> status_tx_;
  const std::shared_ptr<WakeChannel> settle_tx_;
  // Signalled by the update observer whenever it queues a local update.
  const std::shared_ptr<runtime::Notify> queued_;
  // Unsettled: a read that may be a save caught halfway, not taken yet.
  enum class Ingest { Taken, Echo, Missing, Refused, Unsettled };
  // `read`, when given, receives the file as it was read and applied.
  Ingest ingest_locked(const watcher::DiskApply& apply, serializer::OnDisk* read = nullptr);
  Ingest ingest_path_locked(const watcher::DiskApply& apply, const std::filesystem::path& path,
                            serializer::OnDisk* read);
  // Takes every recorded file changed since it was written; returns those
  // whose edit could not be taken (true conflicts), with what they held.
  serializer::Conflicts take_outside_edits_locked();
  // Whether a refused file may still be a save under way.
  bool may_be_saving_locked(const std::filesystem::path& path, const serializer::OnDisk& read);
  // Whether a state source read emptied or cut short against what was
  // written may be a save under way; asks for the second read when it is.
  bool still_saving_locked(const std::filesystem::path& path, const serializer::WrittenFile& last,
                           const serializer::OnDisk& read);
  std::filesystem::path path_of(const watcher::DiskApply& apply) const;
  // Keeps what a save held in _trash when its base is in doubt.
  void keep_save_copy_locked(const std::filesystem::path& path, std::string_view bytes);

  // Held for one folder write pass and for every disk apply, so no apply
  // reads a file between a pass's comparison and its write. Never taken by
  // anything that holds a document transaction.
  std::mutex folder_write_;
  // What the engine last wrote to each file, and the generation of it last
  // saved beside the manifest; guarded by `folder_write_`.
  serializer::WrittenFiles written_files_;
  std::uint64_t saved_generation_ = 0;
  // Saves the record of written files, after the unsent updates: once the
  // record calls a save the engine's own text, only those carry the save
  // through a crash until the backend takes it.
  void save_written_locked();
  void save_unsent();
  // Removes the saved unsent updates when the queue is empty, after any save
  // of them under way (which may hold updates sent meanwhile). Blocking;
  // called without the queue locked.
  void drop_unsent_when_sent();
  // Held while the queue is read and the unsent updates are saved, so no
  // removal for an empty queue lands after a save of a fuller one.
  std::mutex unsent_mutex_;
  std::atomic<bool> unsent_saved_{false};
  // Unsent updates of an earlier run not yet applied: the document was not
  // whole at start. Saved with the queue until applied; guarded by
  // `unsent_mutex_`.
  ycrdt::Bytes held_unsent_;
  void set_aside_unsent(const std::string& why, const ycrdt::Bytes& bytes);
  void record_adopted_locked(const std::vector<serializer::Adopted>& adopted);
  // Files a pass could not take: what each held and when a pass first read
  // that (monotonic); dropped once the file is taken. Guarded by
  // `folder_write_`.
  struct Refusal {
    serializer::WrittenFile held;
    Clock::MonoTime since;
  };
  std::map<std::filesystem::path, Refusal> refused_;
  // State sources read emptied or cut short: what each held and when it was
  // first read so (monotonic). Guarded by `folder_write_`.
  std::map<std::filesystem::path, Refusal> settling_;
  // Files whose writer has them open after writing, with when a write was
  // last seen (monotonic). Its own lock: the watcher's thread sets it
  // while a pass holds the folder.
  locks::Mutex<std::map<std::filesystem::path, Clock::MonoTime>> open_writes_;
  bool being_written(const std::filesystem::path& path);
  std::set<std::filesystem::path> being_written_now();
  // The states' element ids for the state applies; guarded by
  // `folder_write_`, reset at every pass.
  serializer::StatePids state_pids_;
  // The queue's front update was refused alone; it goes only merged with
  // later ones. Only the flush (one at a time) uses it.
  std::atomic<bool> refused_front_{false};
  // SHA-256 of the updates this engine appended, oldest first.
  locks::Mutex<std::deque<std::string>> own_appends_;
  // Failed attempts per log row not yet set aside.
  locks::Mutex<std::unordered_map<std::string, std::uint32_t>> row_attempts_;
  // When each set-aside row is fetched again, and the wait after that.
  struct RowRetry {
    Clock::MonoTime due;
    std::chrono::milliseconds wait;
  };
  locks::Mutex<std::map<std::string, RowRetry>> row_retries_;
  // Set-aside rows due for another fetch; pushes their next one back.
  std::vector<std::string> due_bad_rows();
  runtime::TaskGroup tasks_;
};

// Takes the outbound queue. A poisoned lock means a holder failed halfway
// and updates may be lost: it is logged and counted as a failed push.
locks::Guard<std::deque<ycrdt::Bytes>> lock_pending(PendingQueue& pending, std::atomic<std::uint64_t>& push_failures,
                                                    SourceLocation caller = SourceLocation::current());

// Reports each result whose parse error differs from the last one the
// backend accepted for its state. Failures are logged, never thrown.
boost::asio::awaitable<void> push_parse_results_to_convex(const convex_client::ConvexHttpClient& client,
                                                          const std::string& project_id,
                                                          const std::vector<state_status::StateValidationResult>& results,
                                                          ReportedParse& reported);

// The engine as the root watcher drives it: suppression, rescans, and each
// changed project file read back through its disk-to-document apply.
std::shared_ptr<watcher::WatchedEngine> watched_engine(std::shared_ptr<SyncEngine> engine);

// Modification time in epoch ms (following symlinks); 0 when it cannot be
// read or lies before the epoch.
std::uint64_t file_mtime_ms(const std::filesystem::path& path);

}  // namespace vellumtide::sync_engine
