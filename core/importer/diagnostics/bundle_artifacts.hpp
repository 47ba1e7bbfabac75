#pragma once
// What a successful bundle build hands to the publishers: the emitted files
// of `dist/` with their MIME types, and the content hash that names a
// multi-asset bundle. Plain values; `collect_bundle_assets` reads files,
// everything else is pure. Any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::importer::bundler {

// One emitted file.
struct BundleAsset {
  std::string path;  // relative to dist/, "/"-separated: "assets/inter.woff2"
  std::string bytes;
  std::string content_type;

  bool operator==(const BundleAsset&) const = default;
};

struct BundleArtifacts {
  std::string js;                  // dist/bundle.js
  std::optional<std::string> css;  // dist/bundle.css; none when missing or empty
  std::vector<BundleAsset> assets;  // every regular file under dist/, walk order
  std::string entry_path = "bundle.js";
  std::filesystem::path scratch_dir;
  std::filesystem::path build_log;

  // SHA-256 over (path, 0, bytes, 0) of every asset in byte order of path:
  // 64 lower-case hex digits, independent of the walk order.
  std::string content_hash() const;

  // Whether any asset is neither the entry nor "bundle.css".
  bool is_multi_asset() const;
};

// The MIME type for a relative path, by the text after its last "." (the
// whole path when it has none), ASCII case ignored.
std::string_view content_type_for(std::string_view relative_path);

// Bounds of the walk: a build's output is tens of megabytes in a few hundred
// files; anything far past the upload limits is refused before it is read.
struct CollectLimits {
  std::size_t max_file_bytes = std::size_t{256} << 20;
  std::size_t max_total_bytes = std::size_t{512} << 20;
  std::size_t max_files = 100'000;
  std::size_t max_depth = 64;
};

// Every regular file under `dist`, depth first in listing order (a folder's
// files where the folder is met). Symbolic links are followed, but a link
// that resolves outside `dist` or back into a folder being walked is skipped
// with a warning log. Throws Error on a listing or read failure and past the
// limits.
std::vector<BundleAsset> collect_bundle_assets(const std::filesystem::path& dist, const CollectLimits& limits = {});

}  // namespace vellumtide::importer::bundler
