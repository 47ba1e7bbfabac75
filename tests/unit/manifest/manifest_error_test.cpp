/*
 * Checks the user text and the identity of manifest errors. A detail struct goes into the Variant,
 * ManifestError renders it for what(), and kind() and kind_name() tell which detail it holds. Read
 * and Yaml also carry a nested exception, which source() hands back.
 */
#include "core/manifest/manifest_error.hpp"

#include <gtest/gtest.h>

namespace vellumtide::live_source::manifest {
namespace {

using namespace manifest_error;

TEST(ManifestError, Texts) {
  const std::filesystem::path p = "/r/vellumtide.yaml";
  // The misplaced-key text takes the target block from the expected path: scssShared has no dot
  // and is called a top-level key, while build.entry gives the `build:` block.
  struct {
    Variant detail;
    std::string text;
  } cases[] = {
      {NotFound{"x.yaml"}, "manifest not found at x.yaml"},
      {Read{p, std::make_exception_ptr(Error("denied"))}, "manifest at /r/vellumtide.yaml can't be read: denied"},
      {MisplacedKey{p, "build.scssShared", "scssShared"},
       "manifest at /r/vellumtide.yaml: `build.scssShared` is not read by the build — `scssShared` is a top-level key, "
       "not a `build:` key. Move it there. A key in the wrong block is dropped without being read: the build succeeds "
       "and the bundle silently lacks whatever `scssShared` configures."},
      {MisplacedKey{p, "entry", "build.entry"},
       "manifest at /r/vellumtide.yaml: `entry` is not read by the build — `entry` is a `build:` key, not a top-level "
       "key. Move it there. A key in the wrong block is dropped without being read: the build succeeds and the bundle "
       "silently lacks whatever `build.entry` configures."},
      {EmptyPeerField{p, "url"}, "manifest at /r/vellumtide.yaml: `peers` entry has an empty url"},
      {UnsupportedVueMajor{p, "2.7", 2},
       "manifest at /r/vellumtide.yaml: vueVersion `2.7` pins Vue 2, but Vellumtide supports Vue 3 only — the canvas "
       "runtime calls `createApp` and the bundler uses `@vitejs/plugin-vue`, neither of which exists for Vue 2. See "
       "VUE_SUPPORT.md."},
  };
  for (const auto& c : cases) {
    const ManifestError e(c.detail);
    EXPECT_EQ(std::string(e.what()), c.text);
    EXPECT_EQ(format_chain(e), c.text);  // the source is not printed twice
  }
  const ManifestError yaml(Yaml{p, std::make_exception_ptr(Error("bad"))});
  // Pins the numbers themselves, so a change that renumbers the kinds fails here.
  EXPECT_EQ(yaml.kind(), 2u);
  EXPECT_EQ(yaml.kind_name(), "Yaml");
  EXPECT_TRUE(yaml.source());
  // NotFound wraps no exception, so its source has to be empty.
  EXPECT_FALSE(ManifestError(NotFound{p}).source());
  EXPECT_EQ(ManifestError(BadDefineValue{p, "K", "hello world"}).kind(), 36u);
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
