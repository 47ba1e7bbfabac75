/*
 * Inspects the CSS of a finished build, and for one check its JS, for signs that styling was lost
 * on the way. check_tailwind_output returns an error when Tailwind left no CSS or directives
 * survived; scan_css_warnings collects milder findings about empty CSS, undeclared custom
 * properties and class names without rules. Both rest on text searches with checks of the
 * neighbouring characters, not on a CSS or JS parser, which is why the milder findings need a
 * minimum count and a share before they are reported. CSS that is not valid UTF-8 draws no finding
 * from either.
 */
#include "core/importer/diagnostics/css_scans.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/importer/diagnostics/scan_text.hpp"

namespace vellumtide::importer::bundler {

namespace {


// ASCII letters and digits only. `_` and `-` are left to the callers, which differ in whether they
// accept them.
bool is_word(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Returns text.size() when only blanks remain, so callers have to check the bound before they read
// the character.
std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && scan_text::is_css_blank(text[i]))
    ++i;
  return i;
}

// White space is removed first, so any spacing after `@import` matches. The closing quote is part
// of the search, which keeps `@import "tailwindcss/theme"` out.
bool imports_tailwind(std::string_view text) {
  const std::string compact = text::without_white_space(text);
  return has(compact, "@import\"tailwindcss\"") || has(compact, "@import'tailwindcss'");
}

// Takes the names by value because it sorts them. Eleven names give the first eight in byte order
// and then `, +3 more`.
std::string listed(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::vector<std::string> shown(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(8, names.size())));
  std::string out = text::join(shown, ", ");
  if (names.size() > 8)
    out += fmt::format(", +{} more", names.size() - 8);
  return out;
}

constexpr std::string_view kCssEmpty =
    "The build emitted no CSS at all, so every component will render with browser default styling. If this design "
    "system's styling lives in a global stylesheet the entry never imports, name it in the top-level "
    "`cssEngineImports:` key (a repo-relative path, alongside `cssEngine:` rather than inside `build:` \u2014 it is "
    "prepended to the entry regardless of whether `cssEngine:` is set) or import it from a `build.frameSource:` "
    "wrapper. If it comes from a utility framework, declare `tailwind.build:` or `unocss.build:`. This warning does not "
    "fire for a runtime CSS-in-JS engine, where 0 bytes is correct.";

bool is_class_char(char c) {
  static constexpr std::string_view kExtra = "!#%(),-./:[]_";
  return is_word(c) || kExtra.find(c) != std::string_view::npos;
}

// Splits a class string at blanks and judges each piece by itself. `btn p-1.5 -mt-2 x` adds `btn`
// and `p-1.5`; `-mt-2` starts with a hyphen and `x` is too short.
void add_class_names(std::string_view body, std::set<std::string>& out) {
  std::size_t i = 0;
  while (i < body.size()) {
    i = skip_blanks(body, i);
    std::size_t end = i;
    while (end < body.size() && !scan_text::is_css_blank(body[end]))
      ++end;
    const std::string_view piece = body.substr(i, end - i);
    // The size test has to come first: after trailing blanks the piece is empty, and piece[0]
    // would be out of range.
    const bool ok = piece.size() >= 2 && piece.size() <= 64 &&
                    ((piece[0] >= 'a' && piece[0] <= 'z') || (piece[0] >= 'A' && piece[0] <= 'Z') || piece[0] == '_') &&
                    std::all_of(piece.begin(), piece.end(), is_class_char);
    if (ok)
      out.emplace(piece);
    i = end;
  }
}

// The class string after one `class` / `className` key at `after` (just past
// the key), if the occurrence has one.
void read_class_occurrence(std::string_view js, std::size_t after, std::set<std::string>& out) {
  const std::size_t next = after + (js.size() - after - text::trim_start(js.substr(after)).size());
  if (next >= js.size() || (js[next] != ':' && js[next] != '='))
    return;
  // Limits how far the code between the key and its string may stretch. A cut inside a UTF-8
  // character is moved back to that character's first byte.
  std::size_t window_end = std::min(js.size(), after + 64);
  while (window_end > after && window_end < js.size() && (static_cast<unsigned char>(js[window_end]) & 0xC0) == 0x80)
    --window_end;
  std::size_t i = skip_blanks(js.substr(0, window_end), after);
  if (i < window_end && (js[i] == ':' || js[i] == '='))
    ++i;
  // Steps over openings until a double-quoted string appears. `className:cn(["btn p-2",x])` passes
  // `cn`, `(` and `[` and then reads `btn p-2`. A call without `[`, as in `cn("btn")`, ends the
  // walk, and so does the second `=` of a comparison.
  while (true) {
    i = skip_blanks(js.substr(0, window_end), i);
    if (i >= window_end)
      return;
    const char c = js[i];
    if (c == '[') {
      ++i;
      continue;
    }
    if (c == '"') {
      // The closing quote is searched beyond the window, since a class string may run past it; the
      // string itself may have at most 1024 bytes. Only the first string of an array is read.
      const std::size_t close = js.find('"', i + 1);
      if (close == std::string_view::npos || close - (i + 1) > 1024)
        return;
      add_class_names(js.substr(i + 1, close - i - 1), out);
      return;
    }
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$') {
      while (i < window_end && (is_word(js[i]) || js[i] == '$' || js[i] == '.' || js[i] == '_'))
        ++i;
      if (i >= window_end || js[i] != '(')
        return;
      i = skip_blanks(js.substr(0, window_end), i + 1);
      if (i >= window_end || js[i] != '[')
        return;
      ++i;
      continue;
    }
    return;
  }
}

