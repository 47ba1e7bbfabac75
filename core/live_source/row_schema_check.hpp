#pragma once
// Checking a manifest's row YAML against the design-system schema before it
// is published, and the build warnings of that check: one per finding of
// the checker, and one when the check could not run. The warnings are pure;
// the check awaits the checker it is given. Any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/backend/build_records.hpp"
#include "core/backend/convex_records.hpp"

namespace vellumtide::live_source::row_schema_check {

// Code "design_system_yaml_warning": the finding's message, then its hint
// title and suggestion (each after a space) when present. The path is not
// used.
importer::BuildWarning validator_warning(const convex_client::DesignSystemStatusError& finding);

// Code "row_schema_check_skipped", saying why and what an unchecked manifest
// risks.
importer::BuildWarning unavailable_warning(std::string_view reason);

// The checker's report on one row YAML.
struct SchemaCheck {
  bool ok = false;
  std::string summary;                                           // the human summary when not ok
  std::vector<convex_client::DesignSystemStatusError> findings;  // its warnings when ok
};

// Throws when the checker cannot run at all.
using SchemaChecker = std::function<boost::asio::awaitable<SchemaCheck>(std::string row_yaml)>;

// The embedded design-system validator, the bundle fetch skipped.
SchemaChecker validator_checker();

// What a publish does with the check: go on with these warnings, or stop
// with the rejection's summary.
struct Verdict {
  std::vector<importer::BuildWarning> warnings;
  std::optional<std::string> rejected;  // the summary of a report that is not ok
};

// A checker that cannot run (or none given) adds the skipped warning; only
// a cancellation passes through.
boost::asio::awaitable<Verdict> check_row_schema(const SchemaChecker& checker, std::string row_yaml);

}  // namespace vellumtide::live_source::row_schema_check
