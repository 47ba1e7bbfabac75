/*
 * Checks the application context that inner assembles from an asset table and the build's
 * settings: shell configuration, package data, window icon, assets and command authority. A second
 * test changes one setting to a value that cannot be parsed and expects a panic instead of a
 * context.
 */
#include "tray/context/inner.hpp"

#include <gtest/gtest.h>

#include "core/base/panic_log.hpp"

namespace vellumtide::tray::main {
namespace {

EmbeddedAssetTable empty_assets() { return EmbeddedAssetTable({}, {}); }

TEST(Inner, TheRecordTheLinuxShellReads) {
  AppContext context = inner(splash_asset_table());
  const ShellConfig& config = context.config;
  EXPECT_EQ(config.product_name, "Vellumtide");
  EXPECT_EQ(config.version, "3.7.4");
  EXPECT_EQ(config.identifier, "com.vellumtide.tray");

  ASSERT_EQ(config.app.windows.size(), 1u);
  const WindowDefinition& w = config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  // The app's own page, not a URL; hidden until the start-up shows it.
  ASSERT_TRUE(std::holds_alternative<AppPage>(w.page));
  EXPECT_EQ(std::get<AppPage>(w.page).path, "index.html");
  EXPECT_FALSE(w.visible);
  EXPECT_EQ(w.title, "Vellumtide");
  EXPECT_EQ(w.width, 1600);
  EXPECT_EQ(w.height, 1000);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.focus && w.resizable && w.drag_drop && w.create);

  EXPECT_EQ(config.facilities.size(), 1u);
  // Compared as dumped text, so key order and spacing count too.
  EXPECT_EQ(config.facilities.at("deep-link").dump(), R"({"desktop":{"schemes":["vellumtide"]},"mobile":[]})");

  EXPECT_EQ(context.package.name, "Vellumtide");
  EXPECT_EQ(context.package.package_name, "vellumtide-tray");
  EXPECT_EQ(context.package.version, semver::parse("3.7.4"));
  EXPECT_TRUE(context.package.version.pre.empty() && context.package.version.build.empty());
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "");

  EXPECT_EQ(context.default_window_icon.width, 32u);
  EXPECT_EQ(context.default_window_icon.height, 32u);
  auto pixels = context.default_window_icon.bytes();
  // 32 * 32 pixels of 4 bytes each make 4096 bytes.
  ASSERT_EQ(pixels.size(), 4096u);
  EXPECT_EQ(pixels[3], 0) << "a transparent margin";
  // The fourth byte of a pixel is its alpha. Row 16, column 16 is pixel 528, so its alpha is at
  // 528 * 4 + 3 = 2115; index 3 above is that of the top left pixel.
  EXPECT_EQ(pixels[(16 * 32 + 16) * 4 + 3], 255) << "an opaque square";
  EXPECT_FALSE(context.app_icon || context.tray_icon || context.global_api_scripts);

  ASSERT_TRUE(context.assets);
  EXPECT_NE(context.assets->find("index.html"), nullptr);
  EXPECT_EQ(context.authority.table().allowed_commands.size(), 138u);
  EXPECT_EQ(context.authority.manifests().size(), 15u);
}

TEST(Inner, AFixedValueThatDoesNotParsePanics) {
  ContextSettings settings = ContextSettings::from_build();
  // An origin without a scheme. build_access_table throws Error for the same text, but out of
  // inner the failure has to come as a Panic.
  settings.editor_origin = "app.vellumtide.com";
  EXPECT_THROW(inner(empty_assets(), settings), panic_log::Panic);
}

}  // namespace
}  // namespace vellumtide::tray::main
