/*
 * Turns a folder the user picks into one that a backend import run may read, and lends it again on
 * request. A pick is resolved, checked and recorded as an authorised root. Starting a serve takes
 * the path back from the page, passes it through authorise_folder and stores it under the run id.
 * Resuming finds it by that id and authorises it afresh, so a folder that has changed since is not
 * lent on the strength of the earlier check.
 */
#include "tray/commands/import_commands.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/platform/dirs.hpp"
#include "core/runtime/blocking.hpp"
#include "tray/commands/app_commands.hpp"
#include "tray/commands/args.hpp"
#include "tray/commands/ds_folder_commands.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPickTitle = "Choose a folder to import";

// The canonical form, or none when the path does not resolve.
std::optional<fs::path> canonical_or_none(const fs::path& path) {
  // The error code form keeps a missing folder or a link loop from throwing; callers choose their
  // own message.
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return canonical;
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The checked pick: canonical, a directory, no dangerous root.
fs::path checked_pick(const fs::path& picked) {
  // Resolving a relative path would silently start from the app's working folder, so it is refused
  // first.
  if (!picked.is_absolute())
    throw Error(fmt::format("unexpected folder path: {} is not an absolute path", path_text(picked)));
  std::error_code ec;
  fs::path canonical = fs::canonical(picked, ec);
  if (ec)
    throw Error(fmt::format("resolving folder: {}", ec.message()));
  // The later tests look at the resolved path, so a link that leads to the home folder is judged
  // by its target.
  if (!is_directory_following_links(canonical))
    throw Error(fmt::format("Not a folder: {}", path_text(canonical)));
  if (is_dangerous_import_root(canonical))
    throw Error("Choose a specific project folder, not your home or a system root.");
  return canonical;
}

}  // namespace

bool is_dangerous_import_root(const fs::path& path) {
  int named = 0;
  for (const fs::path& part : path.relative_path()) {
    if (!part.empty() && part != "." && part != "..")
      ++named;
  }
  // "/home" has one named part and is refused here. "/home/ann" has two and is caught below if it
  // is the user's home, and "/home/ann/app" passes both tests.
  if (named < 2)
    return true;
  const std::optional<fs::path> home = platform::home_dir();
  if (!home)
    return false;
  if (same_path(path, *home))
    return true;
  // The home folder may itself be named through a link.
  const std::optional<fs::path> real_home = canonical_or_none(*home);
  return real_home && same_path(path, *real_home);
}

// Every failure gives the same kNotPicked text, so the answer does not tell whether the path is
// missing, too broad or merely not picked.
asio::awaitable<fs::path> authorise_folder(AppState& state, fs::path path) {
  // Named locals for every co_await: g++ 12 destroys some temporaries of a
  // co_await expression twice.
  auto resolve = [path] { return canonical_or_none(path); };
  std::optional<fs::path> canonical = co_await runtime::run_blocking(std::move(resolve));
  // A dangerous root is never lent, whichever dialog recorded it.
  if (!canonical || is_dangerous_import_root(*canonical))
    throw Error(std::string(kNotPicked));
  // A copy, because the lookup consumes its argument and the canonical path is still to be
  // returned.
  fs::path candidate = *canonical;
  if (!co_await state.is_authorized_import_root(std::move(candidate)))
    throw Error(std::string(kNotPicked));
  co_return std::move(*canonical);
}

Answer pick_import_folder(const shell::AppHandle& app, const json::Json&) {
  std::string title(kPickTitle);
  std::optional<fs::path> picked = co_await app.dialogs().pick_folder(std::move(title));
  // Cancelling is an ordinary answer, null, and records nothing.
  if (!picked)
    co_return nullptr;
  auto check = [picked = *picked] { return checked_pick(picked); };
  fs::path folder = co_await runtime::run_blocking(std::move(check));
  // The canonical form is recorded because authorise_folder resolves a path before looking it up.
  co_await app.state()->record_import_root(folder);
  co_return path_text(folder);
}

Answer start_folder_import_serve(const shell::AppHandle& app, const json::Json& args) {
  std::string run_id = text(args, "runId");
  std::string kind = run_kind(args, "journey");
  const std::string path = text(args, "path");
  AppState& state = *app.state();
  // Checked before the folder, so a signed-out user records nothing for the run.
  std::optional<convex_client::ConvexHttpClient> client = co_await state.build_client();
  if (!client)
    throw Error("Not signed in");

  // Tested ahead of authorisation so that a vanished folder or a plain file gets its own message,
  // not kNotPicked.
  auto resolve = [path]() -> std::optional<fs::path> {
    std::optional<fs::path> resolved = canonical_or_none(path);
    if (!resolved || !is_directory_following_links(*resolved))
      return std::nullopt;
    return resolved;
  };
  std::optional<fs::path> canonical = co_await runtime::run_blocking(std::move(resolve));
  if (!canonical)
    throw Error(fmt::format("Not a folder: {}", path));
  fs::path folder = co_await authorise_folder(state, std::move(*canonical));
  // Kept even when serving fails to start: a resume can try again.
  co_await state.record_folder_import_path(run_id, folder);
  co_await spawn_folder_serve_authorized(app, std::move(*client), std::move(run_id), std::move(kind),
                                         std::move(folder));
  co_return nullptr;
}

Answer resume_folder_import_serve(const shell::AppHandle& app, const json::Json& args) {
  std::string run_id = text(args, "runId");
  std::string kind = run_kind(args, "designSystem");
  AppState& state = *app.state();
  std::optional<convex_client::ConvexHttpClient> client = co_await state.build_client();
  if (!client)
    throw Error("Not signed in");

  // The page supplies only the run id; the path comes from what start_folder_import_serve
  // recorded.
  std::optional<fs::path> recorded = co_await state.folder_import_path(run_id);
  if (!recorded)
    throw Error(std::string(kNeedsRepick));
  auto probe = [path = *recorded] { return is_directory_following_links(path); };
  const bool is_folder = co_await runtime::run_blocking(std::move(probe));
  if (!is_folder)
    throw Error(std::string(kNeedsRepick));
  // Canonical again: a folder swapped for a link to elsewhere is no longer the one picked.
  std::optional<fs::path> folder;
  // The refusal text of authorise_folder is replaced by kNeedsRepick, so each folder problem in a
  // resume gives the page one code to act on. Errors of other types pass through.
  try {
    folder = co_await authorise_folder(state, *recorded);
  } catch (const Error&) {
  }
  if (!folder)
    throw Error(std::string(kNeedsRepick));
  co_await spawn_folder_serve_authorized(app, std::move(*client), std::move(run_id), std::move(kind),
                                         std::move(*folder));
  co_return nullptr;
}

}  // namespace vellumtide::tray::commands
