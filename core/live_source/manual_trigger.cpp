/*
 * Passes manual build requests between processes through small files whose modification time says
 * when they were made. The asking side checks the registry, the repository record and the
 * manifest, writes the request and then touches the manifest. The watching side looks for the
 * request, removes it and accepts it if it is recent enough. A request that cannot be written is
 * only logged, whereas a failed check or touch throws.
 */
#include "core/live_source/manual_trigger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/state/state_dir.hpp"

namespace vellumtide::live_source::manual_trigger {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFolder = "live-build-requests";

auto log() { return logging::get("vellumtide_sync_core::live_source::manual_trigger"); }

// One "_" for every character but ASCII letters, digits and "-"; a
// multi-byte character is one character (its continuation bytes add none).
std::string file_safe(std::string_view id) {
  std::string out;
  out.reserve(id.size());
  for (char c : id) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so "é", two bytes long, becomes a
    // single "_". Dots and slashes are replaced too, which keeps the result a single file name.
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80)
      continue;
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? c : '_';
  }
  return out;
}

void set_mtime_now(const fs::path& path) {
  // Without O_CREAT a manifest that has vanished is an error and not a new empty file, and without
  // O_TRUNC its contents stay as they are. O_NONBLOCK keeps the open from hanging on a named pipe.
  fs_util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd)
    throw fs_util::os_error("opening for append");
  // The first slot is the access time, left alone; the second is the modification time. The zero
  // seconds are ignored with these special values.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0)
    throw fs_util::os_error("setting the modification time");
}

}  // namespace

std::optional<fs::path> request_path(const std::string& workspace_id, const std::string& slug) {
  fs::path dir;
  try {
    // Both sides build the path through this function, so they agree on the file's name. A failure
    // to find the state directory becomes none, which callers treat as nothing to do.
    dir = auth::state_dir();
  } catch (const Error&) {
    return std::nullopt;
  }
  return dir / kFolder /
         (file_safe(workspace_id) + "__" + file_safe(slug));
}

bool take_manual_request(const std::string& workspace_id, const std::string& slug, const Clock& clock) {
  const std::optional<fs::path> path = request_path(workspace_id, slug);
  if (!path)
    return false;
  struct stat st{};
  // No request file is the ordinary case, so it is not logged.
  if (::stat(path->c_str(), &st) != 0)
    return false;
  const auto mtime = Clock::WallTime(std::chrono::duration_cast<Clock::WallTime::duration>(
      std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}));
  const auto now = clock.now();
  // A time in the future is refused before the age is taken. The limit is inclusive: a request
  // exactly 60 seconds old is still valid, one of 61 seconds is not.
  const bool valid = mtime <= now && now - mtime <= kRequestLifetime;
  ::unlink(path->c_str());  // claimed or stale, it is used up
  if (valid)
    log()->debug("[{}] {}: claiming a manual build request", workspace_id, slug);
  return valid;
}

void mark_requested(const std::string& workspace_id, const std::string& slug) {
  const std::optional<fs::path> path = request_path(workspace_id, slug);
  if (!path)
    return;
  const fs::path dir = path->parent_path();
  try {
    // The state directory is made first by its own function; create_directories then only has the
    // request folder left to add.
    auth::create_state_dir(dir.parent_path());
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
      throw std::system_error(ec);
  } catch (const std::exception& e) {
    log()->warn("couldn't create {}: {}", dir.string(), format_chain(e));
    return;
  }
  // O_TRUNC lets a repeated request reuse the file, and O_NOFOLLOW refuses a symbolic link in its
  // place. The descriptor stays open so that the time is set on this very file.
  fs_util::UniqueFd fd(
      ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  // Truncating an empty file may leave its time alone: set it explicitly.
  if (!fd || ::futimens(fd.get(), nullptr) != 0) {
    const Error error = fs_util::os_error(path->string());
    log()->warn("couldn't mark {} as a manual build request: {}", slug, format_chain(error));
  }
}

// Every check comes before the first write, so a pair that is not fully set up leaves no request
// behind. The registry gives the repository root, the record there gives the manifest path, and
// the manifest must exist on disk.
fs::path touch_entry_for_slug(const std::string& workspace_id, const std::string& slug) {
  const std::vector<registry::RegistryEntry> entries =
      context("reading live-sources registry", [&] { return registry::for_workspace(workspace_id); });
  auto entry = std::find_if(entries.begin(), entries.end(),
                            [&](const registry::RegistryEntry& e) { return e.slug == slug; });
  if (entry == entries.end()) {
    throw Error(fmt::format(
        "slug `{}` isn't registered on this machine for workspace `{}` (looked in `live-sources.json`). If you "
        "registered on another machine, run `vellumtide live register` here first.",
        slug, workspace_id));
  }
  const fs::path record_path = sidecar::sidecar_path(entry->repo_root);
  const std::optional<sidecar::Sidecar> record = context(fmt::format("reading sidecar at {}", record_path.string()),
                                                         [&] { return sidecar::read(entry->repo_root); });
  // No record at all is told apart from one that cannot be read, which has already thrown above.
  if (!record) {
    throw Error(fmt::format("no sidecar at {} — the registry points here but the file is missing. Re-run "
                            "`vellumtide live register` to recreate it.",
                            record_path.string()));
  }
  const auto& list = record->design_systems;
  auto found = std::find_if(list.begin(), list.end(), [&](const sidecar::SidecarEntry& e) {
    // An entry without a workspace id never matches.
    if (!e.workspace_id || *e.workspace_id != workspace_id || e.slug != slug)
      return false;
    if (sidecar::manifest_path_stays_inside(e.manifest_path))
      return true;
    // The entry is passed over and the search goes on, so a later entry for the same pair may
    // still be used. If there is none, the error below reports that no entry was found.
    log()->warn("ignoring the entry of {} in {}: its manifestPath `{}` leads out of the repository", slug,
                record_path.string(), text::shown(e.manifest_path));
    return false;
  });
  if (found == list.end()) {
    throw Error(fmt::format("sidecar at {} has no entry for workspace `{}` / slug `{}`", record_path.string(),
                            workspace_id, slug));
  }
  // "./vellumtide.yaml" is how the record writes it; the path shown and
  // touched has no "." in it.
  const fs::path manifest = fs_util::without_dot_components(entry->repo_root / found->manifest_path);
  struct stat st{};
  if (::stat(manifest.c_str(), &st) != 0) {
    throw Error(fmt::format("manifest {} doesn't exist on disk (sidecar's `manifestPath: \"{}\"` is stale). Re-run "
                            "`vellumtide live register --manifest <path>` to repoint it.",
                            manifest.string(), found->manifest_path));
  }
  // The request first, so the watcher event the new time causes finds it.
  mark_requested(workspace_id, slug);
  // Unlike a failed request file, a failure here is thrown: without the new modification time the
  // watcher sees no change to react to.
  context(fmt::format("bumping mtime on {}", manifest.string()), [&] { set_mtime_now(manifest); });
  return manifest;
}

}  // namespace vellumtide::live_source::manual_trigger
