/*
 * Builds starter YAML by filling ⟦mark⟧ slots in fixed text. Each public function gathers a map
 * from slot names to text, turns user strings into finished scalars with yaml_string, and hands
 * the map and a template to fill, which copies the text across in one pass. The CSS starter works
 * on two levels: components_block fills one fragment per accepted component, and the joined result
 * is a single value in the outer template. A template and the function that fills it must change
 * together, because a slot without a map entry makes fill throw.
 */
#include "core/checks/design_system_templates.hpp"

#include <map>

#include <fmt/format.h>

#include "core/base/build_settings.hpp"
#include "core/manifest/manifest_scalars.hpp"

namespace vellumtide::design_system_templates {
namespace {

using Marks = std::map<std::string_view, std::string, std::less<>>;

// Fills every ⟦mark⟧ in one pass, so a user value that happens to hold a
// mark's text is never filled in turn.
std::string fill(std::string_view text, const Marks& marks) {
  // The brackets take several bytes each in UTF-8, so offsets move by kOpen.size() and
  // kClose.size(), not by one. For "name: ⟦name⟧", open is 6, close is 13, the mark is the 4 bytes
  // from 9, and scanning resumes at 16.
  constexpr std::string_view kOpen = "⟦";
  constexpr std::string_view kClose = "⟧";
  std::string out;
  out.reserve(text.size() + 256);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(kOpen, at);
    if (open == std::string_view::npos)
      break;
    const std::size_t close = text.find(kClose, open);
    const std::string_view mark = text.substr(open + kOpen.size(), close - open - kOpen.size());
    out.append(text.substr(at, open - at));
    // at() throws std::out_of_range for a mark with no entry, so a misspelt slot ends the call
    // instead of leaving a bracketed name in the result. Map entries that no slot uses are
    // ignored.
    out += marks.at(mark);
    at = close + kClose.size();
  }
  // Copies the tail after the last mark, or the whole text when it holds no mark.
  out.append(text.substr(std::min(at, text.size())));
  return out;
}

// The match is exact and case-sensitive, so "Vue" or an empty framework gets the React wording.
bool is_vue(std::string_view framework) { return framework == "vue"; }

// Explicit ranges keep the answer independent of the locale. They also accept a negative char,
// such as a byte of a UTF-8 letter where char is signed, which std::isalpha does not.
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// True for empty text, so both callers test for emptiness themselves.
bool all_of(std::string_view text, bool (*accept)(char)) {
  for (char c : text) {
    if (!accept(c))
      return false;
  }
  return true;
}

// What a YAML 1.2 core-schema reader takes for something other than a
// string when written plain.
bool reads_as_non_string(std::string_view text) {
  return live_source::manifest::resolve_core(text).kind != live_source::manifest::Resolved::Kind::String;
}

// Leaves out the space, ':', '#', quotes, brackets and line breaks, with which a value could turn
// into a key, a comment or another line. '@' is accepted here, but yaml_string refuses it in first
// place, where YAML reserves it.
bool is_plain_char(char c) {
  return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '/' || c == '_' || c == '@';
}

// JSON's escapes are also valid in a YAML double-quoted scalar. A line break becomes a backslash
// and a letter, so the value stays on the line of its slot whatever the indentation there.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

// This narrow form lets components_block put the name into a tag pair without escaping markup.
// "Card2" passes; "card", "2Col" and "Card.Header" do not.
bool is_component_name(std::string_view name) {
  return !name.empty() && name.front() >= 'A' && name.front() <= 'Z' &&
         all_of(name, [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c); });
}

// Both entries come from one constant, so the host named in the prose and the one in the example
// URL agree.
Marks cdn_marks() {
  return {{"cdn", std::string(build_settings::kEsmCdnHost)},
          {"cdn-base", fmt::format("https://{}", build_settings::kEsmCdnHost)}};
}

