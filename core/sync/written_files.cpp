#include "core/sync/written_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <string>
#include <unordered_map>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/sync/serializer.hpp"
#include "core/sync/folder_detail.hpp"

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
  return {.digest = crypto::sha256(content), .size = content.size(), .texts = {}};
}

bool keeps_texts(const fs::path& path) {
  const std::string name = path.filename().string();
  if (is_state_source_file(name))
    return true;
  if (name == "_order.json")
    return path.parent_path().filename() == "states";
  return name == "project.json" || name == "transitions.json" || name == "stickyNotes.json";
}

namespace {

using LineCounts = std::unordered_map<std::string_view, std::uint32_t>;

// Lines that tell texts apart: one without a letter or digit (blank, or
// the braces and brackets of a JSON file) tells nothing.
LineCounts telling_lines(std::string_view text) {
  LineCounts out;
  for (const auto line : text::lines(text))
    if (std::ranges::any_of(line, [](unsigned char c) { return std::isalnum(c) != 0 || c >= 0x80; }))
      ++out[line];
  return out;
}

std::uint32_t count_of(const LineCounts& counts, std::string_view line) {
  auto it = counts.find(line);
  return it == counts.end() ? 0 : it->second;
}

// How much of two lines is alike: their common start and end, in bytes.
std::size_t likeness(std::string_view a, std::string_view b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t start = 0;
  while (start < shorter && a[start] == b[start])
    ++start;
  std::size_t end = 0;
  while (end < shorter - start && a[a.size() - 1 - end] == b[b.size() - 1 - end])
    ++end;
  return start + end;
}

// Lines of one text compared one by one, at most this many per step: a
// large change is judged by its first lines.
constexpr std::size_t kMaxLinesCompared = 64;

// Whether the save holds an edit of `line`, a line the newer text has in
// place of one of the older's (`removed`): a line neither text has, more
// like it than like the line it replaced. A user who edited the
// collaborator's change of a line saw it.
bool holds_edit_of(std::string_view line, const LineCounts& saved, const LineCounts& newer, const LineCounts& older,
                   const std::vector<std::string_view>& removed) {
  std::string_view replaced;
  std::size_t replaced_likeness = 0;
  for (const auto old : removed) {
    const std::size_t l = likeness(old, line);
    if (replaced.empty() || l > replaced_likeness) {
      replaced = old;
      replaced_likeness = l;
    }
  }
  if (replaced.empty() || saved.contains(replaced))
    return false;
  std::string_view own;
  std::size_t own_likeness = 0;
  for (const auto& [candidate, n] : saved) {
    if (newer.contains(candidate) || older.contains(candidate))
      continue;
    const std::size_t l = likeness(candidate, line);
    if (l > own_likeness) {
      own = candidate;
      own_likeness = l;
    }
  }
  return !own.empty() && own_likeness > likeness(own, replaced);
}

}  // namespace

std::optional<Base> base_of(const WrittenFile& file, std::string_view edited) {
  if (file.texts.empty())
    return std::nullopt;
  const LineCounts saved = telling_lines(edited);
  std::size_t chosen = 0;
  bool doubtful = false;
  LineCounts newer = telling_lines(file.texts.front());
  // Each kept text is a later document than the one after it. The save
  // descends from the older one when it lacks a line the newer one added,
  // or holds one it removed, unless it holds most of what the newer one
  // added (the user saw those lines, and deleted or edited the rest): a base
  // with the collaborator's line would have the save delete it, or bring
  // back what they deleted.
  for (std::size_t k = 0; k + 1 < file.texts.size(); ++k) {
    LineCounts older = telling_lines(file.texts[k + 1]);
    std::vector<std::string_view> removed;
    for (const auto& [line, n] : older)
      if (count_of(newer, line) < n && removed.size() < kMaxLinesCompared)
        removed.push_back(line);
    std::uint64_t added = 0;
    std::uint64_t held = 0;
    std::size_t compared = 0;
    bool lacks_added = false;
    for (const auto& [line, n] : newer) {
      const std::uint32_t before = count_of(older, line);
      if (n <= before)
        continue;
      const std::uint32_t in_save = count_of(saved, line);
      added += n - before;
      held += std::min(in_save, n) > before ? std::min(in_save, n) - before : 0;
      if (in_save < n) {
        lacks_added = true;
        if (in_save == 0 && compared++ < kMaxLinesCompared && holds_edit_of(line, saved, newer, older, removed))
          held += n - before;
      }
    }
    bool holds_removed = false;
    for (const auto& [line, n] : older)
      if (count_of(newer, line) == 0 && count_of(saved, line) > 0) {
        holds_removed = true;
        break;
      }
    if (2 * held > added)
      break;
    // A step the save tells nothing of (a line deleted on both sides, say)
    // leaves the choice to the older steps.
    if (lacks_added || holds_removed) {
      chosen = k + 1;
      // Lacking a line is also what the user's own deletion of it looks
      // like; holding one the newer text removed is not.
      doubtful = doubtful || !holds_removed;
    }
    newer = std::move(older);
  }
  return Base{.text = file.texts[chosen], .doubtful = doubtful};
}

