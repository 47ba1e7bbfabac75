#pragma once
// Addresses that are settings of the build, not of the code's logic.

#include <string_view>

namespace vellumtide::build_settings {

// The program version of both programs (the project version in CMake).
inline constexpr std::string_view kVersion = VELLUMTIDE_VERSION;
// The kind of build reported by status commands.
inline constexpr std::string_view kBuildVariant = "production";
// The backend deployment used when no other is named.
inline constexpr std::string_view kDefaultDeploymentUrl = "https://vellumtide.convex.cloud";
// The hosted editor's origin, which serves the sign-in hand-off page.
inline constexpr std::string_view kDefaultSiteUrl = "https://app.vellumtide.com";
// The canvas site, the other origin the desktop app's window may show.
inline constexpr std::string_view kCanvasSiteUrl = "https://canvas.vellumtide.com";
// The desktop app's reverse-domain bundle identifier.
inline constexpr std::string_view kTrayBundleIdentifier = "com.vellumtide.tray";
// The product site, which publishes the desktop app's update manifest.
inline constexpr std::string_view kProductSiteUrl = "https://vellumtide.com";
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
