#include "core/importer/scratch_toolchain.hpp"

#include <gtest/gtest.h>

#include "core/importer/importer.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(ScratchToolchain, InstallArgumentsAndSpawnFailure) {
  TempDir bin, scratch;
  write_text(bin / "npm", "#!/bin/sh\nprintf '%s|' \"$@\"; pwd\n");
  fs::permissions(bin / "npm", fs::perms(0755));
  runtime::Runtime rt(2);
  {
    ScopedEnv path("PATH", bin.path().string());
    auto out = rt.block_on(run_scratch_npm_install(scratch.path(), true, nullptr));
    EXPECT_EQ(out.stdout_bytes,
              "install|--prefer-online|--no-audit|--no-fund|--ignore-scripts|" + scratch.path().string() + "\n");
    out = rt.block_on(run_scratch_npm_install(scratch.path(), false, nullptr));
    EXPECT_TRUE(out.stdout_bytes.starts_with("install|--prefer-offline|"));
  }
  ScopedEnv empty("PATH", (scratch / "nothing").string());
  try {
    rt.block_on(run_scratch_npm_install(scratch.path(), false, nullptr));
    FAIL();
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Couldn't spawn `npm install` for the build toolchain");
    EXPECT_EQ(e.detail(), "No such file or directory (os error 2)");
  }
}

TEST(ScratchToolchain, MarkerRules) {
  TempDir scratch;
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));
  EXPECT_THROW(write_toolchain_marker(scratch.path()), Error);  // no package.json: no marker
  EXPECT_FALSE(fs::exists(scratch / ".toolchain-pkg-json.cache"));

  write_text(scratch / "package.json", "{\"dependencies\":{\"vite\":\"^7\"}}");
  write_toolchain_marker(scratch.path());
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));  // no node_modules/.bin/vite yet
  fs::create_directories(scratch / "node_modules/.bin");
  write_text(scratch / "node_modules/.bin/vite", "");
  EXPECT_TRUE(toolchain_matches_marker(scratch.path()));
  write_text(scratch / "package.json", "{\"dependencies\":{\"vite\":\"^7\"}}\n");  // a trailing line feed
  EXPECT_FALSE(toolchain_matches_marker(scratch.path()));
}

}  // namespace
}  // namespace vellumtide::importer::bundler
