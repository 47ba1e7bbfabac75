#pragma once
// The text of a project's `_status.md`: per state, whether its static check
// passed and what open canvases last reported while rendering it, under
// banners for whatever holds the engine's edits back. Rendering is pure: it
// reads no file and never fails. Part of the generated documents of
// `agent_docs`.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/checks/state_status.hpp"
#include "core/checks/state_validator.hpp"

namespace vellumtide::agent_docs {

// The script produced a report: its findings (maybe none) and when the run
// ended (epoch ms).
struct StaticChecked {
  std::vector<state_validator::StateError> errors;
  double checked_at_ms = 0;
};
// The check itself could not run: the whole error chain.
struct StaticInfraError {
  std::string text;
};
using StaticStatus = std::variant<StaticChecked, StaticInfraError>;

// One state as the document shows it.
struct StateStatusItem {
  std::string slug;
  std::string name;
  std::optional<state_status::RuntimeStatus> runtime;
  StaticStatus static_status;
  std::string ext;  // "jsx" or "vue"
};

// The whole document for `items` (in `_order.json` order): the generated
// header, the introduction, a paragraph for Vue projects, a banner per
// trouble of `health`, then one section per state. A state whose check could
// not run and has no counted runtime finding is UNCHECKED, never OK.
std::string state_status_md(const std::vector<StateStatusItem>& items, const state_status::SyncHealth& health,
                            std::string_view ext);

// Appends one finding: a heading with class, position and `source`, the
// message trimmed in a fence, the hint title and the suggestion's lines.
void render_error_block(std::string& out, const state_validator::StateError& error, std::string_view source);

}  // namespace vellumtide::agent_docs
