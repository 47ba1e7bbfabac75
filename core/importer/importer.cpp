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

}  // namespace

std::vector<BuildWarning> read_build_warnings(const json::Json& value) {
  return json::read_array(value, read_build_warning);
}

json::Json to_json(const BuildWarning& warning) {
  return {{"code", warning.code}, {"message", warning.message}};
}

}  // namespace vellumtide::importer
