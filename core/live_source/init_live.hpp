#pragma once
// Turns a local component repository into a live design system of a
// workspace: checks the slug, canonicalises the root, loads or generates the
// manifest, then either rebinds the workspace's existing live design system
// of that slug or records the repository (its own record and the machine's
// registry), creates the design system on the backend and records the folder
// binding. Either way the manifest is touched last, so a running workspace
// engine starts the first build. The desktop app's live set-up and the
// command line's `live register` both run it.
//
// The root must be a folder the user picked: this function registers
// whatever it is given.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/json.hpp"
#include "core/live_source/resolve_manifest.hpp"

namespace vellumtide::convex_client {
class ConvexHttpClient;
}

namespace vellumtide::live_source::init {

struct LiveRegistration {
  std::string design_system_id;
  std::string slug;           // the requested one, or the one the backend gave on creation
  std::string manifest_path;  // relative to the root: "./vellumtide.yaml"
  bool already_initialised = false;  // the design system existed before this call
  bool generated_manifest = false;

  bool operator==(const LiveRegistration&) const = default;
};

// `run_install_scripts` is kept in this machine's registry record, the one
// place a build takes that choice from.
// Errors carry context lines: "resolving repo root {}", "listing workspace
// design systems", "creating the design system on the server", and the
// messages of the slug check and the manifest resolution. The records
// written before a failed create stay, so registering again rebinds them.
boost::asio::awaitable<LiveRegistration> init_live(const convex_client::ConvexHttpClient& client,
                                                   std::string workspace_id, std::filesystem::path repo_root,
                                                   std::string slug, ManifestSource source,
                                                   bool run_install_scripts, const Clock& clock = system_clock());

// The desktop app's `LiveInitResult`: designSystemId, slug,
// alreadyInitialised, manifestPath, generatedManifest, in that order.
json::OrderedJson live_init_result_json(const LiveRegistration& registration);

}  // namespace vellumtide::live_source::init
