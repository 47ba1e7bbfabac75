/*
 * Pins the table of CSS engines that the build reads: its ids, how user input maps to a row, and
 * the row fields that feed packages, plugins and code generation. normalise_id handles raw input
 * and throws on an unknown name, while lookup returns a null pointer. The last test covers the
 * search for Panda config files in a folder.
 */
#include "core/manifest/css_engines.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::css_engines {
namespace {

namespace fs = std::filesystem;
using Texts = std::vector<std::string_view>;
using Packages = std::vector<std::pair<std::string_view, std::string_view>>;

// Holds the ids in table order. It also forms part of the error text, so adding, removing or
// moving an engine means changing this string and the count of 17.
const std::string kSupported =
    "vanilla-extract | linaria | pigment-css | stylex | compiled | macaron | windi-css | panda | kuma-ui | emotion | "
    "styled-components | stitches | goober | jss | theme-ui | fela | aphrodite";

TEST(CssEngines, IdsNormaliseAndLookup) {
  ASSERT_EQ(engine_ids().size(), 17u);
  std::string joined;
  for (std::string_view id : engine_ids())
    joined += (joined.empty() ? "" : " | ") + std::string(id);
  EXPECT_EQ(joined, kSupported);

  // An empty name and "none" in any case mean no engine: normalise_id returns nullopt without an
  // error, and lookup finds no row.
  struct {
    std::string_view name;
    std::optional<std::string> normalised;  // none also for an error
    std::optional<std::string_view> row;
    bool rejected = false;
  } cases[] = {
      {" Panda ", "panda", "panda"},
      {"", std::nullopt, std::nullopt},
      {"none", std::nullopt, std::nullopt},
      {"NONE", std::nullopt, std::nullopt},
      {"None", std::nullopt, std::nullopt},
      {" EMOTION ", "emotion", "emotion"},
      {"Styled-Components", "styled-components", "styled-components"},
      {"\u00a0stylex\n", "stylex", "stylex"},
      {"tailwind", std::nullopt, std::nullopt, true},
      {"\u212Auma-ui", "kuma-ui", std::nullopt},  // KELVIN SIGN lower-cases to "k"; lookup folds ASCII only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // "tailwind" is refused by normalise_id, yet the lookup below still runs for it and must give
    // null.
    if (c.rejected) {
      EXPECT_THROW(normalise_id(c.name), Error);
    } else {
      EXPECT_EQ(normalise_id(c.name), c.normalised);
    }
    const CssEngine* row = lookup(c.name);
    EXPECT_EQ(row ? std::optional<std::string_view>(row->id) : std::nullopt, c.row);
  }
  try {
    // The message quotes the trimmed, lower-cased name and offers "none" after the ids, although
    // "none" is not a row.
    normalise_id(" Tailwind");
    FAIL() << "accepted";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "css engine `tailwind` is not supported — pick one of " + kSupported + " | none");
  }
}

TEST(CssEngines, RowsTheBuildDependsOn) {
  for (std::string_view id : engine_ids()) {
    SCOPED_TRACE(id);
    // Has to be an ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(lookup(id), nullptr);
    EXPECT_TRUE(lookup(id)->host_peers.empty());
  }
  const CssEngine& stylex = *lookup("stylex");
  EXPECT_EQ(stylex.display_name, "StyleX");
  // Pairs of package name and version range, compared in order. A version bump in the table has to
  // be repeated here.
  EXPECT_EQ(stylex.packages, (Packages{{"@stylexjs/babel-plugin", "^0.10.1"}, {"vite-plugin-stylex-dev", "^0.8.0"}}));
  EXPECT_EQ(stylex.imports, Texts{"import stylexPlugin from 'vite-plugin-stylex-dev';"});
  EXPECT_EQ(stylex.plugins, Texts{"stylexPlugin()"});
  EXPECT_EQ(stylex.virtual_css_modules, Texts{"virtual:stylex.css"});
  EXPECT_EQ(stylex.frameworks, Frameworks::ReactOnly);
  EXPECT_FALSE(stylex.runtime);

  const CssEngine& compiled = *lookup("compiled");
  // The inner quotes belong to the value, which is a piece of JavaScript source and not a bare
  // package name. This engine works through Babel alone, so its import and plugin lists are empty.
  EXPECT_EQ(compiled.babel_plugins, Texts{"\"@compiled/babel-plugin\""});
  EXPECT_TRUE(compiled.imports.empty());
  EXPECT_TRUE(compiled.plugins.empty());
  EXPECT_TRUE(compiled.runtime);

  const CssEngine& panda = *lookup("panda");
  EXPECT_EQ(panda.display_name, "Panda CSS");
  EXPECT_EQ(panda.config_key, "pandaConfig");
  EXPECT_EQ(panda.postcss_plugins, Texts{"@pandacss/postcss"});
  EXPECT_EQ(panda.packages, (Packages{{"@pandacss/dev", "^1.11.1"}, {"@pandacss/postcss", "^1.11.1"}}));
  // Stops the test before the optional is dereferenced below.
  ASSERT_TRUE(panda.codegen);
  EXPECT_EQ(panda.codegen->program, "panda");
  EXPECT_EQ(panda.codegen->subcommand, "codegen");
  EXPECT_TRUE(panda.codegen->pass_config);
  EXPECT_EQ(panda.frameworks, Frameworks::Both);

  const CssEngine& linaria = *lookup("linaria");
  EXPECT_EQ(linaria.display_name, "Linaria (wyw-in-js)");
  EXPECT_EQ(linaria.packages.size(), 3u);
  EXPECT_EQ(linaria.plugins, Texts{"wyw({ include: ['**/*.{js,jsx,ts,tsx}'], babelOptions: { presets: "
                                   "['@babel/preset-typescript'] } })"});

  const CssEngine& emotion = *lookup("emotion");
  // An engine that works at run time needs no build packages, imports or plugins, so its row is
  // nearly empty.
  EXPECT_TRUE(emotion.packages.empty() && emotion.imports.empty() && emotion.plugins.empty());
  EXPECT_TRUE(emotion.runtime);
  EXPECT_FALSE(emotion.codegen);
  EXPECT_EQ(lookup("goober")->frameworks, Frameworks::Both);

  // Only panda generates code or names a config key.
  for (std::string_view id : engine_ids()) {
    SCOPED_TRACE(id);
    EXPECT_EQ(lookup(id)->codegen.has_value(), id == "panda");
    EXPECT_EQ(lookup(id)->config_key.has_value(), id == "panda");
  }
}

TEST(CssEngines, PandaConfigFinder) {
  testing::TempDir dir;
  // Written in the opposite order to the expected result: .ts comes before .mjs whatever the order
  // of creation.
  testing::write_text(dir / "panda.config.mjs", "");
  testing::write_text(dir / "panda.config.ts", "");
  // A folder with a matching name is not a config file and must be left out.
  fs::create_directories(dir / "panda.config.js");
  EXPECT_EQ(existing_panda_config(dir.path()), (std::vector<std::string>{"panda.config.ts", "panda.config.mjs"}));
  // A missing folder gives an empty list, not an exception.
  EXPECT_TRUE(existing_panda_config(dir / "missing").empty());
}

}  // namespace
}  // namespace vellumtide::importer::css_engines
