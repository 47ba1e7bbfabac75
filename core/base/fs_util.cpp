#include "core/base/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vellumtide::fs_util {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0)
    ::close(fd_);
}

Error os_error(std::string what) {
  int code = errno;
  auto cause = std::make_exception_ptr(std::system_error(code, std::generic_category()));
  return Error(what, cause);
}

Error os_error(std::string what, std::error_code code) {
  return Error(std::move(what), std::make_exception_ptr(std::system_error(code)));
}

namespace {

constexpr std::size_t kNoCap = static_cast<std::size_t>(-1);

std::optional<std::string> read_impl(const std::filesystem::path& path, bool missing_ok,
                                     std::size_t max_bytes = kNoCap) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (missing_ok && errno == ENOENT)
      return std::nullopt;
    throw os_error(fmt::format("reading {}", path.string()));
  }
  if (max_bytes != kNoCap) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
      throw os_error(fmt::format("reading {}", path.string()));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
      throw Error(fmt::format("reading {}: file is larger than {} bytes", path.string(), max_bytes));
  }
  std::string out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw os_error(fmt::format("reading {}", path.string()));
    }
    if (n == 0)
      break;
    // The file may grow after the size check.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      throw Error(fmt::format("reading {}: file is larger than {} bytes", path.string(), max_bytes));
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) { return *read_impl(path, false); }

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) { return read_impl(path, true); }

std::string read_file_capped(const std::filesystem::path& path, std::size_t max_bytes) {
  return *read_impl(path, false, max_bytes);
}

std::filesystem::path without_dot_components(const std::filesystem::path& path) {
  std::filesystem::path out;
  for (const auto& part : path)
    if (!part.empty() && part != ".")
      out /= part;
  return out;
}

bool has_component_prefix(const std::filesystem::path& path, const std::filesystem::path& prefix) {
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
  std::filesystem::path real_root = std::filesystem::weakly_canonical(root, ec);
  if (ec)
    throw refuse(fmt::format("cannot resolve {}: {}", root.string(), ec.message()));
  std::filesystem::path walked = root;
  for (const auto& part : without_dot_components(rel)) {
    walked /= part;
    auto status = std::filesystem::symlink_status(walked, ec);
    if (ec || status.type() == std::filesystem::file_type::not_found)
      break;  // nothing further exists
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
