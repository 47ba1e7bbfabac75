/*
 * Opens, reads, compares and renames files, and checks paths and names before they are used.
 * Whole-file reads go through open_regular, which accepts only regular files, and then
 * read_fd_up_to, which bounds the bytes held in memory. The plain readers throw an Error whose
 * cause tells the reason, the `_or_none` ones turn failures into an empty result, and the
 * descriptor openers return an empty UniqueFd and leave errno to the caller. Path checks compare
 * whole components rather than raw text.
 */
#include "core/base/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vellumtide::fs_util {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

Error os_error(std::string what) {
  // Read before anything else here, as the allocations that follow may change it.
  int code = errno;
  auto cause = std::make_exception_ptr(std::system_error(code, std::generic_category()));
  return Error(what, cause);
}

Error os_error(std::string what, std::error_code code) {
  return Error(std::move(what), std::make_exception_ptr(std::system_error(code)));
}

namespace {

// Uses the largest unit that divides evenly: 3145728 is `3 MiB`, 1536 stays `1536 bytes`.
std::string size_text(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0)
    return fmt::format("{} MiB", bytes >> 20);
  if (bytes % (std::size_t{1} << 10) == 0)
    return fmt::format("{} KiB", bytes >> 10);
  return fmt::format("{} bytes", bytes);
}

// An open regular file and its size when opened; none when it is missing
// and `missing_ok`.
struct RegularFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

std::optional<RegularFile> open_regular(const std::filesystem::path& path, bool missing_ok) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It changes nothing for the reads of a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) {
    if (missing_ok && errno == ENOENT)
      return std::nullopt;
    throw os_error(fmt::format("reading {}", path.string()));
  }
  // Asked of the open descriptor, not the path, so the type and size belong to the file that will
  // be read.
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0)
    throw os_error(fmt::format("reading {}", path.string()));
  if (!S_ISREG(st.st_mode))
    throw Error(fmt::format("reading {}", path.string()), std::make_exception_ptr(Error("not a regular file")));
  return RegularFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

}  // namespace

UniqueFd open_read_nofollow_at(int dir_fd, const char* name) {
  return UniqueFd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

namespace {

// `name` in `at` with `flags` | O_NOFOLLOW. O_DIRECTORY is checked before
// O_NOFOLLOW, so a link opened as a folder fails as "not a directory":
// errno is then set to ELOOP, as for any other link.
UniqueFd open_nofollow_at(int at, const std::string& name, int flags, unsigned mode) {
  UniqueFd fd(::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  struct stat st{};
  if (!fd && errno == ENOTDIR && (flags & O_DIRECTORY) != 0 &&
      ::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    errno = ELOOP;
  return fd;
}

}  // namespace

// Opens `rel` one component at a time, each relative to the folder opened before it, so a link
// anywhere on the way is refused, not just in last place. For `a/b/c`, `a` and `b` are opened as
// folders and `c` with `last_flags`. Empty parts between slashes are skipped, but a trailing slash
// leaves an empty last name, which fails.
UniqueFd open_beneath(int root_fd, std::string_view rel, int last_flags, unsigned mode) {
  UniqueFd dir;
  int at = root_fd;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    std::string part(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos)
      return open_nofollow_at(at, part, last_flags, mode);
    if (!part.empty()) {
      UniqueFd next = open_nofollow_at(at, part, O_RDONLY | O_DIRECTORY, 0);
      if (!next)
        return next;
      // `dir` owns the folder that `at` refers to, so the two change together; `root_fd` stays the
      // caller's.
      dir = std::move(next);
      at = dir.get();
    }
    start = slash + 1;
  }
}

// Returns at most `limit` bytes, and fewer at end of file; a short read just goes round again.
std::string read_fd_up_to(int fd, std::size_t limit, std::string_view what) {
  std::string out;
  char buffer[64 * 1024];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw os_error(fmt::format("reading {}", what));
    }
    if (n == 0)
      break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

namespace {

std::string read_up_to(int fd, std::size_t limit, const std::filesystem::path& path) {
  return read_fd_up_to(fd, limit, path.string());
}

std::optional<std::string> read_impl(const std::filesystem::path& path, std::size_t max_bytes, bool missing_ok) {
  auto file = open_regular(path, missing_ok);
  if (!file)
    return std::nullopt;
  auto too_large = [&] {
    return Error(fmt::format("reading {}", path.string()),
                 std::make_exception_ptr(Error(fmt::format("file is larger than {}", size_text(max_bytes)))));
  };
  if (file->size > max_bytes)
    throw too_large();
  // One byte past the cap tells a file that grew since the fstat.
  std::string out = read_up_to(file->fd.get(), max_bytes + 1, path);
  if (out.size() > max_bytes)
    throw too_large();
  return out;
}

}  // namespace

std::string read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Never empty here: without `missing_ok` a missing file throws.
  return *read_impl(path, max_bytes, false);
}

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_impl(path, max_bytes, true);
}

std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  return read_file(path, max_bytes);
}

