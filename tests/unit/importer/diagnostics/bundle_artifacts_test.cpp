/*
 * Exercises how a build folder becomes a list of assets and what is then derived from that list: a
 * content type per path, a digest of the whole set, and whether it holds more than the plain
 * script and stylesheet. The collecting tests write real trees under a temporary folder and
 * compare the paths that come back. The hash and multi-asset tests mostly build their lists by
 * hand through with_assets, so they need no disk. One test joins the two halves by collecting a
 * pair of folders and comparing their digests.
 */
#include "core/importer/diagnostics/bundle_artifacts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> paths_of(const std::vector<BundleAsset>& assets) {
  std::vector<std::string> out;
  for (const BundleAsset& a : assets)
    out.push_back(a.path);
  return out;
}

// Takes the list by value so that a brace list or a freshly collected vector can be moved straight
// in.
BundleArtifacts with_assets(std::vector<BundleAsset> assets) {
  BundleArtifacts out;
  out.assets = std::move(assets);
  return out;
}

// The text after the last dot decides, whatever its case: `bundle.js.map` is JSON rather than
// JavaScript, and `archive.tar.gz` is judged as `gz`, which falls through to the octet-stream
// default. An empty extension, as in `name.`, takes the same default.
TEST(BundleArtifacts, ContentTypes) {
  struct {
    std::string_view path, want;
  } cases[] = {
      {"bundle.js", "application/javascript"},   {"chunk.mjs", "application/javascript"},
      {"bundle.css", "text/css"},                {"bundle.js.map", "application/json"},
      {"assets/Logo.PNG", "image/png"},          {"a/photo.JPEG", "image/jpeg"},
      {"inter.woff2", "font/woff2"},             {"x.eot", "application/vnd.ms-fontobject"},
      {"icon.svg", "image/svg+xml"},             {"archive.tar.gz", "application/octet-stream"},
      {"name.", "application/octet-stream"},     {"js", "application/javascript"},  // the whole path is the extension
      {"README", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path), c.want);
  }
}

TEST(BundleArtifacts, CollectsEveryFileDepthFirst) {
  TempDir dir;
  const fs::path dist = dir / "dist";
  write_text(dist / "bundle.js", "js");
  write_text(dist / "assets" / "fonts" / "Inter.WOFF2", "font");
  write_text(dist / "assets" / "logo.svg", "<svg/>");
  // An empty folder must add no entry of its own, which the exact set below would reveal.
  fs::create_directories(dist / "empty");
  const auto assets = collect_bundle_assets(dist);
  auto paths = paths_of(assets);
  // Compared as sets because the order in which a directory lists its entries is unspecified.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"bundle.js", "assets/fonts/Inter.WOFF2", "assets/logo.svg"}));
  // A folder's files stay together where the folder was met.
  const auto first_asset = std::find_if(paths.begin(), paths.end(), [](auto& p) { return p.starts_with("assets/"); });
  ASSERT_NE(first_asset, paths.end());
  // Two files live under assets/, so the entry after the first of them must be there too. If
  // bundle.js came between them, the folder would have been split.
  EXPECT_TRUE(first_asset[1].starts_with("assets/"));
  for (const BundleAsset& a : assets) {
    // The path keeps the case it has on disk, although the content type is found from `WOFF2`
    // without regard to case.
    if (a.path == "assets/fonts/Inter.WOFF2") {
      EXPECT_EQ(a.bytes, "font");
      EXPECT_EQ(a.content_type, "font/woff2");
    }
  }
  // A root that does not exist is an error, not an empty list.
  EXPECT_THROW(collect_bundle_assets(dir / "missing"), Error);
}

