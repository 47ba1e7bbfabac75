#pragma once
// The live build of a registered design system and what surrounds it: the
// process-wide permits (at most `build_permits` builds at once in the whole
// process, plus one manual build on `manual_permits`; both semaphores are
// created on first use and never closed), finding a registration's sources,
// the build marker that tells the start-up sweep which repositories changed
// while no engine ran, the run itself and the report of a finished build.
//
// Any thread. `load_sources`, `max_mtime_under`, the marker and the sweep
// do their file work on the calling thread.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/importer/diagnostics/bundle_artifacts.hpp"
#include "core/importer/live_bundle_spec.hpp"
#include "core/live_source/build_host.hpp"
#include "core/live_source/row_schema_check.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/runtime/semaphore.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::process_registry {
class BuildProcessRegistry;
}

namespace vellumtide::live_source::bundle_upload {
struct LiveRelease;
}

namespace vellumtide::live_source::build_loop {

// ---- Permits ----

inline constexpr const char* kMaxBuildsVariable = "VELLUMTIDE_MAX_CONCURRENT_BUILDS";
inline constexpr std::size_t kDefaultMaxBuilds = 2;
// Larger counts are clamped to it: far beyond any real limit, and a count
// the semaphore can always add to.
inline constexpr std::size_t kMaxBuildPermits = (std::size_t{1} << 61) - 1;

// The permit count for the variable's value (none when unset): decimal
// digits, blanks at both ends trimmed, one leading "+"; anything else, or 0,
// gives the default.
std::size_t max_concurrent_builds(std::optional<std::string_view> value);

// The variable is read once, at the first call.
runtime::Semaphore& build_permits();
runtime::Semaphore& manual_permits();

// The permit a build runs on: a manual build takes the one of `manual` when
// it is free and otherwise waits in `regular`'s line like any other.
boost::asio::awaitable<runtime::Semaphore::Permit> take_build_permit(bool manual_trigger, runtime::Semaphore& regular,
                                                                     runtime::Semaphore& manual);

// ---- Sources, build marker, resume ----

inline constexpr std::string_view kMarkerFile = "last-built.json";

// A registration's repository and its entry in the repository's record.
struct LiveSources {
  std::filesystem::path repo_root;
  sidecar::SidecarEntry entry;
  bool run_install_scripts = false;  // the registration's choice
};

// Throws Error whose text is the first failing check's message.
LiveSources load_sources(const std::string& workspace_id, const std::string& slug);

// Newest modification time below the root, in whole milliseconds since the
// epoch; 0 when nothing counts. Ignored folders below the root are not
// entered, links are counted with their own time and never followed, times
// before 1970 do not count. Never fails.
std::uint64_t max_mtime_under(const std::filesystem::path& root);

// `{"maxMtimeMs":"<digits>"}` exactly.
std::string marker_text(std::uint64_t mtime_ms);
// The recorded time of a marker's text: a string of decimal digits (one
// leading "+") or a non-negative integer; none for anything else.
std::optional<std::uint64_t> read_marker_text(std::string_view text);
// Creates the folder and writes the marker in place, not through a link.
// Throws the I/O error.
void write_build_marker(const std::filesystem::path& folder, std::uint64_t mtime_ms);
// None when the marker is missing, unreadable or not understood.
std::optional<std::uint64_t> read_build_marker(const std::filesystem::path& folder);

// At engine start: schedules a watch-triggered build of every registered
// repository of the workspace whose files are newer than its marker. Never
// fails; problems are logged per entry.
void resume_live_builds_if_needed(const std::shared_ptr<build_host::BuildHost>& engine);

// ---- Status ----

// Why a build failed, in the user's words.
struct BuildFailure {
  std::string title;
  std::string detail;
  std::optional<std::string> suggestion;
  std::optional<std::string> log_path;
};

// Reports a finished build: the status record to the backend (and, once
// accepted, into the engine), the terminal build state, then `_status.md`
// again. Each step's failure is logged as a warning and the next step runs;
// only a cancellation ends it early. Without `failure` the build is
// reported ok.
boost::asio::awaitable<void> publish_build_status(build_host::BuildHost& engine, const std::string& slug,
                                                  const std::string& design_system_id,
                                                  const std::vector<importer::BuildWarning>& warnings,
                                                  const std::optional<BuildFailure>& failure,
                                                  const Clock& clock = system_clock());

// ---- The run ----

// A failed live build. Its text is the display: "setup error: {message}",
// "build failed: {title}: {detail}[ — {hint}]" or "publish failed: {the
// failing step's context line}"; the step's whole error stays in `error`.
class LiveBuildError : public build_host::BuildError {
 public:
  enum class Kind { Setup, Build, Publish };

  static LiveBuildError setup(std::string message);
  static LiveBuildError build(const importer::ImportError& error);
  // `error` is the failing step's error with its context line outermost.
  static LiveBuildError publish(std::exception_ptr error);

  Kind kind() const noexcept { return kind_; }
  // Build: the ImportError; Publish: the step's error; Setup: null.
  const std::exception_ptr& error() const noexcept { return error_; }

 private:
  LiveBuildError(Kind kind, std::string display, std::exception_ptr error)
      : BuildError(display), kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  std::exception_ptr error_;
};

using importer::bundler::BuiltBundle;

// The modules the run stands on, replaceable in tests.
struct LiveBuildSeams {
  row_schema_check::SchemaChecker check_schema;
  // Throws ImportError. Runs beside the schema check, holding the
  // repository's own commands at the gate until the check has passed.
  std::function<boost::asio::awaitable<BuiltBundle>(importer::bundler::LiveBundleSpec spec,
                                                    std::shared_ptr<process_registry::BuildProcessRegistry> registry,
                                                    bool run_install_scripts, importer::bundler::BuildGate gate)>
      build_bundle;
  // Throws bundle_upload::LiveUploadError.
  std::function<boost::asio::awaitable<void>(const convex_client::ConvexHttpClient& client,
                                             bundle_upload::LiveRelease release,
                                             importer::bundler::BundleArtifacts artifacts)>
      upload_and_publish;
  std::function<boost::asio::awaitable<void>(const convex_client::ConvexHttpClient& client,
                                             const bundle_upload::LiveRelease& release, std::string manifest_path)>
      push_manifest;
};

// The seams of a real run.
LiveBuildSeams default_live_build_seams();

// One live build of the slug's registered repository: sources, manifest,
// schema check, bundle build in `.vellumtide-live-build/<slug>`, then the
// upload and publish of a changed bundle or the mirror of an unchanged one,
// the build marker and the status report. Throws LiveBuildError. The build
// window is open for the whole run and the slug's build phase is cleared on
// every way out, a cancelled run included.
boost::asio::awaitable<build_host::BuildOutcome> run_live_build(std::shared_ptr<build_host::BuildHost> engine,
                                                                std::string slug);
boost::asio::awaitable<build_host::BuildOutcome> run_live_build(std::shared_ptr<build_host::BuildHost> engine,
                                                                std::string slug, LiveBuildSeams seams,
                                                                const Clock& clock);

}  // namespace vellumtide::live_source::build_loop
