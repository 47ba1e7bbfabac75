/*
 * Shields a user's repository from a package install in two ways. A lockfile snapshot taken before
 * the install is compared with the disk afterwards, and whatever differs is put back, by hand or
 * when the guard is destroyed. Separately, the set of dirty paths git reports is taken before and
 * after, and the difference becomes a warning. Both captures must therefore run before the install
 * starts. Failures are logged or turned into "no answer" and do not stop the build.
 */
#include "core/importer/install_guards.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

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
constexpr std::size_t kMaxLockfileBytes = std::size_t{256} << 20;

constexpr std::string_view kRestored = " \u2014 the install rewrote it, and we do not modify the repo";

// The bytes of the regular file at `path`, read without following a link;
// throws with the OS reason.
std::string read_no_follow(const fs::path& path) {
  // `O_NOFOLLOW` makes the open fail if the last path component is a link, and `O_NONBLOCK` keeps
  // a FIFO under a lockfile name from hanging the build before the type check below can reject it.
  fs_util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd)
    throw fs_util::os_error(fmt::format("reading {}", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    throw fs_util::os_error(fmt::format("reading {}", path.string()));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("reading {}: not a regular file", path.string()));
  if (static_cast<std::uint64_t>(st.st_size) > kMaxLockfileBytes)
    throw Error(fmt::format("reading {}: larger than {} bytes", path.string(), kMaxLockfileBytes));
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw fs_util::os_error(fmt::format("reading {}", path.string()));
    if (n == 0)
      return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // The file can grow after `fstat`, so the limit is checked again while reading. At most one 64
    // KiB buffer is held beyond it.
    if (out.size() > kMaxLockfileBytes)
      throw Error(fmt::format("reading {}: larger than {} bytes", path.string(), kMaxLockfileBytes));
  }
}

// Puts a link back by renaming a fresh one over whatever is there.
void write_link(const fs::path& path, const std::string& target) {
  // The temporary sits in the same directory so the rename stays on one filesystem. With process
  // 4321, `yarn.lock` goes through `.yarn.lock.vellumtide-4321`.
  const fs::path temporary = path.parent_path() / fmt::format(".{}.vellumtide-{}", path.filename().string(), ::getpid());
  std::error_code ec;
  // A leftover under this name would make `create_symlink` fail; having nothing to remove is fine,
  // so the result is ignored.
  fs::remove(temporary, ec);
  fs::create_symlink(target, temporary);
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary);
    throw fs_util::os_error(fmt::format("renaming over {}", path.string()), ec);
  }
}

}  // namespace

bool is_guarded_lockfile(const fs::path& path) {
  // Only the last component counts, and it must match exactly: `a/yarn.lock` is guarded,
  // `yarn.lock.bak` is not.
  const std::string name = path.filename().string();
  return std::any_of(std::begin(kGuardedLockfiles), std::end(kGuardedLockfiles),
                     [&](const char* guarded) { return name == guarded; });
}

LockfileGuard LockfileGuard::capture(const fs::path& install_dir, const fs::path& repo_root) {
  LockfileGuard guard;
  std::vector<fs::path> dirs{install_dir};
  // Without this comparison, an install at the root would record every lockfile twice.
  if (fs_util::without_dot_components(install_dir) != fs_util::without_dot_components(repo_root))
    dirs.push_back(repo_root);
  for (const auto& dir : dirs) {
    for (const char* name : kGuardedLockfiles) {
      Entry entry;
      entry.path = dir / name;
      try {
        struct stat st {};
        // `lstat` describes a link itself, so a dangling link is captured as a link and not
        // mistaken for an absent file.
        if (::lstat(entry.path.c_str(), &st) != 0) {
          // Only `ENOENT` proves absence. Any other error, such as `EACCES`, goes to the catch
          // below, because an entry left as `Absent` would have its file deleted by `restore`.
          if (errno != ENOENT)
            throw fs_util::os_error(fmt::format("reading {}", entry.path.string()));
          // Absent: whatever the install creates here is removed again.
        } else if (S_ISLNK(st.st_mode)) {
          entry.snapshot.bytes = fs::read_symlink(entry.path).string();
          entry.snapshot.link = true;
          entry.before = Before::Captured;
        } else {
          entry.snapshot.bytes = read_no_follow(entry.path);
          // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
          entry.snapshot.mode = static_cast<fs::perms>(st.st_mode & 07777);
          std::error_code ec;
          // The time is optional. If it cannot be read, the bytes are still guarded and `restore`
          // leaves the time alone.
          if (auto mtime = fs::last_write_time(entry.path, ec); !ec)
            entry.snapshot.mtime = mtime;
          entry.before = Before::Captured;
        }
      } catch (const std::exception& e) {
        // Unknown is not absent: a lockfile we could not read stays as the
        // install leaves it, never deleted.
        entry.before = Before::Unguarded;
        logging::get()->warn("[bundler] could not snapshot {} before the install, so it is not restored after it: {}",
                             entry.path.string(), format_chain(e));
      }
      guard.entries_.push_back(std::move(entry));
    }
  }
  return guard;
}

