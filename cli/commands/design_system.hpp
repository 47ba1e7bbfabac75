#pragma once
// `design-system create|list|rename|rm|connect|preview status`: the design
// systems of the user's workspaces on the backend, and where this machine
// keeps their component sources.

#include <string>
#include <string_view>

#include "cli/cmd.hpp"

namespace vellumtide::cli {

// The starter YAML `create` sends for its template, after the checks of the
// flags that template needs and refuses, in a fixed order: the first fault
// throws ("--stylesheet is required for --from css", "--package is not valid
// for the chosen --from template", "--component is only valid with --from
// css"). A value blank after trimming counts as absent. `name` is the trimmed
// name, `framework` "react" or "vue".
std::string starter_yaml(const DsCreate& args, std::string_view name, std::string_view framework);

}  // namespace vellumtide::cli
