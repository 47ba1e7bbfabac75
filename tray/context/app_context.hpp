#pragma once
// The application context: the fixed record the desktop app's shell starts
// with. Every value is a setting of the build; the record is built once,
// before the shell exists, and only read after (any thread may read it).
//
// Settings that only other platforms' shells use (title-bar styles, dock,
// mobile activities, the bundlers' package formats) are not fields: they
// are constants of `inert_settings` below, kept so the record says what the
// app asks of every platform.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/semver.hpp"
#include "tray/context/access_authority.hpp"
#include "tray/splash/embedded_asset_table.hpp"

namespace vellumtide::tray {

// 4 bytes per pixel (red, green, blue, alpha), rows top to bottom; the
// bytes borrowed from constant data or owned.
struct RgbaImage {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> bytes() const;
};

// A page of the app's own (served from the asset table) or an outside URL.
struct AppPage {
  std::string path;
};
struct ExternalPage {
  std::string url;
};
using WindowPage = std::variant<AppPage, ExternalPage>;

enum class Theme { Light, Dark };

struct WindowDefinition {
  std::string label;
  bool create = true;
  WindowPage page;
  std::optional<std::string> user_agent;
  bool drag_drop = true;
  bool center = false;
  std::optional<double> x, y;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  std::string title;
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false, always_on_top = false, visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<Theme> theme;
  bool shadow = true;
  bool private_browsing = false;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool https_scheme = false;
  std::optional<bool> devtools;
  std::optional<std::array<std::uint8_t, 4>> background_color;
  bool javascript_disabled = false;
  std::optional<std::string> data_directory;
};

struct SecuritySettings {
  // The configuration names no policy; the shell sends the one
  // `local_page_csp` builds from the asset table with every local page.
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool disable_asset_csp_modification = false;
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  bool isolation_pattern = false;  // the plain pattern: no isolation page
  std::vector<std::string> capabilities;
};

struct AppSettings {
  std::vector<WindowDefinition> windows;
  SecuritySettings security;
  bool macos_private_api = true;
  bool global_api = false;
  bool gtk_application_id = false;
};

struct BuildSettings {
  std::string dev_url;       // the development server, parsed when the record is built
  std::string frontend_dist; // the folder of built pages, relative
};

struct BundleSettings {
  std::vector<std::string> icons;
};

// A facility's name -> its settings.
using FacilitySettings = std::unordered_map<std::string, nlohmann::json>;

struct ShellConfig {
  std::optional<std::string> schema;
  std::string product_name;
  std::optional<std::string> main_binary_name;
  std::string version;
  std::string identifier;
  AppSettings app;
  BuildSettings build;
  BundleSettings bundle;
  FacilitySettings facilities;
};

struct PackageIdentity {
  std::string name;
  semver::Version version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  ShellConfig config;
  std::unique_ptr<const EmbeddedAssetTable> assets;
  RgbaImage default_window_icon;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<RgbaImage> tray_icon;
  PackageIdentity package;
  AccessAuthority authority;
  std::optional<std::vector<std::string>> global_api_scripts;
};

namespace inert_settings {
inline constexpr std::string_view kMacosMinimumSystemVersion = "10.13";
inline constexpr std::string_view kIosMinimumSystemVersion = "14.0";
inline constexpr int kAndroidMinimumSdk = 24;
inline constexpr std::string_view kTitleBarStyle = "visible";
inline constexpr bool kHiddenTitle = false;
inline constexpr bool kAcceptFirstMouse = false;
inline constexpr bool kLinkPreview = true;
inline constexpr bool kInputAccessoryViewDisabled = false;
inline constexpr bool kGeneralAutofill = true;
}  // namespace inert_settings

}  // namespace vellumtide::tray
