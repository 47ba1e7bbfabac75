/*
 * Turns a status snapshot into the tray icon's rows and image, and turns clicks on those rows into
 * work. `rebuild_menu` awaits a snapshot, and `install_menu` derives the rows and the icon state
 * from it and sets both on the icon. `menu_handler` goes the other way: it matches the id of the
 * clicked row and, for slow work, spawns a coroutine; the sync and update-check coroutines end in
 * another rebuild. Rows and handler are tied together by the id strings alone, so an id must be
 * changed on both sides.
 */
#include "tray/tray_menu.hpp"

#include <array>
#include <atomic>
#include <exception>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/task_group.hpp"
#include "tray/setup.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray {

namespace asio = boost::asio;

namespace {

auto menu_log() { return logging::get("vellumtide_tray::tray"); }

constexpr std::size_t kIconBytes = std::size_t{kTrayIconSize} * kTrayIconSize * 4;

// The shape: a ring with a dot in its middle, the rim and the dot edged by
// 4 x 4 supersampling, so the menu bar shows a smooth outline.
constexpr std::uint8_t coverage(int x, int y) {
  // Distances are compared squared, in sample units, where the icon is 176 wide and its centre is
  // 88. Pixel (41, 22) has its first sample at dx 76, dy 0, so d2 is 5776, exactly the outer
  // limit; its 15 other samples lie beyond it.
  constexpr int kSamples = 4;
  constexpr int kCentre = kTrayIconSize * kSamples / 2;  // in sample units
  constexpr int kOuter = 19 * kSamples, kInner = 14 * kSamples, kDot = 7 * kSamples;
  int inside = 0;
  for (int sy = 0; sy < kSamples; ++sy) {
    for (int sx = 0; sx < kSamples; ++sx) {
      const int dx = x * kSamples + sx - kCentre;
      const int dy = y * kSamples + sy - kCentre;
      const int d2 = dx * dx + dy * dy;
      if ((d2 <= kOuter * kOuter && d2 >= kInner * kInner) || d2 <= kDot * kDot)
        ++inside;
    }
  }
  // Multiplying before dividing keeps the partial steps: 1 sample of 16 gives 255 / 16 = 15, and
  // all 16 give 255.
  return static_cast<std::uint8_t>(inside * 255 / (kSamples * kSamples));
}

constexpr std::array<std::uint8_t, kIconBytes> make_base_pixels() {
  // Zero filling already makes red, green and blue black, so the loop writes only the alpha byte
  // at offset 3 of each pixel.
  std::array<std::uint8_t, kIconBytes> pixels{};
  for (int y = 0; y < static_cast<int>(kTrayIconSize); ++y) {
    for (int x = 0; x < static_cast<int>(kTrayIconSize); ++x)
      pixels[(static_cast<std::size_t>(y) * kTrayIconSize + static_cast<std::size_t>(x)) * 4 + 3] = coverage(x, y);
  }
  return pixels;
}

// In the program's read-only data, made by the compiler.
constexpr std::array<std::uint8_t, kIconBytes> kBasePixels = make_base_pixels();

// Atomic because one thread may read the count while another is inside the first build.
std::atomic<int> attention_builds{0};

std::string plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Shared by the "sync_now" label and the icon state, so both agree on what counts as trouble.
// `status_text` tests the same three flags itself and has to be kept in step.
bool watcher_healthy(const WatcherStatus& watcher) {
  return watcher.running && !watcher.degraded && !watcher.sync_root_missing;
}

shell::MenuItem item(std::string id, std::string text, bool enabled = true) {
  return shell::MenuItem{std::move(id), std::move(text), enabled};
}

bool is_https_url(std::string_view url) {
  // This grammar admits no fragment, so an address ending in "#notes" fails to parse and counts as
  // not https.
  auto parsed = boost::urls::parse_absolute_uri(url);
  return parsed && parsed->scheme_id() == boost::urls::scheme::https && parsed->has_authority() &&
         !parsed->host().empty();
}

// ---- The menu's tasks ----

asio::awaitable<void> rebuild_quietly(shell::AppHandle app, std::shared_ptr<AppState> state) {
  try {
    co_await rebuild_menu(app, std::move(state));
  } catch (const std::exception& e) {
    // Cancellation has to reach whoever runs the task; any other failure is dropped, since the
    // rebuild is only the last step of an action.
    if (runtime::chain_is_cancellation(e))
      throw;
  }
}

// Handle and pointers are taken by value because the coroutine outlives the click handler that
// spawned it; references could dangle at the first suspension.
asio::awaitable<void> sync_now_task(shell::AppHandle app, std::shared_ptr<AppState> state,
                                    std::shared_ptr<const StateOps> ops) {
  try {
    co_await ops->sync_now(state);
  } catch (const std::exception& e) {
    if (runtime::chain_is_cancellation(e))
      throw;
    menu_log()->warn("tray sync_now failed: {}", format_chain(e));
  }
  // Stands after the try block because a handler may not contain `co_await`. A failed sync
  // therefore still refreshes the menu, while a cancelled one leaves before this line.
  co_await rebuild_quietly(std::move(app), std::move(state));
}

// The result is not looked at: the update loop alone tells the page.
asio::awaitable<void> check_updates_task(shell::AppHandle app, std::shared_ptr<AppState> state) {
  co_await state->check_for_updates();
  co_await rebuild_quietly(std::move(app), std::move(state));
}

asio::awaitable<void> download_task(shell::AppHandle app, std::shared_ptr<AppState> state, std::string product_site) {
  // Read again at the click, not taken from the snapshot behind the row: the offer may have
  // changed or gone since, and without one the download page opens.
  const std::optional<UpdateInfo> update = co_await state->update_available();
  try {
    app.opener().open_url(download_url_to_open(update, product_site));
  } catch (const std::exception&) {
    // The opener's failure is ignored: the menu offers nothing better.
  }
}

asio::awaitable<void> open_folder_task(shell::AppHandle app, std::shared_ptr<AppState> state) {
  // The folder may have been unset after the row was drawn; then the click does nothing.
  const std::optional<std::filesystem::path> folder = co_await state->folder();
  if (!folder)
    co_return;
  try {
    app.opener().open_path(*folder);
  } catch (const std::exception&) {
  }
}

}  // namespace

