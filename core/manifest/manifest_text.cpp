#include "core/manifest/manifest_text.hpp"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest_reader.hpp"

namespace vellumtide::live_source::manifest {

const std::string_view kCiManifestHeader =
    "# Vellumtide design-system manifest — committed to your repo and\n"
    "# consumed by `vellumtide publish` from CI. On each publish the bundle\n"
    "# at `build.entry` is rebuilt + uploaded, and this YAML body is written\n"
    "# to the row's manifest. The web editor shows it read-only with a\n"
    "# `Managed by CI` banner — edit this file (PR-reviewed) instead.\n"
    "#\n"
    "# Expose component names through `scope:` so they're available to state\n"
    "# JSX on the canvas.";

namespace {

constexpr std::string_view kEjectionMarker = "Added by `vellumtide eject`";
constexpr std::string_view kSeedMarkers[] = {"Continuously rebuilt from your repo",
                                             "Vellumtide bundles your entry file with Vite on every save"};

using Lines = std::vector<std::string_view>;

bool is_indented(std::string_view line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

bool is_comment(std::string_view line) {
  const std::string_view rest = text::trim_start(line);
  return !rest.empty() && rest.front() == '#';
}

bool is_blank_only(std::string_view line) { return !line.empty() && text::trim(line).empty(); }

bool in_block(std::string_view line) { return line.empty() || is_indented(line); }

std::size_t find_key_line(const Lines& lines, std::string_view key) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':' && !is_comment(line))
      return i;
  }
  return lines.size();
}

std::size_t block_end(const Lines& lines, std::size_t first) {
  std::size_t end = first + 1;
  while (end < lines.size() && in_block(lines[end]))
    ++end;
  return end;
}

// The lines outside [from, to), each ended by a line feed; the result ends
// with one exactly when `text` did.
std::string join_without(std::string_view text, const Lines& lines, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i >= from && i < to)
      continue;
    out += lines[i];
    out += '\n';
  }
  if ((text.empty() || text.back() != '\n') && !out.empty())
    out.pop_back();
  return out;
}

std::string strip_tailwind_build(std::string_view text) {
  const Lines lines = text::lines(text);
  const std::size_t first = find_key_line(lines, "tailwind");
  if (first == lines.size())
    return std::string(text);
  const std::size_t end = block_end(lines, first);
  std::size_t sub = first + 1;
  while (sub < end && !lines[sub].starts_with("  build:"))
    ++sub;
  if (sub == end)
    return std::string(text);
  // The body is every line indented past `  build:`, by however much.
  std::size_t sub_end = sub + 1;
  while (sub_end < end && (lines[sub_end].empty() || lines[sub_end].starts_with("   ") ||
                           lines[sub_end].starts_with("\t\t")))
    ++sub_end;
  bool other_content = false;
  for (std::size_t i = first + 1; i < end; ++i) {
    if (i >= sub && i < sub_end)
      continue;
    if (!lines[i].empty() && !is_blank_only(lines[i]) && !is_comment(lines[i]))
      other_content = true;
  }
  const std::size_t from = other_content ? sub : first;
  const std::size_t to = other_content ? sub_end : end;
  Lines kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i < from || i >= to)
      kept.push_back(lines[i]);
  }
  std::string out = text::join(kept, "\n");
  if (!text.empty() && text.back() == '\n' && !out.empty())
    out += '\n';
  return out;
}

}  // namespace

std::string strip_top_level_block(std::string_view text, std::string_view key) {
  const Lines lines = text::lines(text);
  const std::size_t first = find_key_line(lines, key);
  if (first == lines.size())
    return std::string(text);
  const std::size_t end = block_end(lines, first);
  std::size_t from = first;
  if (key == "build" && first > 0) {
    // A comment run that `vellumtide eject` wrote above the block goes with it.
    std::size_t top = first;
    bool marked = false;
    while (top > 0 && (lines[top - 1].empty() || is_comment(lines[top - 1]))) {
      --top;
      marked = marked || text::contains(lines[top], kEjectionMarker);
    }
    if (marked)
      from = top;
  }
  return join_without(text, lines, from, end);
}

