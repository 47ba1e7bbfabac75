/*
 * Keeps a JSON list in the state directory that ties design system ids to local root folders.
 * upsert reads the whole list, replaces or appends one entry and writes the whole list back;
 * resolve hands out an entry only if its folder, and its manifest when one is recorded, still
 * exist. Parsing is strict, so one bad entry makes read throw, and with it upsert and resolve.
 */
#include "core/state/folder_sources.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/state/auth.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::folder_sources {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "folder-sources.json";

using json::Json;
using json::OrderedJson;

FolderSourceEntry read_entry(const Json& value) {
  const Json& object = json::expect_object(value, "a folder source entry");
  // Only "manifestPath" may be absent; it then reads as "", which resolve takes as no manifest to
  // check.
  return FolderSourceEntry{
      .workspace_id = json::required<std::string>(object, "workspaceId"),
      .design_system_id = json::required<std::string>(object, "designSystemId"),
      .root = fs::path(json::required<std::string>(object, "root")),
      .manifest_path = json::defaulted<std::string>(object, "manifestPath", ""),
      .label = json::required<std::string>(object, "label"),
      // A JSON integer only: 1.5, -1 and 1e3 are not times.
      .recorded_at = json::required(object, "recordedAt", json::strict_integer<std::uint64_t>),
  };
}

}  // namespace

std::vector<FolderSourceEntry> parse(std::string_view text) {
  Json value = json::parse_strict(text);
  if (!value.is_array())
    throw Error(fmt::format("invalid type: {}, expected a list of folder sources", json::describe(value)));
  std::vector<FolderSourceEntry> entries;
  for (size_t i = 0; i < value.size(); ++i) {
    try {
      entries.push_back(read_entry(value[i]));
    } catch (...) {
      // The index counts from 0, so a fault in the third element is reported as "entry 2".
      // with_context is handed no exception, so it has to be called inside the catch block.
      with_context("entry {}", i);
    }
  }
  return entries;
}

std::string serialize(const std::vector<FolderSourceEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : entries) {
    OrderedJson item = OrderedJson::object();
    item["workspaceId"] = e.workspace_id;
    item["designSystemId"] = e.design_system_id;
    item["root"] = e.root.string();
    item["manifestPath"] = e.manifest_path;
    item["label"] = e.label;
    item["recordedAt"] = e.recorded_at;
    list.push_back(std::move(item));
  }
  try {
    return json::to_pretty(list);
  } catch (const nlohmann::json::exception&) {
    throw Error("serializing registry");  // text that is not UTF-8
  }
}

namespace {

bool is_existing_directory(const fs::path& path) {
  std::error_code ec;
  // With an error code the test does not throw; a path that cannot be examined counts as no
  // directory.
  return fs::is_directory(path, ec);
}

}  // namespace

std::vector<FolderSourceEntry> read() {
  fs::path path = auth::state_dir() / kFileName;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return {};
  std::string text = fs_util::read_file(path);
  try {
    return parse(text);
  } catch (...) {
    with_context("parsing {}", path.string());
  }
}

void write(const std::vector<FolderSourceEntry>& entries) {
  fs::path dir = auth::state_dir();
  try {
    auth::create_state_dir(dir);
  } catch (...) {
    with_context("creating {}", dir.string());
  }
  // Serialised before the file is touched, so an entry that cannot be written as JSON leaves the
  // old list in place.
  std::string text = serialize(entries);
  fs::path path = dir / kFileName;
  // Through a temporary file, so a crash mid-write cannot leave a list that
  // fails to parse (and with it every later resolve and upsert).
  try {
    atomic_file::write_file_atomic(path, text);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

// The design system id alone is the key: an entry with the same id is replaced in place even if
// its workspace differs. If read throws, nothing is written, so a list that fails to parse is not
// overwritten.
void upsert(const FolderSourceEntry& entry) {
  auto entries = read();
  auto same = [&](const FolderSourceEntry& e) { return e.design_system_id == entry.design_system_id; };
  if (auto it = std::find_if(entries.begin(), entries.end(), same); it != entries.end())
    *it = entry;
  else
    entries.push_back(entry);
  write(entries);
}

// An unknown id gives none without a log line, while a stale entry is logged. The stale entry
// stays in the file, so it resolves again once its folder and manifest are back.
std::optional<FolderSourceEntry> resolve(const std::string& design_system_id) {
  auto entries = read();
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const FolderSourceEntry& e) { return e.design_system_id == design_system_id; });
  if (it == entries.end())
    return std::nullopt;
  auto log = logging::get("vellumtide_sync_core::folder_sources");
  if (!is_existing_directory(it->root)) {
    log->info("folder-sources: recorded root is gone — needs a re-pick design_system_id={} root={}", design_system_id,
              it->root.string());
    return std::nullopt;
  }
  if (it->manifest_path.empty() || manifest_exists(it->root, it->manifest_path))
    return *it;
  log->info("folder-sources: manifest missing under recorded root — needs a re-pick design_system_id={} root={} "
            "manifest={}",
            design_system_id, it->root.string(), it->manifest_path);
  return std::nullopt;
}

bool manifest_exists(const fs::path& root, const std::string& manifest) {
  if (!fs_util::is_relative_inside(manifest))
    return false;
  std::string relative = manifest;
  std::replace(relative.begin(), relative.end(), '\\', '/');
  std::error_code ec;
  // Symbolic links are followed, so a link to a regular file counts; a directory or a failed
  // lookup does not.
  return fs::is_regular_file(root / relative, ec);
}

}  // namespace vellumtide::folder_sources
