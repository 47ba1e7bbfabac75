#include "core/importer/bundler.hpp"
#include "core/importer/live_bundle_spec.hpp"

namespace vellumtide::importer::bundler {

boost::asio::awaitable<BuiltBundle> build_live_bundle(LiveBundleSpec spec,
                                                      std::shared_ptr<process_registry::BuildProcessRegistry> registry,
                                                      bool run_install_scripts) {
  (void)spec;
  (void)registry;
  (void)run_install_scripts;
  throw ImportError("Bundle build unavailable", "This version cannot build design-system bundles yet.");
  co_return BuiltBundle{};
}

}  // namespace vellumtide::importer::bundler
