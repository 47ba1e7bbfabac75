#include "core/live_source/row_schema_check.hpp"

#include <fmt/format.h>

namespace vellumtide::live_source::row_schema_check {

importer::BuildWarning validator_warning(const convex_client::DesignSystemStatusError& finding) {
  std::string message = finding.message;
  for (const auto* hint : {&finding.hint_title, &finding.hint_suggestion}) {
    if (*hint)
      message += " " + **hint;
  }
  return {"design_system_yaml_warning", std::move(message)};
}

importer::BuildWarning unavailable_warning(std::string_view reason) {
  return {"row_schema_check_skipped",
          fmt::format("Could not check this manifest against the schema the canvas enforces: {}. The build is "
                      "unaffected, but a bad `components[].props` entry (for example `type: enum`, or `options:` as "
                      "bare strings rather than `{{label, value}}` objects) would publish green and then blank every "
                      "frame in the workspace.",
                      reason)};
}

}  // namespace vellumtide::live_source::row_schema_check
