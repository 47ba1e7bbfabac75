/*
 * Runs text heuristics over a built bundle's JS and CSS and turns what they find into BuildWarning
 * records with a code and a long advice text. scan_manifest_aware_warnings is the combined entry
 * point: it builds the empty-scope warning itself, then calls the font, icon and
 * dropped-stylesheet scans. scan_external_default_imports stands apart from that sequence and has
 * to be called separately. The dropped-stylesheet scan also reads the repository: it goes from the
 * entry to its package folders, from there to side-effect imports in their sources, and then
 * compares each sheet's declarations with the bundle. Nothing is kept between calls; the
 * file-level constants bound the work.
 */
#include "core/importer/bundle_scans.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/importer/css_scans.hpp"
#include "core/importer/font_scans.hpp"
#include "core/importer/scan_text.hpp"
#include "core/manifest/js_lex.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;

namespace {

using scan_text::extension_of;
using scan_text::one_of;

constexpr std::array<std::string_view, 7> kScriptExtensions = {"ts", "js", "tsx", "jsx", "mjs", "cjs", "vue"};
constexpr std::array<std::string_view, 7> kStyleExtensions = {"css", "scss", "sass", "less", "styl", "pcss", "postcss"};
constexpr std::array<std::string_view, 7> kCoveringSuffixes = {".js", ".ts", ".jsx", ".tsx", ".mjs", ".cjs", ".vue"};
// Folder names compared exactly at any depth of the walk. They are skipped in addition to folders
// starting with a dot.
constexpr std::array<std::string_view, 7> kNeverEntered = {"node_modules", "dist", "build", "out",
                                                          "coverage", "styled-system", "styled-system-studio"};
constexpr std::array<std::string_view, 16> kNoDefaultPackages = {
    "vue",           "@vue/shared",     "@vue/runtime-core",       "@vue/runtime-dom",
    "next/navigation", "class-variance-authority", "tailwind-merge", "@radix-ui/react-slot",
    "@emotion/react", "@griffel/react", "styletron-react",         "styletron-engine-atomic",
    "react-router-dom", "wouter",       "wouter/memory-location",  "@tanstack/react-router",
};

constexpr std::size_t kMaxSourcesPerPackage = 4000;
constexpr std::size_t kMaxDeclarations = 40;
constexpr std::size_t kMaxFileBytes = std::size_t{8} << 20;
constexpr std::size_t kDefaultImportWindow = 65'536;
constexpr std::size_t kGlyphReach = 1024;

// Works on single bytes, so the bytes of a non-ASCII letter count as a word boundary.
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// Lower-cased ASCII, every White_Space character removed.
std::string key_text(std::string_view text) { return text::ascii_lower(text::without_white_space(text)); }

// A path outside `base` is shown whole instead of as a chain of `..` steps.
std::string relative_text(const fs::path& path, const fs::path& base) {
  const fs::path shown = fs_util::has_component_prefix(path, base) ? path.lexically_relative(base) : path;
  return text::from_utf8_lossy(shown.native());
}

// Finds the nearest folder with a package.json, climbing from the file's folder up to and
// including manifest_dir. For /r/ui/src/a.ts with manifest_dir /r it tries /r/ui/src, /r/ui and
// /r. The file's own folder is tested before the containment check, which applies to the parents.
std::optional<fs::path> package_folder(const fs::path& file, const fs::path& manifest_dir) {
  if (!file.has_parent_path())
    return std::nullopt;
  for (fs::path dir = file.parent_path();;) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "package.json", ec))
      return dir;
    // The last test ends the climb at a filesystem root, whose parent_path is itself; without it
    // the loop could repeat there.
    if (dir == manifest_dir || !dir.has_parent_path() || dir.parent_path() == dir)
      return std::nullopt;
    dir = dir.parent_path();
    if (!fs_util::has_component_prefix(dir, manifest_dir))
      return std::nullopt;
  }
}