std::set<std::string> applied_class_names(std::string_view js) {
  std::set<std::string> out;
  // `class` is also found inside `className`, but there an `N` follows instead of `:` or `=` and
  // the occurrence is dropped, so the longer key needs its own pass.
  for (std::string_view key : {std::string_view("class"), std::string_view("className")}) {
    for (std::size_t at = js.find(key); at != std::string_view::npos; at = js.find(key, at + key.size())) {
      if (at > 0 && (is_word(js[at - 1]) || js[at - 1] == '$' || js[at - 1] == '_'))
        continue;
      read_class_occurrence(js, at + key.size(), out);
    }
  }
  return out;
}

std::optional<BuildWarning> scan_class_coverage(std::string_view js, std::string_view css) {
  const std::set<std::string> names = applied_class_names(js);
  // Too few names to judge by. The test also rules out a division by zero below.
  if (names.size() < 6)
    return std::nullopt;
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (!css_defines_class(css, name))
      missing.push_back(name);
  }
  const std::size_t defined = names.size() - missing.size();
  // Integer division rounds down: 5 of 10 gives 50 and is reported, 6 of 10 gives 60 and is not,
  // and 51 of 101 still gives 50.
  if (defined * 100 / names.size() > 50)
    return std::nullopt;
  return BuildWarning{
      "css_class_coverage",
      fmt::format("The build emitted only {} bytes of CSS, and of the {} distinct class names the components apply it "
                  "defines {}. Most of what they reference resolves to no rule at all. Missing: {}. Usually a utility "
                  "framework that was never wired into the build (`tailwind.build:` / `unocss.build:`, or \u2014 when "
                  "the config lives in a workspace package or the repo pins its own UnoCSS major \u2014 the repo's own "
                  "plugin call in `build.pluginsSource:`) or a global stylesheet the entry does not import (the "
                  "top-level `cssEngineImports:` key).",
                  css.size(), names.size(), defined, listed(missing))};
}

}  // namespace

bool css_has_tailwind_preflight(std::string_view css) {
  return text::is_valid_utf8(css) && (has(css, "box-sizing:border-box") || has(css, "box-sizing: border-box"));
}

bool css_has_unprocessed_tailwind_directive(std::string_view css, TailwindMode mode) {
  if (mode == TailwindMode::None || !text::is_valid_utf8(css))
    return false;
  return mode == TailwindMode::V3 ? has(css, "@tailwind") : imports_tailwind(css);
}

std::vector<std::string> scan_unprocessed_tailwind_directives(std::string_view css) {
  std::vector<std::string> out;
  if (!text::is_valid_utf8(css))
    return out;
  for (std::string_view directive : {"@tailwind", "@apply", "@theme", "@utility", "@custom-variant"}) {
    if (has(css, directive))
      out.emplace_back(directive);
  }
  // The label is the same whichever quotes the CSS used. check_tailwind_output filters by this
  // exact text, so both must change together.
  if (imports_tailwind(css))
    out.emplace_back("@import \"tailwindcss\"");
  return out;
}