namespace {

constexpr std::string_view kBuildOnlyKeys[] = {"build",
                                               "install",
                                               "cssEngine",
                                               "pandaConfig",
                                               "cssEngineImports",
                                               "cssEngineImportsReplaceDefaults",
                                               "resolveConditions",
                                               "aliases",
                                               "scssShared",
                                               "scssLoadPaths",
                                               "defines",
                                               "unocss"};

const YamlValue* member(const YamlValue& value, std::string_view key) {
  const auto* pairs = value.get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return nullptr;
  for (const auto& [k, v] : *pairs) {
    if (const auto* name = k->get_if<std::string>(); name != nullptr && *name == key)
      return v.get();
  }
  return nullptr;
}

bool is_build_only(std::string_view key) {
  return std::find(std::begin(kBuildOnlyKeys), std::end(kBuildOnlyKeys), key) != std::end(kBuildOnlyKeys);
}

// What the published text must read as: the original's value without its
// build-only keys, and without `tailwind` when `build` was all it held.
// (An empty document reads as null: as a mapping, it is an empty one.)
YamlValue without_build_only(const YamlValue& original) {
  if (original.is_null())
    return YamlValue(YamlValue::Mapping{});
  const auto* pairs = original.get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return original;
  YamlValue::Mapping kept;
  for (const auto& [key, value] : *pairs) {
    const auto* name = key->get_if<std::string>();
    if (name != nullptr && is_build_only(*name))
      continue;
    const auto* tailwind = name != nullptr && *name == "tailwind" ? value->get_if<YamlValue::Mapping>() : nullptr;
    if (tailwind != nullptr && member(*value, "build") != nullptr) {
      YamlValue::Mapping rest;
      for (const auto& entry : *tailwind) {
        const auto* inner = entry.first->get_if<std::string>();
        if (inner == nullptr || *inner != "build")
          rest.push_back(entry);
      }
      if (!rest.empty())
        kept.emplace_back(key, std::make_shared<const YamlValue>(std::move(rest)));
      continue;
    }
    kept.emplace_back(key, value);
  }
  return YamlValue(std::move(kept));
}

// The build-only key a published text still holds, if any.
std::optional<std::string> remaining_build_only_key(const YamlValue& document) {
  for (std::string_view key : kBuildOnlyKeys) {
    if (member(document, key) != nullptr)
      return std::string(key);
  }
  if (const YamlValue* tailwind = member(document, "tailwind"); tailwind && member(*tailwind, "build"))
    return "tailwind.build";
  return std::nullopt;
}

// The line edits alone, unchecked.
std::string strip_build_only_lines(std::string out) {
  for (std::string_view key : kBuildOnlyKeys) {
    if (key != "unocss")
      out = strip_top_level_block(out, key);
  }
  out = strip_tailwind_build(out);
  return strip_top_level_block(out, "unocss");
}

}  // namespace

std::string strip_ci_only_blocks(std::string_view text) {
  // A byte-order mark is no part of the first key.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  const bool bom = text.starts_with(kBom);
  std::string out = strip_build_only_lines(std::string(bom ? text.substr(kBom.size()) : text));
  // What one round of edits leaves must be final: a block that only shows
  // once another is gone (a repeated key, a line that joins the block above
  // it) would otherwise reach a later publish of this text.
  if (strip_build_only_lines(out) != out) {
    throw Error(
        "the manifest cannot be published: removing its build-only blocks uncovers another one — write each "
        "build-only key once, as a plain block at the start of a line");
  }
  // The edits are line-based: check what they made with the reader before
  // anything is published.
  const std::optional<YamlValue> document = read_plain_value(out);
  if (!document) {
    throw Error(
        "the manifest cannot be published: without its build-only blocks it is not valid YAML (a comment at the "
        "start of a line inside one of those blocks, or an anchor defined there and used elsewhere, splits it) — "
        "keep those blocks' lines indented and their anchors to themselves");
  }
  if (auto key = remaining_build_only_key(*document)) {
    throw Error(fmt::format(
        "the manifest cannot be published: the build-only block `{}` could not be removed — write it as a plain "
        "`{}:` block at the start of a line, in block style",
        *key, *key));
  }
  // The edits go by lines and indentation: a line of a block that is not
  // indented under it stays behind and joins whatever precedes it. The
  // published text must read as the original without the build-only keys.
  // (An original the plain reader refuses, such as one indented with tabs,
  // is judged by what the published text reads as alone.)
  if (const std::optional<YamlValue> original = read_plain_value(text.substr(bom ? kBom.size() : 0))) {
    const YamlValue published = document->is_null() ? YamlValue(YamlValue::Mapping{}) : *document;
    if (!(published == without_build_only(*original))) {
      throw Error(
          "the manifest cannot be published: removing its build-only blocks would change the rest of it (a line of "
          "such a block that is not indented under its key stays behind) — indent every line of those blocks under "
          "their key");
    }
  }
  return bom ? std::string(kBom) + out : out;
}

std::string rewrite_import_seed_preamble(std::string_view text) {
  const Lines lines = text::lines(text);
  std::size_t end = 0;
  while (end < lines.size() && (lines[end].empty() || is_comment(lines[end])))
    ++end;
  if (end == 0)
    return std::string(text);
  const std::string preamble = text::join(Lines(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(end)), "\n");
  if (!text::contains(preamble, kSeedMarkers[0]) && !text::contains(preamble, kSeedMarkers[1]))
    return std::string(text);
  std::string out(kCiManifestHeader);
  out += '\n';
  if (end < lines.size())
    out += '\n';
  for (std::size_t i = end; i < lines.size(); ++i) {
    out += lines[i];
    out += '\n';
  }
  if (text.back() != '\n')
    out.pop_back();
  return out;
}

}  // namespace vellumtide::live_source::manifest
