// The live build's sources, its marker and the start-up sweep.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/shown.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/live_source/build_loop_detail.hpp"
#include "core/live_source/ignored_folders.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/repo_bounds.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::live_source::build_loop {

namespace fs = std::filesystem;
using detail::log;

namespace {

// stat follows links, so a link to a folder counts as a folder. A failed lookup, whatever its
// cause, reads as "not there".
bool is_existing_dir(const fs::path& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The marker is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kMaxMarkerBytes = 4096;

// Deeper folders are not looked into: each level holds one descriptor.
constexpr std::size_t kMaxWalkDepth = 256;

std::uint64_t mtime_ms(const struct stat& st) {
  // This test has to come before the casts: a negative second count turned into an unsigned number
  // would become enormous and win the maximum in `max_mtime_under`.
  if (st.st_mtim.tv_sec < 0)
    return 0;
  // Both parts round down to whole milliseconds: 12 s and 345'678'901 ns give 12000 + 345 = 12345.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

// Decimal digits with one optional leading "+", saturated at the 64-bit
// maximum (a recorded time beyond it is later than any file's); none for any
// other text or a value past 128 bits.
std::optional<std::uint64_t> parse_marker_digits(std::string_view text) {
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  // A lone "+" is empty by now and gives none. The largest 128-bit value has 39 digits, so longer
  // text is refused unread, leading zeros included.
  if (text.empty() || text.size() > 39)
    return std::nullopt;
  __extension__ typedef unsigned __int128 U128;
  U128 value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return std::nullopt;
    const U128 next = value * 10 + static_cast<unsigned>(c - '0');
    // Unsigned arithmetic wraps silently. Dividing back by ten gives the previous value exactly
    // when nothing was lost, so a mismatch means the number has passed 128 bits.
    if (next / 10 != value)
      return std::nullopt;
    value = next;
  }
  return value > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

}  // namespace

// Goes from the machine's registry to the repository's own record, and both must name the slug.
// The root and the install-script choice come from the registry, the manifest path from the
// record.
LiveSources load_sources(const std::string& workspace_id, const std::string& slug) {
  std::vector<registry::RegistryEntry> entries;
  try {
    entries = registry::for_workspace(workspace_id);
  } catch (const std::exception& e) {
    throw Error(fmt::format("reading live-sources registry: {}", format_chain(e)));
  }
  const auto entry =
      std::find_if(entries.begin(), entries.end(), [&](const registry::RegistryEntry& e) { return e.slug == slug; });
  if (entry == entries.end())
    throw Error(fmt::format("slug `{}` isn't in the live-sources registry — was init-live run on this machine?", slug));
  // stat succeeds even on a folder whose contents can't be opened, so read and search permission
  // are asked for as well.
  if (!is_existing_dir(entry->repo_root) || ::access(entry->repo_root.c_str(), R_OK | X_OK) != 0)
    throw Error(fmt::format(
        "registered repo root `{}` no longer exists — re-run init-live from the new location to re-register",
        entry->repo_root.string()));

  std::optional<sidecar::Sidecar> record;
  try {
    record = sidecar::read(entry->repo_root);
  } catch (const std::exception& e) {
    throw Error(fmt::format("reading sidecar: {}", format_chain(e)));
  }
  const fs::path record_path = sidecar::sidecar_path(entry->repo_root);
  if (!record)
    throw Error(
        fmt::format("sidecar at {} no longer exists — re-run init-live to recreate it", record_path.string()));
  const auto& list = record->design_systems;
  // An entry without a workspace never matches. An entry refused for its path doesn't end the
  // search: a later one for the same workspace and slug can still be taken.
  const auto found = std::find_if(list.begin(), list.end(), [&](const sidecar::SidecarEntry& e) {
    if (!e.workspace_id || *e.workspace_id != workspace_id || e.slug != slug)
      return false;
    // The record lies in the repository: a path leading out of it is never
    // built from.
    if (sidecar::manifest_path_stays_inside(e.manifest_path))
      return true;
    log().warn("ignoring the entry of {} in {}: its manifestPath `{}` leads out of the repository", slug,
               record_path.string(), text::shown(e.manifest_path));
    return false;
  });
  if (found == list.end())
    throw Error(fmt::format(
        "sidecar lists no entry for slug `{}` in workspace `{}` — registry and sidecar are out of sync", slug,
        workspace_id));
  // The entry is copied out because `found` points into `record`, which is destroyed on return.
  return {entry->repo_root, *found, entry->run_install_scripts};
}

// Depth-first walk over a stack of open folders. A subfolder is pushed while its parent's stream
// stays open, so once the child is popped the parent's reading goes on where it stopped.
std::uint64_t max_mtime_under(const fs::path& root) {
  // Only the names below the root are held against the ignore list: a
  // repository kept under a folder called `build` still counts.
  std::uint64_t newest = 0;
  struct Level {
    DIR* dir;
  };
  std::vector<Level> stack;
  const auto open_level = [&stack](int fd) {
    DIR* dir = ::fdopendir(fd);
    // A successful fdopendir takes over the descriptor, and the later closedir closes it. After a
    // failure it still belongs to this function and must be closed here.
    if (dir == nullptr) {
      ::close(fd);
      return;
    }
    stack.push_back({dir});
  };
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0)
    return 0;
  open_level(root_fd);
  while (!stack.empty()) {
    DIR* dir = stack.back().dir;
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    // A read error ends the level just like its last entry does; times already counted from it
    // stay in the result.
    if (entry == nullptr) {
      ::closedir(dir);
      stack.pop_back();
      continue;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || ignored_folders::is_ignored_name(name))
      continue;
    struct stat st{};
    // An entry that vanished since it was read is passed over. Names are looked up from the open
    // folder, so renaming a parent during the walk doesn't lead it astray.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    // Folders count with their own time too, so removing a file from a subfolder is noticed
    // although no remaining file is newer. The root's own time isn't taken.
    newest = std::max(newest, mtime_ms(st));
    // The root is level 1, so entries of the 256th level are still counted but its subfolders
    // aren't opened.
    if (!S_ISDIR(st.st_mode) || stack.size() >= kMaxWalkDepth)
      continue;
    // O_NOFOLLOW repeats the link rule at the moment of opening: a folder replaced by a link after
    // the check above fails to open and is skipped.
    const int fd = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
      open_level(fd);
  }
  return newest;
}

std::string marker_text(std::uint64_t mtime_ms) { return fmt::format(R"({{"maxMtimeMs":"{}"}})", mtime_ms); }

std::optional<std::uint64_t> read_marker_text(std::string_view text) {
  json::Json value;
  try {
    value = json::parse_strict(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!value.is_object())
    return std::nullopt;
  const auto it = value.find("maxMtimeMs");
  if (it == value.end())
    return std::nullopt;
  if (it->is_string())
    return parse_marker_digits(it->get_ref<const std::string&>());
  // Unsigned numbers are taken first because one above the signed 64-bit maximum wouldn't fit the
  // read in the next branch. Fractions and negative numbers fall through to none.
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

void write_build_marker(const fs::path& folder, std::uint64_t mtime_ms) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("creating {}", folder.string()), ec);
  fs_util::write_file_nofollow(folder / kMarkerFile, marker_text(mtime_ms));
}

std::optional<std::uint64_t> read_build_marker(const fs::path& folder) {
  const fs_util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    return std::nullopt;
  const std::string name(kMarkerFile);
  const fs_util::UniqueFd fd = fs_util::open_read_nofollow_at(dir.get(), name.c_str());
  struct stat st{};
  // The type is checked on the open descriptor, so the file tested is the file read, even if the
  // name is replaced meanwhile.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  try {
    // One byte more than the limit is requested, so a text of exactly 4096 bytes passes while 4097
    // bytes show that the file is too large.
    const std::string text = fs_util::read_fd_up_to(fd.get(), kMaxMarkerBytes + 1, name);
    if (text.size() > kMaxMarkerBytes)
      return std::nullopt;
    return read_marker_text(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Compares each repository's newest file time with its marker and merely schedules the build. A
// failed entry is skipped so that the others still get their turn, whereas an unreadable registry
// ends the sweep.
void resume_live_builds_if_needed(const std::shared_ptr<build_host::BuildHost>& engine) {
  const std::string& id = engine->build_workspace_id();
  std::vector<registry::RegistryEntry> entries;
  try {
    entries = registry::for_workspace(id);
  } catch (const std::exception& e) {
    log().debug("[ws:{}] resume: reading live-sources registry failed: {}", id, format_chain(e));
    return;
  }
  for (const registry::RegistryEntry& entry : entries) {
    if (!is_existing_dir(entry.repo_root))
      continue;
    std::optional<manifest::Manifest> loaded;
    try {
      const LiveSources sources = load_sources(id, entry.slug);
      // The slug becomes a folder name in the scratch path below, so it must be one plain
      // component. The throw lands in the catch just below, which logs and skips the entry.
      if (!fs_util::is_single_component(entry.slug))
        throw Error("the slug cannot name a scratch folder");
      loaded = manifest::load_manifest(sources.repo_root / sources.entry.manifest_path,
                                        repo_bounds::for_repository(sources.repo_root));
    } catch (const std::exception&) {
      log().debug("[ws:{}] resume: {} has no readable manifest, skipping", id, entry.slug);
      continue;
    }
    // A manifest path with no folder part has an empty parent, and the repository root stands in
    // for it.
    const fs::path manifest_dir =
        loaded->path.has_parent_path() ? loaded->path.parent_path() : entry.repo_root;
    const fs::path scratch = importer::bundler::scratch_dir_for(manifest_dir, loaded->install.install_cwd, entry.slug,
                                                                importer::bundler::kLiveBuildFolder);
    const std::uint64_t current = max_mtime_under(entry.repo_root);
    const std::optional<std::uint64_t> recorded = read_build_marker(scratch);
    // Equal times count as built: with 5000 recorded, a newest time of 5000 is skipped and 5001
    // schedules a build. A missing marker schedules one too, unless the walk found nothing to
    // count.
    if (current == 0 || (recorded && *recorded >= current)) {
      log().debug("[ws:{}] resume: {} unchanged since last build, skipping", id, entry.slug);
      continue;
    }
    log().info("[ws:{}] resume: scheduling rebuild for {} (files changed since last build)", id, entry.slug);
    engine->schedule_live_build_with(entry.slug, build_host::BuildTrigger::Watch);
  }
}

}  // namespace vellumtide::live_source::build_loop
