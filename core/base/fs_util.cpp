#include "core/base/fs_util.hpp"

#include <fcntl.h>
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

namespace {

std::optional<std::string> read_impl(const std::filesystem::path& path, bool missing_ok) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (missing_ok && errno == ENOENT)
      return std::nullopt;
    throw os_error(fmt::format("reading {}", path.string()));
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
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) { return *read_impl(path, false); }

std::optional<std::string> read_file_if_exists(const std::filesystem::path& path) { return read_impl(path, true); }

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

}  // namespace vellumtide::fs_util
