/*
 * Chooses, creates and tidies the folder a bundle build writes its generated project into, and
 * checks that project's surroundings. scratch_dir_for only computes a path;
 * ensure_local_scratch_dir then makes it on disk. capture_scratch_snapshot needs the generated
 * files already written, and verify_scratch_snapshot_or_rewrite later compares the disk with that
 * snapshot and restores what changed. Nothing is kept between calls: the path and the snapshot
 * travel through the caller.
 */
#include "core/importer/scratch_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/build_records.hpp"
#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

// Ignores itself too: a `.gitignore` git can see leaves the folder in
// `git status` after every build.
constexpr std::string_view kGitignore = "*\n";
// Compared as a whole with the file on disk, so it has to stay byte for byte what it is; a file
// that differs at all is left to the user.
constexpr std::string_view kOldGitignore = "*\n!.gitignore\n";
// Its presence is what marks a folder as a build's scratch before remove_orphaned_root_scratch
// deletes it.
constexpr std::string_view kToolchainMarker = ".toolchain-pkg-json.cache";
// Generated files are a few hundred kilobytes at most.
constexpr std::size_t kMaxGeneratedBytes = std::size_t{64} << 20;

// Drops empty and "." parts so that spelling does not affect comparisons: `/r/./app/` and `/r/app`
// both give `/`, `r`, `app`. Parts named ".." are kept, so callers must resolve them first.
std::vector<fs::path> parts_of(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".")
      out.push_back(part);
  }
  return out;
}

// Compares whole components: `/r/app2` is not below `/r/app`. The size test rules out equal paths
// and also keeps std::equal from reading past the end of p.
bool strictly_below(const fs::path& path, const fs::path& base) {
  const auto p = parts_of(path), b = parts_of(base);
  return p.size() > b.size() && std::equal(b.begin(), b.end(), p.begin());
}

std::string read_generated(const fs::path& path) {
  std::string text = fs_util::read_file(path, kMaxGeneratedBytes);
  if (!text::is_valid_utf8(text))
    throw Error("reading " + path.string() + ": not valid UTF-8");
  return text;
}

// Never throws: a failed repair is not allowed to end the build from here. An unset entry, such as
// the PostCSS config outside Tailwind v3, is skipped.
void verify_entry(std::string_view name, const std::optional<ScratchSnapshot::Entry>& entry) {
  if (!entry)
    return;
  auto log = logging::get();
  std::string current;
  try {
    current = read_generated(entry->path);
  } catch (const std::exception& e) {
    log->warn("[bundler] defensive scratch re-verify: {} at {} unreadable ({}), rewriting from snapshot", name,
              entry->path.string(), format_chain(e));
    try {
      // A file that cannot be read is simply written again; if that fails as well, the warning
      // above is the only trace.
      fs_util::write_file(entry->path, entry->text);
    } catch (const std::exception&) {
    }
    return;
  }
  if (current == entry->text)
    return;
  log->warn(
      "[bundler] defensive scratch re-verify: {} at {} diverged from post-write snapshot \u2014 rewriting "
      "(current_len={}, expected_len={})",
      name, entry->path.string(), current.size(), entry->text.size());
  try {
    fs_util::write_file(entry->path, entry->text);
  } catch (const std::exception& e) {
    log->warn("[bundler] defensive scratch re-verify: rewrite of {} failed: {}", name, format_chain(e));
  }
}

}  // namespace

// Pure path arithmetic, with no disk access and no links resolved. With manifest folder `/r/demo`,
// an install_cwd of `packages/ui` gives the base `/r/demo/packages/ui`, while `..` gives `/r`,
// which is not below the manifest folder, so the base stays `/r/demo`.
fs::path scratch_dir_for(const fs::path& manifest_dir, const std::optional<std::string>& install_cwd,
                         std::string_view slug, std::string_view folder_name) {
  fs::path base = manifest_dir;
  if (install_cwd) {
    std::vector<fs::path> parts = parts_of(manifest_dir);
    std::string segment;
    const auto take_segment = [&] {
      if (segment == "..") {
        if (!parts.empty())
          parts.pop_back();
      } else if (!segment.empty() && segment != ".") {
        // Empty segments are dropped, so a leading slash does not make install_cwd absolute: `/x`
        // ends up below the manifest folder like `x`.
        parts.emplace_back(segment);
      }
      segment.clear();
    };
    for (char c : *install_cwd) {
      if (c == '/' || c == '\\')
        take_segment();
      else
        segment += c;
    }
    // The last segment has no separator after it, so the loop leaves it pending.
    take_segment();
    fs::path resolved;
    for (const fs::path& part : parts)
      resolved /= part;
    if (strictly_below(resolved, manifest_dir))
      base = resolved;
  }
  // An empty slug leaves a trailing separator, which ensure_local_scratch_dir recognizes as the
  // case without a slug folder.
  return base / folder_name / slug;
}

