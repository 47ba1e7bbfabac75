#pragma once
// The static check of a project's states and its `_status.md`: the readers
// of the project and workspace folders, the folding of the canvas render
// report into each state's status, and the pass that checks every state
// (one validator process at a time per project) and rewrites the file when
// its text changed. The engine sees the pass through `StatusFileWriter`, so
// it can run with any implementation of it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"
#include "core/checks/state_validator.hpp"

namespace vellumtide {
class Clock;
}

namespace vellumtide::state_status {

// The project's latest canvas render report, as the engine last fetched it.
struct RuntimeStatusSnapshot {
  std::vector<convex_client::StateRenderStatusRow> rows;
  // Wall-clock epoch ms of the last successful fetch; 0 before the first.
  double fetched_at_ms = 0;
  // Someone had the project open in a canvas at the last check.
  bool has_fresh_presence = false;
};

// The part of one canvas report that applies to one state.
struct RuntimeStatus {
  std::optional<state_validator::StateError> error;  // class Runtime or Parse
  std::uint64_t age_secs = 0;                        // from the report to the fetch
  bool stale = false;                                // older than 60 s at the fetch
  bool operator==(const RuntimeStatus&) const = default;
};

// One state's static check, in the order of `states/_order.json`.
struct StateValidationResult {
  // The first finding of the state's report; absent when it had none or
  // the check could not run.
  std::optional<convex_client::StateRenderParseError> parse_error;
  std::string state_id;  // empty when `_order.json` gives none
  std::string slug;
};

// The engine's own troubles, which the status file reports.
struct SyncHealth {
  std::uint64_t push_failures = 0;  // consecutive failed pushes
  bool hydrated = true;             // the whole listed history is in the document
  std::uint64_t bad_rows = 0;       // log rows set aside as undecodable or missing
  std::uint64_t refused_appends = 0;  // updates the backend refused, kept in _trash/updates/
  bool push_stopped = false;          // a refused update was refused again: nothing goes up
};

// Runs the state validator over the project's states and rewrites the
// project's `_status.md` when its content changed. Safe to call from any
// task; an engine makes one call at a time.
class StatusFileWriter {
 public:
  virtual ~StatusFileWriter() = default;
  // `runtime` only after a successful fetch; each trouble of `health` (a
  // count above 0, not hydrated, pushing stopped) adds its warning to the file.
  virtual boost::asio::awaitable<std::vector<StateValidationResult>> validate_and_write_status_file(
      std::filesystem::path project_dir, std::optional<RuntimeStatusSnapshot> runtime, SyncHealth health) = 0;
};

// One state of `states/_order.json` whose source file could be read.
struct StateOnDisk {
  std::string slug;
  std::string id;
  std::string name;  // the entry's name, or the slug when that is empty
  std::string code;
};

using state_validator::DesignSystemScope;

// Bounds of the folder readers: the files are written by agents and peers.
struct ReadLimits {
  std::size_t max_order_bytes = std::size_t{16} << 20;
  std::size_t max_state_bytes = std::size_t{16} << 20;
  std::size_t max_states = 2'000;  // checked per pass; more are left out (logged)
  std::size_t max_yaml_bytes = std::size_t{4} << 20;
  std::size_t max_scope_entries = 100'000;  // per design-system file, aliases included
};

// The states listed in `<project>/states/_order.json`, in its order. No
// readable file is no states; a file that is not an array of entries throws
// "parsing {path}". A state's file is `<slug>.{ext}`, else `<slug>` with the
// other extension; each is opened beneath the project folder without
// following links, and a state with neither, or with a slug that is not one
// plain file name, is left out (debug log). Blocking.
std::vector<StateOnDisk> read_states_on_disk(const std::filesystem::path& project_dir, std::string_view ext,
                                             const ReadLimits& limits = {});

// `framework` of `<project>/project.json` as stored; "react" when the file,
// its JSON or the key is missing. Blocking; never fails.
std::string read_project_framework(const std::filesystem::path& project_dir);

// The scope entries and namespaces of every `*.yml`/`*.yaml` file in
// `<workspace>/_design-systems`, root and additional modules alike; files
// that cannot be read or parsed are skipped (debug log). Blocking; never
// fails.
DesignSystemScope read_workspace_scope(const std::filesystem::path& workspace_dir, const ReadLimits& limits = {});

// The canvas report of `state_id` in `snapshot`: its runtime error (else its
// parse error) with the age from the report to the fetch, stale past 60 s.
// Without a row: no error and age 0 when a canvas has the project open,
// else absent.
std::optional<RuntimeStatus> build_runtime_status(std::string_view state_id,
                                                  const std::optional<RuntimeStatusSnapshot>& snapshot);

struct ValidationOptions {
  state_validator::RunOptions run{};
  const Clock* clock = nullptr;  // null: the system clock
  ReadLimits limits{};
};

// Checks every state on disk, one at a time, and rewrites `_status.md`
// when its text changed; returns each state's first finding in `_order.json`
// order. No states: an empty list and the file left alone. A state whose
// check cannot run is UNCHECKED in the file and has no finding; the others
// are still checked. Fails on an unreadable order file, a project folder
// without a parent, or a failed write ("writing {path}").
boost::asio::awaitable<std::vector<StateValidationResult>> validate_and_write_status_file(
    std::filesystem::path project_dir, std::optional<RuntimeStatusSnapshot> runtime, SyncHealth health,
    ValidationOptions options);

// The engine's writer: validate_and_write_status_file with `options`.
std::shared_ptr<StatusFileWriter> make_status_file_writer(ValidationOptions options = {});

}  // namespace vellumtide::state_status
