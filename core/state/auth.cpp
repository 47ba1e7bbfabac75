#include "core/state/auth.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/state/auth_lock.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/platform/dirs.hpp"

namespace vellumtide::auth {
namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "vellumtide_sync_core::auth";

// 0 = not selected; otherwise the store plus one.
std::atomic<int> selected_store{0};

fs::path store_path(Store store) { return state_dir() / store_file_name(store); }

std::string_view trim_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/')
    url.remove_suffix(1);
  return url;
}

bool same_deployment(const StoredAuth& record, std::string_view base_url) {
  return trim_trailing_slashes(record.deployment_url) == trim_trailing_slashes(base_url);
}

// The JSON parser quotes the text it last read ("...; last read: '"eyJ'"),
// which for a damaged store can be part of a token. Keep only the position
// and the reason.
[[noreturn]] void throw_redacted(const std::exception& e) {
  std::string text = e.what();
  if (auto at = text.find("; last read:"); at != std::string::npos)
    text.erase(at);
  throw Error(text);
}

// A writer that died between creating its temporary file and the rename
// left `{store}.tmp.*` behind, with tokens in it: signing out removes those
// too.
void remove_leftover_temporaries(const fs::path& store) {
  std::string prefix = store.filename().string() + ".tmp.";
  std::error_code ec;
  fs::directory_iterator it(store.parent_path(), ec);
  if (ec)
    return;  // no state directory: nothing left over
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec)
      throw Error(fmt::format("removing {}*", (store.parent_path() / prefix).string()),
                  std::make_exception_ptr(std::system_error(ec)));
    fs::path leftover = it->path();
    if (!leftover.filename().string().starts_with(prefix))
      continue;
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT)
      throw fs_util::os_error(fmt::format("removing {}", leftover.string()));
  }
}

}  // namespace

std::string_view debug_name(Store store) { return store == Store::Cli ? "Cli" : "Tray"; }
std::string_view store_file_name(Store store) { return store == Store::Cli ? "cli-auth.json" : "auth.json"; }
std::string_view lock_file_name(Store store) { return store == Store::Cli ? "cli-auth.lock" : "auth.lock"; }

bool select_store(Store store) {
  int expected = 0;
  return selected_store.compare_exchange_strong(expected, static_cast<int>(store) + 1);
}

Store current_store() {
  int value = selected_store.load();
  return value == 0 ? Store::Tray : static_cast<Store>(value - 1);
}

std::string serialize(const StoredAuth& record) {
  json::OrderedJson out = json::OrderedJson::object();
  out["deploymentUrl"] = record.deployment_url;
  out["token"] = record.token;
  out["refreshToken"] = record.refresh_token ? json::OrderedJson(*record.refresh_token) : json::OrderedJson(nullptr);
  if (record.user_id)
    out["userId"] = *record.user_id;
  if (record.expired)
    out["expired"] = true;
  if (record.expired_at_ms)
    out["expiredAtMs"] = *record.expired_at_ms;
  try {
    return json::to_pretty(out);
  } catch (const nlohmann::json::exception&) {
    // Only text that is not UTF-8 gets here; its bytes are not worth quoting.
    throw Error("serializing the token store: a field is not valid UTF-8");
  }
}

StoredAuth parse_stored_auth(std::string_view text) {
  json::Json value;
  try {
    value = json::parse_strict(text);
  } catch (const std::exception& e) {
    throw_redacted(e);
  }
  // Type errors name the JSON type alone: a token in the wrong place must
  // not be quoted.
  if (!value.is_object())
    throw Error(fmt::format("invalid type: {}, expected a token store object", json::describe_type(value)));
  return StoredAuth{
      .deployment_url = json::required(value, "deploymentUrl", json::as_secret<std::string>),
      .token = json::required(value, "token", json::as_secret<std::string>),
      .refresh_token = json::optional(value, "refreshToken", json::as_secret<std::string>),
      .user_id = json::optional(value, "userId", json::as_secret<std::string>),
      .expired = json::defaulted(value, "expired", json::as_secret<bool>, false),
      .expired_at_ms = json::optional(value, "expiredAtMs", json::as_secret<double>),
  };
}

std::optional<StoredAuth> load_from(Store store) {
  fs::path path = store_path(store);
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return std::nullopt;
  std::string text = fs_util::read_file(path);  // throws "reading {path}"
  try {
    return parse_stored_auth(text);
  } catch (...) {
    with_context("parsing {}", path.string());
  }
}

void save_to(Store store, const StoredAuth& record) {
  fs::path dir = state_dir();
  try {
    create_state_dir(dir);
  } catch (...) {
    with_context("creating {}", dir.string());
  }
  // A unique temporary name per writer: sign-in writes without the lease
  // while a refresh in another process may write under it.
  atomic_file::write_file_atomic(dir / store_file_name(store), serialize(record), {.mode = 0600});
}

void clear_store(Store store) {
  fs::path path = store_path(store);
  remove_leftover_temporaries(path);
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0)
    return;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw fs_util::os_error(fmt::format("removing {}", path.string()));
}

void clear() {
  std::exception_ptr first;
  for (Store store : {Store::Cli, Store::Tray}) {
    try {
      clear_store(store);
    } catch (...) {
      if (!first)
        first = std::current_exception();
    }
  }
  if (first)
    std::rethrow_exception(first);
}

LoadCallback load_callback_for(Store store, std::string base_url) {
  return [store, base_url = std::move(base_url)]() -> std::optional<convex_client::Tokens> {
    std::optional<StoredAuth> record;
    try {
      record = load_from(store);
    } catch (...) {
      return std::nullopt;
    }
    if (!record || !same_deployment(*record, base_url))
      return std::nullopt;
    return convex_client::Tokens{.token = std::move(record->token), .refresh_token = std::move(record->refresh_token)};
  };
}

PersistCallback persist_refresh_callback_for(Store store, std::string base_url) {
  return [store, base_url = std::move(base_url)](const convex_client::Tokens& tokens) {
    std::optional<StoredAuth> record;
    try {
      record = load_from(store);
    } catch (...) {
      return;
    }
    if (!record)
      return;  // a refresh never creates a store
    if (!same_deployment(*record, base_url)) {
      logging::get(kLogTarget)->warn(
          "persist refreshed token skipped: the {} store holds a session of {}, not of {}", debug_name(store),
          record->deployment_url, trim_trailing_slashes(base_url));
      return;
    }
    record->token = tokens.token;
    if (tokens.refresh_token)
      record->refresh_token = tokens.refresh_token;
    record->expired = false;
    record->expired_at_ms.reset();
    try {
      save_to(store, *record);
    } catch (const std::exception& e) {
      logging::get(kLogTarget)->warn("persist refreshed token failed: {}", format_chain(e));
    }
  };
}

LoadCallback load_callback(std::string base_url) { return load_callback_for(current_store(), std::move(base_url)); }

PersistCallback persist_refresh_callback(std::string base_url) {
  return persist_refresh_callback_for(current_store(), std::move(base_url));
}

void mark_expired(const Clock& clock) {
  Store store = current_store();
  // No session, nothing to mark: return before the lease creates its lock
  // file, so a signed-out user's state directory stays as it is.
  if (!load_from(store))
    return;
  auto lease = auth_lock::acquire(store);  // without it we carry on; acquire logs why
  auto record = load_from(store);
  if (!record)
    return;
  record->expired = true;
  record->expired_at_ms = static_cast<double>(std::max<std::int64_t>(clock.now_ms(), 0));
  save_to(store, *record);
}

}  // namespace vellumtide::auth
