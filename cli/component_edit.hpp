#pragma once
// `component edit`: the mechanical start of a component edit. It finds the
// component's source in a checkout on this machine, registers the edit (the
// backend hands back the project already open for that component, if any),
// lays the project folder down in the sync folder with its `_component.json`,
// and tells the user what their coding agent should write next.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/cmd.hpp"

namespace vellumtide::cli {

// The `label`s of the entries of the YAML's top-level `components`
// sequence, sorted in byte order; empty when the YAML does not read or has
// no such sequence (the names are then unknown). Tags are looked through.
std::vector<std::string> declared_component_names(std::string_view yaml);

// The component's source file relative to `root`: `--source` (leading "/"
// removed) when it names a regular file, else the one file under the
// manifest's source tree whose stem is the component and whose extension is
// ts, js, tsx, jsx or vue ("dist", ".git", "build" and "node_modules" are
// never searched). Fails naming what to pass.
std::string locate_component_source(const std::filesystem::path& root, const std::string& component,
                                    const std::optional<std::string>& source);

// Where this machine keeps design systems' checkouts, outside `--repo`.
struct CheckoutLookup {
  // The repository root the live-source registry records for the workspace
  // and slug; none when it has none (or cannot be read).
  std::function<std::optional<std::filesystem::path>(const std::string& workspace_id, const std::string& slug)>
      registry;
  // The folder source recorded for the design-system id.
  std::function<std::optional<std::filesystem::path>(const std::string& design_system_id)> folder_source;
  // This machine's lookups.
  static CheckoutLookup standard();
};

boost::asio::awaitable<void> cmd_component_edit(ComponentEdit args, CheckoutLookup lookup);

}  // namespace vellumtide::cli
