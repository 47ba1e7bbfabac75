#pragma once
// What the folder writer last wrote to each path of a project folder (or
// last took from it): the SHA-256 of the bytes, their size, and for state
// sources the text itself, the base of a three-way apply of the user's next
// save. A file that still holds what was written is the engine's own echo;
// anything else is an edit from outside.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumtide::serializer {

struct WrittenFile {
  std::string digest;  // raw SHA-256
  std::uint64_t size = 0;
  std::optional<std::string> text;  // state sources only
};

// A project file as read back: inside its folder, no link followed, bounded
// by kMaxJsonFileBytes. `readable` is false for a link, a FIFO, a folder or
// a file too large; `bytes` is empty then.
struct OnDisk {
  bool present = false;
  bool readable = false;
  std::string bytes;
};
OnDisk read_back(const std::filesystem::path& path);

// The file holds what was recorded.
bool holds(const WrittenFile& file, const OnDisk& disk);

// The digest and size of `content`, without its text.
WrittenFile digest_of(std::string_view content);

// Files whose edit a pass could not take, with what each held when it was
// read.
using Conflicts = std::map<std::filesystem::path, WrittenFile>;

// Not thread-safe: the engine takes its folder lock around every use.
// Paths are compared without empty and "." components.
class WrittenFiles {
 public:
  const WrittenFile* find(const std::filesystem::path& path) const;
  void record(const std::filesystem::path& path, std::string_view content);
  void forget(const std::filesystem::path& path);
  bool empty() const { return files_.empty(); }
  const std::map<std::filesystem::path, WrittenFile>& files() const { return files_; }

 private:
  std::map<std::filesystem::path, WrittenFile> files_;
};

}  // namespace vellumtide::serializer
