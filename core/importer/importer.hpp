#pragma once
// Records shared by the bundle build, the manifest loader and the publisher.

#include <string>
#include <vector>

#include "core/base/json.hpp"

namespace vellumtide::importer {

// A warning of a build or check; it never fails the build.
struct BuildWarning {
  std::string code;     // short machine-readable code: "bundle_load_check_skipped"
  std::string message;  // the human text

  bool operator==(const BuildWarning&) const = default;
};

// The value must be an array of objects with text "code" and "message".
std::vector<BuildWarning> read_build_warnings(const json::Json& value);

// Exactly the keys "code" and "message".
json::Json to_json(const BuildWarning& warning);

}  // namespace vellumtide::importer
