#pragma once
// Records shared by the bundle build, the manifest loader and the publisher.

#include <filesystem>
#include <optional>
#include <string>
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
// title, ": " and the detail, then " — " and the hint when there is one.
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

// The value must be an array of objects with text "code" and "message".
std::vector<BuildWarning> read_build_warnings(const json::Json& value);

// Exactly the keys "code" and "message".
json::Json to_json(const BuildWarning& warning);

}  // namespace vellumtide::importer
