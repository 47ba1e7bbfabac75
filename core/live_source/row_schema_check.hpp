#pragma once
// The build warnings of checking a manifest against the design-system
// schema: one per finding of the checker, and one when the check could not
// run. Pure; safe from any thread.

#include <string_view>

#include "core/backend/convex_records.hpp"
#include "core/importer/importer.hpp"

namespace vellumtide::live_source::row_schema_check {

// Code "design_system_yaml_warning": the finding's message, then its hint
// title and suggestion (each after a space) when present. The path is not
// used.
importer::BuildWarning validator_warning(const convex_client::DesignSystemStatusError& finding);

// Code "row_schema_check_skipped", saying why and what an unchecked manifest
// risks.
importer::BuildWarning unavailable_warning(std::string_view reason);

}  // namespace vellumtide::live_source::row_schema_check
