#pragma once
// What a live build needs of the engine that hosts it: the workspace it
// builds for (also the context of its log lines), the backend client, the
// registry of its build processes, the server rows it knows, the status it
// keeps and the builds it schedules. The workspace engine implements it; the
// build loop never sees the engine itself, so another host can run the same
// builds.
//
// Implementations are called from any thread of the runtime, concurrently.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/backend/convex_records.hpp"
#include "core/base/error.hpp"
#include "core/node/process_registry.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::live_source::build_host {

// The last known server row of one design system (keyed by its slug).
struct KnownDs {
  // When the pull last saw a bundle this engine did not publish (epoch ms).
  std::optional<double> foreign_publish_observed_at;
  std::optional<convex_client::PublishedBundle> published_bundle;
  std::string id;    // the backend `_id`
  std::string yaml;  // the row's YAML, or the local edit last sent
  // Present for built-in design systems: read-only, never health-checked.
  std::optional<std::string> builtin_key;
  std::optional<convex_client::DesignSystemStatus> status;
  // The row's `updatedAt`, or the time of the local edit last sent.
  double updated_at = 0;
};

enum class BuildTrigger { Watch, Manual };
inline std::string_view to_string(BuildTrigger trigger) { return trigger == BuildTrigger::Manual ? "Manual" : "Watch"; }

// A live build that did not fail.
struct BuildPublished {
  std::string content_hash;
  std::uint64_t js_bytes = 0;
  std::optional<std::uint64_t> css_bytes;  // absent: the build has no CSS
};
// The bundle equals the published one; nothing was uploaded.
struct BuildUnchanged {
  std::string content_hash;
};
// Cut short: by the host shutting its build tools down, or the engine stopping.
struct BuildCancelled {
  bool by_shutdown = false;
};
using BuildOutcome = std::variant<BuildPublished, BuildUnchanged, BuildCancelled>;

// A failed live build; its text starts "setup error: ", "build failed: " or
// "publish failed: ".
class BuildError : public Error {
 public:
  using Error::Error;
};

class BuildHost {
 public:
  virtual ~BuildHost() = default;

  // Fixed for the host's life.
  virtual const std::string& build_workspace_id() const = 0;
  virtual const convex_client::ConvexHttpClient& build_client() const = 0;
  // Where the builds register their process groups; none in CI.
  virtual const process_registry::RegistryHandle& build_process_registry() const = 0;

  virtual std::optional<KnownDs> known_for_slug(const std::string& slug) = 0;
  // The status the backend accepted, and the bundle this host published.
  virtual void record_status(const std::string& slug, convex_client::DesignSystemStatus status) = 0;
  virtual void record_local_publish(const std::string& slug, convex_client::PublishedBundle bundle) = 0;
  // The phase a running build shows, until cleared.
  virtual void mark_build_phase(const std::string& slug, std::string phase) = 0;
  virtual void clear_build_phase(const std::string& slug) = 0;
  // Rewrites `_status.md` when its content changed; throws "writing {}".
  virtual void write_status_md() = 0;
  // Requests a live build of the slug; returns at once.
  virtual void schedule_live_build_with(std::string slug, BuildTrigger trigger) = 0;
};

}  // namespace vellumtide::live_source::build_host