// True when `sideEffects` is false, or is an array without `*` and without an entry ending in a
// script suffix. One entry such as `src/setup.js` therefore counts as covering the whole package,
// while an empty array covers nothing. A missing field, an unreadable file or bad JSON gives
// false, so that package is not reported.
bool is_uncovered(const fs::path& package) {
  const auto text = fs_util::read_file_or_none(package / "package.json", kMaxFileBytes);
  if (!text)
    return false;
  json::Json doc;
  try {
    doc = json::parse_strict(*text);
  } catch (const std::exception&) {
    return false;
  }
  if (!doc.is_object())
    return false;
  const auto it = doc.find("sideEffects");
  if (it == doc.end())
    return false;
  if (it->is_boolean())
    return !it->get<bool>();
  if (!it->is_array())
    return false;
  for (const json::Json& entry : *it) {
    if (!entry.is_string())
      continue;
    const std::string lowered = text::ascii_lower(entry.get<std::string>());
    if (lowered == "*")
      return false;
    if (lowered.size() >= 3 &&
        std::any_of(kCoveringSuffixes.begin(), kCoveringSuffixes.end(), [&](auto s) { return lowered.ends_with(s); }))
      return false;
  }
  return true;
}

// The importing file is kept with the specifier because the specifier is relative to that file's
// folder.
struct SideEffectImport {
  fs::path source;
  std::string specifier;
};

// Searches for `import` in the stripped copy, so hits in comments and strings do not count, but
// reads the specifier from the original, where the literal still exists. This depends on both
// texts having the same byte offsets.
void side_effect_imports_in(const fs::path& file, std::string_view source, std::vector<SideEffectImport>& out) {
  const std::string code = live_source::js_lex::strip_comments_and_literals(source);
  for (std::size_t at = code.find("import"); at != std::string::npos; at = code.find("import", at + 6)) {
    // A letter, digit or underscore in front means the hit is the tail of a longer word such as
    // `reimport`.
    if (at > 0 && (is_ident(code[at - 1]) && code[at - 1] != '$'))
      continue;
    std::size_t q = at + 6;
    // Adds the length of the leading white space. A quote must follow directly: `import x from`
    // and `import(` have something else there and are passed over, which leaves the imports
    // without bindings.
    q += source.substr(q).size() - text::trim_start(source.substr(q)).size();
    if (q >= source.size() || (source[q] != '\'' && source[q] != '"'))
      continue;
    const std::size_t close = source.find(source[q], q + 1);
    if (close == std::string_view::npos)
      continue;
    const std::string_view spec = source.substr(q + 1, close - q - 1);
    if (!spec.starts_with("./") && !spec.starts_with("../"))
      continue;
    // The extension is what follows the last dot, so `./a.css?inline` does not match. CSS modules
    // are left out because they export class names and are not imported purely for their effect.
    const std::size_t dot = spec.rfind('.');
    if (dot == std::string_view::npos || !one_of(kStyleExtensions, spec.substr(dot + 1)) ||
        spec.find(".module.") != std::string_view::npos)
      continue;
    out.push_back({file, std::string(spec)});
  }
}

// Walks the package with an explicit stack instead of recursion. The limit counts script files,
// not folders, and includes files that then fail to read; on reaching it the imports gathered so
// far are returned.
std::vector<SideEffectImport> side_effect_imports(const fs::path& package) {
  std::vector<SideEffectImport> out;
  std::vector<fs::path> stack{package};
  std::size_t read = 0;
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    // An error opening or advancing a folder ends that folder only; the walk goes on with the rest
    // of the stack.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (read >= kMaxSourcesPerPackage)
        return out;
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      // symlink_status does not follow links, so a linked folder is not entered and a link cycle
      // cannot trap the walk.
      if (it->symlink_status(type_ec).type() == fs::file_type::directory) {
        if (!name.starts_with('.') && !one_of(kNeverEntered, name))
          stack.push_back(it->path());
        continue;
      }
      const auto extension = extension_of(name);
      if (!extension || !one_of(kScriptExtensions, *extension))
        continue;
      ++read;
      if (const auto source = fs_util::read_file_or_none(it->path(), kMaxFileBytes); source && text::is_valid_utf8(*source))
        side_effect_imports_in(it->path(), *source, out);
    }
  }
  return out;
}

