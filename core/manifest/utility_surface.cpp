/*
 * Turns one embedded JSON document into a sorted list of utility classes and writes that list in
 * the form each CSS engine takes. A class list starts in expanded_classes_from, which parses the
 * text into a Surface and lets expand combine it with the caller's theme colours; the three
 * renderers reach it through expanded_classes and differ only in the text they write. A document
 * that cannot be read gives a warning and an empty list, not an exception. The two scanners at the
 * end use none of this: they pick colour names and icon tokens out of free text. No call changes
 * shared data, so the order of calls does not matter.
 */
#include "core/manifest/utility_surface.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/manifest/js_literal.hpp"

namespace vellumtide::importer::utility_surface {

namespace {

// utilitySurface.json. The editor's inspector offers the same classes, so
// an entry added here costs CSS in every Tailwind bundle.
constexpr std::string_view kDocument = R"json({
  "version": 1,
  "note": "The single list of utility classes a state may use, shared with the editor's property inspector. Every entry adds CSS to every Tailwind design-system bundle: add with care.",
  "scales": {
    "spacing": ["0", "px", "0.5", "1", "1.5", "2", "2.5", "3", "3.5", "4", "5", "6", "7", "8", "9", "10", "11", "12", "14", "16", "20", "24", "28", "32", "36", "40", "44", "48", "52", "56", "60", "64", "72", "80", "96"],
    "fontSize": ["xs", "sm", "base", "lg", "xl", "2xl", "3xl", "4xl", "5xl", "6xl", "7xl", "8xl", "9xl"],
    "fontWeight": ["thin", "extralight", "light", "normal", "medium", "semibold", "bold", "extrabold", "black"],
    "radius": ["none", "xs", "sm", "md", "lg", "xl", "2xl", "3xl", "4xl", "full"],
    "borderWidth": ["0", "2", "4", "8"],
    "namedWidth": ["3xs", "2xs", "xs", "sm", "md", "lg", "xl", "2xl", "3xl", "4xl", "5xl", "6xl", "7xl"],
    "gridCount": ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"],
    "opacity": ["0", "5", "10", "20", "25", "30", "40", "50", "60", "70", "75", "80", "90", "95", "100"],
    "zIndex": ["0", "10", "20", "30", "40", "50", "auto"]
  },
  "expansions": [
    {"id": "padding", "prefixes": ["p", "px", "py", "pt", "pr", "pb", "pl", "ps", "pe"], "scale": "spacing"},
    {"id": "margin", "prefixes": ["m", "mx", "my", "mt", "mr", "mb", "ml", "ms", "me"], "scale": "spacing", "extraValues": ["auto"], "negatable": true},
    {"id": "gap", "prefixes": ["gap", "gap-x", "gap-y"], "scale": "spacing"},
    {"id": "sizeNumeric", "prefixes": ["w", "h", "size", "min-w", "min-h", "max-w", "max-h"], "scale": "spacing"},
    {"id": "sizeKeyword", "prefixes": ["w", "h", "size", "min-w", "min-h", "max-w", "max-h"], "values": ["auto", "full", "screen", "min", "max", "fit", "none", "dvh", "dvw", "svh", "lvh"]},
    {"id": "sizeFraction", "prefixes": ["w", "h"], "values": ["1/2", "1/3", "2/3", "1/4", "2/4", "3/4", "1/5", "2/5", "3/5", "4/5", "1/6", "5/6", "1/12", "5/12", "7/12", "11/12"]},
    {"id": "widthNamed", "prefixes": ["max-w", "w", "min-w"], "scale": "namedWidth"},
    {"id": "fontSize", "prefixes": ["text"], "scale": "fontSize"},
    {"id": "fontWeight", "prefixes": ["font"], "scale": "fontWeight"},
    {"id": "fontFamily", "prefixes": ["font"], "values": ["sans", "serif", "mono"]},
    {"id": "leading", "prefixes": ["leading"], "values": ["none", "tight", "snug", "normal", "relaxed", "loose", "3", "4", "5", "6", "7", "8", "9", "10"]},
    {"id": "tracking", "prefixes": ["tracking"], "values": ["tighter", "tight", "normal", "wide", "wider", "widest"]},
    {"id": "radius", "prefixes": ["rounded", "rounded-t", "rounded-r", "rounded-b", "rounded-l", "rounded-tl", "rounded-tr", "rounded-br", "rounded-bl"], "scale": "radius"},
    {"id": "borderWidth", "prefixes": ["border", "border-t", "border-r", "border-b", "border-l", "border-x", "border-y"], "scale": "borderWidth"},
    {"id": "gridCols", "prefixes": ["grid-cols", "grid-rows"], "scale": "gridCount"},
    {"id": "gridSpan", "prefixes": ["col-span", "row-span", "col-start", "col-end", "row-start", "row-end"], "scale": "gridCount"},
    {"id": "opacity", "prefixes": ["opacity"], "scale": "opacity"},
    {"id": "zIndex", "prefixes": ["z"], "scale": "zIndex"},
    {"id": "shadow", "prefixes": ["shadow"], "values": ["none", "xs", "sm", "md", "lg", "xl", "2xl", "inner"]},
    {"id": "inset", "prefixes": ["top", "right", "bottom", "left", "inset", "inset-x", "inset-y"], "scale": "spacing", "extraValues": ["auto", "full"], "negatable": true},
    {"id": "flexGrowShrink", "prefixes": ["grow", "shrink"], "values": ["0", "1"]},
    {"id": "order", "prefixes": ["order"], "scale": "gridCount"}
  ],
  "literals": ["block", "inline-block", "inline", "flex", "inline-flex", "grid", "inline-grid", "contents", "hidden", "table", "table-cell", "table-row", "flex-row", "flex-row-reverse", "flex-col", "flex-col-reverse", "flex-wrap", "flex-wrap-reverse", "flex-nowrap", "flex-1", "flex-auto", "flex-initial", "flex-none", "grow", "shrink", "shrink-0", "grow-0", "justify-start", "justify-end", "justify-center", "justify-between", "justify-around", "justify-evenly", "justify-stretch", "items-start", "items-end", "items-center", "items-baseline", "items-stretch", "content-start", "content-end", "content-center", "content-between", "content-around", "content-evenly", "content-stretch", "self-auto", "self-start", "self-end", "self-center", "self-stretch", "justify-items-start", "justify-items-end", "justify-items-center", "justify-self-start", "justify-self-end", "justify-self-center", "place-items-center", "place-content-center", "static", "relative", "absolute", "fixed", "sticky", "text-left", "text-center", "text-right", "text-justify", "text-start", "text-end", "uppercase", "lowercase", "capitalize", "normal-case", "underline", "overline", "line-through", "no-underline", "italic", "not-italic", "truncate", "text-ellipsis", "text-clip", "text-wrap", "text-nowrap", "text-balance", "text-pretty", "whitespace-normal", "whitespace-nowrap", "whitespace-pre", "whitespace-pre-line", "whitespace-pre-wrap", "break-words", "break-all", "break-keep", "align-baseline", "align-top", "align-middle", "align-bottom", "border", "border-solid", "border-dashed", "border-dotted", "border-double", "border-none", "rounded", "rounded-full", "overflow-auto", "overflow-hidden", "overflow-visible", "overflow-scroll", "overflow-x-auto", "overflow-y-auto", "overflow-x-hidden", "overflow-y-hidden", "cursor-auto", "cursor-default", "cursor-pointer", "cursor-text", "cursor-move", "cursor-not-allowed", "cursor-grab", "cursor-wait", "pointer-events-none", "pointer-events-auto", "select-none", "select-text", "select-all", "resize", "resize-none", "mx-auto", "my-auto", "ml-auto", "mr-auto", "w-full", "h-full", "w-auto", "h-auto", "w-fit", "h-fit", "min-h-screen", "min-h-full", "min-w-0", "max-w-full", "max-w-none", "max-w-prose", "aspect-square", "aspect-video", "aspect-auto", "object-contain", "object-cover", "object-fill", "object-none", "sr-only", "not-sr-only", "isolate", "antialiased", "subpixel-antialiased"],
  "themeColorPrefixes": ["text", "bg", "border", "ring", "fill", "stroke", "decoration", "outline", "divide", "accent", "caret", "shadow"],
  "defaultPaletteFamilies": ["slate", "gray", "zinc", "neutral", "stone", "red", "orange", "amber", "yellow", "lime", "green", "emerald", "teal", "cyan", "sky", "blue", "indigo", "violet", "purple", "fuchsia", "pink", "rose"],
  "defaultPaletteShades": ["50", "100", "200", "300", "400", "500", "600", "700", "800", "900", "950"],
  "defaultPaletteKeywords": ["transparent", "current", "inherit", "black", "white"],
  "defaultPalettePrefixes": ["text", "bg", "border"]
}
)json";

