#pragma once
// The builder of the application context. It reads no file, no environment
// variable and no user setting: every value is a setting of the build, and
// its only input is the splash page's asset table. A value that does not
// parse is a broken build: the builder panics (on the context thread, which
// ends the process with code 101).

#include <string>

#include "tray/context/app_context.hpp"

namespace vellumtide::tray::main {

// What the context takes from the build beyond its constants.
struct ContextSettings {
  std::string bundle_identifier;
  std::string editor_origin;  // "https://host[:port]"
  bool development_origin = true;

  // The values this program was built with.
  static ContextSettings from_build();
};

inline constexpr std::string_view kProductName = "Vellumtide";
inline constexpr std::string_view kPackageName = "vellumtide-tray";
inline constexpr std::string_view kDeepLinkScheme = "vellumtide";
inline constexpr std::string_view kMainWindowPage = "index.html";

AppContext inner(EmbeddedAssetTable assets);
// The same with the settings given (a test build's loopback editor origin).
AppContext inner(EmbeddedAssetTable assets, const ContextSettings& settings);

}  // namespace vellumtide::tray::main