// Reduces a stylesheet to distinct normalised `property:value` keys, in order of appearance.
// `.a{color: Red; margin:0}` gives `color:red` and `margin:0`. The selector is not part of a key.
std::vector<std::string> declaration_keys(std::string_view css) {
  std::vector<std::string> keys;
  const std::vector<std::string_view> parts = text::split(css, "{");
  // Part 0 is the text before the first brace and holds no declarations. Each later part begins
  // just inside a block and is cut at its first closing brace, or runs to the end if there is
  // none.
  for (std::size_t i = 1; i < parts.size() && keys.size() < kMaxDeclarations; ++i) {
    const std::string_view body = parts[i].substr(0, parts[i].find('}'));
    for (std::string_view piece : text::split(body, ";")) {
      const std::size_t colon = piece.find(':');
      if (colon == std::string_view::npos)
        continue;
      const std::string_view property = text::trim(piece.substr(0, colon));
      const std::string_view value = text::trim(piece.substr(colon + 1));
      // In nested blocks a selector such as `.a .b:hover` also contains a colon; the space before
      // the colon shows that it is not a declaration.
      if (property.empty() || value.empty() || property.find_first_of(" ,@{}") != std::string_view::npos)
        continue;
      // Must use the same normalisation as the bundle text in scan_dropped_css_imports, or
      // differences in spacing and case would look like missing declarations.
      std::string key = key_text(std::string(property) + ":" + std::string(value));
      if (std::find(keys.begin(), keys.end(), key) == keys.end())
        keys.push_back(std::move(key));
      if (keys.size() == kMaxDeclarations)
        break;
    }
  }
  return keys;
}

// Accepts `Icon` alone or with a prefix of one capital and up to two lower-case letters. `VIcon`
// and `MdiIcon` pass; `HomeIcon` fails because its prefix has four letters.
bool is_icon_name(std::string_view name) {
  if (!name.ends_with("Icon"))
    return false;
  const std::string_view head = name.substr(0, name.size() - 4);
  if (head.empty())
    return true;
  if (head.size() > 3 || !(head[0] >= 'A' && head[0] <= 'Z'))
    return false;
  return std::all_of(head.begin() + 1, head.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The name the minifier gave an export: q in "export { q as Name }".
std::string local_name(std::string_view js, const std::string& name) {
  // In `export{q as VIcon}` the needle is found at offset 8, and walking back over identifier
  // characters from there yields `q`. Without such an alias the name itself is returned, which
  // suits an unminified bundle.
  const std::string needle = " as " + name;
  for (std::size_t at = js.find(needle); at != std::string_view::npos; at = js.find(needle, at + 1)) {
    const std::size_t after = at + needle.size();
    // Rejects a longer name that merely begins with this one, such as `VIconButton` when looking
    // for `VIcon`.
    if (after < js.size() && is_ident(js[after]))
      continue;
    if (at == 0 || !is_ident(js[at - 1]))
      continue;
    std::size_t start = at;
    while (start > 0 && is_ident(js[start - 1]))
      --start;
    return std::string(js.substr(start, at - start));
  }
  return name;
}

}  // namespace

// Returns at the first sheet with missing declarations, so one call yields at most one warning
// even if several sheets were dropped. Sheets that cannot be read or are not valid UTF-8 are
// passed over.
std::optional<BuildWarning> scan_dropped_css_imports(std::string_view css, const fs::path& manifest_dir,
                                                     const fs::path& entry, const std::optional<std::string>& entry_source) {
  if (!text::is_valid_utf8(css))
    return std::nullopt;
  const std::string bundle = key_text(css);
  std::vector<fs::path> starts;
  if (entry_source) {
    // Takes string literals that look like relative paths, whether or not they belong to an
    // import, and resolves them against manifest_dir. Bare package names are ignored.
    for (const auto& span : live_source::js_lex::scan(*entry_source)) {
      if (span.kind != live_source::js_lex::SpanKind::Str)
        continue;
      const std::string_view body = std::string_view(*entry_source).substr(span.inner_start, span.inner_end - span.inner_start);
      if (body.starts_with("./") || body.starts_with("../"))
        starts.push_back(manifest_dir / body);
    }
  } else {
    starts.push_back(entry);
  }
  // Several starts often lie in the same package; removing duplicates keeps its sources from being
  // walked again.
  std::vector<fs::path> packages;
  for (const fs::path& start : starts) {
    if (auto package = package_folder(start, manifest_dir);
        package && std::find(packages.begin(), packages.end(), *package) == packages.end())
      packages.push_back(*package);
  }
  for (const fs::path& package : packages) {
    if (!is_uncovered(package))
      continue;
    for (const SideEffectImport& import : side_effect_imports(package)) {
      const fs::path sheet = import.source.parent_path() / import.specifier;
      const auto text = fs_util::read_file_or_none(sheet, kMaxFileBytes);
      if (!text || !text::is_valid_utf8(*text))
        continue;
      const std::vector<std::string> keys = declaration_keys(*text);
      // A sheet with fewer than three distinct declarations is not judged.
      if (keys.size() < 3)
        continue;
      // Keys are looked up as plain substrings of the whole bundle, so the same declaration under
      // another selector also counts as reached. With five keys and two found, the message says 2
      // of 5.
      const std::size_t reached = static_cast<std::size_t>(
          std::count_if(keys.begin(), keys.end(), [&](const std::string& k) { return bundle.find(k) != std::string::npos; }));
      // Only a complete match clears the sheet; a single missing key leads to the warning.
      if (reached == keys.size())
        continue;
      return BuildWarning{
          "css_import_dropped",
          fmt::format("`{}` is imported for its side effects, but only {} of its {} declarations reached the bundle "
                      "\u2014 so it was dropped and the styling it carries is absent. `{}/package.json` declares a "
                      "`sideEffects` field that does not cover the importing module, which tells the bundler a module "
                      "with no exported bindings can be removed, and a CSS-only import has none. The build is green and "
                      "the bundle is valid, so nothing else reports this. Import the stylesheet explicitly from "
                      "`build.entrySource:` instead \u2014 an import in the synthesised entry sits outside that package "
                      "and is never dropped.",
                      relative_text(sheet, manifest_dir), reached, keys.size(), relative_text(package, manifest_dir))};
    }
  }
  return std::nullopt;
}

// Accepts `"M12 2` and rejects `"Menu`. Offsets point at the quote and come out in ascending
// order, which the binary search in icon_component_draws_its_own_glyphs needs.
std::vector<std::size_t> svg_path_literal_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find("\"M"); at != std::string_view::npos; at = text.find("\"M", at + 2)) {
    if (at + 2 >= text.size())
      break;
    const char c = text[at + 2];
    if ((c >= '0' && c <= '9') || c == ' ' || c == '-' || c == '.')
      out.push_back(at);
  }
  return out;
}

