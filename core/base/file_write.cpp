/*
 * Opens a file for writing, emptied or newly created, and writes all the bytes. Both public
 * functions share write_with_flags and differ only in the open flags they add.
 */
#include "core/base/file_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/fs_util.hpp"

namespace vellumtide::fs_util {

namespace {

// `mode` counts only when the open creates the file; an existing one keeps its permissions.
void write_with_flags(const std::filesystem::path& path, std::string_view bytes, unsigned mode, int flags) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | flags, mode));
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
  // Closed by hand, as some file systems report a failed write only here.
  if (::close(fd.release()) != 0)
    throw os_error("closing " + path.string());
}

}  // namespace

void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  write_with_flags(path, bytes, mode, 0);
}

void write_file_nofollow(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // Non-blocking too: a FIFO in the marker's place must not stall the build.
  write_with_flags(path, bytes, mode, O_NOFOLLOW | O_NONBLOCK);
}

}  // namespace vellumtide::fs_util