// The text starts right after the opening parenthesis, so the output begins with '#' and not with
// a blank line. Unused lists and maps are written as [] and {}, because a bare key would read as
// null.
constexpr std::string_view kNone = R"yaml(# Design system with no external module. Native HTML tags (div, button,
# input, …) are always available ⟦runtime-phrase⟧ — add entries to `components`
# to surface them with authored snippets and prop schemas in the editor.
# Use this starter for plain HTML, CSS-only libraries (load via
# `stylesheets`), or a tokens-and-snippets-only design language.

name: ⟦name⟧
source:
  none: true

# Global stylesheets loaded into each preview iframe's <head>. Point these at
# your hosted CSS if you're building on a CSS-only framework.
stylesheets: []

# Raw CSS injected into each preview iframe's <head>:
globalCss: ""

tokens:
  colors: {}
  spacing: {}
  radii: {}

# Prop schema used for elements not listed in `components`. A starting
# point that keeps className/style available on every tag.
fallbackProps:
  - name: children
    type: expression
    label: Content
  - name: className
    type: string
    label: Class Name
  - name: style
    type: expression
    label: Style Object

components: []
)yaml";

// The name, package and version slots have no quotes around them, since yaml_string adds quotes
// where needed and a second pair would corrupt the value. Multi-line values go in without added
// indentation or '#', so the header and engine note bring their own on each line. <pkg> and
// <version> pass through unchanged, as fill looks only for the ⟦ ⟧ brackets.
constexpr std::string_view kNpm = R"yaml(⟦header⟧
#
# === When things break: common ⟦cdn⟧ failure modes and how to fix them ===
#
# "doesn't provide an export named: 'X'"
#     The library (or a transitive dep) uses CJS `Object.defineProperty`
#     re-exports that ⟦cdn⟧'s static analyzer can't see. Add the owning
#     package to `source.external` below, then register an importmap entry
#     in `index.html` pointing at
#     `⟦cdn-base⟧/<pkg>@<version>⟦query⟧`.
#     ⟦cdn⟧ will synthesize the named export from the default. See
#     `convex/builtin/antDesign` for a working three-package example.
#
# "Named export(s) not found in <pkg>: X"
#     The name you put in `scope` isn't an export of the package. If it
#     only exists on the default export, use `scope: ["default as X"]` to
#     alias the default.
#
# "404 Not Found" on an ⟦cdn⟧ URL
#     Check `source.version`. For a bad transitive, pin via `deps`.
#
# Libraries whose peer versions ⟦cdn⟧ picks incorrectly (e.g. Mantine →
# @mantine/hooks, Chakra v3 → @emotion/is-prop-valid): pin via `deps`.

name: ⟦name⟧
source:
  npm: ⟦package⟧
  version: ⟦version⟧
  # Pin peer-dep versions so ⟦cdn⟧ resolves them correctly.
  # deps:
  #   "@some/peer": "^1.2.3"
  # Packages to emit as bare-specifier imports so the host importmap can
  # catch them. Use this alongside an importmap entry with `?exports=…` to
  # work around the CJS→ESM named-export gap (see above).
  # external: []
  # Subpaths can be appended directly to `npm` (e.g. "@mui/material/styles").

# Named exports from the package to expose as components. Use "default as
# Button" syntax to alias the default export; "Foo as Bar" to rename a named
# export.
scope: []

# Secondary npm modules loaded into the same component scope. Typical use:
# icon packs or subpath entry points that ship separately from the main
# package.
#
# additionalModules:
#   - npm: "@radix-ui/react-icons"
#     version: "^1.3.0"
#     scope: [HeartIcon, StarIcon]
#     # scopeNamespace: Icons

# Root-level provider chain. Each entry wraps the next one's output; the last
# one wraps `children`. Use `siblings` for side-effect components that
# must live inside a provider but don't compose as a wrapper (MUI's
# CssBaseline, Chakra's ColorModeScript).
# providers:
#   - import: ThemeProvider
#     props: {}
#     siblings:
#       - import: CssBaseline
#   - import: ToastProvider
#     props: {}

