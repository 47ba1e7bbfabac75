/*
 * Decides whether a file event was caused by a live build, by comparing it with the paths reported
 * during the previous one. Starting a build turns the paths noted so far into its echo set, events
 * add to the next set, and a BuildWindow marks start and end.
 */
#include "core/live_source/build_echo.hpp"

#include <algorithm>

#include "core/base/fs_util.hpp"
#include "core/importer/install_guards.hpp"

namespace vellumtide::live_source::build_echo {

namespace {

std::string path_key(const std::filesystem::path& path) { return fs_util::without_dot_components(path).string(); }

}  // namespace

void EchoMap::record_build_started(const std::string& workspace_id, const std::string& slug) {
  auto map = locks::lock_recover(records);
  Record& record = (*map)[Key(workspace_id, slug)];
  // A path noted during build 1 becomes an echo only from build 2 on; the emptied set then
  // collects for build 3.
  record.echo_paths = std::exchange(record.noted_paths, {});
  record.finished_at.reset();
}

void EchoMap::record_build_finished(const std::string& workspace_id, const std::string& slug) {
  auto map = locks::lock_recover(records);
  // Looks up without inserting, so an end with no recorded start creates nothing.
  if (auto it = map->find(Key(workspace_id, slug)); it != map->end())
    it->second.finished_at = clock_.monotonic();
}

void EchoMap::note_event(const std::string& workspace_id, const std::string& slug,
                         const std::filesystem::path& path) {
  std::string key = path_key(path);
  auto map = locks::lock_recover(records);
  if (auto it = map->find(Key(workspace_id, slug)); it != map->end())
    it->second.noted_paths.insert(std::move(key));
}

bool EchoMap::is_build_echo(const std::string& workspace_id, const std::string& slug,
                            const std::filesystem::path& path) {
  const std::string key = path_key(path);
  auto map = locks::lock_recover(records);
  auto it = map->find(Key(workspace_id, slug));
  if (it == map->end())
    return false;
  const Record& record = it->second;
  if (record.finished_at) {
    // A clock that reads earlier than the end counts as no time elapsed.
    const auto elapsed = std::max(clock_.monotonic() - *record.finished_at, Clock::MonoTime::duration::zero());
    // Exactly 2 s after the end still counts as an echo; anything later is a save.
    if (elapsed > kEchoGrace)
      return false;
  }
  // The install rewrites a lockfile and the guard puts it back, both while
  // the build runs: neither is a save, the first build's included.
  return record.echo_paths.contains(key) || importer::bundler::is_guarded_lockfile(path);
}

EchoMap& state() {
  static auto* map = new EchoMap();  // never destroyed: builds may end during exit
  return *map;
}

BuildWindow BuildWindow::open(std::string workspace_id, std::string slug, EchoMap& map) {
  map.record_build_started(workspace_id, slug);
  return BuildWindow(map, std::move(workspace_id), std::move(slug));
}

// Clearing the source's pointer leaves one owner, so the end is recorded once, by the last window
// in a chain of moves.
BuildWindow::BuildWindow(BuildWindow&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      workspace_id_(std::move(other.workspace_id_)),
      slug_(std::move(other.slug_)) {}

BuildWindow::~BuildWindow() {
  if (map_ != nullptr)
    map_->record_build_finished(workspace_id_, slug_);
}

}  // namespace vellumtide::live_source::build_echo
