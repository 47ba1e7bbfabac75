/*
 * Guards a folder with an flock and keeps a separate status record for it. RootLock::take opens
 * the lock file, tries the lock without waiting, and then either writes its own pid and program or
 * reads the holder's for the error. The flock alone decides who owns the folder; the file's text
 * only feeds the message. The heartbeat functions share one path derived from the root and never
 * look at the lock.
 */
#include "core/state/root_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "core/base/atomic_file.hpp"
#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/state/state_dir.hpp"

namespace vellumtide::root_lock {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kPidFileLimit = 64;

// Opens without O_TRUNC, since another process may hold the lock and its pid is still wanted for
// the refusal. O_CLOEXEC matters because an flock belongs to the open file, so a program started
// from here would otherwise keep the lock alive.
fs_util::UniqueFd open_lock_file(const fs::path& root) {
  fs_util::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir)
    throw fs_util::os_error(fmt::format("cannot sync into {}", root.string()));
  // Not through a link: one planted in the folder could make us truncate
  // some other file of the user's.
  fs_util::UniqueFd fd(
      ::openat(dir.get(), std::string(kLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd)
    throw fs_util::os_error(fmt::format("cannot sync into {}: creating {}", root.string(), kLockName));
  return fd;
}

// The second line of the file names the program; a file of an older
// `sync` has none.
constexpr std::string_view kDesktopAppTag = "desktop-app";

struct HeldBy {
  std::optional<pid_t> pid;
  Holder holder = Holder::sync;
};

// "4312\ndesktop-app\n" gives pid 4312 and desktop_app; "4312\n" gives the same pid and sync. An
// empty file, as seen between the holder's flock and its write, gives no pid.
HeldBy held_by(int fd) {
  char buffer[kPidFileLimit] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0)
    return {};
  std::string_view content(buffer, static_cast<std::size_t>(n));
  std::string_view first = content.substr(0, content.find('\n'));
  // Without a newline `first` is the whole content, and substr one past its end would throw.
  std::string_view rest = first.size() < content.size() ? content.substr(first.size() + 1) : std::string_view();
  HeldBy out;
  if (text::trim(rest.substr(0, rest.find('\n'))) == kDesktopAppTag)
    out.holder = Holder::desktop_app;
  unsigned long long pid = 0;
  // The upper bound keeps the cast to pid_t positive.
  if (text::parse_u64(text::trim(first), pid) && pid != 0 && pid <= 0x7fffffffULL)
    out.pid = static_cast<pid_t>(pid);
  return out;
}

void record_holder(int fd, Holder holder) {
  std::string pid = holder == Holder::desktop_app ? fmt::format("{}\n{}\n", ::getpid(), kDesktopAppTag)
                                                  : fmt::format("{}\n", ::getpid());
  // Call only with the lock held. Truncating first matters: "99\n" written over "12345\n" would
  // leave "99\n45\n", a false second line.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
    throw fs_util::os_error("recording this process in the sync folder's lock");
}

}  // namespace

RootLock RootLock::take(const fs::path& root, Holder holder) {
  fs_util::UniqueFd fd = open_lock_file(root);
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK)
      throw fs_util::os_error(fmt::format("locking {}", (root / kLockName).string()));
    HeldBy by = held_by(fd.get());
    throw Error(fmt::format(
        "{} is already being synced by {} ({}). Stop that one first: two syncs on one folder send every edit back "
        "and forth.",
        root.string(), by.holder == Holder::desktop_app ? "the desktop app" : "another `vellumtide sync`",
        by.pid ? fmt::format("pid {}", *by.pid) : std::string("pid unknown")));
  }
  record_holder(fd.get(), holder);
  return RootLock(std::move(fd));
}

// The name depends on the exact spelling of the root, so writer and reader must pass the same
// canonical path.
fs::path heartbeat_path(const fs::path& root) {
  return auth::state_dir() / "cli-sync" / fmt::format("{}.json", crypto::sha256_hex(root.string()).substr(0, 16));
}

void write_heartbeat(const fs::path& root, const daemon_status::DaemonStatus& status) {
  fs::path target = heartbeat_path(root);
  auth::create_state_dir(target.parent_path());
  atomic_file::write_file_atomic(target, daemon_status::serialize(status), {.sync_directory = false});
}

std::optional<daemon_status::DaemonStatus> read_heartbeat(const fs::path& root) {
  try {
    std::optional<std::string> text = fs_util::read_file_if_exists(heartbeat_path(root));
    if (!text)
      return std::nullopt;
    return daemon_status::parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

// The try is for heartbeat_path, which throws when there is no home directory; a failed unlink is
// simply not checked.
void clear_heartbeat(const fs::path& root) {
  try {
    ::unlink(heartbeat_path(root).c_str());
  } catch (...) {
  }
}

}  // namespace vellumtide::root_lock
