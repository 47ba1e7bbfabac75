#pragma once
// Whether the canvas can evaluate a built design-system bundle, checked
// without running it: the embedded "bundle-load-check" script parses the
// entry and the chunks it reaches and reports undefined globals and names
// imported from pinned peers that those peers do not export. `classify`
// turns the report into one fatal build error or a list of warnings; a
// check that cannot run is only a warning.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"

namespace vellumtide::bundle_load_check {

struct FreeIdentifier {
  std::string name;
  std::uint32_t count = 0;  // unguarded reads
  bool module_scope = false;
  bool load_fatal = false;
};

struct MissingExport {
  std::string module;  // the import specifier
  std::string name;
};

// The script's report; every key optional.
struct BundleLoadReport {
  bool ok = false;
  std::vector<FreeIdentifier> fatal_identifiers;
  std::vector<MissingExport> fatal_missing_exports;
  std::vector<FreeIdentifier> warn_identifiers;
  std::vector<MissingExport> warn_missing_exports;
  std::vector<FreeIdentifier> other_free;
  std::uint32_t chunks_scanned = 0;
  std::uint32_t missing_chunks = 0;
  std::uint64_t duration_ms = 0;
  std::optional<std::string> skipped;  // "no_bundle_emitted", "scan_failed"
};

// Reads the whole (trimmed) output as exactly one JSON value. Throws Error.
BundleLoadReport read_report(std::string_view text);

struct Options {
  std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
  std::optional<std::string> script_text;  // tests: a fake script; unset: the embedded one
  std::string program = "node";
};

// The report, or why the check could not run (the error chain joined by
// ": "). Never throws but for the caller's cancel.
boost::asio::awaitable<std::variant<BundleLoadReport, std::string>> check_bundle(
    std::filesystem::path entry_js, std::vector<std::string> define_keys,
    std::vector<std::string> overridden_specifiers, Options options = {});

// One fatal ImportError (with `log_path`), or the warnings, possibly none.
std::variant<std::vector<importer::BuildWarning>, importer::ImportError> classify(
    const BundleLoadReport& report, const std::filesystem::path& log_path);

// The warning a check that could not run leaves behind.
importer::BuildWarning skipped_warning(std::string_view reason);

// The build's info line for a report.
std::string log_line(const std::filesystem::path& entry_js, std::size_t define_keys, const BundleLoadReport& report);

// Up to twelve items joined by ", "; past that "…, and N more".
std::string join_names(const std::vector<std::string>& items);

// "__NAME__" with capitals, digits and "_" inside, at least one capital.
bool looks_like_build_time_constant(std::string_view name);

}  // namespace vellumtide::bundle_load_check
