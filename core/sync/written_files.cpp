#include "core/sync/written_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/myers_diff.hpp"
#include "core/base/text.hpp"
#include "core/sync/disk_apply.hpp"
#include "core/sync/serializer.hpp"
#include "core/ycrdt/encoding.hpp"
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

// Units of `from` and `to` outside their common stretches, counting no
// further than `limit`.
std::uint64_t difference(std::string_view from, std::string_view to, std::uint64_t limit) {
  const std::u16string a = ycrdt::utf8_to_utf16(from);
  const std::u16string b = ycrdt::utf8_to_utf16(to);
  myers_diff::DiffSink sink;
  myers_diff::diff(a, b, sink, myers_diff::Options{.max_steps = kMaxDiffSteps});
  std::uint64_t n = 0;
  for (const auto& op : sink.ops) {
    if (op.kind != myers_diff::DiffOp::Kind::Equal)
      n += op.length;
    if (n >= limit)
      break;
  }
  return n;
}

}  // namespace

std::optional<std::string_view> base_of(const WrittenFile& file, std::string_view edited) {
  if (file.texts.empty())
    return std::nullopt;
  std::string_view best = file.texts.front();
  if (file.texts.size() == 1)
    return best;
  std::uint64_t least = UINT64_MAX;
  // Newest first, so a tie goes to the newer text. A file that is exactly
  // an older text is a revert to it (a checkout, an undo), not a stale
  // buffer saved unchanged: its base is a newer text.
  for (const auto& text : file.texts) {
    if (&text != &file.texts.front() && text == edited)
      continue;
    const std::uint64_t d = difference(text, edited, least);
    if (d < least) {
      least = d;
      best = text;
    }
    if (least == 0)
      break;
  }
  return best;
}

const WrittenFile* WrittenFiles::find(const fs::path& path) const {
  auto it = files_.find(fs_util::without_dot_components(path));
  return it == files_.end() ? nullptr : &it->second;
}

void WrittenFiles::record(const fs::path& path, std::string_view content, bool taken) {
  const fs::path key = fs_util::without_dot_components(path);
  WrittenFile file = digest_of(content);
  if (keeps_texts(key)) {
    file.texts.emplace_back(content);
    if (auto it = files_.find(key); it != files_.end() && !taken) {
      for (auto& text : it->second.texts)
        if (text != content && file.texts.size() < kKeptTexts)
          file.texts.push_back(std::move(text));
    }
  }
  files_.insert_or_assign(key, std::move(file));
  ++generation_;
}

void WrittenFiles::forget(const fs::path& path) {
  files_.erase(fs_util::without_dot_components(path));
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
  OrderedJson list = OrderedJson::array();
  std::size_t budget = kMaxRecordTextBytes;
  for (const auto& [path, file] : files.files()) {
    const fs::path relative = path.lexically_relative(fs_util::without_dot_components(folder));
    if (file.texts.empty() || relative.empty() || *relative.begin() == "..")
      continue;
    const std::string& text = file.texts.front();
    if (text.size() > budget || !text::is_valid_utf8(text))
      continue;
    budget -= text.size();
    list.push_back(OrderedJson{{"path", relative.generic_string()}, {"text", text}});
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
      out.record(path, json::required<std::string>(entry, "text"));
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