TEST(BundleArtifacts, LinksLeavingDistOrLoopingAreSkipped) {
  TempDir dir;
  const fs::path dist = dir / "dist";
  write_text(dir / "secret.txt", "token");
  write_text(dist / "bundle.js", "js");
  write_text(dist / "real" / "a.css", "css");
  fs::create_symlink(dir / "secret.txt", dist / "leak.txt");
  // This link resolves to the parent of dist, so following it would pull in secret.txt and walk
  // dist a second time.
  fs::create_symlink(dir.path(), dist / "up");
  // Points at a folder the walk is already inside, so following it would never end.
  fs::create_symlink(dist, dist / "real" / "loop");
  fs::create_symlink(dist / "real" / "a.css", dist / "alias.css");  // inside dist: followed
  fs::create_symlink(dist / "nowhere", dist / "dangling");
  // The capture has to exist before the collection runs, since the messages counted below are
  // logged during the walk.
  logging::ScopedCapture capture;
  auto paths = paths_of(collect_bundle_assets(dist));
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"alias.css", "bundle.js", "real/a.css"}));
  const auto logs = capture.messages();
  // The two links that leave dist are leak.txt and up. The loop has its own message, and the
  // dangling link must fall under neither count.
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](auto& m) { return m.find("links outside dist/") != m.npos; }), 2);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](auto& m) { return m.find("links back into") != m.npos; }), 1);
}

TEST(BundleArtifacts, ContentHashDependsOnPathsAndBytesOnly) {
  const BundleArtifacts base = with_assets({{"bundle.js", "x", "application/javascript"}, {"b.css", "y", "text/css"}});
  // Same paths and bytes as base, but in another order and with other content types, neither of
  // which may change the digest.
  const BundleArtifacts reordered = with_assets({{"b.css", "y", "other"}, {"bundle.js", "x", "other"}});
  EXPECT_EQ(base.content_hash(), reordered.content_hash());
  // A 32-byte SHA-256 digest written as hex, two characters to the byte.
  EXPECT_EQ(base.content_hash().size(), 64u);
  EXPECT_NE(base.content_hash(), with_assets({{"bundle.js", "x", ""}, {"b.css", "z", ""}}).content_hash());
  EXPECT_NE(base.content_hash(), with_assets({{"bundle.js", "x", ""}, {"c.css", "y", ""}}).content_hash());
  // Both lists read `abc` when path and bytes are simply joined. The zero after each part keeps
  // them apart: a, zero, bc, zero against ab, zero, c, zero.
  EXPECT_NE(with_assets({{"a", "bc", ""}}).content_hash(), with_assets({{"ab", "c", ""}}).content_hash());
  // The SHA-256 digest of no input at all, so an empty list feeds the hash nothing, not even a
  // separator.
  EXPECT_EQ(with_assets({}).content_hash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Fed path, zero, bytes, zero: the digest of "a\0b\0".
  EXPECT_EQ(with_assets({{"a", "b", ""}}).content_hash(),
            "8fb20ef63ced4145fc2e983ffe597d1dcff39154c3bf21f0fa9dde6a0c50fdc9");
}

// Creation order can change the order in which a file system lists a folder, and that must not
// reach the digest.
TEST(BundleArtifacts, ContentHashOfTwoFoldersWrittenInDifferentOrders) {
  TempDir one, two;
  write_text(one / "bundle.js", "js");
  write_text(one / "assets" / "a.svg", "a");
  write_text(one / "assets" / "b.svg", "b");
  write_text(two / "assets" / "b.svg", "b");
  write_text(two / "assets" / "a.svg", "a");
  write_text(two / "bundle.js", "js");
  EXPECT_EQ(with_assets(collect_bundle_assets(one.path())).content_hash(),
            with_assets(collect_bundle_assets(two.path())).content_hash());
  // Changes one byte and leaves path and length alone, so the digests can differ only through the
  // file's content.
  write_text(two / "assets" / "b.svg", "B");
  EXPECT_NE(with_assets(collect_bundle_assets(one.path())).content_hash(),
            with_assets(collect_bundle_assets(two.path())).content_hash());
}

// A script with its stylesheet still counts as single. A source map beside the script, or a file
// in a subfolder, is enough to tip it over.
TEST(BundleArtifacts, MultiAsset) {
  EXPECT_FALSE(with_assets({}).is_multi_asset());
  EXPECT_FALSE(with_assets({{"bundle.js", "", ""}, {"bundle.css", "", ""}}).is_multi_asset());
  EXPECT_TRUE(with_assets({{"bundle.js", "", ""}, {"bundle.js.map", "", ""}}).is_multi_asset());
  EXPECT_TRUE(with_assets({{"bundle.js", "", ""}, {"assets/logo.svg", "", ""}}).is_multi_asset());
}

}  // namespace
}  // namespace vellumtide::importer::bundler
