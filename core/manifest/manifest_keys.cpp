#include "core/manifest/manifest_keys.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest_error.hpp"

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
// `framework` is the row's own, which the manifest writer puts at the top
// of a Vue manifest beside the build's `build.framework`.
constexpr std::array<std::string_view, 17> kNonBuildTopLevelKeys = {
    "docs",       "fonts",      "assets",      "tokens",      "globalCss",     "providers",
    "components", "styleCache", "themeModes",  "typography",  "shadcnTheme",   "stylesheets",
    "fallbackProps", "scopeNamespace", "additionalModules", "previewBackground", "framework",
};

std::string_view top_level_name(std::string_view dotted) {
  return dotted.substr(0, dotted.find_first_of(".["));
}

bool is_non_build(std::string_view dotted) {
  const std::string_view top = top_level_name(dotted);
  return std::find(kNonBuildTopLevelKeys.begin(), kNonBuildTopLevelKeys.end(), top) != kNonBuildTopLevelKeys.end();
}

// ASCII letters and digits, letters lower-cased; everything else dropped.
std::string normalised(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

// Levenshtein distance, counted in characters (the normalised texts are
// ASCII), when it is at most `limit`; otherwise limit + 1. Only the band of
// cells within `limit` of the diagonal can stay within it, and the walk ends
// once a whole row has left it.
std::size_t edit_distance_within(std::string_view a, std::string_view b, std::size_t limit) {
  const std::size_t over = limit + 1;
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit)
    return over;
  std::vector<std::size_t> row(b.size() + 1, over);
  for (std::size_t j = 0; j <= std::min(b.size(), limit); ++j)
    row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    const std::size_t from = i > limit ? i - limit : 1;
    const std::size_t to = std::min(b.size(), i + limit);
    std::size_t diagonal = row[from - 1];
    row[from - 1] = from == 1 && i <= limit ? i : over;
    std::size_t row_min = row[from - 1];
    for (std::size_t j = from; j <= to; ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1), over});
      diagonal = above;
      row_min = std::min(row_min, row[j]);
    }
    if (row_min > limit)
      return over;
  }
  return std::min(row[b.size()], over);
}

// The key table in the forms the checks compare, built once.
struct KeyIndex {
  struct Entry {
    std::string_view key;
    std::vector<std::string_view> segments;
    std::string normalised;
  };
  std::vector<Entry> entries;  // table order
  // Entries by their last segment: where a misplaced key may belong.
  std::unordered_map<std::string_view, std::vector<const Entry*>> by_last_segment;
  // The first entry (table order) one of whose trailing runs of segments, or
  // first and last segment together, normalises to the key.
  std::unordered_map<std::string, std::string_view> by_short_form;

  KeyIndex() {
    entries.reserve(kKnownKeys.size());
    for (std::string_view key : kKnownKeys)
      entries.push_back(Entry{key, text::split(key, "."), normalised(key)});
    for (const Entry& entry : entries) {
      by_last_segment[entry.segments.back()].push_back(&entry);
      std::string tail;
      for (std::size_t i = entry.segments.size(); i-- > 0;) {
        tail = normalised(entry.segments[i]) + tail;
        by_short_form.try_emplace(tail, entry.key);
      }
      if (entry.segments.size() >= 3)
        by_short_form.try_emplace(normalised(entry.segments.front()) + normalised(entry.segments.back()), entry.key);
    }
  }
};

const KeyIndex& key_index() {
  static const KeyIndex index;
  return index;
}

// The node under `key` in a mapping, a tagged node counting as the node it tags.
const YamlValue* lookup(const YamlValue* node, std::string_view key) {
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
    if (text != nullptr && *text == key)
      return v->is_null() ? nullptr : v.get();
  }
  return nullptr;
}