const shell::IconImage& base_icon() {
  static const shell::IconImage image{std::vector<std::uint8_t>(kBasePixels.begin(), kBasePixels.end()),
                                      kTrayIconSize, kTrayIconSize};
  return image;
}

shell::IconImage recolor(Rgb colour) {
  shell::IconImage image = base_icon();
  // Colour is written at full strength whatever the alpha, so a rim pixel of alpha 15 becomes 255,
  // 149, 0, 15 in orange.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) {
    if (image.rgba[i + 3] == 0)
      continue;
    image.rgba[i] = colour.r;
    image.rgba[i + 1] = colour.g;
    image.rgba[i + 2] = colour.b;
  }
  return image;
}

const AttentionIcons& attention_icons() {
  // A function-local static: concurrent first calls wait for one build.
  static const AttentionIcons icons = [] {
    ++attention_builds;
    return AttentionIcons{recolor(kAttentionOrange), recolor(kExpiredRed)};
  }();
  return icons;
}

int attention_icons_made() { return attention_builds.load(); }

// Needs no snapshot, and uses ids that the handler already knows, so both rows work before the
// first rebuild.
shell::Menu first_menu() { return {item("show_main", "Show Vellumtide"), item("quit", "Quit Vellumtide")}; }

std::string status_text(const StatusSnapshot& snapshot) {
  if (snapshot.signed_in) {
    if (!snapshot.folder)
      return "Choose a folder to start syncing";
    // Tested before the running flag: a watcher that still runs over a missing folder would
    // otherwise be shown as synced.
    if (snapshot.watcher.sync_root_missing)
      return fmt::format("Sync folder is missing \u2014 {}", *snapshot.folder);
    if (snapshot.watcher.running && !snapshot.watcher.degraded)
      return fmt::format("Synced \u2014 {}", *snapshot.folder);
    return fmt::format("Sync degraded \u2014 file watching stopped ({})", *snapshot.folder);
  }
  if (snapshot.auth_expired)
    return "Session expired \u2014 sign in again";
  if (!snapshot.folder)
    return "Choose a folder to start syncing";
  return "Signed out";
}

// One project in one workspace gives "1 project in 1 workspace synced"; the two plurals are chosen
// separately. With no projects the workspace count is not used.
std::string summary_text(std::size_t projects, std::size_t workspaces) {
  if (projects == 0)
    return "No projects synced";
  return fmt::format("{} project{} in {} workspace{} synced", projects, plural(projects), workspaces,
                     plural(workspaces));
}

