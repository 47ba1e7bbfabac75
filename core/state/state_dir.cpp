/*
 * Locates the state directory and creates it on demand; callers ask for the path first and create
 * only when about to write.
 */
#include "core/state/state_dir.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/base/error.hpp"
#include "core/platform/dirs.hpp"

namespace vellumtide::auth {

namespace fs = std::filesystem;

fs::path state_dir() {
  auto home = platform::home_dir();
  if (!home)
    throw Error("no home directory");
  return *home / kStateDirName;
}

void create_state_dir(const fs::path& dir) {
  std::error_code ec;
  // An existing directory keeps the permissions it has.
  if (fs::is_directory(dir, ec))
    return;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
      throw std::system_error(ec);
  }
  // Another process may create it first, so EEXIST is accepted if a directory is there.
  if (::mkdir(dir.c_str(), 0700) != 0 && !(errno == EEXIST && fs::is_directory(dir, ec)))
    throw std::system_error(errno, std::generic_category());
}

}  // namespace vellumtide::auth
