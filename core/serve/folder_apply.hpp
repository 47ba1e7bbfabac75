#pragma once
// Remote apply: a write plan proposed by the remote agent of a served folder
// is vetted, checked against the disk, approved by the user, staged in
// chunks under the per-user state directory and committed only on request,
// with a journal written before the first file is touched and a backup of
// each target taken just before it is replaced.
//
// Paths: every planned `rel` is vetted in its normalised form, and that
// normalised form is what every file-system join uses (staging, backups,
// targets); the text as sent is kept for chunk matching, replies, the
// journal's `rel` and reasons.
//
// Thread safety: the ApplySession belongs to one folder-serve session, which
// handles one request at a time; nothing here is shared or locked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/serve/folder_serve.hpp"

namespace vellumtide::folder_apply {

namespace fs = std::filesystem;
using folder_serve::AllowedSet;
using json::Json;

struct PlannedFile {
  std::string rel;  // as sent
  std::string sha256_before;
  std::string sha256_after;
  std::uint64_t bytes = 0;
  // `normalize_rel(rel)`, the path every join uses; empty when the path is
  // refused (such a plan never passes vetting).
  std::string path;
  bool operator==(const PlannedFile&) const = default;
};

struct RejectedPath {
  std::string rel;  // as sent; empty when the whole plan is refused
  std::string reason;
  bool operator==(const RejectedPath&) const = default;
};

using WriteScope = std::optional<std::vector<std::string>>;

// Shows the planned files to the user; true when approved. Called from the
// session's task; may wait as long as the user takes.
using Approve = std::function<boost::asio::awaitable<bool>(std::vector<PlannedFile>)>;

struct ApplySession {
  fs::path staging_dir;
  std::vector<PlannedFile> plan;
  WriteScope write_scope;
  std::shared_ptr<const Approve> approve;
  bool plan_accepted = false;  // set by the first accepted plan, never cleared
  // Set once a commit of the current plan has written its journal; cleared
  // by the next accepted plan. A consumed plan takes no chunks and no second
  // commit, so a run's first backups are never taken again from replaced files.
  bool plan_consumed = false;
};

struct ReadOnly {};
using ServeMode = std::variant<ReadOnly, ApplySession>;

struct PlanLimits {
  std::size_t max_files = 64;
  std::uint64_t max_total_bytes = 8'000'000;
  std::uint64_t max_file_bytes = 2'000'000;
};

// ---- Vetting (pure) ----

// A "files" value: an array of objects {rel, sha256Before, sha256After,
// bytes} (other keys ignored) or of 4-element arrays in that order. Throws
// Error with the reader's message.
std::vector<PlannedFile> read_plan(const Json& files);

std::vector<RejectedPath> vet_plan(const std::vector<PlannedFile>& plan, const AllowedSet& allowed,
                                   const WriteScope& scope, const PlanLimits& limits = {});
std::optional<std::string> reject_reason(std::string_view rel, const AllowedSet& allowed, const WriteScope& scope,
                                         std::uint64_t bytes, const PlanLimits& limits = {});
bool within_prefixes(std::string_view rel, const std::vector<std::string>& prefixes);
bool has_writable_extension(std::string_view rel);
bool is_execution_capable_rel(std::string_view rel);

// The write scope from the folder's `vellumtide.yaml` (else `.yml`): the
// directory of the build entry, when it lies in a subfolder of `folder`.
WriteScope derive_ds_source_tree(const fs::path& folder);

// ---- Disk ----

std::string sha256_hex(std::string_view bytes);

// The planned `rel`s (as sent) whose file is unreadable or no longer hashes
// to `sha256_before`. Files are opened without following links and hashed
// as a stream.
std::vector<std::string> check_preconditions(const fs::path& folder, const std::vector<PlannedFile>& plan);

// `<state dir>/<kind>/<run id>` and `<state dir>/apply-journal/<run id>.json`.
// Throw "invalid run id: {}" unless the run id is 1-128 ASCII letters,
// digits, "-" or "_"; or the error of `state_dir`. Create nothing.
fs::path apply_state_dir(std::string_view kind, std::string_view run_id);
fs::path journal_path(std::string_view run_id);

// A planned file's target, ready to be replaced: the folder holding it,
// opened beneath the served folder without following any link, its name
// there and its permission bits. `path` (folder joined with the normalised
// path) only names it in messages.
struct WriteTarget {
  fs_util::UniqueFd parent;
  std::string name;
  fs::path path;
  unsigned mode = 0;
};

// The target of a planned file: a regular file whose folders on the way are
// real folders of `folder`. `path` is the normalised path, `rel` the text
// for messages. Throws "{rel} resolves outside the folder" when a folder on
// the way is a link (wherever it points: it could be swapped before the
// write), "{rel} is a symlink", "{rel} is not a regular file", or "stat
// {path}" over the OS reason.
WriteTarget resolve_write_target(const fs::path& folder, std::string_view path, std::string_view rel);

// Points where tests inject failures: `before(step, path)` runs before each
// step and may throw a std::system_error, which then counts as the step's
// failure. Steps: "journal", "backup", "rename", "sibling_copy",
// "sibling_rename".
struct CommitFaults {
  std::function<void(std::string_view step, const fs::path& path)> before;
};

struct CommitResult {
  std::vector<std::string> written;  // rels as sent, plan order
  fs::path journal_path;
};

// Replaces each target with its staged body, in plan order: journal first
// (all entries unapplied), then per file a backup, the replacement and the
// journal rewritten. No rollback: on failure the files replaced so far stay,
// marked in the journal. `journal_written` reports whether the journal was
// written (the plan is then consumed whatever follows).
//
// Every commit of a run has a journal and backups of its own: the first
// `journal_path(run_id)` and `apply_state_dir("apply-backups", run_id)`,
// commit n after it the same names with ".{n}" added to the run id, so each
// backup holds the content just before that commit.
CommitResult commit_staged(const fs::path& folder, std::string_view run_id, const std::vector<PlannedFile>& plan,
                           const fs::path& staging_dir, std::int64_t started_at_ms, bool& journal_written,
                           const CommitFaults& faults = {});

// Removes the temporaries (`*.tmp.{pid}`, `*.tmp.{pid}.{n}`) that processes
// no longer running left in the journal folder and the backups, as a kill
// mid-commit does, and the run's backup folders that hold no file, as a
// commit refused before it replaced anything leaves. Best effort; never
// fails but for an invalid run id.
void sweep_leftovers(std::string_view run_id);

// Removes the staging tree of a run that is over; logs a failure.
void abandon_staging(const fs::path& staging_dir);

// ---- Request handlers ----

// "apply_plan" -> "apply_plan_result". Awaits the session's approval.
boost::asio::awaitable<Json> handle_apply_plan(fs::path folder, const AllowedSet& allowed, ApplySession& session,
                                               Json request, Json id);

// The "apply_plan_result" of a plan that could not be read:
// "malformed plan: {error}".
Json malformed_plan_reply(Json id, std::string_view error);

// "apply_chunk": never answered; throws Error with what went wrong.
void handle_apply_chunk(ApplySession& session, const Json& request);

// "apply_commit" -> "apply_result".
Json handle_apply_commit(const fs::path& folder, std::string_view run_id, ApplySession& session, Json id,
                         const CommitFaults& faults = {});

}  // namespace vellumtide::folder_apply