⟦engine-note⟧

# Global stylesheets loaded into each preview iframe's <head>:
stylesheets: []

# Font families loaded into each preview iframe. CSS URLs (Google Fonts,
# Fontshare) emit as <link rel="stylesheet">; direct font files emit as
# @font-face rules.
# fonts:
#   - family: Inter
#     url: "⟦font-url⟧"

# Raw CSS injected into each preview iframe's <head>:
globalCss: ""

# Tailwind Play CDN runs inside the preview iframe — preflight and utilities
# work naturally, nothing leaks into the editor.
tailwind:
  render:
    enabled: false

tokens:
  colors: {}
  spacing: {}
  radii: {}

components: []
)yaml";

// The last line has no newline because the slot's own line in kNpm supplies it. The Vue header and
// both engine notes follow the same rule.
constexpr std::string_view kNpmHeaderReact =
    "# Design system configuration for an npm-published component library.\n"
    "# The package must be ESM-compatible and work with React 19.";
constexpr std::string_view kNpmHeaderVue =
    "# Design system configuration for an npm-published component library.\n"
    "# The package must export Vue 3 components and ship as ESM.";

// Each line starts with '#', the styleCache example included, so the generated file declares no
// engine until the user uncomments it.
constexpr std::string_view kEngineNoteReact = R"yaml(# Optional. Each design system renders in its own sandboxed iframe, so a
# CSS-in-JS library's styles land in that frame and render correctly with no
# config. Declaring an engine is an optimisation: it externalises that engine
# so this library and any additionalModules share one instance (same theme/
# cache). Supported engines:
#
#   kind: emotion           — Chakra, MUI, Mantine, Theme UI, Joy UI
#   kind: antd-cssinjs      — Ant Design
#   kind: griffel           — Fluent UI v9
#   kind: styled-components — Grommet, Primer, older styled ecosystems
#   kind: styletron         — Base Web
# styleCache:
#   kind: emotion)yaml";

constexpr std::string_view kEngineNoteVue = R"yaml(# Vue libraries that ship scoped styles or single-file-component <style>
# blocks work without extra configuration. For libraries that inject
# global stylesheets at runtime, load them via the `stylesheets:` list
# below instead.)yaml";

// Inserted without yaml_string, inside the double quotes that kNpm's font example already has, so
// it must hold no double quote or backslash.
constexpr std::string_view kFontUrl = "https://fonts.googleapis.com/css2?family=Inter:wght@400;500;600&display=swap";

// The components-block slot stands at column 0, so its value must bring its own indentation,
// whether it is a run of entries or the empty list.
constexpr std::string_view kCss = R"yaml(# Design system backed by a plain CSS stylesheet. The resolver synthesises
# ⟦wrapper-phrase⟧ per entry in `components` that has a `cssMapping`:
# it renders the mapped HTML tag, merges `defaultClass` + variant classes +
# any user-supplied className, and spreads every other prop as an HTML
# attribute. Components without a `cssMapping` fall through to native HTML.
#
# Each variant entry is either:
#   - a string → boolean-style: a truthy prop adds the class
#       variants: { dismissible: "alert-dismissible" }
#   - a map    → enum-style: the prop value indexes into the class map
#       variants: { variant: { primary: "btn-primary", ghost: "btn-ghost" } }
# Prop names referenced in `variants` should appear in `props` with
# matching `options` so the Properties panel surfaces the right editor.

name: ⟦name⟧
source:
  css: true

# Stylesheet loaded into every preview iframe's <head>. Add more below if
# your kit splits into multiple files (utilities.css, icons.css, …).
stylesheets:
  - ⟦stylesheet⟧

# Raw CSS injected into each preview iframe's <head>:
globalCss: ""

tokens:
  colors: {}
  spacing: {}
  radii: {}