// Missing, unreadable, irregular and oversized files all give none.
std::optional<std::string> read_file_or_none(const std::filesystem::path& path, std::size_t max_bytes) {
  try {
    return read_impl(path, max_bytes, true);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Unlike the readers above, a file longer than `max_bytes` is cut there, not refused.
std::optional<std::string> read_head_or_none(const std::filesystem::path& path, std::size_t max_bytes) {
  try {
    auto file = open_regular(path, true);
    if (!file)
      return std::nullopt;
    return read_up_to(file->fd.get(), max_bytes, path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A missing, unopenable or irregular target counts as different, and a size mismatch settles it
// without reading. Only the open is guarded: an error during the read throws.
bool has_content(const std::filesystem::path& path, std::string_view content) {
  std::optional<RegularFile> file;
  try {
    file = open_regular(path, true);
  } catch (const Error&) {
    return false;
  }
  if (!file || file->size != content.size())
    return false;
  return read_up_to(file->fd.get(), content.size() + 1, path) == content;
}


// Returns 0 or an errno value, EEXIST when `to` is taken.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // The file system cannot refuse atomically; check, then rename.
#endif
  std::error_code ec;
  // symlink_status does not follow links, so even a dangling link counts as taken, as does a
  // status that cannot be read.
  if (std::filesystem::symlink_status(to, ec).type() != std::filesystem::file_type::not_found)
    return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// `a/./b/` becomes `a/b`; `..` is kept.
std::filesystem::path without_dot_components(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path)
    if (!part.empty() && part != ".")
      out /= part;
  return out;
}

// Compares by component, so `/a/b` lies under `/a` but `/ab` does not. An empty prefix matches
// every path.
bool has_component_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix) {
  // Skips the empty part that a trailing slash produces, so `/a/` and `/a` compare equal.
  auto next = [](auto it, auto end) {
    while (it != end && it->empty())
      ++it;
    return it;
  };
  auto p = next(path.begin(), path.end());
  auto q = next(prefix.begin(), prefix.end());
  while (q != prefix.end()) {
    if (p == path.end() || *p != *q)
      return false;
    p = next(++p, path.end());
    q = next(++q, prefix.end());
  }
  return true;
}

std::size_t component_count(const std::filesystem::path& path) {
  std::size_t count = 0;
  for (const auto& part : path)
    count += part.empty() ? 0 : 1;
  return count;
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Returns the first problem as a phrase to follow the name, or none when the name passes. The
// length is in bytes, so `é` counts as two or more.
std::optional<std::string> file_name_problem(std::string_view name, std::size_t max_bytes) {
  if (!is_single_component(name))
    return "is not a single file name";
  if (name.size() > max_bytes)
    return fmt::format("is longer than {} bytes", max_bytes);
  if (!text::is_valid_utf8(name))
    return "is not UTF-8";
  if (text::has_control_character(name))
    return "holds control characters";
  return std::nullopt;
}

// A check on the text alone, with both slashes as separators: `a\..\b` is refused, `a/..b` passes.
bool is_relative_inside(std::string_view relative) {
  if (relative.empty() || relative.front() == '/' || relative.front() == '\\' ||
      relative.find('\0') != std::string_view::npos)
    return false;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos)
      end = relative.size();
    if (relative.substr(start, end - start) == "..")
      return false;
    start = end + 1;
  }
  return true;
}

// Joins `relative` to `root` or throws with the reason. The text is judged first, then the
// existing components on disk. The result is the joined path with links left in, not the resolved
// one.
std::filesystem::path join_inside(const std::filesystem::path& root, std::string_view relative) {
  auto refuse = [&](std::string_view reason) -> Error {
    return Error(fmt::format("refusing path {:?}: {}", relative, reason));
  };
  if (relative.empty())
    throw refuse("empty");
  if (relative.find('\0') != std::string_view::npos)
    throw refuse("contains a NUL byte");
  std::filesystem::path rel(relative);
  if (rel.is_absolute() || relative.front() == '/')
    throw refuse("absolute");
  // Stays false for `.` or `./`, which would name the root itself.
  bool any_normal = false;
  for (const auto& part : rel) {
    if (part == "..")
      throw refuse("leaves its folder");
    if (!part.empty() && part != ".")
      any_normal = true;
  }
  if (!any_normal)
    throw refuse("names no file");
  std::filesystem::path joined = root / without_dot_components(rel);
  // Every symbolic link on the way must resolve inside the root; a dangling
  // one could be pointed anywhere later, so it is refused too.
  std::error_code ec;
  // Resolved so that a root reached through a link compares equal with canonical targets; weakly,
  // as the root may not exist yet.
  std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec)
    throw refuse(fmt::format("cannot resolve {}: {}", root.string(), ec.message()));
  std::filesystem::path walked = root;
  for (const auto& part : without_dot_components(rel)) {
    walked /= part;
    auto status = std::filesystem::symlink_status(walked, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found)
      break;  // nothing further exists
    // An ordinary entry adds one step below a place already checked, since `..` was refused above.
    if (status.type() != std::filesystem::file_type::symlink)
      continue;
    std::filesystem::path target = std::filesystem::canonical(walked, ec);
    if (ec)
      throw refuse("goes through a dangling symbolic link");
    if (!has_component_prefix(target, real_root))
      throw refuse("resolves outside its folder");
  }
  return joined;
}

}  // namespace vellumtide::fs_util
