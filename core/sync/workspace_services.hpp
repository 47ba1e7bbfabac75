#pragma once
// What a workspace engine asks of the subsystems around it: the design-system
// checker, the renderers of the folder's two documents, and the live-source
// side (the machine's registry of component repositories, the live build, the
// start-up sweep, manual rebuild requests and the echo memory of builds).
// Hosts give an engine one implementation; tests give fakes.
//
// Implementations are called from any thread of the runtime, concurrently.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"
#include "core/base/error.hpp"
#include "core/live_source/build_host.hpp"

namespace vellumtide::workspace_sync_engine {

class WorkspaceSyncEngine;
struct SnapshotRow;

// ---- Checker ----

// The checker's report on one YAML text.
struct ValidationResult {
  bool ok = false;
  std::string phase;
  std::vector<convex_client::DesignSystemStatusError> errors;

  // The status to publish: warnings left empty, this program's version as
  // the writer.
  convex_client::DesignSystemStatus into_status(std::string_view source, double checked_at_ms) const;
};

// The checker's answer: its report, or why it could not run (Node missing,
// the time limit passed); the latter says nothing about the YAML.
using ValidationOutcome = std::variant<ValidationResult, std::string>;

// ---- Live sources ----

// One registered component repository of this machine.
struct RegistryEntry {
  std::string workspace_id;
  std::string slug;
  std::filesystem::path repo_root;
};

// The outcomes of a live build, as the build loop reports them.
using live_source::build_host::BuildCancelled;
using live_source::build_host::BuildError;
using live_source::build_host::BuildOutcome;
using live_source::build_host::BuildPublished;
using live_source::build_host::BuildUnchanged;

class Services {
 public:
  virtual ~Services() = default;

  // Runs the design-system checker on the text, within its time limit.
  virtual boost::asio::awaitable<ValidationOutcome> validate(std::string yaml) = 0;

  // The whole text of `_status.md` and `_reference.md` for the rows (in slug
  // order).
  virtual std::string ds_status_md(const std::vector<SnapshotRow>& rows) = 0;
  virtual std::string ds_reference_md(const std::vector<SnapshotRow>& rows) = 0;

  // The registry's entries of the workspace, in file order; throws when the
  // registry cannot be read.
  virtual std::vector<RegistryEntry> registry_for_workspace(const std::string& workspace_id) = 0;
  // Schedules rebuilds of the repositories that changed while no engine ran.
  // Never throws.
  virtual void resume_live_builds_if_needed(std::shared_ptr<WorkspaceSyncEngine> engine) = 0;
  // One live build of the slug's registered repository; throws BuildError.
  virtual boost::asio::awaitable<BuildOutcome> run_live_build(std::shared_ptr<WorkspaceSyncEngine> engine,
                                                              std::string slug) = 0;

  // Claims a manual rebuild request of at most 60 s for the slug.
  virtual bool take_manual_request(const std::string& workspace_id, const std::string& slug) = 0;
  // The echo memory of the slug's builds: paths seen, and whether a path is
  // one its running (or just ended) build wrote.
  virtual void note_build_event(const std::string& workspace_id, const std::string& slug,
                                const std::filesystem::path& path) = 0;
  virtual bool is_build_echo(const std::string& workspace_id, const std::string& slug,
                             const std::filesystem::path& path) = 0;
};

}  // namespace vellumtide::workspace_sync_engine
