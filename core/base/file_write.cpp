#include "core/base/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fs_util.hpp"

namespace vellumtide::fs_util {

void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd)
    throw os_error("opening " + path.string());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      throw os_error("writing " + path.string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.release()) != 0)
    throw os_error("closing " + path.string());
}

}  // namespace vellumtide::fs_util