// Looks for whole-word uses of the local name as well as its definition, so one use close to a
// path literal is enough. The exported name is translated first because minified code refers to
// the component by its short name.
bool icon_component_draws_its_own_glyphs(std::string_view js, const std::vector<std::string>& names) {
  if (!text::is_valid_utf8(js))
    return false;
  const std::vector<std::size_t> paths = svg_path_literal_offsets(js);
  if (paths.empty())
    return false;
  const auto near_path = [&](std::size_t position) {
    // Finds the first path at or after the start of the reach, then checks that it is not past the
    // end. For position 5000 that is an offset from 3976 to 6024. The condition keeps the unsigned
    // subtraction from wrapping when the position is below 1024.
    const auto it = std::lower_bound(paths.begin(), paths.end(), position >= kGlyphReach ? position - kGlyphReach : 0);
    return it != paths.end() && *it <= position + kGlyphReach;
  };
  for (const std::string& name : names) {
    const std::string local = local_name(js, name);
    // An empty search string would match at every position.
    if (local.empty())
      continue;
    for (std::size_t at = js.find(local); at != std::string_view::npos; at = js.find(local, at + 1)) {
      // Minified names can be a single letter, which without these boundary tests would be found
      // inside almost any other word.
      const bool starts = at == 0 || !is_ident(js[at - 1]);
      const bool ends = at + local.size() == js.size() || !is_ident(js[at + local.size()]);
      if (starts && ends && near_path(at))
        return true;
    }
  }
  return false;
}

