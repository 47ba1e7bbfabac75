#pragma once
// Lending one local folder to a remote agent: the listing built once per
// session with its allowed set, and the "read" and "grep" requests. Every
// path an agent names or is shown passes the rules of path_rules.hpp.
//
// The handlers are synchronous and never throw: every problem becomes a
// reply status. Files are opened without following links and without
// blocking, checked to be regular on the open descriptor, and read at most
// one byte past their limit, so a file swapped for a FIFO, a link or a
// growing file mid-request costs nothing.
//
// Thread safety: pure functions of their arguments and the file system; a
// FolderManifest is read-only once built.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/base/json.hpp"
#include "core/serve/glob.hpp"
#include "core/serve/path_rules.hpp"

namespace vellumtide::folder_serve {

using json::Json;
using AllowedSet = std::unordered_set<std::string>;

struct ManifestEntry {
  std::string path;  // relative, "/"-separated, lossy UTF-8
  std::uint64_t size = 0;
  bool operator==(const ManifestEntry&) const = default;
};

struct TruncatedDir {
  std::string dir;  // "(repo root)", "src" or "src/components"
  std::uint64_t dropped = 0;
  bool operator==(const TruncatedDir&) const = default;
};

struct FolderManifest {
  std::vector<ManifestEntry> files;         // kept entries, by path then size
  std::vector<TruncatedDir> truncated_dirs;  // most dropped first, at most `max_truncated_dirs`
  AllowedSet allowed;                        // every eligible file, capped or not
  bool truncated = false;
};

struct ManifestLimits {
  std::size_t max_entries = 40'000;
  std::size_t byte_budget = 6'000'000;  // path bytes plus `entry_overhead` per entry
  std::size_t entry_overhead = 32;
  std::size_t max_truncated_dirs = 10;
};

// Walks `folder` (canonical) and keeps the eligible regular files, key files
// (package manifests, lock files, configs, READMEs) ranked first under the
// caps. Never fails: unreadable entries are left out.
FolderManifest build_manifest(const std::filesystem::path& folder, const ManifestLimits& limits = {});

// {"files":[{"path","size"}],"truncated","truncatedDirs":[{"dir","dropped"}],"type":"manifest"}
Json manifest_message(const FolderManifest& manifest);

struct ReadLimits {
  std::uint64_t text_max_file = 2'000'000;
  std::uint64_t base64_max_file = 16'000'000;
  std::size_t text_chunk_chars = 12'000;
  std::size_t base64_chunk_bytes = 3'000'000;
};

// The fields of a "read" request: "rel" (else empty), "offset" (else, and
// when negative or fractional, 0) and "encoding" ("base64" or text).
struct ReadRequest {
  std::string rel;
  std::uint64_t offset = 0;
  bool base64 = false;
};
ReadRequest read_request_fields(const Json& request);

// "read_result" with status "ok", "denied", "not_found", "not_file",
// "too_large" (+ "size") or "error" ("read failed: {os error}"). Only
// members of `allowed` are read.
Json handle_read(const std::filesystem::path& folder, const AllowedSet& allowed, std::string_view rel,
                 std::uint64_t offset, bool base64, Json id, const ReadLimits& limits = {});

inline constexpr std::string_view kDefaultGrepGlob = "**/*.{ts,tsx,js,jsx,vue,mjs,cjs,html,json}";

struct GrepLimits {
  std::uint64_t max_file = 2'000'000;
  std::size_t max_hits = 80;
  std::size_t hit_chars = 240;
  // A search ends, "capped", once it would read more than this many bytes
  // of files in all, or once it ran this long: it blocks its session.
  std::uint64_t max_total_bytes = std::uint64_t{256} << 20;
  std::chrono::milliseconds max_time{2'000};
};

// The fields of a "grep" request: "pattern" (else empty), "glob" (else none)
// and "flags" (else "i").
struct GrepRequest {
  std::string pattern;
  std::optional<std::string> glob;
  std::string flags = "i";
};
GrepRequest grep_request_fields(const Json& request);

// A search glob (case-sensitive, "*" crosses "/", "**/" may match no
// directory). Throws Error "bad glob: {glob}" over the parse problem, or
// "building globset" over a compile failure.
glob::Matcher build_globset(std::string_view glob);

// "grep_result": status "ok" with "hits" ("{rel}:{line}: {text}") and
// "capped" (the hit cap reached, or the byte budget or time spent first),
// or "error" with "Invalid regex: {}". Walks the folder afresh: files are
// not limited to a session's allowed set.
Json handle_grep(const std::filesystem::path& folder, std::string_view pattern,
                 const std::optional<std::string>& glob, std::string_view flags, Json id,
                 const GrepLimits& limits = {});

}  // namespace vellumtide::folder_serve
