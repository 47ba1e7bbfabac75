/*
 * Moves folders from older layouts into one folder per workspace, using the project and workspace
 * lists it is given. Flat project folders go from the root to `<workspace>/<project>`, then the
 * design systems under the legacy root go to `<workspace>/_design-systems`. Each folder is judged
 * separately: whatever is unlisted, ambiguous or already has something at its destination stays
 * where it is, and a failed step is logged without stopping the rest. A later run finds moved
 * folders gone from their old place and tries the remaining ones again.
 */
#include "tray/flat_layout.hpp"

#include <fcntl.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/state/folder_claims.hpp"

namespace vellumtide::tray {
namespace {

namespace fs = std::filesystem;
using convex_client::ProjectSummary;

auto migrate_log() { return logging::get("vellumtide_tray::state"); }

constexpr std::string_view kArchived = "_archived";
constexpr std::string_view kLegacyRoot = "_workspace";
constexpr std::string_view kLegacyDsFolder = "design-systems";
constexpr std::string_view kDsFolder = "_design-systems";
// project.json is a few hundred bytes.
constexpr std::size_t kMaxProjectJsonBytes = 1 << 20;

std::string shown(const fs::path& path) { return text::error_excerpt(path.string()); }

// Does not follow links, so a link to a directory is not a real one. An error gives another file
// type and so false.
bool is_real_directory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool is_directory_following_links(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// A dangling link counts as something, and so does a path that cannot be examined, because only a
// definite "not found" gives false. In doubt a destination is taken as occupied.
bool anything_at(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// Whether `<dir>/project.json`, read without following a link, names `id`.
bool names_project(const fs::path& dir, std::string_view id) {
  const fs_util::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder)
    return false;
  // Opened relative to the descriptor just obtained, so the file comes from that very folder even
  // if the path is replaced in between.
  const fs_util::UniqueFd file = fs_util::open_read_nofollow_at(folder.get(), "project.json");
  if (!file)
    return false;
  try {
    // Reads one byte past the limit so that a file of exactly 1 MiB is accepted and a longer one
    // is recognized and refused, not parsed in truncated form.
    const std::string text = fs_util::read_fd_up_to(file.get(), kMaxProjectJsonBytes + 1, "project.json");
    if (text.size() > kMaxProjectJsonBytes)
      return false;
    const json::Json value = json::parse_strict(text);
    return value.is_object() && json::optional<std::string>(value, "id") == std::string(id);
  } catch (const std::exception&) {
    return false;
  }
}

// The real directories directly in `dir`, listed before anything moves; none
// when it cannot be read.
std::vector<fs::path> subfolders(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An error while advancing ends the loop, and the folders found so far are returned.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() == fs::file_type::directory)
      out.push_back(it->path());
  }
  return out;
}

// Creates `<root>/<name>` when it is missing; false (with the warning) when
// that fails or something other than a directory is there, which the move
// must not pass through.
bool ensure_workspace_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  // create_directories can succeed when a link to a directory is already there, so the result is
  // checked again without following links.
  if (!ec && !is_real_directory(folder))
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) {
    migrate_log()->warn("migrate: create {} failed: {}", shown(folder), ec.message());
    return false;
  }
  return true;
}

void move(const fs::path& from, const fs::path& to, const serializer::RenameFn& rename) {
  // An empty `rename` means the real one. Both return zero or an errno value, and a failure is
  // only logged, so the caller goes on to the next folder.
  const int err = rename ? rename(from, to) : fs_util::rename_no_replace(from, to);
  if (err != 0) {
    migrate_log()->warn("migrate: rename {} → {} failed: {}", shown(from), shown(to),
                std::error_code(err, std::generic_category()).message());
    return;
  }
  migrate_log()->info("migrate: moved {} → {}", shown(from), shown(to));
}

