#pragma once
// Records shared by the bundle build, the manifest loader and the publisher.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace vellumtide::importer {

// A warning of a build or check; it never fails the build.
struct BuildWarning {
  std::string code;     // short machine-readable code: "bundle_load_check_skipped"
  std::string message;  // the human text

  bool operator==(const BuildWarning&) const = default;
};

// A failed build or install step, in words for the user. Its text is the
// title, ": " and the detail; the hint and the log path are shown apart by
// whoever prints it.
class ImportError : public Error {
 public:
  ImportError(std::string title, std::string detail, std::optional<std::string> hint = std::nullopt,
              std::optional<std::filesystem::path> log_path = std::nullopt);

  const std::string& title() const { return title_; }
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& hint() const { return hint_; }
  const std::optional<std::filesystem::path>& log_path() const { return log_path_; }
  void set_log_path(std::optional<std::filesystem::path> path) { log_path_ = std::move(path); }

 private:
  std::string title_;
  std::string detail_;
  std::optional<std::string> hint_;
  std::optional<std::filesystem::path> log_path_;
};

// An array whose elements are objects with text "code" and "message" (other
// members ignored) or two-element arrays of texts (code, message). One bad
// element fails the whole list. A repeated member cannot be seen in a parsed
// value: read outside text with `parse_build_warnings`.
std::vector<BuildWarning> read_build_warnings(const json::Json& value);

// The same from JSON text, which is read strictly: a member given twice
// fails the list instead of the later one winning.
std::vector<BuildWarning> parse_build_warnings(std::string_view text);

// Exactly the keys "code" and "message".
json::Json to_json(const BuildWarning& warning);

}  // namespace vellumtide::importer