const WrittenFile* WrittenFiles::find(const fs::path& path) const {
  auto it = files_.find(fs_util::without_dot_components(path));
  return it == files_.end() ? nullptr : &it->second;
}

void WrittenFiles::record(const fs::path& path, std::string_view content, bool taken) {
  const fs::path key = fs_util::without_dot_components(path);
  WrittenFile file = digest_of(content);
  auto it = files_.find(key);
  if (keeps_texts(key)) {
    file.texts.emplace_back(content);
    if (it != files_.end() && !taken) {
      std::size_t bytes = 0;
      for (const auto& text : it->second.texts)
        if (text != content) {
          file.texts.push_back(text);
          bytes += text.size();
        }
      // Past the bounds the oldest but one go: the oldest is the save last
      // taken (or the first text written), what the user's own editor
      // loaded, however many collaborators' edits were written since.
      while (file.texts.size() > 2 && (file.texts.size() > kKeptTexts || bytes > kKeptTextBytes)) {
        bytes -= file.texts[file.texts.size() - 2].size();
        file.texts.erase(file.texts.end() - 2);
      }
    }
  }
  // Recording what is recorded already changes nothing to save.
  if (it != files_.end() && it->second.digest == file.digest && it->second.size == file.size &&
      it->second.texts == file.texts)
    return;
  files_.insert_or_assign(key, std::move(file));
  ++generation_;
}

void WrittenFiles::restore(const fs::path& path, std::vector<std::string> texts) {
  WrittenFile file = digest_of(texts.front());
  file.texts = std::move(texts);
  files_.insert_or_assign(fs_util::without_dot_components(path), std::move(file));
  ++generation_;
}

void WrittenFiles::forget(const fs::path& path) {
  if (files_.erase(fs_util::without_dot_components(path)) > 0)
    ++generation_;
}

// Here rather than beside the disk apply: the thread-sanitizer programs
// build this file without the rest of the folder writer.
std::shared_ptr<logging::Logger> detail::log() { return logging::get("vellumtide_sync_core::serializer"); }

namespace {

using detail::log;

// Texts the record holds at most, so it stays a file one read can take.
constexpr std::size_t kMaxRecordTextBytes = kMaxJsonFileBytes / 2;

}  // namespace

void save_written_files(const fs::path& folder, const WrittenFiles& files) {
  // Per file its kept texts, newest first. The budget goes to every file's
  // newest text first, then to the next older ones: a restart merges a
  // stale buffer of any file rather than one file's oldest.
  struct Kept {
    std::string path;
    const std::vector<std::string>* texts;
    std::size_t count = 0;
  };
  std::vector<Kept> kept;
  for (const auto& [path, file] : files.files()) {
    const fs::path relative = path.lexically_relative(fs_util::without_dot_components(folder));
    if (file.texts.empty() || relative.empty() || *relative.begin() == "..")
      continue;
    kept.push_back({relative.generic_string(), &file.texts});
  }
  std::size_t budget = kMaxRecordTextBytes;
  for (std::size_t depth = 0; depth < kKeptTexts; ++depth) {
    for (auto& file : kept) {
      if (file.count != depth || depth >= file.texts->size())
        continue;
      const std::string& text = (*file.texts)[depth];
      if (text.size() > budget || !text::is_valid_utf8(text))
        continue;
      budget -= text.size();
      ++file.count;
    }
  }
  OrderedJson list = OrderedJson::array();
  for (const auto& file : kept) {
    if (file.count == 0)
      continue;
    OrderedJson texts = OrderedJson::array();
    for (std::size_t i = 0; i < file.count; ++i)
      texts.push_back((*file.texts)[i]);
    list.push_back(OrderedJson{{"path", file.path}, {"texts", std::move(texts)}});
  }
  atomic_write(folder / kWrittenRecordName, print_json(OrderedJson{{"files", std::move(list)}}));
}

WrittenFiles load_written_files(const fs::path& folder) {
  WrittenFiles out;
  const OnDisk disk = read_back(folder / kWrittenRecordName);
  if (!disk.present)
    return out;
  try {
    if (!disk.readable)
      throw Error("not a readable file");
    const json::Json record = json::parse_strict(disk.bytes);
    for (const auto& entry : json::required<json::Json>(record, "files")) {
      const auto relative = json::required<std::string>(entry, "path");
      const fs::path path = fs_util::join_inside(folder, relative);
      if (!keeps_texts(path))
        throw Error(fmt::format("{} is no file a save is merged from", relative));
      std::vector<std::string> texts;
      if (entry.contains("texts"))
        texts = json::required(entry, "texts", json::array_of(json::as<std::string>));
      else
        texts.push_back(json::required<std::string>(entry, "text"));  // a record of one text each
      if (texts.empty() || texts.size() > kKeptTexts)
        throw Error(fmt::format("{} has {} texts", relative, texts.size()));
      out.restore(path, std::move(texts));
    }
  } catch (const std::exception& e) {
    // Without the record every differing file is kept in _trash before it
    // is replaced: nothing is lost, only merged less well.
    log()->warn("[serializer] {} not read, starting without it: {}", (folder / kWrittenRecordName).string(),
                format_chain(e));
    return {};
  }
  return out;
}

}  // namespace vellumtide::serializer