// Works by elimination: each check below is a sign that glyphs come from somewhere, and the first
// one that holds ends the scan with no warning. The caller sets `skip` when the manifest declares
// fonts or stylesheets.
std::optional<BuildWarning> scan_missing_icon_source(std::string_view js, std::optional<std::string_view> css,
                                                     const std::vector<std::string>& scope, bool skip) {
  std::vector<std::string> icons;
  for (const std::string& name : scope) {
    if (is_icon_name(name))
      icons.push_back(name);
  }
  if (icons.empty() || skip)
    return std::nullopt;
  // Absent or invalid CSS becomes an empty view, so the CSS checks find nothing and the JS checks
  // decide.
  const std::string_view css_text = css && text::is_valid_utf8(*css) ? std::string_view(*css) : std::string_view();
  if (css_text.find("@font-face") != std::string_view::npos || css_text.find("--un-icon") != std::string_view::npos)
    return std::nullopt;
  for (std::string_view property : {"mask-image", "-webkit-mask-image", "background-image"}) {
    for (const std::string& value : declaration_values(css_text, property)) {
      if (value.find("data:image/svg+xml") != std::string::npos)
        return std::nullopt;
    }
  }
  // Forty path literals anywhere in the bundle are taken as a built-in icon set, however far they
  // are from the component. With 39 or fewer the proximity test decides.
  if (text::is_valid_utf8(js) && svg_path_literal_offsets(js).size() >= 40)
    return std::nullopt;
  if (icon_component_draws_its_own_glyphs(js, icons))
    return std::nullopt;
  // Shortens the list for the message to four names. This has to follow the proximity test, which
  // looks at all of them.
  icons.resize(std::min<std::size_t>(icons.size(), 4));
  return BuildWarning{
      "icon_source_not_bundled",
      fmt::format("`scope:` exposes an icon component ({}) but the bundle carries nothing to draw a glyph with \u2014 no "
                  "`@font-face`, no icon-preset output, no inline SVG, and the manifest declares no `fonts:` or "
                  "`stylesheets:`. An icon library's package ships the component and leaves the glyphs to the host app, "
                  "which loads them in its own `index.html`; that does not travel with a bundle, so every icon renders as "
                  "its ligature name or as nothing. Supply them one of three ways: `import` the icon package's CSS from "
                  "`build.entrySource:` (`@mdi/font/css/materialdesignicons.css` and friends \u2014 the build inlines "
                  "the face), declare the family in the manifest's `fonts:` block against a full URL, or for an UnoCSS "
                  "icon preset install the `@iconify-json/<collection>` via `build.extraPackages:` and name the classes "
                  "in `unocss.build.safelist:`. Ignore this if the component renders an SVG it is passed rather than one "
                  "it owns.",
                  text::join(icons, ", "))};
}