// One rule of the document: its prefixes are crossed with its values, each pair joined by "-". The
// values come from `scale` or `values`, then `extra_values`. The margin rule, for example, yields
// "m-4", "-m-4" and "m-auto".
struct Expansion {
  std::vector<std::string> prefixes;
  // A key into Surface::scales. Reading does not check that the key exists there; expand deals
  // with a name it cannot find.
  std::optional<std::string> scale;
  // Consulted only when `scale` is absent; a rule that gives both gets the scale.
  std::optional<std::vector<std::string>> values;
  std::vector<std::string> extra_values;
  // Adds a second class with a leading "-" for each value except "auto".
  bool negatable = false;
};

// The document as read, with its lists in document order and duplicates kept; expand sorts and
// merges them. The document's "version" and "note" have no field here.
struct Surface {
  std::map<std::string, std::vector<std::string>> scales;
  std::vector<Expansion> expansions;
  std::vector<std::string> literals;
  std::vector<std::string> theme_color_prefixes;
  std::vector<std::string> default_palette_families;
  std::vector<std::string> default_palette_shades;
  std::vector<std::string> default_palette_keywords;
  std::vector<std::string> default_palette_prefixes;
};

using Texts = std::vector<std::string>;
// The reader for a list of strings, passed to the json helpers wherever the document holds one.
const auto kTexts = json::array_of(json::as<std::string>);

