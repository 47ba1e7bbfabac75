/*
 * Keeps a list of entries in one JSON file and changes it by reading, modifying and replacing the
 * whole. upsert and remove take the directory lock first and hold it until the new text is
 * written, so two processes cannot both start from the old list and lose a change. read and
 * for_workspace take no lock; since the file is replaced whole, they see either the old list or
 * the new one. A parse error ends any operation that reads, so a damaged file is not overwritten
 * by an upsert.
 */
#include "core/live_source/registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/base/atomic_file.hpp"
#include "core/base/dir_lock.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/state/state_dir.hpp"

namespace vellumtide::live_source::registry {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "live-sources.json";

using json::Json;
using json::OrderedJson;

// Three keys must be present; runInstallScripts falls back to false, matching serialize, which
// leaves the key out when it is false.
RegistryEntry read_entry(const Json& value) {
  const Json& object = json::expect_object(value, "a registry entry");
  return RegistryEntry{
      .workspace_id = json::required<std::string>(object, "workspaceId"),
      .slug = json::required<std::string>(object, "slug"),
      .repo_root = fs::path(json::required<std::string>(object, "repoRoot")),
      .run_install_scripts = json::defaulted<bool>(object, "runInstallScripts", false),
  };
}

bool same_pair(const RegistryEntry& entry, std::string_view workspace_id, std::string_view slug) {
  return entry.workspace_id == workspace_id && entry.slug == slug;
}

// The state directory, created, for a cycle that will write.
fs::path created_state_dir() {
  fs::path dir = auth::state_dir();
  try {
    auth::create_state_dir(dir);
  } catch (...) {
    with_context("creating {}", dir.string());
  }
  return dir;
}

}  // namespace

std::vector<RegistryEntry> parse(std::string_view text) {
  Json value = json::parse_strict(text);
  return json::read_array(value, read_entry);
}

std::string serialize(const std::vector<RegistryEntry>& entries) {
  OrderedJson list = OrderedJson::array();
  for (const RegistryEntry& entry : entries) {
    std::string root = entry.repo_root.string();
    // A path may hold arbitrary bytes, while JSON text has to be UTF-8, so the root is checked
    // here to give a message about the path.
    if (!text::is_valid_utf8(root)) {
      throw Error("serializing registry",
                  std::make_exception_ptr(Error("path contains invalid UTF-8 characters")));
    }
    OrderedJson item = OrderedJson::object();
    item["workspaceId"] = entry.workspace_id;
    item["slug"] = entry.slug;
    item["repoRoot"] = std::move(root);
    if (entry.run_install_scripts)
      item["runInstallScripts"] = true;
    list.push_back(std::move(item));
  }
  try {
    return json::to_pretty(list);
  } catch (...) {
    with_context("serializing registry");  // an id or slug that is not UTF-8
  }
}

fs::path registry_path() { return auth::state_dir() / kFileName; }

std::vector<RegistryEntry> read() {
  const fs::path path = registry_path();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return {};  // absent whenever its metadata cannot be had
  // A file that exists but cannot be read is an error, not an empty list; otherwise the next
  // upsert would replace it with a single entry.
  const std::string text = fs_util::read_file(path);
  try {
    return parse(text);
  } catch (...) {
    with_context("parsing {}", path.string());
  }
}

// Takes no lock of its own: upsert and remove already hold it around their whole cycle.
void write(const std::vector<RegistryEntry>& entries) {
  const fs::path path = created_state_dir() / kFileName;
  // Serialised before anything is written, so an entry that cannot be expressed leaves the present
  // file as it was.
  const std::string text = serialize(entries);
  try {
    // A crash mid-write must not leave an empty file: that would block every
    // later registration until someone deleted it.
    atomic_file::write_file_atomic(path, text);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

void upsert(RegistryEntry entry) {
  // Created first, so even the first registrations of two processes are
  // serialised by the lock.
  auto lock = dir_lock::DirLock::take(created_state_dir());
  std::vector<RegistryEntry> entries = read();
  // With pairs (w, a) and (w, b) stored, an upsert of (w, a) overwrites the first and keeps the
  // order.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const RegistryEntry& e) { return same_pair(e, entry.workspace_id, entry.slug); });
  if (it != entries.end())
    *it = std::move(entry);
  else
    entries.push_back(std::move(entry));
  write(entries);
}

bool remove(std::string_view workspace_id, std::string_view slug) {
  // No state directory means no file: nothing to remove, nothing to create.
  auto lock = dir_lock::DirLock::take(auth::state_dir());
  std::vector<RegistryEntry> entries = read();
  const auto removed =
      std::erase_if(entries, [&](const RegistryEntry& e) { return same_pair(e, workspace_id, slug); });
  if (removed == 0)
    return false;
  write(entries);
  return true;
}

std::vector<RegistryEntry> for_workspace(std::string_view workspace_id) {
  std::vector<RegistryEntry> entries = read();
  std::erase_if(entries, [&](const RegistryEntry& e) { return e.workspace_id != workspace_id; });
  return entries;
}

}  // namespace vellumtide::live_source::registry