shell::Menu menu_for(const StatusSnapshot& snapshot) {
  shell::Menu menu;
  // The first two rows are disabled, as they only inform; their ids have no branch in
  // `menu_handler`.
  menu.push_back(item("status", status_text(snapshot), false));
  menu.push_back(item("sync_summary", summary_text(snapshot.projects.size(), snapshot.workspaces.size()), false));
  menu.push_back(shell::MenuSeparator{});
  // The separator is added together with the row, so a menu without an update does not show two
  // separators in a row.
  if (snapshot.update_available) {
    menu.push_back(item("update_download", fmt::format("Download Vellumtide {}", snapshot.update_available->latest)));
    menu.push_back(shell::MenuSeparator{});
  }
  menu.push_back(item("show_main", "Show Vellumtide"));
  // Both labels carry the same id, so "Restart file watching" runs the same `sync_now` operation
  // as "Sync now".
  if (snapshot.signed_in && snapshot.folder)
    menu.push_back(item("sync_now", watcher_healthy(snapshot.watcher) ? "Sync now" : "Restart file watching"));
  if (snapshot.folder)
    menu.push_back(item("open_folder", "Open sync folder"));
  menu.push_back(item("check_updates", "Check for updates"));
  menu.push_back(shell::MenuSeparator{});
  menu.push_back(item("quit", "Quit Vellumtide"));
  return menu;
}

IconState icon_state_for(const StatusSnapshot& snapshot) {
  if (snapshot.auth_expired)
    return IconState::Expired;
  // The watcher counts only when signed in with a folder chosen; a new user without a folder gets
  // the normal icon, not a warning.
  const bool watcher_trouble = snapshot.signed_in && snapshot.folder && !watcher_healthy(snapshot.watcher);
  if (watcher_trouble || snapshot.update_available)
    return IconState::Attention;
  return IconState::Normal;
}

std::string download_url_to_open(const std::optional<UpdateInfo>& update, std::string_view product_site) {
  if (update && is_https_url(update->download_url))
    return update->download_url;
  if (update)
    menu_log()->warn("the update's download address is not an https URL; opening the download page instead");
  std::string_view site = product_site;
  // Trailing slashes go first, so "site//" yields "site/download/tray". Only the view shrinks; the
  // caller's string is untouched.
  while (!site.empty() && site.back() == '/')
    site.remove_suffix(1);
  return fmt::format("{}/download/tray", site);
}

asio::awaitable<void> rebuild_menu(shell::AppHandle app, std::shared_ptr<AppState> state) {
  const StatusSnapshot snapshot = co_await state->snapshot();
  install_menu(app, snapshot);
}

void install_menu(const shell::AppHandle& app, const StatusSnapshot& snapshot) {
  shell::Menu menu = menu_for(snapshot);
  std::shared_ptr<shell::TrayIcon> icon = app.tray_by_id(kTrayIconId);
  if (!icon)
    return;
  icon->set_menu(std::move(menu));
  // Each case sets the template flag along with the image, because the previous rebuild may have
  // left the opposite value. With the flag on, the system would tint by alpha and the orange or
  // red would be lost.
  switch (icon_state_for(snapshot)) {
    case IconState::Expired:
      icon->set_icon(attention_icons().red);
      icon->set_icon_as_template(false);
      break;
    case IconState::Attention:
      icon->set_icon(attention_icons().orange);
      icon->set_icon_as_template(false);
      break;
    case IconState::Normal:
      icon->set_icon(base_icon());
      icon->set_icon_as_template(true);
      break;
  }
  try {
    icon->set_title(std::nullopt);
  } catch (const std::exception&) {
    // Nothing is drawn beside the icon either way worth failing for.
  }
}

shell::MenuHandler menu_handler(MenuActions actions) {
  // Copies of the returned lambda share this one constant object, which lives as long as the last
  // of them.
  auto shared = std::make_shared<const MenuActions>(std::move(actions));
  return [shared](const shell::AppHandle& app, std::string_view id) {
    // Only a reference here; each task below receives its own copy of the pointer, which keeps the
    // state alive while the task runs.
    const std::shared_ptr<AppState>& state = app.state();
    if (id == "quit") {
      app.exit(0);
    } else if (id == "show_main") {
      // A window that cannot be shown must not throw out of the click handler into the shell's
      // event loop.
      try {
        commands::show_main_window_inner(app);
      } catch (const std::exception&) {
      }
    } else if (id == "sync_now") {
      app.spawn(sync_now_task(app, state, shared->ops), "tray sync_now");
    } else if (id == "open_folder") {
      app.spawn(open_folder_task(app, state), "tray open_folder");
    } else if (id == "check_updates") {
      app.spawn(check_updates_task(app, state), "tray check_updates");
    } else if (id == "update_download") {
      app.spawn(download_task(app, state, shared->product_site), "tray update_download");
    } else {
      menu_log()->debug("unhandled tray menu id: {}", id);
    }
  };
}

}  // namespace vellumtide::tray