void move_flat_projects(const fs::path& root, std::span<const ProjectSummary> projects,
                        const std::set<std::string, std::less<>>& workspace_slugs,
                        const serializer::RenameFn& rename) {
  // The last listed project of a slug decides.
  std::map<std::string, const ProjectSummary*, std::less<>> by_slug;
  // The pointers refer into `projects`, which outlives this map.
  for (const ProjectSummary& project : projects)
    by_slug[project.slug] = &project;

  for (const fs::path& folder : subfolders(root)) {
    const std::string name = folder.filename().string();
    if (name == kArchived || !text::is_valid_utf8(name))
      continue;
    auto listed = by_slug.find(name);
    if (listed == by_slug.end())
      continue;
    const ProjectSummary& project = *listed->second;
    // A name can be both a project's and a workspace's slug. Such a folder may hold a whole
    // workspace, so it is not moved; an existing `_design-systems` inside marks a workspace folder
    // even if its slug is not listed.
    if (workspace_slugs.contains(name) || anything_at(folder / kDsFolder)) {
      migrate_log()->debug("migrate: {} is a workspace folder; left in place", shown(folder));
      continue;
    }
    // Both names become path components below, so they are checked before anything is joined or
    // created.
    if (!folder_claims::is_safe_folder_name(name) || !folder_claims::is_safe_folder_name(project.workspace_slug)) {
      migrate_log()->warn("migrate: {} of workspace {} is not a safe folder name; left in place", text::error_excerpt(name),
                  text::error_excerpt(project.workspace_slug));
      continue;
    }
    // A matching name is not enough: the folder's own project.json has to carry the listed
    // project's id, or an unrelated folder with the same name would be moved.
    if (!names_project(folder, project.id)) {
      migrate_log()->debug("migrate: {} holds no project.json of project {}; left in place", shown(folder),
                   text::error_excerpt(project.id));
      continue;
    }
    const fs::path workspace = root / project.workspace_slug;
    const fs::path destination = workspace / name;
    // With slug "atlas" in workspace "acme", `<root>/atlas` goes to `<root>/acme/atlas`. The
    // destination is checked first, so no workspace folder is created for a move that will not
    // happen.
    if (anything_at(destination) || !ensure_workspace_folder(workspace))
      continue;
    move(folder, destination, rename);
  }
}

void move_legacy_design_systems(const fs::path& root, const serializer::RenameFn& rename) {
  const fs::path legacy = root / kLegacyRoot;
  if (!is_directory_following_links(legacy))
    return;
  for (const fs::path& folder : subfolders(legacy)) {
    const std::string name = folder.filename().string();
    if (!text::is_valid_utf8(name))
      continue;
    const fs::path source = folder / kLegacyDsFolder;
    if (!is_directory_following_links(source))
      continue;
    if (!folder_claims::is_safe_folder_name(name)) {
      migrate_log()->warn("migrate: {} is not a safe folder name; left in place", shown(folder));
      continue;
    }
    const fs::path workspace = root / name;
    // `_workspace/acme/design-systems` becomes `acme/_design-systems`: the folder's name serves as
    // the workspace slug, without a look at the listed workspaces.
    const fs::path destination = workspace / kDsFolder;
    if (anything_at(destination) || !ensure_workspace_folder(workspace))
      continue;
    move(source, destination, rename);
    std::error_code ignored;
    // Removal fails on a folder with anything left in it, so after a failed move, or with other
    // files beside the design systems, the folder stays.
    fs::remove(folder, ignored);  // only when now empty
  }
  std::error_code ignored;
  fs::remove(legacy, ignored);  // only when empty
}

}  // namespace

void migrate_flat_layout(const fs::path& root, std::span<const ProjectSummary> projects,
                         std::span<const convex_client::WorkspaceSummary> workspaces,
                         const serializer::RenameFn& rename) {
  std::set<std::string, std::less<>> workspace_slugs;
  for (const auto& workspace : workspaces)
    workspace_slugs.insert(workspace.slug);
  // Adds the slugs that only projects mention, so a workspace missing from `workspaces` is still
  // recognized as one.
  for (const ProjectSummary& project : projects)
    workspace_slugs.insert(project.workspace_slug);
  // Projects go first. The other way round, a legacy folder sharing a flat project's name could
  // put `_design-systems` into that project's folder, which would then pass for a workspace folder
  // and stay.
  move_flat_projects(root, projects, workspace_slugs, rename);
  move_legacy_design_systems(root, rename);
}

}  // namespace vellumtide::tray
