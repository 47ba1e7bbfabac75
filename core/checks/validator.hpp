#pragma once
// The design-system validator: the embedded "validator" script and its
// module loader, run under Node on one design system's YAML text. A run
// yields an Outcome: the script's judged report, or why the check itself
// could not run. The report becomes the backend's status record
// (`into_status`) or a short text for a terminal (`human_summary`).
//
// The script is started with a minimal environment (PATH, HOME, TMPDIR,
// LANG): with module resolution on it evaluates npm packages that any
// workspace member can name, and this process may hold VELLUMTIDE_* secrets.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/convex_records.hpp"

namespace vellumtide::validator {

// One finding of a report, as the script writes it: `path` (dotted, empty
// for the whole document) and `message` required, hints optional.
using ValidationErrorJson = convex_client::DesignSystemStatusError;

// The script's judged report.
struct ValidationResult {
  bool ok = false;
  std::string phase;  // "yaml", "resolver" or "none"
  std::vector<ValidationErrorJson> errors;
  std::vector<ValidationErrorJson> warnings;

  // The status record to publish: warnings left empty (the status carries
  // build warnings, not these), this program's version as the writer.
  enum class Source { CliImport, DaemonWatcher, DaemonHealth };
  convex_client::DesignSystemStatus into_status(Source source, double checked_at_ms) &&;

  // "Validation passed." or the failure lines; warnings are never shown.
  std::string human_summary() const;
};

std::string_view source_text(ValidationResult::Source source);

// Why the check could not run: the whole error chain, outermost first.
struct InfraFailure {
  std::string text;
  bool operator==(const InfraFailure&) const = default;
};

using Outcome = std::variant<ValidationResult, InfraFailure>;

// Reads the report line. Throws Error on a missing required key, a wrong
// type, or a `meta` object that lacks one of its keys.
ValidationResult read_report(std::string_view line);

struct Options {
  // Counted from when the envelope has been written.
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(60);
  // Tests run fake scripts through these; empty: the embedded ones.
  std::optional<std::string> script_text;
  std::optional<std::string> loader_text;
  std::string program = "node";
};

// Never throws: every failure of the run is an InfraFailure.
boost::asio::awaitable<Outcome> validate(std::string yaml, bool skip_bundle_fetch, Options options);

}  // namespace vellumtide::validator
