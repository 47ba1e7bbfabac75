#include "core/sync/written_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/base/crypto.hpp"
#include "core/base/fs_util.hpp"
#include "core/sync/serializer.hpp"

namespace vellumtide::serializer {
namespace fs = std::filesystem;

OnDisk read_back(const fs::path& path) {
  // No link followed: a link planted in the folder is not the folder's file;
  // the open does not block, so a FIFO there cannot stall the reader.
  fs_util::UniqueFd fd = fs_util::open_read_nofollow_at(AT_FDCWD, path.c_str());
  if (!fd)
    return {.present = errno != ENOENT && errno != ENOTDIR, .readable = false, .bytes = {}};
  const OnDisk unreadable{.present = true, .readable = false, .bytes = {}};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxJsonFileBytes)
    return unreadable;
  try {
    // One byte past the cap tells a file that grew since the fstat.
    std::string bytes = fs_util::read_fd_up_to(fd.get(), kMaxJsonFileBytes + 1, path.string());
    if (bytes.size() > kMaxJsonFileBytes)
      return unreadable;
    return {.present = true, .readable = true, .bytes = std::move(bytes)};
  } catch (const std::exception&) {
    return unreadable;
  }
}

bool holds(const WrittenFile& file, const OnDisk& disk) {
  return disk.readable && disk.bytes.size() == file.size && crypto::sha256(disk.bytes) == file.digest;
}

WrittenFile digest_of(std::string_view content) {
  return {.digest = crypto::sha256(content), .size = content.size(), .text = std::nullopt};
}

const WrittenFile* WrittenFiles::find(const fs::path& path) const {
  auto it = files_.find(fs_util::without_dot_components(path));
  return it == files_.end() ? nullptr : &it->second;
}

void WrittenFiles::record(const fs::path& path, std::string_view content) {
  WrittenFile file = digest_of(content);
  if (is_state_source_file(path.filename().string()))
    file.text = std::string(content);
  files_.insert_or_assign(fs_util::without_dot_components(path), std::move(file));
}

void WrittenFiles::forget(const fs::path& path) { files_.erase(fs_util::without_dot_components(path)); }

}  // namespace vellumtide::serializer
