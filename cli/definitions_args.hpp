#pragma once
// Argument shapes that several command families define alike; only the
// definitions_*.cpp files include this.

#include <string>
#include <utility>

#include "cli/command_tree.hpp"

namespace vellumtide::cli {

inline Arg flag(std::string id, std::string help = "") {
  return {.id = std::move(id), .kind = Arg::Kind::Flag, .help = std::move(help)};
}

// The positional DESIGN_SYSTEM of the design-system and component commands.
inline Arg design_system_ref() {
  return {.id = "design_system",
          .help = "Design system ref — `<workspace-slug>/<ds-slug>` or id",
          .positional = true,
          .required = true};
}

}  // namespace vellumtide::cli