bool document_has(const std::optional<YamlValue>& document, std::string_view dotted) {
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

// `dotted` with each segment of digits alone (a list index) as "#". One pass
// over the bytes: it runs for every path an alias records.
std::string index_shape(std::string_view dotted) {
  std::string shape(dotted.size(), '\0');
  char* out = shape.data();
  const char* p = dotted.data();
  const char* const end = p + dotted.size();
  for (;;) {
    const auto* dot = static_cast<const char*>(std::memchr(p, '.', static_cast<std::size_t>(end - p)));
    const char* const segment_end = dot != nullptr ? dot : end;
    const char* q = p;
    while (q < segment_end && *q >= '0' && *q <= '9')
      ++q;
    if (q == segment_end && q > p) {
      *out++ = '#';
    } else {
      std::memcpy(out, p, static_cast<std::size_t>(segment_end - p));
      out += segment_end - p;
    }
    if (dot == nullptr)
      break;
    *out++ = '.';
    p = dot + 1;
  }
  shape.resize(static_cast<std::size_t>(out - shape.data()));
  return shape;
}

// The table entry a prefix of an unknown path most likely belongs at: the
// one with the same last segment that shares the most leading segments with
// it, when no other entry shares as many.
std::optional<std::string_view> misplaced_candidate(std::span<const std::string_view> prefix) {
  const auto& index = key_index().by_last_segment;
  const auto same_end = index.find(prefix.back());
  if (same_end == index.end())
    return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_count = 0;
  bool tied = false;
  for (const KeyIndex::Entry* entry : same_end->second) {
    const std::vector<std::string_view>& segments = entry->segments;
    if (segments.size() == prefix.size() && std::equal(segments.begin(), segments.end(), prefix.begin()))
      continue;  // the entry itself
    std::size_t count = 0;
    while (count < segments.size() && count < prefix.size() && segments[count] == prefix[count])
      ++count;
    if (!best || count > best_count) {
      best = entry->key;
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
  // Most paths hold no "?" segment (a complex key): they stay as they are.
  // Aliases record a path per use, so this runs once per use.
  if (tracked != "?" && !tracked.starts_with("?.") && !tracked.ends_with(".?") &&
      tracked.find(".?.") == std::string_view::npos)
    return std::string(tracked);
  std::string out;
  bool first = true;
  for (std::string_view segment : text::split(tracked, ".")) {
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
                          const DocumentReader& read_document) {
  std::optional<std::optional<YamlValue>> document;  // read on first need
  std::unordered_map<std::string_view, bool> present;  // per table entry
  // Aliases record one path per use, and in a list each under its own
  // index. No known key has an index in it, so paths alike but for their
  // indexes meet the same candidates: each shape is checked once.
  std::unordered_set<std::string> checked;
  const auto& by_last_segment = key_index().by_last_segment;
  std::vector<std::string_view> parts;
  for (const std::string& path : unknown) {
    if (is_non_build(path))
      continue;
    parts.clear();
    bool may_be_misplaced = false;
    for (std::string_view rest = path;;) {
      const std::size_t dot = rest.find('.');
      const std::string_view segment = rest.substr(0, dot);
      const std::size_t bracket = segment.find('[');
      const std::string_view part = segment.substr(0, bracket);
      if (part.empty())
        break;
      parts.push_back(part);
      may_be_misplaced = may_be_misplaced || by_last_segment.contains(part);
      if (bracket != std::string_view::npos || dot == std::string_view::npos)
        break;
      rest.remove_prefix(dot + 1);
    }
    // Most stray keys share no segment with a known key: they are done
    // before the shape is built and remembered.
    if (!may_be_misplaced || !checked.insert(index_shape(path)).second)
      continue;
    for (std::size_t length = parts.size(); length > 0; --length) {
      const std::span<const std::string_view> prefix(parts.data(), length);
      const std::optional<std::string_view> candidate = misplaced_candidate(prefix);
      if (!candidate)
        continue;
      auto [known, inserted] = present.try_emplace(*candidate, false);
      if (inserted) {
        if (!document)
          document.emplace(read_document());
        known->second = document_has(*document, *candidate);
      }
      if (known->second)
        continue;
      std::string found;
      for (std::string_view part : prefix) {
        if (!found.empty())
          found += '.';
        found += part;
      }
      throw ManifestError(manifest_error::MisplacedKey{manifest_path, std::move(found), std::string(*candidate)});
    }
  }
}

std::optional<std::string_view> suggest_known_key(std::string_view dotted) {
  const std::string n = normalised(dotted);
  if (n.empty())
    return std::nullopt;
  const KeyIndex& index = key_index();
  if (auto known = index.by_short_form.find(n); known != index.by_short_form.end())
    return known->second;
  std::optional<std::string_view> best;
  std::size_t best_distance = 0;
  for (const KeyIndex::Entry& entry : index.entries) {
    const std::size_t limit = std::max<std::size_t>(1, entry.normalised.size() / 3);
    const std::size_t d = edit_distance_within(entry.normalised, n, limit);
    if (d <= limit && (!best || d < best_distance)) {
      best = entry.key;
      best_distance = d;
    }
  }
  return best;
}

void warn_unknown_keys(const std::vector<std::string>& unknown, std::vector<importer::BuildWarning>& warnings) {
  // Past the cap one line counts the rest: a file of a million stray keys
  // must not become a million warnings.
  constexpr std::size_t kMaxWarned = 200;
  std::unordered_set<std::string_view> warned;
  warned.reserve(unknown.size());
  for (const std::string& path : unknown) {
    if (is_non_build(path) || !warned.insert(path).second || warned.size() > kMaxWarned)
      continue;
    std::string suggestion;
    if (auto known = suggest_known_key(path))
      suggestion = fmt::format(" Did you mean `{}`?", *known);
    warnings.push_back(importer::BuildWarning{
        "unknown_manifest_key",
        fmt::format("`vellumtide.yaml` key `{}` is not read by the build and was ignored.{} Nothing else reports "
                    "this, so a manifest that names a real setting with the wrong spelling builds green and "
                    "produces a different bundle.",
                    text::shown(path), suggestion)});
  }
  if (warned.size() > kMaxWarned) {
    warnings.push_back(importer::BuildWarning{
        "unknown_manifest_key", fmt::format("… and {} more unknown keys in `vellumtide.yaml`, not listed.",
                                            warned.size() - kMaxWarned)});
  }
}

}  // namespace vellumtide::live_source::manifest
