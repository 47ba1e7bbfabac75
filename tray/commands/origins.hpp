#pragma once
// The addresses the commands reach, settings of the build. Test-hook builds
// let the environment point each at a loopback fake; a release build reads
// no environment variable here.

#include <string>

namespace vellumtide::tray::origins {

// The hosted editor's origin, no trailing "/".
std::string editor_origin();
// The canvas site's origin, no trailing "/".
std::string canvas_origin();
// The backend deployment that one-time sign-in tickets are redeemed against.
std::string default_deployment();
// The product site: the update manifest and the download page.
std::string product_site();

}  // namespace vellumtide::tray::origins
