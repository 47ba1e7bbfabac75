/*
 * Assembles the application context from build constants and the settings it is given. The public
 * `inner` wraps `build`, which makes the shell configuration, the manifests, the access table and
 * the authority over them, then moves them all into one AppContext. Helpers report a bad value by
 * throwing, and `inner` turns an ordinary exception into a panic, so a caller gets a complete
 * context or none.
 */
#include "tray/context/inner.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/panic_log.hpp"
#include "tray/context/default_icon.hpp"

namespace vellumtide::tray::main {
namespace {

// The development server on the local machine.
constexpr std::string_view kDevUrl = "http://localhost:1420/";

WindowDefinition main_window() {
  WindowDefinition w;
  w.label = std::string(kMainWindowLabel);
  w.create = true;
  w.page = AppPage{std::string(kMainWindowPage)};
  w.drag_drop = true;
  w.center = false;
  w.width = 1600;
  w.height = 1000;
  w.min_width = 1024;
  w.min_height = 700;
  w.title = std::string(kProductName);
  w.focus = true;
  // Hidden until the start-up's set-up maximizes and shows it.
  w.visible = false;
  return w;
}

// Checks the address but returns it as it was spelled. An address that does not parse throws,
// which `inner` turns into a panic.
std::string parsed_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed)
    throw Error(fmt::format("development server address {:?}: {}", text, parsed.error().message()));
  return std::string(parsed->buffer());
}

ShellConfig shell_config(const ContextSettings& settings) {
  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(build_settings::kVersion);
  config.identifier = settings.bundle_identifier;
  config.app.windows.push_back(main_window());
  config.build.dev_url = parsed_url(kDevUrl);
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  // Comes out as {"desktop": {"schemes": ["vellumtide"]}, "mobile": []}: the inner braces round
  // the single scheme make it a list.
  nlohmann::json deep_link = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}},
                              {"mobile", nlohmann::json::array()}};
  config.facilities.emplace("deep-link", std::move(deep_link));
  return config;
}

AppContext build(EmbeddedAssetTable assets, const ContextSettings& settings) {
  ShellConfig config = shell_config(settings);
  auto owned_assets = std::make_unique<const EmbeddedAssetTable>(std::move(assets));
  semver::Version version = semver::parse(std::string(build_settings::kVersion));
  ManifestMap manifests = build_manifests();
  // The table is built from `manifests` while this function still holds them; the next statement
  // moves both into the authority, so the two steps cannot be swapped.
  AccessTable table =
      build_access_table(manifests, AccessTableSettings{settings.editor_origin, settings.development_origin});
  AccessAuthority authority(std::move(manifests), std::move(table));
  // Copies the product name out of `config`, so it has to come before `config` is moved into the
  // context below.
  PackageIdentity package{config.product_name, std::move(version), "", "", kPackageName};
  return AppContext{
      std::move(config),
      std::move(owned_assets),
      RgbaImage{default_icon_pixels(), kDefaultIconSize, kDefaultIconSize},
      std::nullopt,
      std::nullopt,
      std::move(package),
      std::move(authority),
      std::nullopt,
  };
}

}  // namespace

ContextSettings ContextSettings::from_build() {
  return {std::string(build_settings::kTrayBundleIdentifier), std::string(build_settings::kDefaultSiteUrl),
          VELLUMTIDE_TRAY_DEV_ORIGIN != 0};
}

AppContext inner(EmbeddedAssetTable assets) { return inner(std::move(assets), ContextSettings::from_build()); }

AppContext inner(EmbeddedAssetTable assets, const ContextSettings& settings) {
  try {
    return build(std::move(assets), settings);
  } catch (const panic_log::Panic&) {
    // A panic already raised passes through unchanged instead of being wrapped in a second one.
    throw;
  } catch (const std::exception& e) {
    // A fixed value that does not parse: the build is broken.
    panic_log::panic(format_chain(e));
  }
}

}  // namespace vellumtide::tray::main
