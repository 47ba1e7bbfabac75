#pragma once
// The navigation guard, the shell plugin "nav-guard": keeps the main window
// on the hosted editor. Every main-frame navigation is decided here; a link
// that would leave the editor's sites goes to the system opener instead and
// the window stays where it is.
//
// Stateless once built: the shell calls it on the main thread, synchronously,
// and any window may share it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tray/shell/shell.hpp"

namespace vellumtide::tray::nav_guard {

inline constexpr std::string_view kPluginName = "nav-guard";

// A web origin: lower-case scheme and host, the port with the scheme's
// default filled in.
struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// None when `url` is not an absolute http or https URL with a host.
std::optional<Origin> web_origin(std::string_view url);

// The two sites the window may show, settings of the build
// ("https://host[:port]").
struct TrustedOrigins {
  std::string editor;
  std::string canvas;

  // The editor's and the canvas's origins of the build.
  static TrustedOrigins of_build();
};

class NavGuard {
 public:
  // A setting that does not parse matches nothing.
  explicit NavGuard(const TrustedOrigins& origins);

  // True lets the navigation go on. Mail and phone links and every page off
  // the trusted sites are handed to `opener` first; a failure to open is
  // logged and the navigation still refused.
  bool decide(shell::Opener& opener, std::string_view url) const;

 private:
  std::optional<Origin> editor_;
  std::optional<Origin> canvas_;
};

// The guard as the shell registers it.
shell::NavigationPlugin plugin(const TrustedOrigins& origins);

}  // namespace vellumtide::tray::nav_guard
