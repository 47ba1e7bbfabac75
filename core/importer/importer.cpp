/*
 * Converts build warnings to and from JSON, and builds the import error, which hands its base
 * class one joined text and keeps title, detail, hint and log path apart for callers.
 */
#include "core/importer/importer.hpp"

namespace vellumtide::importer {
namespace {

BuildWarning read_build_warning(const json::Json& value) {
  const auto& object = json::expect_object(value, "struct BuildWarning");
  return {
      .code = json::required<std::string>(object, "code"),
      .message = json::required<std::string>(object, "message"),
  };
}

std::string display(const std::string& title, const std::string& detail, const std::optional<std::string>& hint) {
  std::string out = title + ": " + detail;
  if (hint)
    out += " — " + *hint;
  return out;
}

}  // namespace

// The joined text is made first, since a base is initialised before the members; the moves that
// empty the parameters come after.
ImportError::ImportError(std::string title, std::string detail, std::optional<std::string> hint,
                         std::optional<std::filesystem::path> log_path)
    : Error(display(title, detail, hint)),
      title_(std::move(title)),
      detail_(std::move(detail)),
      hint_(std::move(hint)),
      log_path_(std::move(log_path)) {}

std::vector<BuildWarning> read_build_warnings(const json::Json& value) {
  return json::read_array(value, read_build_warning);
}

json::Json to_json(const BuildWarning& warning) {
  return {{"code", warning.code}, {"message", warning.message}};
}

}  // namespace vellumtide::importer
