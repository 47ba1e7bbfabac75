/*
 * Keeps the fixed table of CSS engines, turns a manifest's engine name into an id or a table row,
 * and finds configuration files in a folder. The id list is derived from the table on first use,
 * and both name functions treat blank text and "none" as no engine. They differ on unknown names:
 * normalise_id throws, while lookup returns null, so a caller that needs an error for a misspelt
 * name has to go through normalise_id. The file finders return the candidate names as given,
 * without the folder.
 */
#include "core/manifest/css_engines.hpp"

#include <array>
#include <system_error>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/base/text_case.hpp"

namespace vellumtide::importer::css_engines {

namespace {

// Engines 10 to 17 add nothing to the build: their libraries come from the
// repository's own dependencies and inject styles at run time.
const std::array<CssEngine, 17>& table() {
  // Built on the first call, which the language makes thread-safe, and never changed, so row
  // addresses stay valid. Designated initialisers must follow the member order of CssEngine, which
  // is why config_key stands before id. If the array size exceeds the rows written here, the rest
  // become rows with an empty id.
  static const std::array<CssEngine, 17> rows = {{
      {.id = "vanilla-extract",
       .display_name = "vanilla-extract",
       .packages = {{"@vanilla-extract/vite-plugin", "^5.2.2"}, {"@vanilla-extract/css", "^1.15.5"}},
       .imports = {"import { vanillaExtractPlugin } from '@vanilla-extract/vite-plugin';"},
       .plugins = {"vanillaExtractPlugin()"}},
      {.id = "linaria",
       .display_name = "Linaria (wyw-in-js)",
       .packages = {{"@wyw-in-js/vite", "^0.5.5"},
                    {"@wyw-in-js/babel-preset", "^0.5.5"},
                    {"@babel/preset-typescript", "^7.24.0"}},
       .imports = {"import wyw from '@wyw-in-js/vite';"},
       .plugins = {"wyw({ include: ['**/*.{js,jsx,ts,tsx}'], babelOptions: { presets: ['@babel/preset-typescript'] } })"}},
      {.id = "pigment-css",
       .display_name = "Pigment CSS",
       .packages = {{"@pigment-css/vite-plugin", "^0.0.30"}},
       .imports = {"import { pigment } from '@pigment-css/vite-plugin';"},
       .plugins = {"pigment({ transformLibraries: [] })"},
       .frameworks = Frameworks::ReactOnly},
      {.id = "stylex",
       .display_name = "StyleX",
       .packages = {{"@stylexjs/babel-plugin", "^0.10.1"}, {"vite-plugin-stylex-dev", "^0.8.0"}},
       .imports = {"import stylexPlugin from 'vite-plugin-stylex-dev';"},
       .plugins = {"stylexPlugin()"},
       .virtual_css_modules = {"virtual:stylex.css"},
       .frameworks = Frameworks::ReactOnly},
      {.id = "compiled",
       .display_name = "Compiled",
       .packages = {{"@compiled/babel-plugin", "^0.36.0"}, {"@compiled/react", "^0.18.2"}},
       .babel_plugins = {"\"@compiled/babel-plugin\""},
       .frameworks = Frameworks::ReactOnly,
       .runtime = true},
      {.id = "macaron",
       .display_name = "Macaron",
       .packages = {{"@macaron-css/vite", "^1.0.0"}, {"@macaron-css/core", "^1.5.2"}},
       .imports = {"import { macaronVitePlugin } from '@macaron-css/vite';"},
       .plugins = {"macaronVitePlugin()"}},
      {.id = "windi-css",
       .display_name = "Windi CSS",
       .packages = {{"vite-plugin-windicss", "^1.9.4"}, {"windicss", "^3.5.6"}},
       .imports = {"import WindiCSS from 'vite-plugin-windicss';"},
       .plugins = {"WindiCSS()"},
       .virtual_css_modules = {"virtual:windi.css"}},
      {.config_key = "pandaConfig",
       .id = "panda",
       .display_name = "Panda CSS",
       .packages = {{"@pandacss/dev", "^1.11.1"}, {"@pandacss/postcss", "^1.11.1"}},
       .postcss_plugins = {"@pandacss/postcss"},
       .codegen = Codegen{.program = "panda", .subcommand = "codegen", .pass_config = true}},
      {.id = "kuma-ui",
       .display_name = "Kuma UI",
       .packages = {{"@kuma-ui/vite", "^1.5.1"}, {"@kuma-ui/core", "^1.6.4"}},
       .imports = {"import KumaUI from '@kuma-ui/vite';"},
       .plugins = {"KumaUI()"},
       .frameworks = Frameworks::ReactOnly,
       .runtime = true},
      {.id = "emotion", .display_name = "Emotion", .frameworks = Frameworks::ReactOnly, .runtime = true},
      {.id = "styled-components",
       .display_name = "styled-components",
       .frameworks = Frameworks::ReactOnly,
       .runtime = true},
      {.id = "stitches", .display_name = "Stitches", .frameworks = Frameworks::ReactOnly, .runtime = true},
      {.id = "goober", .display_name = "Goober", .frameworks = Frameworks::Both, .runtime = true},
      {.id = "jss", .display_name = "JSS", .frameworks = Frameworks::ReactOnly, .runtime = true},
      {.id = "theme-ui", .display_name = "Theme UI", .frameworks = Frameworks::ReactOnly, .runtime = true},
      {.id = "fela", .display_name = "Fela", .frameworks = Frameworks::ReactOnly, .runtime = true},
      {.id = "aphrodite", .display_name = "Aphrodite", .frameworks = Frameworks::ReactOnly, .runtime = true},
  }};
  return rows;
}

// The size must stay equal to the table's: a larger one would index past its end, and a smaller
// one would make normalise_id reject engines that lookup still finds. The views point at string
// literals, so copying them out of the rows is enough.
const std::array<std::string_view, 17>& ids() {
  static const std::array<std::string_view, 17> out = [] {
    std::array<std::string_view, 17> list;
    for (std::size_t i = 0; i < list.size(); ++i)
      list[i] = table()[i].id;
    return list;
  }();
  return out;
}

}  // namespace

// The span refers to a function-local static array, so it may be kept after the call.
std::span<const std::string_view> engine_ids() { return ids(); }

std::optional<std::string> normalise_id(std::string_view name) {
  std::string id = text::unicode_lower(text::trim(name));
  // Tested after trimming and lower-casing, so "  " and " None " both mean no engine.
  if (id.empty() || id == "none")
    return std::nullopt;
  for (std::string_view known : ids()) {
    if (id == known)
      return id;
  }
  // Reached only for an unknown name. The separator is left out before the first id, giving
  // "vanilla-extract | linaria | ..." with "none" added by the message itself.
  std::string supported;
  for (std::string_view known : ids())
    supported += (supported.empty() ? "" : " | ") + std::string(known);
  throw Error(fmt::format("css engine `{}` is not supported — pick one of {} | none", id, supported));
}

// Matches the id, not the display name: " Panda " finds the row, "Panda CSS" gives null. Only
// ASCII letters are folded here, whereas normalise_id folds Unicode, so passing the id it returned
// avoids any difference between the two.
const CssEngine* lookup(std::string_view name) {
  const std::string id = text::ascii_lower(text::trim(name));
  if (id.empty() || id == "none")
    return nullptr;
  // The loop variable must be a reference, because its address is returned; a copy would dangle.
  for (const CssEngine& row : table()) {
    if (row.id == id)
      return &row;
  }
  return nullptr;
}

// Each candidate is joined to the folder only for the test. An absolute candidate would replace
// the folder in that join.
std::vector<std::string> existing_regular_files(const std::filesystem::path& dir,
                                                const std::vector<std::string_view>& candidates) {
  std::vector<std::string> out;
  for (std::string_view candidate : candidates) {
    // The error_code overload keeps an unreadable folder or a broken link from throwing; such a
    // candidate is skipped and the next one is still tried.
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / candidate, ec) && !ec)
      out.emplace_back(candidate);
  }
  return out;
}

// The array is static because the returned span only points at it.
std::span<const std::string_view> panda_config_names() {
  static constexpr std::array<std::string_view, 4> names{"panda.config.ts", "panda.config.js", "panda.config.mjs",
                                                         "panda.config.cjs"};
  return names;
}

// More than one name can come back: a folder with panda.config.cjs and panda.config.js gives the
// ".js" name first, then ".cjs". An empty result means that no candidate was found as a regular
// file.
std::vector<std::string> existing_panda_config(const std::filesystem::path& dir) {
  const auto names = panda_config_names();
  return existing_regular_files(dir, {names.begin(), names.end()});
}

}  // namespace vellumtide::importer::css_engines
