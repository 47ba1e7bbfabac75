// The editor's address, the sync folder, a manual sync, opening a folder,
// and the update check and download.
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/dirs.hpp"
#include "core/state/settings.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/args.hpp"
#include "tray/commands/command_ops.hpp"
#include "tray/commands/origins.hpp"
#include "tray/state.hpp"
#include "tray/tray_menu.hpp"

namespace vellumtide::tray::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// The whole reachability probe, from connecting to the status line.
constexpr std::chrono::milliseconds kEditorProbeTimeout{4'000};

// The refusal require_dedicated throws for every failed test, whether the path is relative, too
// short or the home folder.
constexpr std::string_view kNotDedicated = "Choose a dedicated folder for syncing, not your home or a system root.";

// Named components of an absolute path, after "." and ".." are worked out.
std::size_t named_components(const fs::path& path) {
  // Works on the text alone and follows no links, which is why choose_folder tests the resolved
  // folder again. For example "/srv/../home/ann/" normalises to "/home/ann/" and counts 2, the
  // empty part after the last slash being skipped, while "/srv/.." counts 0.
  std::size_t count = 0;
  for (const auto& part : path.lexically_normal().relative_path())
    if (!part.empty() && part != "." && part != "..")
      ++count;
  return count;
}

bool is_home(const fs::path& path) {
  // With no known home folder this answers false, and the component count is then the only guard
  // left in require_dedicated.
  const auto home = platform::home_dir();
  if (!home)
    return false;
  if (same_path(path, *home))
    return true;
  // The home folder may be reached through a link, so its resolved form is compared too. If it
  // cannot be resolved, only the comparison above counts.
  std::error_code ec;
  const fs::path canonical_home = fs::canonical(*home, ec);
  return !ec && same_path(path, canonical_home);
}

// Two named components are the least allowed: "/data" is refused and "/data/sync" passes, unless
// it is the home folder.
void require_dedicated(const fs::path& path) {
  if (!path.is_absolute() || named_components(path) < 2 || is_home(path))
    throw Error(std::string(kNotDedicated));
}

}  // namespace

// Tells the page where the editor is, or fails with the plain text "offline" when no answer came.
// Any HTTP status counts as reachable, a 500 included, because only the connection is being
// tested.
Answer load_editor(const shell::AppHandle& app, const json::Json&) {
  const std::string origin = origins::editor_origin();
  spdlog::info("load_editor: probing editor reachability at {}", origin);
  std::optional<net::HttpClient> client;
  try {
    client.emplace(net::Options{.timeout = kEditorProbeTimeout});
  } catch (const std::exception& e) {
    spdlog::warn("load_editor: could not build http client: {}", format_chain(e));
    throw Error("offline");
  }
  unsigned status = 0;
  try {
    // The answer's body is not wanted: a small cap ends the read early and
    // still tells its status.
    net::Request probe{.url = origin, .max_response_bytes = 64 * 1024};
    net::Response response = co_await client->send(std::move(probe));
    status = response.status;
  } catch (const net::BodyError& e) {
    // The server did answer and only the body failed or outgrew the cap, so this is a success that
    // carries its status.
    status = e.status();
  } catch (const std::exception& e) {
    spdlog::warn("load_editor: editor unreachable: {}", format_chain(e));
    throw Error("offline");
  }
  spdlog::info("load_editor: reachable (HTTP {})", status);
  // Asked for only after the probe succeeded, so an offline attempt leaves the pending link
  // untouched for the next one.
  if (auto path = co_await state_of(app)->take_pending_open_path()) {
    spdlog::info("load_editor: opening {} from a vellumtide://open link", *path);
    co_return origin + *path;
  }
  co_return origin;
}

Answer choose_folder(const shell::AppHandle& app, const json::Json& args) {
  const std::string given = text(args, "path");
  if (text::trim(given).empty())
    throw Error("choose_folder: no folder given");
  const fs::path path(given);
  require_dedicated(path);
  AppState& state = *state_of(app);
  // The folder already saved in the settings may be chosen again without a new pick; any other
  // path must be an authorised root.
  const auto settings_folder = settings::load_sync_folder();
  const bool on_record = settings_folder && same_path(path, *settings_folder);
  if (!on_record && !co_await state.is_authorized_import_root(path))
    throw Error("That folder wasn't chosen via the folder picker; pick it again.");

  fs::path folder = path;
  std::error_code ec;
  // The folder has to exist before it can be resolved. If creating or resolving it fails, the path
  // as given is used.
  fs::create_directories(path, ec);
  if (!ec) {
    fs::path canonical = fs::canonical(path, ec);
    if (!ec)
      folder = std::move(canonical);
  }
  // A link may lead anywhere: the folder it names must be fit as well.
  require_dedicated(folder);

  // Saving comes first, so an error there leaves the engines running on the old folder. They are
  // stopped before the state's folder changes under them.
  settings::save_sync_folder(folder);
  co_await state.stop_all();
  co_await state.set_folder(folder);
  // The page gets its snapshot without waiting for the reconcile. The handle is passed as a
  // parameter, not captured, so it lives in the coroutine's own frame after the temporary lambda
  // is gone.
  app.spawn(
      [](shell::AppHandle app) -> asio::awaitable<void> {
        try {
          co_await command_ops()->reconcile_projects(app.state());
        } catch (...) {
          spdlog::warn("choose_folder: background reconcile failed: {}", format_chain(std::current_exception()));
        }
        // Runs after a failed reconcile too, since the folder has changed either way.
        co_await rebuild_menu_quietly(app);
      }(app),
      "choose_folder: background reconcile");
  co_return to_json(co_await state.snapshot());
}

Answer sync_now(const shell::AppHandle& app, const json::Json&) {
  AppState& state = *state_of(app);
  // An error from the pass reaches the page, unlike in choose_folder, where the reconcile is
  // detached and its error only logged.
  co_await command_ops()->sync_now(state_of(app));
  co_return to_json(co_await state.snapshot());
}

Answer open_folder(const shell::AppHandle& app, const json::Json& args) {
  const fs::path path = text(args, "path");
  std::error_code ec;
  // A relative path would be looked up from the app's working folder. With the error code, a path
  // that cannot be examined counts as no folder instead of throwing.
  if (!path.is_absolute() || !fs::is_directory(path, ec))
    throw Error(fmt::format("Not a folder: {}", path.string()));
  app.opener().open_path(path);
  co_return nullptr;
}

Answer check_for_updates(const shell::AppHandle& app, const json::Json&) {
  AppState& state = *state_of(app);
  // Only the presence of an update is compared around the check, so the menu is rebuilt when one
  // appears or disappears.
  const bool before = (co_await state.update_available()).has_value();
  co_await state.check_for_updates();
  const bool after = (co_await state.update_available()).has_value();
  if (before != after)
    co_await rebuild_menu_quietly(app);
  co_return to_json(co_await state.snapshot());
}

Answer open_update_download(const shell::AppHandle& app, const json::Json&) {
  const auto update = co_await state_of(app)->update_available();
  app.opener().open_url(download_url_to_open(update, origins::product_site()));
  co_return nullptr;
}

}  // namespace vellumtide::tray::commands
