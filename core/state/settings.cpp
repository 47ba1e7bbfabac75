#include "core/state/settings.hpp"

#include "core/base/atomic_file.hpp"
#include "core/state/auth.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"

namespace vellumtide::settings {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "settings.json";

fs::path settings_dir() {
  try {
    return auth::state_dir();
  } catch (...) {
    throw Error("no settings path");
  }
}

// Written through a temporary file and a rename (not in place), so a crash
// or a reader in the other program never sees half a file.
void write_settings(const fs::path& dir, const json::Json& value) {
  auth::create_state_dir(dir);
  fs::path path = dir / kFileName;
  // Paths that are not UTF-8 are written with U+FFFD rather than refused.
  std::string text = value.dump(2, ' ', false, json::Json::error_handler_t::replace);
  try {
    atomic_file::write_file_atomic(path, text);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

}  // namespace

std::optional<fs::path> load_sync_folder() {
  try {
    auto text = fs_util::read_file(auth::state_dir() / kFileName);
    auto value = json::parse_strict(text);
    if (!value.is_object())
      return std::nullopt;
    auto it = value.find("folder");
    if (it == value.end() || !it->is_string())
      return std::nullopt;
    return fs::path(it->get<std::string>());
  } catch (...) {
    return std::nullopt;
  }
}

void save_sync_folder(const fs::path& folder) {
  fs::path dir = settings_dir();
  json::Json value = json::Json::object();
  value["folder"] = folder.string();
  write_settings(dir, value);
}

void clear_sync_folder() {
  fs::path dir = settings_dir();
  auto text = fs_util::read_file_if_exists(dir / kFileName);
  if (!text)
    return;
  json::Json value;
  try {
    value = json::parse_strict(*text);
  } catch (...) {
    return;  // not ours to repair: leave the user's text alone
  }
  if (value.is_object()) {
    if (!value.contains("folder"))
      return;
    value.erase("folder");
  } else {
    value = json::Json::object();
  }
  write_settings(dir, value);
}

}  // namespace vellumtide::settings
