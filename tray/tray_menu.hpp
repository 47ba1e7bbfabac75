#pragma once
// The menu-bar icon's menu and image: what the sync looks like at a glance.
// `rebuild_menu` makes the whole menu and picks the image from one fresh
// status snapshot; loops, commands, menu actions and deep links call it after
// they change the state, and the last one to install wins. The model
// functions below are pure, so the menu's every row can be read off a
// snapshot in tests.
//
// Threads: everything here may run on any runtime thread; the menu handler
// runs on the main thread and only spawns tasks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tray/shell/shell.hpp"
#include "tray/state_ops.hpp"
#include "tray/status.hpp"

namespace vellumtide::tray {

class AppState;

inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::uint32_t kTrayIconSize = 44;

// The base image: 44 x 44 RGBA (7744 bytes), every visible pixel black and
// the shape in the alpha channel, drawn as a template the system tints.
const shell::IconImage& base_icon();

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};
inline constexpr Rgb kAttentionOrange{255, 149, 0};
inline constexpr Rgb kExpiredRed{255, 59, 48};

// The base image with every pixel whose alpha is above 0 in `colour`, its
// alpha kept; transparent pixels stay as they are.
shell::IconImage recolor(Rgb colour);

// The two attention images, made together at the first call and shared
// read-only for the life of the process (also when many threads ask first).
struct AttentionIcons {
  shell::IconImage orange;
  shell::IconImage red;
};
const AttentionIcons& attention_icons();
// How many times the attention images were made (once at most).
int attention_icons_made();

// The set-up hook's menu until the first rebuild.
shell::Menu first_menu();

// "Synced — {folder}", "Signed out", ...: the menu's first row.
std::string status_text(const StatusSnapshot& snapshot);
// "No projects synced", "3 projects in 2 workspaces synced".
std::string summary_text(std::size_t projects, std::size_t workspaces);
shell::Menu menu_for(const StatusSnapshot& snapshot);

enum class IconState { Normal, Attention, Expired };
IconState icon_state_for(const StatusSnapshot& snapshot);

// The update's download URL when it is an https URL with a host; otherwise
// (none known, or a manifest naming another scheme: the manifest comes from
// the network) the product site's "/download/tray".
std::string download_url_to_open(const std::optional<updater::UpdateInfo>& update, std::string_view product_site);

// Installs the menu and the image for a fresh snapshot on the icon "main";
// a missing icon is no error. Throws the shell's error when an item, the
// menu, the image or the template flag cannot be set (the menu is installed
// before the image changes); a title failure is ignored.
boost::asio::awaitable<void> rebuild_menu(shell::AppHandle app, std::shared_ptr<AppState> state);
// The same for a snapshot already taken.
void install_menu(const shell::AppHandle& app, const StatusSnapshot& snapshot);

// What the menu's actions need besides the handle.
struct MenuActions {
  std::shared_ptr<const StateOps> ops;
  std::string product_site;  // origin of the "/download/tray" page
};

// The icon's menu handler: "quit" asks the shell to exit 0 (the run
// callback's exit sequence then runs), "show_main" brings the window
// forward, the other actions run as tasks that are not awaited; an unknown
// id is logged at debug level.
shell::MenuHandler menu_handler(MenuActions actions);

}  // namespace vellumtide::tray
