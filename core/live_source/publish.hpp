#pragma once
// The one-shot publish of a live design system from a CI runner, authorised
// by a workspace API token rather than a session: its input, its outcomes
// and its failures. Plain values; any thread.
//
// The token is a secret: no outcome, error text or log line carries it.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/backend/convex_records.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/importer/live_bundle_spec.hpp"
#include "core/live_source/row_schema_check.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::publish {

enum class CiPublishMode { Validate, BuildOnly, Real };

struct CiPublishSpec {
  std::string slug;  // empty when none was given or declared
  std::filesystem::path manifest_path;
  std::optional<std::filesystem::path> yaml_for_row;
  std::optional<std::filesystem::path> emit_bundle;
  std::optional<std::filesystem::path> emit_css;
  bool skip_install = false;
  bool strict_scope = false;
  CiPublishMode mode = CiPublishMode::Real;

  bool operator==(const CiPublishSpec&) const = default;
};

struct PublishWarning {
  std::string code;
  std::string message;

  bool operator==(const PublishWarning&) const = default;
};

// {"code","message"} in that order; a list keeps its order.
json::OrderedJson to_json(const PublishWarning& warning);
json::OrderedJson to_json(const std::vector<PublishWarning>& warnings);

// The bundle changed and was uploaded and published.
struct Published {
  std::string design_system_id;
  std::string js_hash;
  std::optional<std::string> css_hash;
  std::uint64_t js_bytes = 0;
  std::optional<std::uint64_t> css_bytes;
  std::uint64_t duration_ms = 0;
  std::vector<PublishWarning> warnings;
  bool bootstrapped = false;  // the row was created by this run

  bool operator==(const Published&) const = default;
};

// The built bundle equals the published one: only the manifest was sent.
struct NoChange {
  std::string design_system_id;
  std::string js_hash;
  std::uint64_t duration_ms = 0;
  std::vector<PublishWarning> warnings;
  bool bootstrapped = false;

  bool operator==(const NoChange&) const = default;
};

// Validate mode: the manifest loaded and passed the schema check.
struct Validated {
  std::uint64_t duration_ms = 0;
  std::vector<PublishWarning> warnings;

  bool operator==(const Validated&) const = default;
};

// Build-only mode: the bundle built and passed the checks.
struct Built {
  std::string js_hash;
  std::optional<std::string> css_hash;
  std::uint64_t js_bytes = 0;
  std::optional<std::uint64_t> css_bytes;
  std::vector<std::string> bundle_exports;
  std::uint64_t duration_ms = 0;
  std::vector<PublishWarning> warnings;

  bool operator==(const Built&) const = default;
};

using PublishOutcome = std::variant<Published, NoChange, Validated, Built>;

namespace ci_error {

struct Manifest {
  std::exception_ptr error;  // the loader's ManifestError
};
struct FrameworkMismatch {
  std::string slug;
  std::string registered;
  std::string declared;
};
struct SchemaRejected {
  std::string summary;  // the validator's human summary
};
// Exported names missing from `scope:` (strict scope only).
struct ScopeMismatch {
  std::vector<std::string> names;
};
// `scope:` names the bundle does not export.
struct UnknownScopeExports {
  std::vector<std::string> names;
};
struct Build {
  std::exception_ptr error;  // an importer::ImportError
};
// Anything else: a backend call, an upload, a file of the run.
struct Publish {
  std::exception_ptr error;
};

using Variant = std::variant<Manifest, FrameworkMismatch, SchemaRejected, ScopeMismatch, UnknownScopeExports, Build,
                             Publish>;

}  // namespace ci_error

// A failed run. Its message is the kind's one-line text; for Manifest,
// Build and Publish the inner error is also the cause, so the chain reads
// on from it.
class CiPublishError : public Error {
 public:
  explicit CiPublishError(ci_error::Variant detail);

  const ci_error::Variant& detail() const noexcept { return detail_; }
  template <class Kind>
  const Kind* get_if() const noexcept {
    return std::get_if<Kind>(&detail_);
  }

 private:
  ci_error::Variant detail_;
};

// The design-system schema check of a row YAML, as the run needs it.
using SchemaCheck = live_source::row_schema_check::SchemaCheck;

// The parts of a run that other modules provide, replaceable in tests.
struct CiPublishSeams {
  // Throws when the checker cannot run at all.
  live_source::row_schema_check::SchemaChecker check_schema;
  // The bundle build, with no process registry. Throws importer::ImportError.
  std::function<boost::asio::awaitable<importer::bundler::BuiltBundle>(importer::bundler::LiveBundleSpec spec,
                                                                       bool run_install_scripts)>
      build_bundle;
};

// The seams of a real run.
CiPublishSeams default_ci_publish_seams();

// Publishes once: loads and checks the manifest; in the validate mode stops
// there; in the publish mode resolves (or creates) the row for the token;
// builds the bundle in `.vellumtide-ci-build` with install scripts off,
// checks its exports against `scope:` and its size; in the build-only mode
// writes the `--emit-*` files and stops; in the publish mode uploads and
// publishes, or only updates the manifest of an unchanged bundle. `token`
// is empty outside the publish mode and used only in argument objects.
// Throws CiPublishError.
boost::asio::awaitable<PublishOutcome> run_ci_publish(CiPublishSpec spec,
                                                      const convex_client::ConvexHttpClient& client,
                                                      std::string token);
boost::asio::awaitable<PublishOutcome> run_ci_publish(CiPublishSpec spec,
                                                      const convex_client::ConvexHttpClient& client,
                                                      std::string token, CiPublishSeams seams);

// Whole milliseconds since `started` on the monotonic clock.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started);

// The current exception wrapped as a Publish failure (a CiPublishError
// passes through unchanged). Call only inside a catch block.
[[noreturn]] void rethrow_as_publish_failure();

}  // namespace vellumtide::publish
