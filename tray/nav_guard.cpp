/*
 * Sorts each navigation into one of three outcomes: load it in the window, hand it to the system's
 * opener, or drop it. The plugin wraps a guard holding the editor and canvas origins, and the
 * guard decides by scheme first, then by host, then by whole origin. Configured and visited
 * addresses go through the same normalisation, so they compare field by field.
 */
#include "tray/nav_guard.hpp"

#include <exception>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "tray/commands/origins.hpp"

namespace vellumtide::tray::nav_guard {
namespace {

auto guard_log() { return logging::get("vellumtide_tray::nav_guard"); }

// Having no default also tells `web_origin` that the scheme is not a web one.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http")
    return 80;
  if (scheme == "https")
    return 443;
  return std::nullopt;
}

void open_externally(shell::Opener& opener, std::string_view url) {
  try {
    opener.open_url(std::string(url));
  } catch (const std::exception& e) {
    guard_log()->warn("nav-guard: failed to open external url in browser: {}", format_chain(e));
  }
}

}  // namespace

std::optional<Origin> web_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority())
    return std::nullopt;
  Origin origin{text::ascii_lower(parsed->scheme()), text::ascii_lower(parsed->encoded_host()), 0};
  auto fallback = default_port(origin.scheme);
  if (!fallback || origin.host.empty())
    return std::nullopt;
  if (!parsed->has_port() || parsed->port().empty()) {
    origin.port = *fallback;
    return origin;
  }
  unsigned long long port = 0;
  // The range is checked before narrowing: 65979 would otherwise wrap to 443.
  if (!text::parse_u64(parsed->port(), port) || port > 65535)
    return std::nullopt;
  origin.port = static_cast<std::uint16_t>(port);
  return origin;
}

TrustedOrigins TrustedOrigins::of_build() { return {origins::editor_origin(), origins::canvas_origin()}; }

NavGuard::NavGuard(const TrustedOrigins& origins) : editor_(web_origin(origins.editor)), canvas_(web_origin(origins.canvas)) {}

bool NavGuard::decide(shell::Opener& opener, std::string_view url) const {
  // Relative references parse here as well, so "/page" is refused for its missing scheme.
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_scheme())
    return false;  // nothing a browser could be trusted with either
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme == "tel" || scheme == "mailto") {
    open_externally(opener, url);
    return false;
  }
  // A file dropped on the window would take it off the editor to a local
  // file; nor is a local path the browser's to open.
  if (scheme == "file")
    return false;
  if (scheme != "http" && scheme != "https")
    return true;  // the app's own pages, about:, data:, blob:
  // Any port passes, but the host must match whole: "localhost.example.com" goes on to the origin
  // comparison.
  if (parsed->has_authority() && text::ascii_lower(parsed->encoded_host()) == "localhost")
    return true;
  const auto origin = web_origin(url);
  // An origin that did not parse is empty and matches nothing.
  if (origin && ((editor_ && *origin == *editor_) || (canvas_ && *origin == *canvas_)))
    return true;
  open_externally(opener, url);
  return false;
}

shell::NavigationPlugin plugin(const TrustedOrigins& origins) {
  NavGuard guard(origins);
  // The guard is captured by copy, since the local one ends with this call.
  return {std::string(kPluginName), [guard](const shell::AppHandle& app, const shell::Navigation& navigation) {
            return guard.decide(app.opener(), navigation.url);
          }};
}

}  // namespace vellumtide::tray::nav_guard