# Prop schema used for elements not listed in `components`. Keeps className
# and style editable on every tag by default.
fallbackProps:
  - name: children
    type: expression
    label: Content
  - name: className
    type: string
    label: Class Name
  - name: style
    type: expression
    label: Style Object

components:
⟦components-block⟧
)yaml";

// The two leading spaces put the entry under `components:`. The component mark occurs twice and
// both places get the same scalar. There is no final newline, as components_block puts one between
// entries.
constexpr std::string_view kCssComponent = R"yaml(  - label: ⟦component⟧
    tagName: ⟦component⟧
    category: Components
    snippet: ⟦snippet⟧
    props: []
    cssMapping:
      # Fill these in: the HTML tag this component renders as, the class
      # that's always applied, and any variant mappings tied to props.
      tag: div
      defaultClass: ""
      # variants:
      #   variant:
      #     primary: btn-primary
      #     secondary: btn-secondary
      # slots:
      #   - name: Header
      #     tag: header
      #     className: card-header)yaml";

// For {"Card", "my-btn"} only the Card entry is produced. When no name is accepted, "  []" keeps
// `components` an empty list, where empty text would make it null.
std::string components_block(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!is_component_name(name))
      continue;
    // Testing the output rather than the position in the list means that names dropped at the
    // start leave no blank line.
    if (!out.empty())
      out += '\n';
    // Even a checked name needs yaml_string: a component called "Null" would otherwise read as
    // null, so it comes out quoted. The snippet is quoted as well, since '<' is not a plain
    // character.
    out += fill(kCssComponent, {{"component", yaml_string(name)},
                                {"snippet", yaml_string(fmt::format("<{}></{}>", name, name))}});
  }
  return out.empty() ? std::string("  []") : out;
}

}  // namespace

std::string yaml_string(std::string_view text) {
  // Empty text is quoted because an empty plain scalar reads as null. The other tests catch
  // different cases: "^1.2.3" fails on its first character, "18.2" has only plain characters but
  // reads as a number, and "18.2.0" stays plain.
  const bool plain = !text.empty() && text.front() != '@' && all_of(text, is_plain_char) && !reads_as_non_string(text);
  return plain ? std::string(text) : json_string(text);
}

std::string none_template(std::string_view name, std::string_view framework) {
  return fill(kNone, {{"name", yaml_string(name)},
                      {"runtime-phrase", is_vue(framework) ? "in the Vue runtime" : "in react-live"}});
}

std::string npm_template(std::string_view package, std::string_view version, std::string_view name,
                         std::string_view framework) {
  const bool vue = is_vue(framework);
  // Several values below are string_views, which convert to std::string only explicitly; emplace
  // allows that, a braced Marks list does not. emplace also leaves an existing key alone, so the
  // names added here must differ from those of cdn_marks.
  Marks marks = cdn_marks();
  marks.emplace("header", vue ? kNpmHeaderVue : kNpmHeaderReact);
  marks.emplace("engine-note", vue ? kEngineNoteVue : kEngineNoteReact);
  marks.emplace("query", vue ? "?exports=X&external=vue" : "?exports=X&external=react,react-dom");
  marks.emplace("font-url", kFontUrl);
  marks.emplace("name", yaml_string(name));
  marks.emplace("package", yaml_string(package));
  marks.emplace("version", yaml_string(version));
  return fill(kNpm, marks);
}

std::string css_template(std::string_view stylesheet, const std::vector<std::string>& components, std::string_view name,
                         std::string_view framework) {
  // The component entries are already filled when they go in, and the outer pass copies them
  // without scanning them again. A stylesheet given as a URL comes out quoted because of its ':'.
  return fill(kCss, {{"name", yaml_string(name)},
                     {"stylesheet", yaml_string(stylesheet)},
                     {"wrapper-phrase", is_vue(framework) ? "a tiny Vue wrapper component" : "a tiny React wrapper"},
                     {"components-block", components_block(components)}});
}

}  // namespace vellumtide::design_system_templates
