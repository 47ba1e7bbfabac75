/*
 * Covers three small pieces of the bundler setup: reading a package manager name, deciding which
 * import specifiers are locked peers, and naming the scratch file of an inline alias. They share
 * no state, and each test runs a table of inputs through one function.
 */
#include "core/manifest/bundler.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer::bundler {
namespace {

// Case and surrounding white space are ignored, including the no-break space U+00A0 and the
// ideographic space U+3000. The rest must match in full, so "pnpm8" gives nullopt.
TEST(PackageManager, FromStrOpt) {
  struct {
    std::string_view text;
    std::optional<PackageManager> want;
  } cases[] = {
      {"npm", PackageManager::Npm},   {" PNPM ", PackageManager::Pnpm}, {"Yarn\t", PackageManager::Yarn},
      {"bun", PackageManager::Bun},   {"", std::nullopt},               {"pnpm8", std::nullopt},
      {"yarn berry", std::nullopt},   {"\u00a0npm\u3000", PackageManager::Npm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PackageManager::from_str_opt(c.text), c.want);
  }
  EXPECT_EQ(PackageManager(PackageManager::Yarn).name(), "yarn");
}

TEST(Bundler, LockedPeerSpecifiers) {
  for (std::string_view locked : {"react", "react-dom", "react-dom/client", "scheduler", "vue", "@vue/shared",
                                  "@vue/runtime-core", "@vue/runtime-dom", "wouter", "wouter/memory-location",
                                  "react-router-dom", "@tanstack/react-router", "next/link", "next/router",
                                  "next/navigation", "react/jsx-runtime", "react-dom/server"}) {
    SCOPED_TRACE(locked);
    EXPECT_TRUE(is_locked_peer_specifier(locked));
  }
  // Near misses: matching is exact and case-sensitive, and a locked subpath does not lock its
  // package. "next/link" is locked while "next" is free.
  for (std::string_view free : {"react-router", "vue-router", "React", "", " react", "reactx", "next"}) {
    SCOPED_TRACE(free);
    EXPECT_FALSE(is_locked_peer_specifier(free));
  }
}

// Letters are lower-cased, other characters become hyphens, and hyphens at the ends go:
// "~icons/Lucide" gives "icons-lucide". The label is cut to 40 characters and may be empty, as for
// "@@@"; the position follows it.
TEST(Bundler, AliasShimFileNames) {
  struct {
    std::string name;
    std::size_t position;
    std::string want;
  } cases[] = {
      {"@/components", 2, "vellumtide.alias.components.2.ts"},
      {"~icons/Lucide", 0, "vellumtide.alias.icons-lucide.0.ts"},
      {"@@@", 1, "vellumtide.alias..1.ts"},
      {"ä-b", 3, "vellumtide.alias.b.3.ts"},
      {std::string(50, 'a'), 4, "vellumtide.alias." + std::string(40, 'a') + ".4.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BundleAlias({BundleAlias::Kind::Source, "x", c.name, c.position}).scratch_filename_if_inline(), c.want);
  }
  // A path alias has no inline source, so there is no file name.
  EXPECT_EQ(BundleAlias({BundleAlias::Kind::Path, "./src", "@", 0}).scratch_filename_if_inline(), std::nullopt);
}

}  // namespace
}  // namespace vellumtide::importer::bundler