Expansion read_expansion(const json::Json& value) {
  const auto& o = json::expect_object(value, "struct Expansion");
  // Read for the check alone: the value is dropped, and Expansion has no field for it.
  json::required<std::string>(o, "id");
  return {
      .prefixes = json::required(o, "prefixes", kTexts),
      .scale = json::optional<std::string>(o, "scale"),
      .values = json::optional(o, "values", kTexts),
      .extra_values = json::defaulted(o, "extraValues", kTexts, {}),
      .negatable = json::defaulted<bool>(o, "negatable", false),
  };
}

// Builds the table that the expansions refer to by name. The map owns copies of the strings, so it
// does not depend on the parsed JSON afterwards.
std::map<std::string, Texts> read_scales(const json::Json& value) {
  const auto& o = json::expect_object(value, "a map of scales");
  std::map<std::string, Texts> out;
  for (const auto& [name, list] : o.items()) {
    try {
      out[name] = kTexts(list);
    } catch (...) {
      // Adds the scale's name to the error in flight, since an error about one bad list would not
      // tell which of the scales holds it.
      with_context(fmt::format("scale `{}`", name));
    }
  }
  return out;
}

// The reader refuses a key given twice anywhere and text after the value.
Surface read_surface(std::string_view document) {
  const json::Json root = json::parse_strict(document);
  const auto& o = json::expect_object(root, "struct Surface");
  return {
      .scales = json::required(o, "scales", read_scales),
      .expansions = json::required(o, "expansions", json::array_of(read_expansion)),
      .literals = json::required(o, "literals", kTexts),
      .theme_color_prefixes = json::required(o, "themeColorPrefixes", kTexts),
      .default_palette_families = json::required(o, "defaultPaletteFamilies", kTexts),
      .default_palette_shades = json::required(o, "defaultPaletteShades", kTexts),
      .default_palette_keywords = json::required(o, "defaultPaletteKeywords", kTexts),
      .default_palette_prefixes = json::required(o, "defaultPalettePrefixes", kTexts),
  };
}

