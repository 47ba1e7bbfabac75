/*
 * Deals with manifest paths that no setting claimed, by comparing them with a fixed table of known
 * dotted keys. One check throws when such a path looks like a known setting written at the wrong
 * level and the document lacks it at the right one. The other adds a warning for each distinct
 * path, with a suggested key where one is close enough. Both pass over blocks that the build does
 * not read, and the table's order settles which suggestion wins among equals.
 */
#include "core/live_source/manifest_keys.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "core/base/text.hpp"
#include "core/live_source/manifest_error.hpp"

namespace vellumtide::live_source::manifest {

namespace {

constexpr std::array<std::string_view, 41> kKnownKeys = {
    "aliases",
    "build.entry",
    "build.entrySource",
    "build.extraPackages",
    "build.frame",
    "build.frameInstall",
    "build.frameInstallSource",
    "build.frameLanguage",
    "build.frameSource",
    "build.framework",
    "build.plugins",
    "build.pluginsSource",
    "cssEngine",
    "cssEngineImports",
    "cssEngineImportsReplaceDefaults",
    "defines",
    "install.installCommand",
    "install.installCwd",
    "install.packageManager",
    "install.runInstallScripts",
    "install.skipInstall",
    "install.registry",
    "install.workspaceBuildCommand",
    "name",
    "pandaConfig",
    "peers",
    "resolveConditions",
    "scope",
    "scssLoadPaths",
    "scssShared",
    "slug",
    "source",
    "tailwind.build.config",
    "tailwind.build.content",
    "tailwind.build.globalsCss",
    "tailwind.build.mode",
    "unocss.build.config",
    "unocss.build.globalsCss",
    "unocss.build.presets",
    "unocss.build.safelist",
    "vueVersion",
};

// Blocks read by the editor and the design-system validator, not the build.
constexpr std::array<std::string_view, 16> kNonBuildTopLevelKeys = {
    "docs",       "fonts",      "assets",      "tokens",      "globalCss",     "providers",
    "components", "styleCache", "themeModes",  "typography",  "shadcnTheme",   "stylesheets",
    "fallbackProps", "scopeNamespace", "additionalModules", "previewBackground",
};

// Cuts at the first dot or bracket, so "fonts[0].family" gives "fonts" and list entries fall under
// their block.
std::string_view top_level_name(std::string_view dotted) {
  return dotted.substr(0, dotted.find_first_of(".["));
}

bool is_non_build(std::string_view dotted) {
  const std::string_view top = top_level_name(dotted);
  return std::find(kNonBuildTopLevelKeys.begin(), kNonBuildTopLevelKeys.end(), top) != kNonBuildTopLevelKeys.end();
}

std::string_view last_segment(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  return dot == std::string_view::npos ? dotted : dotted.substr(dot + 1);
}

// ASCII letters and digits, letters lower-cased; everything else dropped.
std::string normalised(std::string_view text) {
  // Dropping dots, dashes and underscores lets spellings be compared by their letters:
  // "package_manager" and "packageManager" both become "packagemanager".
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

// Levenshtein distance, counted in characters (the normalised texts are ASCII).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough. After round i, row[j] is the cost of turning the
  // first i characters of a into the first j of b.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the next column's diagonal, so it must be saved before it is
      // overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The node under `key` in a mapping, a tagged node counting as the node it tags.
const YamlValue* lookup(const YamlValue* node, std::string_view key) {
  // Tags can be nested, so they are peeled off until a plain node or nothing is left.
  while (node != nullptr) {
    if (const auto* tagged = node->get_if<YamlTagged>()) {
      node = tagged->value.get();
      continue;
    }
    break;
  }
  if (node == nullptr)
    return nullptr;
  const auto* pairs = node->get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return nullptr;
  for (const auto& [k, v] : *pairs) {
    const auto* text = k->get_if<std::string>();
    // The first pair with this key decides. A null value counts as missing, so a key written with
    // nothing after it does not pass for a setting that is present.
    if (text != nullptr && *text == key)
      return v->is_null() ? nullptr : v.get();
  }
  return nullptr;
}

bool document_has(const std::optional<YamlValue>& document, std::string_view dotted) {
  // When the manifest could not be read as a plain value, every known key counts as missing.
  if (!document)
    return false;
  const YamlValue* node = &*document;
  for (std::string_view segment : text::split(dotted, ".")) {
    node = lookup(node, segment);
    if (node == nullptr)
      return false;
  }
  return true;
}

// The table entry a prefix of an unknown path most likely belongs at: the
// one with the same last segment that shares the most leading segments with
// it, when no other entry shares as many.
std::optional<std::string_view> misplaced_candidate(std::span<const std::string_view> prefix) {
  std::optional<std::string_view> best;
  std::size_t best_count = 0;
  bool tied = false;
  for (std::string_view entry : kKnownKeys) {
    const std::vector<std::string_view> segments = text::split(entry, ".");
    if (segments.back() != prefix.back())
      continue;
    if (segments.size() == prefix.size() && std::equal(segments.begin(), segments.end(), prefix.begin()))
      continue;  // the entry itself
    std::size_t count = 0;
    while (count < segments.size() && count < prefix.size() && segments[count] == prefix[count])
      ++count;
    // A strictly better match clears an earlier tie. For "tailwind.config", the Tailwind entry
    // shares one leading segment and the UnoCSS entry none, so the former wins; a bare "config"
    // shares none with either and gives no candidate.
    if (!best || count > best_count) {
      best = entry;
      best_count = count;
      tied = false;
    } else if (count == best_count) {
      tied = true;
    }
  }
  if (tied)
    return std::nullopt;
  return best;
}

}  // namespace

std::span<const std::string_view> known_manifest_keys() { return kKnownKeys; }

std::string dotted_path(std::string_view tracked) {
  std::string out;
  bool first = true;
  for (std::string_view segment : text::split(tracked, ".")) {
    // A "?" segment is a mark of the tracked path, not a key in the manifest, so it is dropped
    // along with its dot.
    if (segment == "?")
      continue;
    if (!first)
      out += '.';
    out += segment;
    first = false;
  }
  return out;
}

void check_misplaced_keys(const std::vector<std::string>& unknown, const std::filesystem::path& manifest_path,
                          const std::optional<YamlValue>& document) {
  // Remembers whether the document holds each candidate, so it is walked at most once per table
  // entry. The views point into the constant table and stay valid.
  std::unordered_map<std::string_view, bool> present;  // per table entry
  std::unordered_set<std::string_view> last_segments;
  for (std::string_view entry : kKnownKeys)
    last_segments.insert(last_segment(entry));
  for (const std::string& path : unknown) {
    if (is_non_build(path))
      continue;
    std::vector<std::string_view> parts;
    for (std::string_view segment : text::split(path, ".")) {
      // The path is followed only up to its first list index, whose own key is still kept:
      // "a.b[0].c" gives "a" and "b". An empty segment also ends it.
      const std::size_t bracket = segment.find('[');
      const std::string_view part = segment.substr(0, bracket);
      if (part.empty())
        break;
      parts.push_back(part);
      if (bracket != std::string_view::npos)
        break;
    }
    // Longer prefixes are tried first, so the deepest part that names a setting is the one
    // reported. For "build.packageManager" the full path already leads to
    // "install.packageManager", and it throws if the document has no value there.
    for (std::size_t length = parts.size(); length > 0; --length) {
      if (!last_segments.contains(parts[length - 1]))
        continue;  // no entry ends the same way: passed over
      const std::span<const std::string_view> prefix(parts.data(), length);
      const std::optional<std::string_view> candidate = misplaced_candidate(prefix);
      if (!candidate)
        continue;
      auto [known, inserted] = present.try_emplace(*candidate, false);
      if (inserted)
        known->second = document_has(document, *candidate);
      // The setting is also present in its proper place, so this path is no reason to refuse the
      // manifest; a shorter prefix is tried next.
      if (known->second)
        continue;
      std::string found;
      for (std::string_view part : prefix)
        found += (found.empty() ? "" : ".") + std::string(part);
      throw ManifestError(manifest_error::MisplacedKey{manifest_path, std::move(found), std::string(*candidate)});
    }
  }
}

// Looks for an exact match on normalised text first and falls back to edit distance only when the
// whole table has none. A path without ASCII letters or digits gets no suggestion.
std::optional<std::string_view> suggest_known_key(std::string_view dotted) {
  const std::string n = normalised(dotted);
  if (n.empty())
    return std::nullopt;
  for (std::string_view entry : kKnownKeys) {
    const std::vector<std::string_view> segments = text::split(entry, ".");
    std::string tail;
    for (std::size_t i = segments.size(); i-- > 0;) {
      // The tail grows from the last segment towards the front, so a setting is found with or
      // without its parents: "package-manager" matches "install.packageManager" at the first step.
      tail = normalised(segments[i]) + tail;
      if (tail == n)
        return entry;
    }
    // Also accepts a path that leaves out the middle segments, such as "tailwind.config" for
    // "tailwind.build.config".
    if (segments.size() >= 3 && normalised(segments.front()) + normalised(segments.back()) == n)
      return entry;
  }
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (std::string_view entry : kKnownKeys) {
    const std::string k = normalised(entry);
    // A third of the key's length may differ, and at least one character. "peers" has five, so its
    // limit is 1 and "peer" still finds it.
    const std::size_t limit = std::max<std::size_t>(1, k.size() / 3);
    // The distance is at least the difference in length: skip the work for
    // long keys that cannot come within the limit.
    if (n.size() > k.size() + limit)
      continue;
    const std::size_t d = edit_distance(k, n);
    // Only a strictly smaller distance replaces the best, so the earlier table entry wins a tie.
    if (d <= limit && (!best || d < best_distance)) {
      best = entry;
      best_distance = d;
    }
  }
  return best;
}

void warn_unknown_keys(const std::vector<std::string>& unknown, std::vector<importer::BuildWarning>& warnings) {
  // Holds views into the strings of the unknown list, which outlives this set.
  std::unordered_set<std::string_view> warned;
  for (const std::string& path : unknown) {
    if (is_non_build(path) || !warned.insert(path).second)
      continue;
    std::string suggestion;
    if (auto known = suggest_known_key(path))
      suggestion = fmt::format(" Did you mean `{}`?", *known);
    warnings.push_back(importer::BuildWarning{
        "unknown_manifest_key",
        fmt::format("`vellumtide.yaml` key `{}` is not read by the build and was ignored.{} Nothing else reports "
                    "this, so a manifest that names a real setting with the wrong spelling builds green and "
                    "produces a different bundle.",
                    path, suggestion)});
  }
}

}  // namespace vellumtide::live_source::manifest
