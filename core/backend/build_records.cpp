/*
 * Reads build warnings from parsed JSON or strict JSON text, in object or pair form, and writes
 * them back as objects. It also builds the error that carries a failed step's title, detail, hint
 * and log path.
 */
#include "core/backend/build_records.hpp"

namespace vellumtide::importer {
namespace {

BuildWarning read_build_warning(const json::Json& value) {
  if (value.is_array()) {
    if (value.size() != 2)
      throw Error(fmt::format("invalid length {}, expected a [code, message] pair", value.size()));
    return {.code = json::as<std::string>(value[0]), .message = json::as<std::string>(value[1])};
  }
  const auto& object = json::expect_object(value, "struct BuildWarning");
  return {
      .code = json::required<std::string>(object, "code"),
      .message = json::required<std::string>(object, "message"),
  };
}

}  // namespace

// The base class is initialised first, so its text is joined from title and detail before they are
// moved into the members.
ImportError::ImportError(std::string title, std::string detail, std::optional<std::string> hint,
                         std::optional<std::filesystem::path> log_path)
    : Error(title + ": " + detail),
      title_(std::move(title)),
      detail_(std::move(detail)),
      hint_(std::move(hint)),
      log_path_(std::move(log_path)) {}

std::vector<BuildWarning> read_build_warnings(const json::Json& value) {
  return json::read_array(value, read_build_warning);
}

std::vector<BuildWarning> parse_build_warnings(std::string_view text) {
  return read_build_warnings(json::parse_strict(text));
}

json::Json to_json(const BuildWarning& warning) {
  return {{"code", warning.code}, {"message", warning.message}};
}

}  // namespace vellumtide::importer
