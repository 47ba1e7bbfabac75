#pragma once
// Addresses that are settings of the build, not of the code's logic.

#include <string_view>

namespace vellumtide::build_settings {

// The Node.js download site named in "install Node" hints.
inline constexpr std::string_view kNodeDownloadUrl = "https://nodejs.org/";
// The public npm registry's base address (ends in a slash).
inline constexpr std::string_view kPublicNpmRegistry = "https://registry.npmjs.org/";

// The public ESM module CDN: its https origin followed by "/" (every
// manifest peer url must start with it) and its host name.
inline constexpr std::string_view kEsmCdnPrefix = "https://esm.sh/";
inline constexpr std::string_view kEsmCdnHost = "esm.sh";

}  // namespace vellumtide::build_settings