// Works in two steps. With a Tailwind mode set, it first asks whether Tailwind ran at all; then,
// with or without a mode, whether directives are left that a browser ignores. Absent CSS without a
// mode is no error here and is left to scan_css_warnings.
std::optional<ImportError> check_tailwind_output(const std::optional<std::string>& css, TailwindMode mode,
                                                 const std::filesystem::path& build_log) {
  const bool tailwind = mode != TailwindMode::None;
  if (tailwind) {
    // Stays empty when the preflight reset is present, even if the entry directive still occurs in
    // the text, because the reset is taken as proof that Tailwind ran.
    std::optional<std::string_view> reason;
    if (!css)
      reason =
          "the build emitted 0 bytes of CSS. The entry directives are injected automatically, so even a zero-match "
          "content scan would still emit Tailwind's preflight reset \u2014 an empty result means Tailwind never ran";
    else if (!css_has_tailwind_preflight(*css) && css_has_unprocessed_tailwind_directive(*css, mode))
      reason =
          "the build emitted CSS that still contains the unexpanded Tailwind entry directive \u2014 Tailwind never "
          "processed the entry, so only the inlined plain CSS (e.g. token variables from `globalsCss`) survived and "
          "every utility class is missing";
    if (reason)
      return ImportError(
          "Tailwind build produced no utility CSS",
          fmt::format("`tailwind.build.mode` is `{}` but {}. Usual causes: Vite didn't pick up the scratch "
                      "`postcss.config.js` (it searches from the repo `root`, so a monorepo whose postcss config isn't "
                      "at the repo root, or has none there, misses it); the tailwind config failed to load (the "
                      "generated wrapper `_vellumtide_tailwind.config.ts` imports the user config, which imports an "
                      "unbuilt workspace package \u2014 check build.log for a jiti/resolve error); or the content globs "
                      "resolved to a tree with no source files.",
                      mode == TailwindMode::V3 ? "v3" : "v4", *reason),
          "For v3: confirm `tailwind.build.content` points at the package's real source (e.g. "
          "`packages/ui/src/**/*.{ts,tsx}`, resolved relative to the vellumtide.yaml dir) and that the user's tailwind "
          "config loads without a workspace-package error. For v4: confirm the `@source` globs / globalsCss reach the "
          "components.",
          build_log);
  }
  if (!css)
    return std::nullopt;
  std::vector<std::string> directives = scan_unprocessed_tailwind_directives(*css);
  // The entry directives were judged above; left in the list, they would raise this error even for
  // CSS that has the preflight reset. Without a mode they stay in and count.
  if (tailwind)
    std::erase_if(directives, [](const std::string& d) { return d == "@tailwind" || d == "@import \"tailwindcss\""; });
  if (directives.empty())
    return std::nullopt;
  return ImportError(
      "CSS shipped unprocessed Tailwind directives",
      fmt::format("The built CSS still contains raw Tailwind directives ({}) that the browser ignores, so the "
                  "components render unstyled. {}",
                  text::join(directives, ", "),
                  tailwind ? "Tailwind ran but left these directives unexpanded \u2014 usually a CSS file outside the "
                             "configured content / `@source` globs, or an `@apply` against a utility that wasn't "
                             "generated."
                           : "No `tailwind:` block is configured, so the build never ran Tailwind \u2014 the directives "
                             "passed straight through."),
      tailwind ? "Confirm the file carrying these directives is reached by your Tailwind content globs "
                 "(`--tailwind-config` for v3) / `@source` globs (v4)."
               : "Re-import with `--tailwind v3|v4 --tailwind-css <repo-relative globals.css>` (v4 auto-detects "
                 "content; v3 also needs `--tailwind-config <path>`) so the build compiles your utilities.",
      build_log);
}

std::vector<BuildWarning> scan_css_warnings(std::string_view js, const std::optional<std::string>& css,
                                            bool runtime_engine) {
  std::vector<BuildWarning> out;
  if (!css) {
    if (!runtime_engine)
      out.push_back({"css_empty", std::string(kCssEmpty)});
    return out;
  }
  if (!text::is_valid_utf8(*css))
    return out;
  if (auto w = scan_undefined_custom_properties(*css))
    out.push_back(std::move(*w));
  // Class coverage is examined only for CSS of up to 4096 bytes; larger output is not compared
  // with the class names.
  if (css->size() <= 4096 && text::is_valid_utf8(js)) {
    if (auto w = scan_class_coverage(js, *css))
      out.push_back(std::move(*w));
  }
  return out;
}

std::optional<BuildWarning> scan_undefined_custom_properties(std::string_view css) {
  std::set<std::string> declared;
  for (std::size_t p = css.find("--"); p != std::string_view::npos;) {
    std::size_t resume = p + 2;
    // The character before `--` tells a declaration from other uses. `(` marks `var(--x)`, and a
    // letter or digit marks a name like `.btn--primary:hover`, which would otherwise count as
    // declaring `--primary`.
    const bool candidate = p == 0 || !(is_word(css[p - 1]) || css[p - 1] == '(' || css[p - 1] == '-' || css[p - 1] == '_');
    if (candidate) {
      std::size_t end = p + 2;
      while (end < css.size() && (is_word(css[end]) || css[end] == '-' || css[end] == '_'))
        ++end;
      if (end > p + 2 && end < css.size()) {
        if (const std::size_t after = skip_blanks(css, end); after < css.size() && css[after] == ':')
          declared.emplace(css.substr(p, end - p));
      }
      resume = std::max(end, p + 2);
    }
    p = css.find("--", resume);
  }
  // The total includes references with a fallback, while the undefined list below takes only names
  // with a bare `var(--x)`. That list is a subset of the total, so the percentage cannot pass 100.
  const std::set<std::string> referenced = collect_var_refs(css, false);
  if (referenced.size() < 4)
    return std::nullopt;
  std::vector<std::string> undefined;
  for (const std::string& name : collect_var_refs(css, true)) {
    if (!declared.contains(name))
      undefined.push_back(name);
  }
  if (undefined.empty())
    return std::nullopt;
  // 2 of 6 gives 33 and is reported; 1 of 4 gives 25 and is not.
  const std::size_t percent = undefined.size() * 100 / referenced.size();
  if (percent < 33)
    return std::nullopt;
  return BuildWarning{
      "css_undefined_custom_properties",
      fmt::format("{}% of the CSS custom properties the bundle's own stylesheet references ({} of {}) are declared "
                  "nowhere in it, so they compute to nothing \u2014 a rule like `background-color: var(--primary)` "
                  "applies and paints no colour. Undefined: {}. Usually the stylesheet that declares them is not part "
                  "of the entry; name it in the top-level `cssEngineImports:` key or import it from a "
                  "`build.frameSource:` wrapper. Ignore this if a provider installed via `build.frameInstall:` writes "
                  "them at runtime.",
                  percent, undefined.size(), referenced.size(), listed(undefined))};
}

