/*
 * Pins the two functions that turn a schema check's outcome into a build warning: one for a
 * validator finding, one for a check that could not run. Whole BuildWarning values are compared,
 * so a change to either the code or the wording fails here.
 */
#include "core/live_source/row_schema_check.hpp"

#include <gtest/gtest.h>

namespace vellumtide::live_source::row_schema_check {
namespace {

TEST(RowSchemaCheck, ValidatorWarningAppendsTheHintsPresent) {
  // The message comes first, then the title, then the suggestion, joined by single spaces; an
  // absent hint adds no stray space. Line breaks inside a suggestion stay as they are.
  struct {
    std::optional<std::string> title, suggestion;
    std::string_view message;
  } cases[] = {
      {std::nullopt, std::nullopt, "bad prop"},
      {"Use an object.", std::nullopt, "bad prop Use an object."},
      {std::nullopt, "options:\n  - {label, value}", "bad prop options:\n  - {label, value}"},
      {"Use an object.", "See the docs.", "bad prop Use an object. See the docs."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A path is passed in, yet the expected text has no trace of it.
    const importer::BuildWarning warning =
        validator_warning({.path = "components.0.props", .message = "bad prop", .hint_title = c.title,
                           .hint_suggestion = c.suggestion});
    EXPECT_EQ(warning, (importer::BuildWarning{"design_system_yaml_warning", std::string(c.message)}));
  }
}

TEST(RowSchemaCheck, UnavailableWarning) {
  EXPECT_EQ(unavailable_warning("node not found"),
            (importer::BuildWarning{
                "row_schema_check_skipped",
                "Could not check this manifest against the schema the canvas enforces: node not found. The build is "
                "unaffected, but a bad `components[].props` entry (for example `type: enum`, or `options:` as bare "
                "strings rather than `{label, value}` objects) would publish green and then blank every frame in the "
                "workspace."}));
}

}  // namespace
}  // namespace vellumtide::live_source::row_schema_check
