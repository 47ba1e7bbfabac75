/*
 * Each address is a build setting passed through one helper, which in test-hook builds lets a
 * non-empty environment variable replace it.
 */
#include "tray/commands/origins.hpp"

#include <cstdlib>
#include <string_view>

#include "core/base/build_settings.hpp"

namespace vellumtide::tray::origins {

namespace {

std::string setting(std::string_view built, [[maybe_unused]] const char* test_variable) {
#if VELLUMTIDE_TRAY_TEST_HOOKS
  if (const char* value = std::getenv(test_variable); value != nullptr && *value != '\0')
    built = value;
#endif
  // Strips every trailing slash, from an override too: "a//" becomes "a", and a value of slashes
  // alone becomes empty. A path starting with "/" can then be appended without doubling it.
  while (!built.empty() && built.back() == '/')
    built.remove_suffix(1);
  return std::string(built);
}

}  // namespace

std::string editor_origin() { return setting(build_settings::kDefaultSiteUrl, "VELLUMTIDE_TEST_EDITOR_ORIGIN"); }

std::string canvas_origin() { return setting(build_settings::kCanvasOrigin, "VELLUMTIDE_TEST_CANVAS_ORIGIN"); }

std::string default_deployment() {
  return setting(build_settings::kDefaultDeploymentUrl, "VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT");
}

std::string product_site() { return setting(build_settings::kProductSiteUrl, "VELLUMTIDE_TEST_PRODUCT_SITE"); }

}  // namespace vellumtide::tray::origins