// Works backwards from each quoted package name: over blanks to `from`, over clause characters to
// `import`, then looks for a name outside the braces. For `import V,{ref as r}from"vue"` the text
// outside is ` V,`, whose piece `V` is a default import.
std::optional<BuildWarning> scan_external_default_imports(std::string_view js,
                                                          const std::vector<std::string>& overridden_specifiers) {
  const std::string_view window = js.substr(0, std::min(js.size(), kDefaultImportWindow));
  const auto is_blank = [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
  // Quotes and semicolons are not in this set, so the backward walk stops at the end of a
  // preceding statement or string.
  const auto is_clause = [](char c) {
    return is_ident(c) || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '(' || c == '*' || c == ',' ||
           c == '{' || c == '}';
  };
  std::vector<std::string> found;
  for (std::string_view package : kNoDefaultPackages) {
    bool recorded = false;
    for (char quote : {'"', '\''}) {
      const std::string needle = quote + std::string(package) + quote;
      // `recorded` also ends the search for the other quote style, so a package is listed once
      // however many imports it has.
      for (std::size_t at = window.find(needle); !recorded && at != std::string_view::npos;
           at = window.find(needle, at + 1)) {
        std::size_t i = at;
        while (i > 0 && is_blank(window[i - 1]))
          --i;
        // The length test comes first because `i - 4` would wrap near the start of the window. The
        // last test rejects identifiers that merely end in `from`.
        if (i < 4 || window.substr(i - 4, 4) != "from" || (i > 4 && is_ident(window[i - 5])))
          continue;
        const std::size_t from = i - 4;
        std::size_t start = from;
        while (start > 0 && is_clause(window[start - 1]))
          --start;
        const std::string_view region = window.substr(start, from - start);
        std::size_t import_at = std::string_view::npos;
        // The region may reach back into earlier code, so the last whole-word `import` is kept,
        // being the closest to `from`. A re-export such as `export {x} from "vue"` has none and is
        // skipped.
        for (std::size_t p = region.find("import"); p != std::string_view::npos; p = region.find("import", p + 1)) {
          const bool left = p == 0 || !is_ident(region[p - 1]);
          const bool right = p + 6 == region.size() || !is_ident(region[p + 6]);
          if (left && right)
            import_at = p;
        }
        if (import_at == std::string_view::npos)
          continue;
        const std::string_view clause = region.substr(import_at + 6);
        if (clause.empty())
          continue;
        std::string outside;
        // Collects the text outside braces, since names inside them are named bindings. Clamping
        // at zero keeps a stray closing brace from hiding the text after it.
        int depth = 0;
        for (char c : clause) {
          if (c == '{')
            ++depth;
          else if (c == '}')
            depth = std::max(0, depth - 1);
          else if (depth == 0)
            outside += c;
        }
        bool has_default = false;
        for (std::string_view piece : text::split(outside, ",")) {
          std::size_t b = 0, e = piece.size();
          while (b < e && is_blank(piece[b]))
            ++b;
          while (e > b && is_blank(piece[e - 1]))
            --e;
          // A piece starting with `*` is a namespace import, which needs no default export. Any
          // other non-blank piece is a default binding.
          if (e > b && piece[b] != '*')
            has_default = true;
        }
        if (has_default) {
          found.emplace_back(package);
          recorded = true;
        }
      }
    }
  }
  // Compares whole specifiers, so an override of `wouter` leaves `wouter/memory-location` in the
  // list.
  std::erase_if(found, [&](const std::string& p) {
    return std::find(overridden_specifiers.begin(), overridden_specifiers.end(), p) != overridden_specifiers.end();
  });
  if (found.empty())
    return std::nullopt;
  std::string list;
  for (const std::string& p : found)
    list += (list.empty() ? "`" : ", `") + p + "`";
  const bool one = found.size() == 1;
  // The doubled braces in the text are fmt escapes and print as single ones.
  return BuildWarning{
      "external_default_import",
      fmt::format("The bundle takes a default import from {} \u2014 {} the canvas {} to a module that exports no "
                  "`default`. The canvas loads the bundle as an ES module, so it fails at load with \"The requested "
                  "module 'vue' does not provide an export named 'default'\" and no component renders. {} named "
                  "bindings only. Find the import \u2014 it is usually in the repo's own source \u2014 and make it a "
                  "named import (`import {{ ref }} from 'vue'`) or a namespace import (`import * as vue from 'vue'`).",
                  list, one ? "a package" : "packages", one ? "resolves" : "resolve", one ? "It exports" : "They export")};
}

// The warnings are independent: one scan finding something does not stop the next, so a bundle can
// collect several.
std::vector<BuildWarning> scan_manifest_aware_warnings(const ManifestScanInputs& in) {
  std::vector<BuildWarning> out;
  if (in.scope.empty() && !in.scope_namespace) {
    std::vector<std::string> components;
    for (const std::string& name : in.exports) {
      // A leading ASCII capital is the whole test, so an exported constant such as `VERSION` is
      // counted too.
      if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z')
        components.push_back(name);
    }
    if (!components.empty()) {
      std::string list;
      for (std::size_t i = 0; i < std::min<std::size_t>(components.size(), 6); ++i)
        list += (i ? ", `" : "`") + components[i] + "`";
      // Eight components give six names followed by "and 2 more"; the count in the message is
      // still the full eight.
      const std::string more =
          components.size() > 6 ? fmt::format(", \u2026 and {} more", components.size() - 6) : std::string();
      out.push_back({"scope_empty",
                     fmt::format("The bundle exports {} name(s) that look like components, and the manifest's "
                                 "`scope:` block is empty, so none of them can be used. Only the names in `scope:` (or "
                                 "a `scopeNamespace:` alias) reach a state's render scope \u2014 a name the bundle "
                                 "merely exports is an undefined variable at render time, which is a blank frame with a "
                                 "`ReferenceError` in the frame console. The build itself is fine. Copy the components "
                                 "you want to expose into `scope:`; the full list is written beside the YAML as "
                                 "`_design-systems/<slug>.exports.txt`. Exports: {}{}.",
                                 components.size(), list, more)});
    }
  }
  if (in.css) {
    if (auto w = scan_missing_font_faces(*in.css, in.manifest_dir, in.font_families, in.has_stylesheets))
      out.push_back(std::move(*w));
  }
  // Runs even without CSS, because glyphs may be drawn from the JS alone. Declared fonts or
  // stylesheets switch it off, as they can supply glyphs from outside the bundle.
  if (auto w = scan_missing_icon_source(in.js, in.css, in.scope, !in.font_families.empty() || in.has_stylesheets))
    out.push_back(std::move(*w));
  if (in.css) {
    if (auto w = scan_dropped_css_imports(*in.css, in.manifest_dir, in.entry, in.entry_source))
      out.push_back(std::move(*w));
  }
  return out;
}

}  // namespace vellumtide::importer::bundler
