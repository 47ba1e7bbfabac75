#pragma once
// What the folder writer last wrote to each path of a project folder (or
// last took from it): the SHA-256 of the bytes, their size, and for the
// files a save is merged from (state sources and the JSON files the user
// edits) the last few texts, the bases of a three-way apply of the user's
// next save. A file that still holds what was written is the engine's own
// echo; anything else is an edit from outside.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::serializer {

// Texts kept per file: an editor that has not reloaded saves a buffer that
// descends from one written some passes ago, not from the last one; each
// collaborator's edit of the state is one more. Past the count or the byte
// bound the older texts go, but for the newest and the oldest (the save
// last taken).
inline constexpr std::size_t kKeptTexts = 16;
inline constexpr std::size_t kKeptTextBytes = 1u << 20;

struct WrittenFile {
  std::string digest;  // raw SHA-256
  std::uint64_t size = 0;
  // Newest first; the newest is what the digest is of. Empty for files no
  // save is merged from.
  std::vector<std::string> texts;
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

// Whether saves of the file are merged against a base: state sources and
// the JSON files applied field by field.
bool keeps_texts(const std::filesystem::path& path);

// The kept text `edited` descends from: the newest, unless the save lacks
// lines a newer text added or holds lines it removed, and holds no line
// only the newer text has; then the older text the save matches, so a save
// never deletes a collaborator's line its editor did not show, nor brings
// back one they deleted. Absent when none is kept.
struct Base {
  std::string_view text;
  // A newer text is as likely: the save may have deleted what it added on
  // purpose. The merge keeps those lines; the caller keeps a copy of the
  // save.
  bool doubtful = false;
};
std::optional<Base> base_of(const WrittenFile& file, std::string_view edited);

// Files whose edit a pass could not take, with what each held when it was
// read.
using Conflicts = std::map<std::filesystem::path, WrittenFile>;

// Not thread-safe: the engine takes its folder lock around every use.
// Paths are compared without empty and "." components.
class WrittenFiles {
 public:
  const WrittenFile* find(const std::filesystem::path& path) const;
  // `taken`: the content came from the file (a save the engine took), so
  // the editor that wrote it has left every older text behind: they stop
  // being bases.
  void record(const std::filesystem::path& path, std::string_view content, bool taken = false);
  // A file as a saved record gives it back: its texts, newest first.
  void restore(const std::filesystem::path& path, std::vector<std::string> texts);
  void forget(const std::filesystem::path& path);
  bool empty() const { return files_.empty(); }
  const std::map<std::filesystem::path, WrittenFile>& files() const { return files_; }
  // Counts changes, so a caller can tell whether to save the record again.
  std::uint64_t generation() const { return generation_; }

 private:
  std::map<std::filesystem::path, WrittenFile> files_;
  std::uint64_t generation_ = 0;
};

// The record kept beside the sync-state manifest (.sync-written.json), so a
// restart knows what the engine wrote and merges edits made meanwhile from
// it: per file its path inside the project folder and its kept texts, newest
// first, so a buffer loaded before the restart still finds its base. Files
// without a text, and texts past a budget, are left out (such a file is
// taken as it is found).
inline constexpr const char* kWrittenRecordName = ".sync-written.json";
// Beside it: the local updates not yet taken by the backend when the record
// was last saved, merged into one.
inline constexpr const char* kUnsentName = ".sync-unsent.bin";
void save_written_files(const std::filesystem::path& project_folder, const WrittenFiles& files);
// An empty record when there is none or it cannot be read (logged).
WrittenFiles load_written_files(const std::filesystem::path& project_folder);

}  // namespace vellumtide::serializer