namespace {

// `name` in the open folder `parent`, created when missing and opened
// without following a link: a committed link in its place would send the
// whole scratch project (installs, configs, logs) wherever it points.
fs_util::UniqueFd own_folder_at(int parent, const fs::path& path) {
  const std::string name = path.filename().string();
  // An existing name is accepted whatever it is, a link or a plain file included; the open below
  // decides whether it will do.
  if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST)
    throw fs_util::os_error("creating " + path.string());
  // The descriptor is close-on-exec, so the install and build commands started later do not
  // inherit it.
  fs_util::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd)
    return fd;
  struct stat st{};
  // A plain file in this place can also fail with ENOTDIR, so the entry itself is examined before
  // the message blames a link.
  if ((errno == ELOOP || errno == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    throw Error(fmt::format("{} is a symbolic link; the build folder must be a folder of its own inside the "
                            "repository, so remove the link (it is not something to commit)",
                            path.string()));
  }
  throw fs_util::os_error("opening " + path.string());
}

void write_gitignore(int folder, const fs::path& folder_path) {
  // Whatever is there is the user's now, unless it is the one earlier builds
  // wrote, which git listed.
  if (struct stat st{}; ::fstatat(folder, ".gitignore", &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Links and other non-regular entries are left alone, as is any file whose text is not exactly
    // the old one.
    if (!S_ISREG(st.st_mode) || fs_util::read_file_or_none(folder_path / ".gitignore", 4096) != kOldGitignore)
      return;
  }
  // Written under a temporary name and renamed, so a reader finds either the previous file or the
  // complete new one.
  fs_util::UniqueFd fd(::openat(folder, ".gitignore.tmp", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd)
    return;  // only keeps git from listing the folder; the build does not need it
  // A short write counts as a failure, and the temporary file is then removed instead of renamed.
  const bool written = ::write(fd.get(), kGitignore.data(), kGitignore.size()) == static_cast<ssize_t>(kGitignore.size());
  if (!written || ::renameat(folder, ".gitignore.tmp", folder, ".gitignore") != 0)
    ::unlinkat(folder, ".gitignore.tmp", 0);
}

}  // namespace

void ensure_local_scratch_dir(const fs::path& scratch_dir) {
  // The folder the scratch folders live in is the manifest's or the install
  // folder, both checked to lie in the repository; the two names below it
  // are ours, and neither may be a link.
  // A build-only publish with no slug builds in the folder-name directory
  // itself (`<base>/.vellumtide-ci-build/`): there is no slug folder below it.
  const bool no_slug = !scratch_dir.has_filename();
  // Serves both forms: `/r/.b/demo` and `/r/.b/` each have `/r/.b` as their parent path.
  const fs::path folder = scratch_dir.parent_path();
  const fs::path base = folder.parent_path();
  std::error_code ec;
  // A relative scratch path may leave the base empty, which stands for the current folder here and
  // in the open below.
  fs::create_directories(base.empty() ? fs::path(".") : base, ec);
  if (ec)
    throw fs_util::os_error("creating " + base.string(), ec);
  fs_util::UniqueFd base_fd(::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd)
    throw fs_util::os_error("opening " + base.string());
  // Kept open so that the slug folder is created relative to this very folder, even if the path
  // were pointed elsewhere in the meantime.
  const fs_util::UniqueFd folder_fd = own_folder_at(base_fd.get(), folder);
  // Called for the creation and the link check; the returned descriptor closes at once.
  if (!no_slug)
    (void)own_folder_at(folder_fd.get(), scratch_dir);
  // Placed one level above the slug folders, so one file covers them all.
  write_gitignore(folder_fd.get(), folder);
}

void remove_orphaned_root_scratch(const fs::path& manifest_dir, const fs::path& scratch_dir) {
  const fs::path slug = scratch_dir.filename();
  const fs::path folder_name = scratch_dir.parent_path().filename();
  // With an empty slug the candidate would be the folder that holds every slug's scratch, and the
  // removal below would take them all.
  if (!fs_util::is_single_component(slug.native()) || !fs_util::is_single_component(folder_name.native()))
    return;
  const fs::path candidate = manifest_dir / folder_name / slug;
  // When the build still uses the manifest folder as its base, the candidate is the live scratch
  // folder and must stay.
  if (parts_of(candidate) == parts_of(scratch_dir))
    return;
  std::error_code ec;
  // A missing marker, or one that cannot be examined, means the folder is kept.
  if (!fs::is_regular_file(candidate / kToolchainMarker, ec) || ec)
    return;
  fs::remove_all(candidate, ec);
  if (ec) {
    logging::get()->debug("[bundler] couldn't remove the orphaned scratch at `{}`: {}", candidate.string(), ec.message());
    return;
  }
  logging::get()->info("[bundler] removed the orphaned repo-root scratch at `{}` \u2014 this slug now builds in `{}`",
                       candidate.string(), scratch_dir.string());
}

// Reads the files back from disk, so the snapshot holds what was really stored. A file that cannot
// be read or is not UTF-8 throws here, before anything builds on it.
ScratchSnapshot capture_scratch_snapshot(const fs::path& scratch_dir, TailwindMode mode) {
  const auto entry = [&](std::string_view name) {
    const fs::path path = scratch_dir / name;
    return ScratchSnapshot::Entry{path, read_generated(path)};
  };
  ScratchSnapshot snapshot;
  snapshot.package_json = entry("package.json");
  snapshot.index_css = entry("index.css");
  snapshot.vite_config = entry("vite.config.mjs");
  if (mode == TailwindMode::V3)
    snapshot.postcss_config = entry("postcss.config.js");
  return snapshot;
}

void verify_scratch_snapshot_or_rewrite(const ScratchSnapshot& snapshot) {
  verify_entry("package.json", snapshot.package_json);
  verify_entry("index.css", snapshot.index_css);
  verify_entry("vite.config.mjs", snapshot.vite_config);
  verify_entry("postcss.config.js", snapshot.postcss_config);
}

void verify_host_peer_deps(const fs::path& install_dir, const css_engines::CssEngine* engine) {
  if (engine == nullptr || engine->host_peers.empty())
    return;
  // Collects every missing peer before throwing, so the user can add them all in one go.
  std::vector<std::string_view> missing;
  for (std::string_view peer : engine->host_peers) {
    std::error_code ec;
    // Follows links, so packages linked into node_modules, as pnpm does, count as present. A path
    // that cannot be examined counts as missing.
    if (!fs::exists(fs::status(install_dir / "node_modules" / peer / "package.json", ec)))
      missing.push_back(peer);
  }
  if (missing.empty())
    return;
  const std::string plural = missing.size() == 1 ? "" : "s";
  std::string list;
  for (std::string_view peer : missing)
    list += (list.empty() ? "" : "\n") + fmt::format("  \u2022 {}", peer);
  throw ImportError(
      fmt::format("Your demo's install is missing {} peer{} for `--css-engine {}`", missing.size(), plural, engine->id),
      fmt::format("These packages must live in `{}/node_modules/` for the `{}` build pipeline to work (the engine's "
                  "plugin resolves them relative to your demo, not Vellumtide's scratch toolchain), but they aren't "
                  "there:\n\n{}\n\nThis usually means your demo's `npm install` failed partway, or your `package.json` "
                  "doesn't declare every peer the engine needs.",
                  install_dir.string(), engine->id, list),
      fmt::format("Add the missing package{} to your demo's `package.json` (if they aren't already there) and run `npm "
                  "install` in `{}` until it exits cleanly. Then re-trigger the Vellumtide build. If install keeps "
                  "failing, check the install log for the real error (Node/npm version mismatches, network blips, or "
                  "optional-dep edge cases are the usual culprits).",
                  plural, install_dir.string()));
}

}  // namespace vellumtide::importer::bundler
