#pragma once
// Links of the app's own scheme, from the launch or handed over by a second
// launch: "vellumtide://open?path=…" moves the editor in the main window to
// a path, "vellumtide://auth-callback?ticket=…&state=…" ends a browser
// sign-in. Everything else is ignored with a log line.
//
// `handle_deep_link_url` (the set-up's intake calls it for each link in
// arrival order) only parses and logs, on whatever thread delivers it; the work runs as detached tasks on the app's runtime, which meet
// the rest of the app only through `AppState`'s lock, held for one read or
// write at a time. Neither a ticket nor a state token ever reaches a log line.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/base/json.hpp"
#include "tray/shell/shell.hpp"

namespace vellumtide::tray::deep_links {

inline constexpr std::string_view kScheme = "vellumtide";
// Longer links are refused before they are parsed.
inline constexpr std::size_t kMaxLinkBytes = 8 * 1024;

// The payload of "oauth-ticket": a callback the app did not start itself
// goes to the page, which redeems it.
struct OauthTicketRelay {
  std::string ticket;
  std::string state;
};
json::Json to_json(const OauthTicketRelay& relay);

// ---- Parsing ----

struct OpenLink {
  std::string path;  // decoded, not yet validated
};
struct AuthCallbackLink {
  std::string ticket;
  std::string state;
};
// A link that does nothing but its log line.
struct IgnoredLink {
  bool warning = false;  // else a debug line
  std::string log_line;
};
using ParsedLink = std::variant<OpenLink, AuthCallbackLink, IgnoredLink>;

// The scheme (lower-cased), then the host, exactly "open" or
// "auth-callback", decide; the query is form-decoded ("+" is a space,
// invalid UTF-8 replaced). Open takes the first "path"; auth-callback the
// last "ticket" and "state", empty values counting as present.
ParsedLink parse_deep_link(std::string_view link);

// Whether an open link may move the editor to `path`: an absolute path of
// the editor's own origin (no "//" start, no "\" or "://"), without control
// or space characters.
bool is_acceptable_open_path(std::string_view path);

// ---- Handling ----

struct Timings {
  // The wait for the editor after the splash had already asked for its URL.
  int editor_wait_attempts = 30;
  std::chrono::milliseconds editor_wait_interval{500};
};

// What deep links use of the rest of the app. Each may be called from any
// runtime thread.
struct Services {
  // Shows and focuses the main window; what it throws is ignored.
  std::function<void(const shell::AppHandle&)> show_main_window;
  // Redeems a browser sign-in ticket with the hand-off's verifier and
  // signs the app in; throws Error whose chain is the failure message.
  std::function<boost::asio::awaitable<void>(const shell::AppHandle&, std::string ticket, std::string verifier)>
      redeem_ticket;
  // Rebuilds the menu-bar menu and icon; what it throws is ignored.
  std::function<boost::asio::awaitable<void>(const shell::AppHandle&)> rebuild_menu;
};

struct Settings {
  // The hosted editor's origin, without a trailing slash.
  std::string editor_origin;
  Timings timings;
  Services services;
};

// The app's own: the editor origin of the build, the main window's show,
// the sign-in commands' ticket redemption and the menu rebuild start-up set.
Settings app_settings();

// Handles one link: a log line, or a detached task on the app's runtime.
// Never blocks and never throws.
void handle_deep_link_url(const shell::AppHandle& app, const Settings& settings, std::string_view link);

// The body of an open link: validation, then navigation when the editor
// shows, else the path is queued for `load_editor` and a wait task started.
boost::asio::awaitable<void> open_editor_path(shell::AppHandle app, Settings settings, std::string path);

// The editor wait task: up to `editor_wait_attempts` times, waits and looks
// whether the editor shows; the first time it does, takes the pending open
// path (if `load_editor` has not) and navigates to it.
boost::asio::awaitable<void> wait_for_editor(shell::AppHandle app, Settings settings);

// Moves the main window's page to the editor URL of `path`; nothing when
// there is no main window.
void navigate_main(const shell::AppHandle& app, std::string_view editor_origin, std::string_view path);

// The script `navigate_main` evaluates: the target as one JS string literal.
std::string navigation_script(std::string_view target);

// Whether the main window shows the editor (its URL starts with the origin).
bool editor_loaded(const shell::AppHandle& app, std::string_view editor_origin);

// The body of an auth-callback link.
boost::asio::awaitable<void> complete_auth_callback(shell::AppHandle app, Settings settings, std::string ticket,
                                                    std::string state);

}  // namespace vellumtide::tray::deep_links
