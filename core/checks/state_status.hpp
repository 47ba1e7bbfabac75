#pragma once
// What the project engine exchanges with the state checker: the canvas
// render status it keeps for the project, and the outcome of one run of the
// state validator over the states on disk. The run itself (the embedded
// checker script and the project's `_status.md`) sits behind
// `StatusFileWriter`, so an engine can run with any implementation of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"

namespace vellumtide::state_status {

// The project's latest canvas render report, as the engine last fetched it.
struct RuntimeStatusSnapshot {
  std::vector<convex_client::StateRenderStatusRow> rows;
  // Wall-clock epoch ms of the last successful fetch; 0 before the first.
  double fetched_at_ms = 0;
  // Someone had the project open in a canvas at the last check.
  bool has_fresh_presence = false;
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

}  // namespace vellumtide::state_status
