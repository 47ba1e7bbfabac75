#pragma once
// Addresses that are settings of the build, not of the code's logic.

#include <string_view>

namespace vellumtide::build_settings {

// The program version of both programs (the project version in CMake).
inline constexpr std::string_view kVersion = VELLUMTIDE_VERSION;
// The kind of build reported by status commands.
inline constexpr std::string_view kBuildVariant = "production";
// The addresses below are production's unless the build named others (the
// CMake cache values of the same names).
#ifndef VELLUMTIDE_DEFAULT_DEPLOYMENT
#define VELLUMTIDE_DEFAULT_DEPLOYMENT "https://vellumtide.convex.cloud"
#endif
#ifndef VELLUMTIDE_EDITOR_ORIGIN
#define VELLUMTIDE_EDITOR_ORIGIN "https://app.vellumtide.com"
#endif
#ifndef VELLUMTIDE_CANVAS_ORIGIN
#define VELLUMTIDE_CANVAS_ORIGIN "https://canvas.vellumtide.com"
#endif
#ifndef VELLUMTIDE_PRODUCT_SITE
#define VELLUMTIDE_PRODUCT_SITE "https://vellumtide.com"
#endif

// The backend deployment used when no other is named.
inline constexpr std::string_view kDefaultDeploymentUrl = VELLUMTIDE_DEFAULT_DEPLOYMENT;
// The hosted editor's origin, which serves the sign-in hand-off page.
inline constexpr std::string_view kDefaultSiteUrl = VELLUMTIDE_EDITOR_ORIGIN;
// The canvas site's origin, the other site the main window may show.
inline constexpr std::string_view kCanvasOrigin = VELLUMTIDE_CANVAS_ORIGIN;
// The desktop app's reverse-domain bundle identifier.
inline constexpr std::string_view kTrayBundleIdentifier = "com.vellumtide.tray";
// The product site, which publishes the desktop app's update manifest.
inline constexpr std::string_view kProductSiteUrl = VELLUMTIDE_PRODUCT_SITE;
// The default code-hosting site, and two example git hosts for messages
// (a public service and a self-hosted server).
inline constexpr std::string_view kDefaultGitHost = "github.com";
inline constexpr std::string_view kExampleGitHosts[2] = {"gitlab.com", "git.example.com"};

// The Node.js download site named in "install Node" hints.
inline constexpr std::string_view kNodeDownloadUrl = "https://nodejs.org/";
// The public npm registry's base address (ends in a slash).
inline constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org/";

// The public ESM module CDN: its https origin followed by "/" (every
// manifest peer url must start with it) and its host name.
inline constexpr std::string_view kEsmCdnPrefix = "https://esm.sh/";
inline constexpr std::string_view kEsmCdnHost = "esm.sh";
// A public CDN that serves npm packages' files (stylesheets in examples),
// and a placeholder host for a stylesheet of one's own.
inline constexpr std::string_view kNpmFileCdnHost = "cdn.jsdelivr.net";
inline constexpr std::string_view kExampleStylesheetHost = "cdn.example.com";

}  // namespace vellumtide::build_settings
