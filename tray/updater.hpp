#pragma once
// The update check: the product site's "tray-version.json" names the newest
// published version of the desktop app, offered when it ranks strictly
// above the running one. Stateless; safe from any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/base/build_settings.hpp"
#include "core/base/json.hpp"

namespace vellumtide::tray::updater {

// A newer version the user may download.
struct UpdateInfo {
  std::string current;  // the running version, canonical
  std::string latest;   // the manifest's version, canonical
  std::string download_url;
  std::optional<std::string> notes;

  bool operator==(const UpdateInfo&) const = default;
};

// {"current", "latest", "download_url", "notes"} in that order, notes null
// when absent.
json::OrderedJson to_json(const UpdateInfo& info);

// The manifest is outside input: its body and its notes are capped.
inline constexpr std::size_t kMaxManifestBytes = 64 * 1024;
inline constexpr std::size_t kMaxNotesBytes = 8 * 1024;

struct VersionManifest {
  std::string version;
  std::string download_url;
  std::optional<std::string> notes;  // cut to kMaxNotesBytes on a character boundary
};

// Strict JSON: "version" and "downloadUrl" strings, "notes" a string, null
// or absent; other keys ignored. Throws on anything else.
VersionManifest parse_manifest(std::string_view body);

struct Options {
  // https (the HTTP client takes plain http from loopback alone: tests).
  std::string product_site{build_settings::kProductSiteUrl};
  std::string running_version{build_settings::kVersion};
  std::chrono::milliseconds timeout{15'000};
};

// One check. The offer when the manifest names a newer version; none when it
// does not, or when its version is not valid semver (logged as a warning).
// Throws when the manifest cannot be fetched or read, with the context
// "requesting version endpoint", "version endpoint returned non-success" or
// "parsing version manifest".
boost::asio::awaitable<std::optional<UpdateInfo>> check_once(Options options);

}  // namespace vellumtide::tray::updater
