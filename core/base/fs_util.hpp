#pragma once
// Small file helpers on POSIX calls, with errors that name the file and the
// OS reason.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/base/error.hpp"

namespace vellumtide::fs_util {

// Owns a file descriptor; a move empties the source.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  int release() noexcept { return std::exchange(fd_, -1); }
  explicit operator bool() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

// An Error `what` caused by errno as a std::system_error, so the chain reads
// "{what}: {strerror(errno)}" and callers can find the code.
Error os_error(std::string what);

// The same for a failure reported as an error code (std::filesystem calls).
Error os_error(std::string what, std::error_code code);

// The size cap of `read_file`: state files are a few hundred bytes, and a
// hostile or damaged one must not cost seconds or gigabytes.
inline constexpr std::size_t kDefaultMaxFileBytes = std::size_t{4} << 20;

// Reads a whole regular file of at most `max_bytes` bytes. The open does not
// block, so a FIFO or device in the file's place is refused ("reading {path}:
// not a regular file") instead of stalling the reader; a longer file fails
// before it is read ("reading {path}: file is larger than 4 MiB").
std::string read_file(const std::filesystem::path& path, std::size_t max_bytes = kDefaultMaxFileBytes);
// `read_file` with the cap spelled out at the call.
std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes);
// None when the file does not exist; other failures throw.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::size_t max_bytes = kDefaultMaxFileBytes);
// For inputs that may as well be absent (pin files, package.json of a
// folder being probed): none when the file is missing, is not a regular
// file, is larger than `max_bytes` or cannot be read.
std::optional<std::string> read_file_or_none(const std::filesystem::path& path, std::size_t max_bytes);
// The first `max_bytes` bytes of a regular file, however long it is; none as
// for read_file_or_none. For readers that look only at a file's head.
std::optional<std::string> read_head_or_none(const std::filesystem::path& path, std::size_t max_bytes);

// `name` inside the open directory `dir_fd`, opened read-only without
// following a final symbolic link and without blocking on a FIFO; an invalid
// descriptor with errno set on failure (ELOOP for a link). `name` may hold
// "/", but only its last component is protected from links.
UniqueFd open_read_nofollow_at(int dir_fd, const char* name);

// `rel` ("/"-separated, relative) below the open directory `root_fd`, opened
// one component at a time without following any link, so a component
// swapped for a link cannot lead out of the root. Directories on the way are
// opened O_DIRECTORY; the last component with `last_flags` | O_NOFOLLOW |
// O_CLOEXEC (and `mode` when it creates). An invalid descriptor with errno
// set on failure (ELOOP: a link on the way).
UniqueFd open_beneath(int root_fd, std::string_view rel, int last_flags, unsigned mode = 0);

// Reads at most `limit` bytes from `fd`; fewer only at the end of the file.
// Read errors throw os_error("reading {what}").
std::string read_fd_up_to(int fd, std::size_t limit, std::string_view what);

// Whether `path` is a regular file holding exactly `content`; reads it only
// when the sizes agree. False when it is missing or something else.
bool has_content(const std::filesystem::path& path, std::string_view content);

// rename() that fails with EEXIST instead of replacing the destination (an
// empty folder included). Returns 0 or an errno value.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// The path with empty (repeated or trailing separator) and "." components
// dropped, so "a//b/./c/" and "a/b/c" compare equal. ".." is kept and
// symbolic links are not resolved.
std::filesystem::path without_dot_components(const std::filesystem::path& path);

// True when `path` equals `prefix` or lies below it, comparing whole
// components exactly; empty components (repeated or trailing separators) do
// not count. "/a/bc" is not below "/a/b".
bool has_component_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The number of non-empty components ("/a//b/" has three: "/", "a", "b").
std::size_t component_count(const std::filesystem::path& path);

// Whether `name` is exactly one normal path component: not empty, not "." or
// "..", and without "/" or NUL.
bool is_single_component(std::string_view name);

// Why a name from outside cannot be one file or folder name on disk, or none
// when it can: one component (is_single_component) of at most `max_bytes` of
// UTF-8 without control characters, so neither a listing nor a terminal
// showing the path can be driven by it.
std::optional<std::string> file_name_problem(std::string_view name, std::size_t max_bytes);

// Whether a relative path written by a user ("/" or "\\" between parts)
// stays beneath its folder by its text alone: not empty, not absolute, no
// ".." component and no NUL byte. Links are not followed.
bool is_relative_inside(std::string_view relative);

// `relative` joined under `root`: the one way names from outside (backend
// rows, relay messages, manifests, files agents write) become paths. Refuses
// an empty or absolute path, a ".." component, a NUL byte, and a path whose
// existing part resolves, through symbolic links, outside `root`
// ("refusing path \"../x\": leaves its folder"; the name is quoted and
// escaped, as it may hold anything).
std::filesystem::path join_inside(const std::filesystem::path& root, std::string_view relative);

}  // namespace vellumtide::fs_util
