#pragma once
// The build never modifies the user's repository: `LockfileGuard` puts every
// lockfile back as it was after an install (bytes and modification time;
// lockfiles the install created are removed), and `RepoWriteProbe` reports
// other paths the install left dirty in git, as a warning, without
// reverting them. Both block the calling thread briefly.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/backend/build_records.hpp"

namespace vellumtide::importer::bundler {

// The lockfile names the guard puts back after every install.
inline constexpr const char* kGuardedLockfiles[] = {"package-lock.json", "npm-shrinkwrap.json", "yarn.lock",
                                                    "pnpm-lock.yaml",    "bun.lockb",           "bun.lock"};
bool is_guarded_lockfile(const std::filesystem::path& path);

class LockfileGuard {
 public:
  // Snapshots the six lockfile names in the install directory and, when it
  // is another folder, the repository root. Never fails: a lockfile that
  // cannot be snapshotted (unreadable, too large, not a file) is logged and
  // left alone on restore.
  static LockfileGuard capture(const std::filesystem::path& install_dir, const std::filesystem::path& repo_root);
  LockfileGuard(LockfileGuard&&) noexcept = default;
  LockfileGuard& operator=(LockfileGuard&&) = delete;
  // Restores; problems are logged.
  ~LockfileGuard() { restore(); }

  std::size_t entry_count() const { return entries_.size(); }
  // Never follows a symbolic link: a linked lockfile is put back as the link.
  void restore() noexcept;

 private:
  struct Snapshot {
    std::string bytes;  // the file's bytes, or the link's target
    bool link = false;
    std::optional<std::filesystem::file_time_type> mtime;
    std::filesystem::perms mode = std::filesystem::perms(0644);
  };
  enum class Before { Absent, Captured, Unguarded };
  struct Entry {
    std::filesystem::path path;
    Before before = Before::Absent;
    Snapshot snapshot;  // when Captured
  };
  LockfileGuard() = default;
  std::vector<Entry> entries_;
};

// Dirty paths git reports (modified, added, deleted, renamed, copied,
// untracked), without those under node_modules/; none when git cannot say.
std::optional<std::set<std::string>> git_dirty_paths(const std::filesystem::path& repo_root);
// Parses `git status --porcelain -z` output.
std::set<std::string> parse_porcelain_z(std::string_view output);

struct RepoWriteProbe {
  std::optional<std::set<std::string>> before;
  std::filesystem::path repo;
  static RepoWriteProbe capture(const std::filesystem::path& repo_root);
};

// "repo_modified_by_install" naming the paths that became dirty since the
// probe, or none.
std::optional<BuildWarning> repo_write_warning(const RepoWriteProbe& probe);
std::optional<BuildWarning> repo_write_warning_for(const std::set<std::string>& before,
                                                   const std::set<std::string>& after);

}  // namespace vellumtide::importer::bundler
