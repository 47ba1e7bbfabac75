/*
 * Reads a build output folder into memory as a list of assets, and answers questions about such a
 * list: content type, a common hash and whether it holds more than the entry and its stylesheet.
 * The walk goes depth first and keeps a stack of the canonical folders it is inside, which serves
 * both the depth limit and the detection of looping links. Exceeding a limit throws and gives up
 * the whole collection, while entries that can't be examined are skipped.
 */
#include "core/importer/bundle_artifacts.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/manifest/js_literal.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

// Keys are lower case and without the dot, as content_type_for compares them. The array size has
// to grow with a new entry.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kContentTypes = {{
    {"js", "application/javascript"},
    {"mjs", "application/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"eot", "application/vnd.ms-fontobject"},
}};

struct Walk {
  const CollectLimits& limits;
  fs::path root;            // as given: asset paths are relative to it
  fs::path canonical_root;  // where links may lead
  std::vector<fs::path> open_folders;  // canonical, the folders being walked
  std::vector<BundleAsset>& out;
  std::size_t total_bytes = 0;

  // The stack already holds this folder, the root included. With max_depth 2, dist and dist/a are
  // read and dist/a/b throws.
  void folder(const fs::path& dir) {
    if (open_folders.size() > limits.max_depth)
      throw Error(fmt::format("{}: folders nested deeper than {}", dir.string(), limits.max_depth));
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec)
      throw fs_util::os_error("listing " + dir.string(), ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec)
        throw fs_util::os_error("listing " + dir.string(), ec);
      entry(it->path());
    }
    // A failed increment may leave the end iterator, which ends the loop before the check inside
    // it; without this one a partial listing would pass as complete.
    if (ec)
      throw fs_util::os_error("listing " + dir.string(), ec);
  }

  void entry(const fs::path& path) {
    std::error_code ec;
    // This status follows links and the symlink_status below doesn't, so a link is judged by its
    // target's type but still recognised as a link.
    const fs::file_status status = fs::status(path, ec);
    if (ec)
      return;  // unreadable metadata, a dangling link: not an asset
    if (fs::is_symlink(fs::symlink_status(path, ec)) && !link_allowed(path, status))
      return;
    if (fs::is_directory(status)) {
      // Canonical, so that link targets can be compared with it; the walk itself goes on with the
      // path as given, which keeps asset names relative to the root.
      open_folders.push_back(fs::canonical(path, ec));
      if (ec)
        return open_folders.pop_back();
      folder(path);
      open_folders.pop_back();
    } else if (fs::is_regular_file(status)) {
      file(path);
    }
  }

  // The bundler writes no links; one there was put by something else and
  // must neither upload what lies outside `dist` nor loop.
  bool link_allowed(const fs::path& path, const fs::file_status& status) {
    std::error_code ec;
    const fs::path target = fs::canonical(path, ec);
    if (ec)
      return false;
    if (!fs_util::has_component_prefix(target, canonical_root)) {
      logging::get()->warn("[bundler] skipped `{}` in the build output: it links outside dist/",
                           text::error_excerpt(path_text(path), 512));
      return false;
    }
    if (fs::is_directory(status)) {
      for (const fs::path& open : open_folders) {
        // Inside dist/a/b, a link to dist/a is refused because the open folder dist/a/b lies below
        // its target. A link to a folder that isn't open is followed.
        if (fs_util::has_component_prefix(open, target)) {
          logging::get()->warn("[bundler] skipped `{}` in the build output: it links back into a folder above it",
                               text::error_excerpt(path_text(path), 512));
          return false;
        }
      }
    }
    return true;
  }

  void file(const fs::path& path) {
    if (out.size() >= limits.max_files)
      throw Error(fmt::format("{}: more than {} files", root.string(), limits.max_files));
    std::string bytes = fs_util::read_file_capped(path, limits.max_file_bytes);
    total_bytes += bytes.size();
    if (total_bytes > limits.max_total_bytes)
      throw Error(fmt::format("{}: more than {} bytes in all", root.string(), limits.max_total_bytes));
    const std::string relative = path_text(path.lexically_relative(root));
    out.push_back({.path = relative, .bytes = std::move(bytes), .content_type = std::string(content_type_for(relative))});
  }
};

}  // namespace

// "chunks/App.JS" gives "js" and so application/javascript. A path without a dot is looked up
// whole.
std::string_view content_type_for(std::string_view relative_path) {
  const std::size_t dot = relative_path.rfind('.');
  const std::string extension =
      text::ascii_lower(dot == std::string_view::npos ? relative_path : relative_path.substr(dot + 1));
  for (const auto& [known, type] : kContentTypes) {
    if (extension == known)
      return type;
  }
  return "application/octet-stream";
}

// Sorting by path makes the hash independent of the order in which the folder was listed. The zero
// byte after each path and each content marks where it ends, so path "a" with "bc" differs from
// "ab" with "c". Content types are not hashed.
std::string BundleArtifacts::content_hash() const {
  std::vector<const BundleAsset*> sorted;
  sorted.reserve(assets.size());
  for (const BundleAsset& asset : assets)
    sorted.push_back(&asset);
  std::stable_sort(sorted.begin(), sorted.end(), [](const BundleAsset* a, const BundleAsset* b) { return a->path < b->path; });
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    throw Error("SHA-256 is not available");
  const char zero = 0;
  for (const BundleAsset* asset : sorted) {
    EVP_DigestUpdate(ctx.get(), asset->path.data(), asset->path.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
    EVP_DigestUpdate(ctx.get(), asset->bytes.data(), asset->bytes.size());
    EVP_DigestUpdate(ctx.get(), &zero, 1);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest.data(), &length);
  std::string hex;
  // Two digits per byte, leading zero kept: 32 bytes give 64 characters.
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

bool BundleArtifacts::is_multi_asset() const {
  return std::any_of(assets.begin(), assets.end(),
                     [&](const BundleAsset& a) { return a.path != entry_path && a.path != "bundle.css"; });
}

std::vector<BundleAsset> collect_bundle_assets(const fs::path& dist, const CollectLimits& limits) {
  std::vector<BundleAsset> out;
  std::error_code ec;
  fs::path canonical_root = fs::canonical(dist, ec);
  if (ec)
    throw fs_util::os_error("listing " + dist.string(), ec);
  // The stack starts with the root, so a link back to dist itself is caught as well.
  Walk walk{.limits = limits, .root = dist, .canonical_root = canonical_root, .open_folders = {canonical_root}, .out = out};
  walk.folder(dist);
  return out;
}

}  // namespace vellumtide::importer::bundler
