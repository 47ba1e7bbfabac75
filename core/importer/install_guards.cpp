#include "core/importer/install_guards.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {


// Lockfiles of large repositories run to megabytes.
std::optional<std::string> read_whole(const fs::path& path) {
  return fs_util::read_file_or_none(path, std::size_t{256} << 20);
}

}  // namespace

LockfileGuard LockfileGuard::capture(const fs::path& install_dir, const fs::path& repo_root) {
  LockfileGuard guard;
  std::vector<fs::path> dirs{install_dir};
  if (fs_util::without_dot_components(install_dir) != fs_util::without_dot_components(repo_root))
    dirs.push_back(repo_root);
  static constexpr const char* kOrder[] = {"package-lock.json", "npm-shrinkwrap.json", "yarn.lock",
                                           "pnpm-lock.yaml",    "bun.lockb",           "bun.lock"};
  for (const auto& dir : dirs) {
    for (const char* name : kOrder) {
      Entry entry{dir / name, std::nullopt};
      if (auto bytes = read_whole(entry.path)) {
        Snapshot snapshot{std::move(*bytes), std::nullopt, fs::perms(0644)};
        std::error_code ec;
        if (auto status = fs::status(entry.path, ec); !ec) {
          snapshot.mode = status.permissions();
          if (auto mtime = fs::last_write_time(entry.path, ec); !ec)
            snapshot.mtime = mtime;
        }
        entry.before = std::move(snapshot);
      }
      guard.entries_.push_back(std::move(entry));
    }
  }
  return guard;
}

void LockfileGuard::restore() noexcept {
  auto log = logging::get();
  for (auto& entry : entries_) {
    try {
      auto now = read_whole(entry.path);
      if (now && !entry.before) {
        std::error_code ec;
        if (fs::remove(entry.path, ec) && !ec)
          log->info("[bundler] restored {} \u2014 the install rewrote it, and we do not modify the repo",
                    entry.path.string());
        else
          log->warn("[bundler] could not restore {} after the install: {}", entry.path.string(), ec.message());
        continue;
      }
      if (!entry.before || (now && *now == entry.before->bytes))
        continue;
      // A sibling file renamed into place: a failed write never leaves the
      // user's lockfile truncated.
      try {
        atomic_file::write_file_atomic(entry.path, entry.before->bytes,
                                       {.mode = static_cast<mode_t>(entry.before->mode), .sync_directory = true});
      } catch (const std::exception& e) {
        log->warn("[bundler] could not restore {} after the install: {}", entry.path.string(), format_chain(e));
        continue;
      }
      if (entry.before->mtime) {
        std::error_code ignored;
        fs::last_write_time(entry.path, *entry.before->mtime, ignored);
      }
      log->info("[bundler] restored {} \u2014 the install rewrote it, and we do not modify the repo",
                entry.path.string());
    } catch (...) {
      // A destructor path: nothing may escape.
    }
  }
  entries_.clear();
}

std::set<std::string> parse_porcelain_z(std::string_view output) {
  std::set<std::string> out;
  auto records = text::split(output, std::string_view("\0", 1));
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    if (record.size() < 4 || record[2] != ' ')
      continue;
    std::string_view path = record.substr(3);
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C')
      ++i;  // the next record is where it came from
    if (path.starts_with("node_modules/"))
      continue;
    out.emplace(path);
  }
  return out;
}

std::optional<std::set<std::string>> git_dirty_paths(const fs::path& repo_root) {
  platform::Command git("git");
  git.append_args(std::vector<std::string>{"-C", repo_root.string(), "status", "--porcelain", "-z",
                                           "--untracked-files=normal"});
  git.stdout_mode = platform::Stdio::Pipe;
  git.stderr_mode = platform::Stdio::Pipe;
  try {
    auto out = platform::run_sync(git);
    if (!out.status.success())
      return std::nullopt;
    return parse_porcelain_z(text::from_utf8_lossy(out.stdout_bytes));
  } catch (const platform::ProcessError&) {
    return std::nullopt;
  }
}

RepoWriteProbe RepoWriteProbe::capture(const fs::path& repo_root) { return {git_dirty_paths(repo_root), repo_root}; }

std::optional<BuildWarning> repo_write_warning_for(const std::set<std::string>& before,
                                                   const std::set<std::string>& after) {
  std::vector<std::string> added;
  for (const auto& path : after)
    if (!before.contains(path))
      added.push_back(path);
  if (added.empty())
    return std::nullopt;
  std::vector<std::string> shown(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(10, added.size())));
  std::string listing = text::join(shown, ", ");
  if (added.size() > 10)
    listing = fmt::format("{}, +{} more", listing, added.size() - 10);
  return BuildWarning{
      "repo_modified_by_install",
      fmt::format("The install wrote {} path(s) into your repo: {}. Vellumtide does not modify the repo it builds, so "
                  "this is either the package manager making itself at home \u2014 Yarn Berry against a v1 lockfile "
                  "writes `.yarnrc.yml` and `.yarn/`, and reorders `package.json` \u2014 or one of the repo's own "
                  "install scripts. Lockfiles are captured and restored; nothing else is, so these files are as the "
                  "install left them. If it is the package manager, pinning it with `\"packageManager\": "
                  "\"<pm>@<version>\"` in `package.json` is the durable fix, and both corepack and this build read it.",
                  added.size(), listing)};
}

std::optional<BuildWarning> repo_write_warning(const RepoWriteProbe& probe) {
  auto after = git_dirty_paths(probe.repo);
  if (!probe.before || !after)
    return std::nullopt;
  return repo_write_warning_for(*probe.before, *after);
}

}  // namespace vellumtide::importer::bundler
