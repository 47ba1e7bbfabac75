/*
 * Finds per-user directories, trying the environment before a fallback; `log_dir` builds on
 * `home_dir`. The paths are neither created nor checked for existence.
 */
#include "core/platform/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vellumtide::platform {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
    return std::filesystem::path(home);

  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the 16384 bytes. The strings in `entry`
  // point into this buffer, so it must live until the returned path has copied `pw_dir`.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  if (result->pw_dir == nullptr || *result->pw_dir == '\0')
    return std::nullopt;
  return std::filesystem::path(result->pw_dir);
}

std::optional<std::filesystem::path> log_dir() {
  std::optional<std::filesystem::path> home = home_dir();
  if (!home)
    return std::nullopt;
  return *home / "Library" / "Logs" / "Vellumtide";
}

std::filesystem::path temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
    return std::filesystem::path(tmp);
  return "/tmp";
}

}  // namespace vellumtide::platform
