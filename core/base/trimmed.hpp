#pragma once
// Optional texts from flags and manifests, where a blank value counts as
// absent. Apart from text.hpp, which nearly every file includes.

#include <optional>
#include <string>

namespace vellumtide::text {

// The value trimmed as `trim` does; none when it is absent or nothing is left.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& value);

}  // namespace vellumtide::text