// Collects the classes of all the rules in a set, which gives both byte order and uniqueness.
// Sources may therefore overlap: "shrink-0" comes from the flexGrowShrink expansion and from the
// literals, yet appears once.
std::set<std::string> expand(const Surface& surface, const Texts& theme_colors) {
  std::set<std::string> out;
  for (const Expansion& e : surface.expansions) {
    Texts values;
    // A scale name missing from the table is no error: `values` stays empty and the rule yields
    // only its extra values. A rule with neither `scale` nor `values` behaves the same way.
    if (e.scale) {
      if (auto it = surface.scales.find(*e.scale); it != surface.scales.end())
        values = it->second;
    } else if (e.values) {
      values = *e.values;
    }
    // Extra values join whichever list was chosen, so "inset" gets the whole spacing scale plus
    // "auto" and "full".
    values.insert(values.end(), e.extra_values.begin(), e.extra_values.end());
    for (const std::string& prefix : e.prefixes) {
      for (const std::string& value : values) {
        out.insert(prefix + "-" + value);
        // The sign goes before the prefix: "mt" with "4" gives "mt-4" and "-mt-4". "auto" has no
        // negative form, but other extra values do, so "top" with "full" also gives "-top-full".
        if (e.negatable && value != "auto")
          out.insert("-" + prefix + "-" + value);
      }
    }
  }
  // Literals are complete class names and pass unchanged. They supply the forms that the crossing
  // above cannot build because it always adds "-" and a value, such as "flex" or the bare
  // "border".
  out.insert(surface.literals.begin(), surface.literals.end());
  // Each theme colour is crossed with every theme prefix: with the embedded document, "brand" adds
  // twelve classes, from "text-brand" to "shadow-brand". An empty `theme_colors` adds nothing
  // here, and the default palette below is still written.
  for (const std::string& prefix : surface.theme_color_prefixes) {
    for (const std::string& name : theme_colors)
      out.insert(prefix + "-" + name);
  }
  // The default palette has its own, shorter prefix list, because it multiplies quickly: the
  // embedded document gives 3 prefixes times (5 keywords + 22 families x 11 shades), which is 741
  // classes. One more prefix would add 247.
  for (const std::string& prefix : surface.default_palette_prefixes) {
    for (const std::string& keyword : surface.default_palette_keywords)
      out.insert(prefix + "-" + keyword);
    // Shades apply to families only: "bg" gives "bg-slate-50", while the keywords above stand
    // alone, as in "bg-white".
    for (const std::string& family : surface.default_palette_families) {
      for (const std::string& shade : surface.default_palette_shades)
        out.insert(prefix + "-" + family + "-" + shade);
    }
  }
  return out;
}

// Renders the entries in the order of the range, so the caller decides sorting and uniqueness.
// Each entry keeps its comma, the last one too, which a JavaScript array allows; an empty range
// gives empty text.
template <class Range>
std::string safelist_lines(const Range& entries) {
  std::string out;
  for (const std::string& entry : entries) {
    // Empty `out` marks the first entry. That holds even for an empty string as entry, since each
    // one adds at least its indent and comma.
    if (!out.empty())
      out += '\n';
    out += "    " + bundler::js_quote(entry) + ",";
  }
  return out;
}

// ASCII only and independent of the locale. Any other byte, including those of a multi-byte UTF-8
// character, ends the name.
bool is_color_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Wider than the colour set by ":", "?" and "/", so that a token like "i-mdi:home" stays in one
// run. Quotes, blanks, brackets and dots end a run.
bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == ':' || c == '?' || c == '/';
}

// A run of token characters is an icon token when, without its trailing
// "-", "/" and ":", it starts with "i-", has at least 5 bytes and a ":" or
// "-" after the "i-".
void keep_if_icon(std::string_view run, std::vector<std::string>& out) {
  // Trimming comes before the checks, so they judge what would be stored: "i-mdi:" shrinks to
  // "i-mdi", has no separator left after "i-" and is dropped, while "i-mdi:home/" is kept as
  // "i-mdi:home".
  while (!run.empty() && (run.back() == '-' || run.back() == '/' || run.back() == ':'))
    run.remove_suffix(1);
  // Five bytes is the shortest possible token: "i-", one character, a separator and one more, as
  // in "i-a:b".
  if (run.size() < 5 || !run.starts_with("i-"))
    return;
  // The search skips the first two bytes because the "-" of "i-" itself would otherwise satisfy it
  // every time.
  if (run.substr(2).find_first_of(":-") == std::string_view::npos)
    return;
  // Copies the bytes: `run` is only a view into the caller's text.
  out.emplace_back(run);
}

