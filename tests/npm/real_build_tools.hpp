#pragma once
// What a real bundle build needs on PATH, shared by the tests that run one.

#include <optional>
#include <string>

#include "core/node/node_manager.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::testing {

// Why a real build cannot run here (Node older than the bundler takes, or
// no npm), or none.
inline std::optional<std::string> missing_real_build_tools() {
  const auto node = node_manager::current_node_version();
  const auto version = node ? node_manager::parse_loose_version(*node) : std::nullopt;
  if (!version || *version < node_manager::LooseVersion{20, 19, 0})
    return "real builds need Node 20.19 or later on PATH; found " + node.value_or("none");
  try {
    platform::resolve_program(platform::Command("npm"));
  } catch (const std::exception&) {
    return std::string("real builds need npm on PATH");
  }
  return std::nullopt;
}

}  // namespace vellumtide::testing