// Returns the values given to one property, in text order, with the offset of the property name.
// For `color`, `a{color: red !IMPORTANT}` gives offset 2 and `red`. A last value without `;` or
// `}` runs to the end of the text.
std::vector<std::pair<std::size_t, std::string>> declaration_values_indexed(std::string_view css,
                                                                            std::string_view property) {
  std::vector<std::pair<std::size_t, std::string>> out;
  // An empty property would be found again at the same position with a step of zero, so the loop
  // below would never end.
  if (property.empty())
    return out;
  for (std::size_t p = css.find(property); p != std::string_view::npos; p = css.find(property, p + property.size())) {
    // Keeps `color` from matching inside `background-color` or `--color`; the colon test below
    // rejects longer names such as `color-scheme`.
    if (p > 0 && (is_word(css[p - 1]) || css[p - 1] == '-' || css[p - 1] == '_'))
      continue;
    const std::size_t colon = skip_blanks(css, p + property.size());
    if (colon >= css.size() || css[colon] != ':')
      continue;
    const std::size_t end = css.find_first_of(";}", colon + 1);
    std::string_view value = text::trim(css.substr(colon + 1, end == std::string_view::npos ? std::string_view::npos : end - colon - 1));
    if (const std::size_t important = text::ascii_lower(value).rfind("!important"); important != std::string::npos)
      value = text::trim_end(value.substr(0, important));
    out.emplace_back(p, std::string(value));
  }
  return out;
}

std::vector<std::string> declaration_values(std::string_view css, std::string_view property) {
  std::vector<std::string> out;
  for (auto& [position, value] : declaration_values_indexed(css, property))
    out.push_back(std::move(value));
  return out;
}

// The search resumes right after `var(`, not after the closing parenthesis, so the nested
// `var(--a, var(--b))` yields both names.
std::set<std::string> collect_var_refs(std::string_view css, bool only_without_fallback) {
  std::set<std::string> out;
  for (std::size_t at = css.find("var("); at != std::string_view::npos; at = css.find("var(", at + 4)) {
    const std::size_t start = skip_blanks(css, at + 4);
    std::size_t end = start;
    while (end < css.size() && (is_word(css[end]) || css[end] == '-' || css[end] == '_'))
      ++end;
    const std::string_view name = css.substr(start, end - start);
    if (name.size() < 3 || !name.starts_with("--"))
      continue;
    // `var(--a)` passes and `var(--a, red)` is dropped. A name used both ways is still collected
    // through its bare use.
    if (only_without_fallback) {
      const std::size_t next = skip_blanks(css, end);
      if (next >= css.size() || css[next] != ')')
        continue;
    }
    out.emplace(name);
  }
  return out;
}

// Searches for the class as a stylesheet writes it, with a backslash before special characters:
// `md:p-4` becomes `.md\:p-4`. An unescaped search would miss such rules.
bool css_defines_class(std::string_view css, std::string_view class_name) {
  std::string selector = ".";
  for (char c : class_name) {
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;  // one backslash per character
    if (!(is_word(c) || c == '_' || c == '-' || continuation))
      selector += '\\';
    selector += c;
  }
  for (std::size_t at = css.find(selector); at != std::string_view::npos; at = css.find(selector, at + 1)) {
    const std::size_t after = at + selector.size();
    if (after == css.size())
      return true;
    const char c = css[after];
    // The name has to end here. `.p-1` must not be satisfied by `.p-12` or by the escaped
    // `.p-1\.5`, hence the backslash in the test.
    if (!(is_word(c) || c == '-' || c == '\\' || c == '_'))
      return true;
  }
  return false;
}

}  // namespace vellumtide::importer::bundler