// std::unique drops only neighbouring duplicates, so the sort has to come first. The comparison is
// by byte, which puts capitals before small letters.
void sort_unique(std::vector<std::string>& list) {
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace

// Only the reading can fail on a bad document, so only that sits in the try block. Callers see a
// failure as an empty list and have to cope with it, as source_inline_directives does.
std::vector<std::string> expanded_classes_from(std::string_view document, const std::vector<std::string>& theme_colors) {
  Surface surface;
  try {
    surface = read_surface(document);
  } catch (const std::exception& e) {
    logging::get()->warn("[tailwind-surface] couldn't parse utilitySurface.json: {}", format_chain(e));
    return {};
  }
  // The set is already sorted and free of duplicates, so it is copied out as it stands.
  const std::set<std::string> classes = expand(surface, theme_colors);
  return {classes.begin(), classes.end()};
}

// Parses and expands the document anew on each call; nothing is cached. Code that needs the list
// several times for the same colours does better to keep it.
std::vector<std::string> expanded_classes(const std::vector<std::string>& theme_colors) {
  return expanded_classes_from(kDocument, theme_colors);
}

std::string source_inline_directives(const std::vector<std::string>& theme_colors) {
  const std::vector<std::string> classes = expanded_classes(theme_colors);
  // Without this test a failed read would still write the header comment, announcing classes that
  // do not follow.
  if (classes.empty())
    return {};
  // The leading line feed separates the block from whatever CSS it is appended to, even when that
  // text does not end its last line. The classes follow in byte order, so neither the order of
  // `theme_colors` nor repeats in it change the output.
  std::string out =
      "\n"
      "/* Vellumtide: utilities a state's JSX may use. State source lives in\n"
      "   Convex, so Tailwind's content scan never sees it \u2014 without these\n"
      "   the classes resolve to nothing. See importer/utility_surface. */\n";
  for (const std::string& name : classes)
    out += "@source inline(" + bundler::js_quote(name) + ");\n";
  return out;
}

// Gives only the elements, without the brackets of the array around them.
std::string v3_safelist_entries(const std::vector<std::string>& theme_colors) {
  return safelist_lines(expanded_classes(theme_colors));
}

std::string unocss_safelist_entries(const std::vector<std::string>& theme_colors,
                                    const std::vector<std::string>& extra) {
  const std::vector<std::string> classes = expanded_classes(theme_colors);
  // Merging through a set lets `extra` come in any order and repeat classes of the surface. If the
  // document could not be read, the entries of `extra` are still written.
  std::set<std::string> entries(classes.begin(), classes.end());
  entries.insert(extra.begin(), extra.end());
  return safelist_lines(entries);
}

// Finds each marker, then takes the longest run of name characters behind it, whether the marker
// stands in a declaration or in a var() call: "var(--color-red-500)" gives "red-500", ended by the
// bracket.
std::vector<std::string> theme_color_names(std::string_view css) {
  constexpr std::string_view kMarker = "--color-";
  std::vector<std::string> out;
  std::size_t at = css.find(kMarker);
  while (at != std::string_view::npos) {
    const std::size_t start = at + kMarker.size();
    std::size_t end = start;
    while (end < css.size() && is_color_name_char(css[end]))
      ++end;
    // Drops markers with no usable name: "--color-*" leaves an empty run, and a run ending in "-"
    // is a prefix with its rest cut off, such as "--color-brand-" before a "$".
    if (end > start && css[end - 1] != '-')
      out.emplace_back(css.substr(start, end - start));
    // The search resumes behind the run just read, so a marker inside a name is not counted again:
    // "--color-a--color-b" gives the single name "a--color-b". `end` lies past `at`, so the loop
    // always advances.
    at = css.find(kMarker, end);
  }
  sort_unique(out);
  return out;
}

// Cuts each text into runs of token characters and lets keep_if_icon judge each run. Texts are
// scanned one by one, so a token cannot span two of them.
std::vector<std::string> icon_tokens_in(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    std::size_t start = 0;
    // The index goes one past the last byte: that extra pass acts as a separator and closes a run
    // reaching the end of the text. For "flex i-mdi:home" the second run, bytes 5 to 14, is judged
    // only there.
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (i < text.size() && is_token_char(text[i]))
        continue;
      // Two separators in a row leave an empty run, which is skipped.
      if (i > start)
        keep_if_icon(std::string_view(text).substr(start, i - start), out);
      start = i + 1;
    }
  }
  sort_unique(out);
  return out;
}

}  // namespace vellumtide::importer::utility_surface