// Each entry is handled in its own try block, so one lockfile that cannot be put back does not
// keep the others from being restored.
void LockfileGuard::restore() noexcept {
  auto log = logging::get();
  for (auto& entry : entries_) {
    try {
      if (entry.before == Before::Unguarded)
        continue;
      struct stat st {};
      const bool exists = ::lstat(entry.path.c_str(), &st) == 0;
      if (entry.before == Before::Absent) {
        // A directory that took the name is left alone; `fs::remove` would delete it if it were
        // empty.
        if (!exists || S_ISDIR(st.st_mode))
          continue;
        std::error_code ec;
        if (fs::remove(entry.path, ec) && !ec)  // removes a link, never its target
          log->info("[bundler] restored {}{}", entry.path.string(), kRestored);
        else
          log->warn("[bundler] could not restore {} after the install: {}", entry.path.string(), ec.message());
        continue;
      }
      const Snapshot& before = entry.snapshot;
      if (before.link) {
        // The link text is compared, not the file it leads to, so an untouched link causes no
        // write and no log line.
        if (exists && S_ISLNK(st.st_mode) && fs::read_symlink(entry.path).string() == before.bytes)
          continue;
        write_link(entry.path, before.bytes);
        log->info("[bundler] restored {}{}", entry.path.string(), kRestored);
        continue;
      }
      if (exists && S_ISREG(st.st_mode)) {
        std::optional<std::string> now;
        try {
          now = read_no_follow(entry.path);
        } catch (const std::exception&) {
        }
        // Equal bytes mean there is nothing to write. A failed read leaves `now` empty, which
        // counts as changed, so the captured bytes are written.
        if (now && *now == before.bytes)
          continue;
      }
      // A sibling file renamed into place: a failed write never leaves the
      // user's lockfile truncated, and a link put there is replaced, not followed.
      try {
        atomic_file::write_file_atomic(entry.path, before.bytes,
                                       {.mode = static_cast<mode_t>(before.mode), .sync_directory = true});
      } catch (const std::exception& e) {
        log->warn("[bundler] could not restore {} after the install: {}", entry.path.string(), format_chain(e));
        continue;
      }
      // This has to follow the write, which gives the new file a fresh time. The content is
      // already back, so an error here is ignored.
      if (before.mtime) {
        std::error_code ignored;
        fs::last_write_time(entry.path, *before.mtime, ignored);
      }
      log->info("[bundler] restored {}{}", entry.path.string(), kRestored);
    } catch (const std::exception& e) {
      log->warn("[bundler] could not restore {} after the install: {}", entry.path.string(), format_chain(e));
    } catch (...) {
      // A destructor path: nothing may escape.
    }
  }
  // With the list empty, the destructor does nothing after an explicit `restore`.
  entries_.clear();
}

// A record is two status letters, a space and a path. For example, ` M a.txt`, `R  new`, `old`,
// each ended by a NUL, gives {`a.txt`, `new`}.
std::set<std::string> parse_porcelain_z(std::string_view output) {
  std::set<std::string> out;
  // The explicit length is needed: built from the literal alone, the view would stop at the NUL
  // and be empty.
  auto records = text::split(output, std::string_view("\0", 1));
  for (std::size_t i = 0; i < records.size(); ++i) {
    std::string_view record = records[i];
    // Drops the empty piece after the final NUL, along with anything too short to hold a path.
    if (record.size() < 4 || record[2] != ' ')
      continue;
    std::string_view path = record.substr(3);
    // This must come before the `node_modules/` test, or the origin of a skipped rename would be
    // parsed as a record of its own.
    if (record[0] == 'R' || record[0] == 'C' || record[1] == 'R' || record[1] == 'C')
      ++i;  // the next record is where it came from
    if (path.starts_with("node_modules/"))
      continue;
    out.emplace(path);
  }
  return out;
}

// Failure gives `nullopt` and not an empty set, since an empty set would claim that the repository
// has no changes.
std::optional<std::set<std::string>> git_dirty_paths(const fs::path& repo_root) {
  platform::Command git("git");
  // `-z` ends paths with NUL and leaves them unquoted, so spaces and newlines survive. `normal`
  // reports an untracked folder as one entry, such as `.yarn/`.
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

// Takes the paths in `after` that are not in `before`: {a} then {a, b} reports b. A path that was
// already dirty is not reported, even if the install changed it further.
std::optional<BuildWarning> repo_write_warning_for(const std::set<std::string>& before,
                                                   const std::set<std::string>& after) {
  std::vector<std::string> added;
  for (const auto& path : after)
    if (!before.contains(path))
      added.push_back(path);
  if (added.empty())
    return std::nullopt;
  // The message names at most ten paths, in the set's sorted order. With 12 added, ten are listed,
  // followed by "+2 more".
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

// Nothing here filters out lockfiles, so a call made before `LockfileGuard::restore` can list the
// ones the install changed. If either snapshot is missing there is no warning, because treating a
// missing `before` as empty would blame the install for the user's own edits.
std::optional<BuildWarning> repo_write_warning(const RepoWriteProbe& probe) {
  auto after = git_dirty_paths(probe.repo);
  if (!probe.before || !after)
    return std::nullopt;
  return repo_write_warning_for(*probe.before, *after);
}

}  // namespace vellumtide::importer::bundler
