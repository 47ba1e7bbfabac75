// The addresses the commands reach: the build's, or in a test-hook build the
// environment's.

#include "tray/commands/origins.hpp"

#include <gtest/gtest.h>

#include "core/base/build_settings.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::tray::origins {
namespace {

TEST(Origins, TheBuildsValuesUnlessATestPointsThemElsewhere) {
  struct Case {
    const char* variable;
    std::string (*read)();
    std::string_view built;
  };
  const Case cases[] = {
      {"VELLUMTIDE_TEST_EDITOR_ORIGIN", editor_origin, build_settings::kDefaultSiteUrl},
      {"VELLUMTIDE_TEST_CANVAS_ORIGIN", canvas_origin, build_settings::kCanvasOrigin},
      {"VELLUMTIDE_TEST_DEFAULT_DEPLOYMENT", default_deployment, build_settings::kDefaultDeploymentUrl},
      {"VELLUMTIDE_TEST_PRODUCT_SITE", product_site, build_settings::kProductSiteUrl},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    {
      // The braces end this ScopedEnv before the next one takes the same variable. Without a
      // value, both kinds of build must read the built address.
      testing::ScopedEnv unset(c.variable, std::nullopt);
      EXPECT_EQ(c.read(), c.built);
    }
    {
      // An empty value counts as unset, even where the hooks are compiled in.
      testing::ScopedEnv empty(c.variable, "");
      EXPECT_EQ(c.read(), c.built);
    }
    // With hooks the value wins and loses both trailing slashes, so "8417//" reads back as "8417".
    // Without hooks the variable is ignored and the built address stays.
    testing::ScopedEnv local(c.variable, "http://127.0.0.1:8417//");
    EXPECT_EQ(c.read(), VELLUMTIDE_TRAY_TEST_HOOKS ? "http://127.0.0.1:8417" : std::string(c.built));
  }
}

}  // namespace
}  // namespace vellumtide::tray::origins
