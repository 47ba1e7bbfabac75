#pragma once
// The per-user state directory and the two token stores.
//
// Each program keeps its session in a store of its own (`auth.json` for the
// desktop app, `cli-auth.json` for the command line) beside a lock file whose
// `flock` lease (auth_lock) serialises refreshes across processes. Stores are
// replaced atomically and kept at mode 0600; their contents never reach a log
// line or an error text.
//
// Every function here reads the disk afresh and may be called from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/tokens.hpp"

namespace vellumtide::auth {

enum class Store { Tray, Cli };

std::string_view debug_name(Store store);       // "Tray", "Cli"
std::string_view store_file_name(Store store);  // "auth.json", "cli-auth.json"
std::string_view lock_file_name(Store store);   // "auth.lock", "cli-auth.lock"

// The process-wide store selection, made once at start-up (the command line
// picks Cli, the desktop app Tray). Returns false when a store was already
// selected; the first selection stays.
bool select_store(Store store);
// The selected store, or Tray when none was selected.
Store current_store();

// The record in a store file; JSON keys in declaration order.
struct StoredAuth {
  std::string deployment_url;                // "deploymentUrl"
  std::string token;                         // "token"
  std::optional<std::string> refresh_token;  // "refreshToken", written as null when absent
  std::optional<std::string> user_id;        // "userId", only when present
  bool expired = false;                      // "expired", only when true
  std::optional<double> expired_at_ms;       // "expiredAtMs", only when present

  bool operator==(const StoredAuth&) const = default;
};

// The store file's bytes: pretty, two-space indent, no final line break.
std::string serialize(const StoredAuth& record);
// Strict: unknown keys are ignored; duplicate keys, wrong types, a null
// "expired" and trailing text fail. Errors never quote a value.
StoredAuth parse_stored_auth(std::string_view text);

// None when the store file does not exist. Errors: "reading {path}",
// "parsing {path}".
std::optional<StoredAuth> load_from(Store store);
// Replaces the store file through a unique temporary file and a rename.
void save_to(Store store, const StoredAuth& record);
// Removes the store file (a missing one is fine) and temporary files a
// crashed writer left beside it; the lock file stays.
void clear_store(Store store);
// Removes Cli then Tray; both are always tried, the first error is thrown.
void clear();

// The store callbacks of the backend client. Both are bound to one store and
// to the client's base URL: a store whose "deploymentUrl" (trailing "/"
// trimmed) names another deployment is neither loaded nor rewritten, so a
// token never reaches a deployment it was not issued for.
using convex_client::LoadCallback;
using convex_client::PersistCallback;

// Each call reads the store; any error, no record or another deployment
// gives none.
LoadCallback load_callback_for(Store store, std::string base_url);
// Writes refreshed tokens into an existing record of the same deployment:
// keeps the stored refresh token when the new pair has none and clears both
// expiry marks. Never creates a store; a failed save is logged as a warning.
PersistCallback persist_refresh_callback_for(Store store, std::string base_url);
// The same for the current store, fixed when the callable is made.
LoadCallback load_callback(std::string base_url);
PersistCallback persist_refresh_callback(std::string base_url);

// Marks the current store's session as rejected by the backend, under the
// store's lease (blocking). No record: nothing is written.
void mark_expired(const Clock& clock = system_clock());

}  // namespace vellumtide::auth
