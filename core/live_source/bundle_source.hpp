#pragma once
// Where the render check finds a design system's bundle as the live build
// left it on this machine: through the registry, the repository's record and
// its manifest. The render check's module, kept with the records it reads so
// that the checkers stay below the live sources.

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace vellumtide::render_check::bundle_source {

struct LocalBundle {
  std::filesystem::path bundle_js;  // {live scratch folder}/dist/bundle.js; not checked to exist
  std::string slug;
};

// The design system's locally built bundle, or the one line that says which
// link of the chain is missing (registry entry, repository record, its
// entry, manifest). Blocking; reads files only. A record's `manifestPath`
// that is absolute or leads out of the repository is refused: the bundle
// found through it would be run.
std::variant<LocalBundle, std::string> locate(std::string_view workspace_id, std::string_view slug);

}  // namespace vellumtide::render_check::bundle_source
