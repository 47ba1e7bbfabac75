/*
 * Checks the code that finds a repo's Tailwind config and global stylesheets, builds a PostCSS
 * config as text and writes a Tailwind v3 wrapper into a scratch folder. The lookup and wrapper
 * tests each work in their own TempDir, while the PostCSS test passes made-up paths and looks only
 * at the returned string. Generated text is compared literally, down to indentation and trailing
 * commas, so a change in the emitted layout has to be matched here.
 */
#include "core/importer/css_config.hpp"

#include <gtest/gtest.h>

#include "core/backend/build_records.hpp"
#include "core/base/text.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::importer::bundler {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using Texts = std::vector<std::string>;

TEST(CssConfig, FindersListRegularFilesInCandidateOrder) {
  TempDir dir;
  write_text(dir / "tailwind.config.ts", "");
  write_text(dir / "tailwind.config.js", "");
  fs::create_directories(dir / "tailwind.config.mjs");  // a folder is not a config
  write_text(dir / "elsewhere.cjs", "");
  // A link to a regular file counts, and it is listed under the link's own name, not its target's.
  fs::create_symlink(dir / "elsewhere.cjs", dir / "tailwind.config.cjs");
  // The target doesn't exist, so this link must be left out of the result.
  fs::create_symlink(dir / "missing", dir / "tailwind.config.mts");
  // The ts file was created first and cjs would sort first by name, so js, ts, cjs can only come
  // from a fixed candidate order.
  EXPECT_EQ(existing_tailwind_config(dir.path()), (Texts{"tailwind.config.js", "tailwind.config.ts", "tailwind.config.cjs"}));

  write_text(dir / "styles" / "globals.css", "");
  write_text(dir / "src" / "index.css", "");
  fs::create_directories(dir / "app" / "globals.css");
  EXPECT_EQ(existing_tailwind_globals(dir.path()), (Texts{"src/index.css", "styles/globals.css"}));
  // A root that doesn't exist gives an empty list, not an exception.
  EXPECT_TRUE(existing_tailwind_globals(dir / "nothing").empty());
}

TEST(CssConfig, PostcssConfig) {
  EXPECT_EQ(synthesise_postcss_config_combined("/repo", std::nullopt, TailwindMode::V4, {}),
            "export default {\n  plugins: [\n  ],\n};\n");
  // Without a wrapper path the config falls back to `tailwind.config.js` under the repo root.
  // Extra plugins come before tailwindcss and autoprefixer, in the imports and in the array alike.
  // The identifier drops the leading `@` and turns `/` into `_`, so `@pandacss/postcss` becomes
  // `pandacss_postcss`.
  EXPECT_EQ(synthesise_postcss_config_combined("/repo", std::nullopt, TailwindMode::V3, {"@pandacss/postcss"}),
            "import pandacss_postcss from \"@pandacss/postcss\";\n"
            "import tailwindcss from \"tailwindcss\";\n"
            "import autoprefixer from \"autoprefixer\";\n"
            "export default {\n"
            "  plugins: [\n"
            "    pandacss_postcss(),\n"
            "    tailwindcss({ config: \"/repo/tailwind.config.js\" }),\n"
            "    autoprefixer(),\n"
            "  ],\n"
            "};\n");
  // A given wrapper path replaces the default, so `/repo` appears nowhere in the output.
  EXPECT_EQ(synthesise_postcss_config_combined("/repo", fs::path("/s/_vellumtide_tailwind.config.ts"), TailwindMode::V3, {}),
            "import tailwindcss from \"tailwindcss\";\n"
            "import autoprefixer from \"autoprefixer\";\n"
            "export default {\n"
            "  plugins: [\n"
            "    tailwindcss({ config: \"/s/_vellumtide_tailwind.config.ts\" }),\n"
            "    autoprefixer(),\n"
            "  ],\n"
            "};\n");
  // One "_" per character, a digit first gets a "_" in front; none mode adds no Tailwind.
  EXPECT_EQ(synthesise_postcss_config_combined("/repo", std::nullopt, TailwindMode::None, {"@9x/pö-st", "plain"}),
            "import _9x_p__st from \"@9x/pö-st\";\n"
            "import plain from \"plain\";\n"
            "export default {\n  plugins: [\n    _9x_p__st(),\n    plain(),\n  ],\n};\n");
}

TEST(CssConfig, TailwindWrapper) {
  TempDir dir;
  const fs::path written = write_tailwind_v3_wrapper(dir.path(), "/repo/tailwind.config.js",
                                                     {"../../src/**/*.tsx", "say \"hi\""}, {"brand"});
  EXPECT_EQ(written, dir / "_vellumtide_tailwind.config.ts");
  const std::string text = testing::read_text(written);
  // Searched for, not compared whole, because a comment precedes this block and the safelist runs
  // on after it. The quotes in the second glob must come out escaped, or the generated string
  // literal would end early.
  EXPECT_NE(text.find("import userConfig from \"/repo/tailwind.config.js\";\n"
                      "const resolved = (userConfig?.default ?? userConfig) ?? {};\n"
                      "export default {\n"
                      "  presets: [resolved],\n"
                      "  content: [\n"
                      "    \"../../src/**/*.tsx\",\n"
                      "    \"say \\\"hi\\\"\",\n"
                      "  ],\n"
                      "  safelist: [\n"
                      "    \"-bottom-0\",\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("//"));
  // The name `brand` from the last argument turns up inside a generated class name.
  EXPECT_NE(text.find("    \"text-brand\",\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("    \"z-auto\",\n  ],\n};\n"));

  // No globs: an empty line inside the content array.
  write_tailwind_v3_wrapper(dir.path(), "/c.js", {}, {});
  // Reading through `written` again works because the file name is fixed: the second call replaces
  // the first wrapper in the same folder.
  EXPECT_NE(testing::read_text(written).find("  content: [\n\n  ],\n"), std::string::npos);

  // A scratch "folder" that is a file cannot take the wrapper.
  write_text(dir / "file", "");
  try {
    write_tailwind_v3_wrapper(dir / "file", "/c.js", {}, {});
    // FAIL returns from the test without throwing, so the handler below can't mistake it for the
    // expected error.
    FAIL() << "wrote into a file";
  } catch (const ImportError& e) {
    EXPECT_EQ(e.title(), "Couldn't write tailwind wrapper config");
    EXPECT_NE(e.detail().find("Not a directory"), std::string::npos) << e.detail();
    EXPECT_EQ(e.hint(), std::nullopt);
    EXPECT_EQ(e.log_path(), std::nullopt);
  }
}

}  // namespace
}  // namespace vellumtide::importer::bundler
