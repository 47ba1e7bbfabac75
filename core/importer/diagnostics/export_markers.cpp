/*
 * Turns tab-separated marker lines in a build log into an error about missing exports and a
 * warning about ambiguous star re-exports. Both results start from the raw log and strip terminal
 * escapes first, because a marker is recognised only at the start of a trimmed line. For the
 * error, each marker is sorted into a group by the kind of module it names, and the groups then
 * decide which paragraphs of advice are added. Conflict markers feed both results: they explain a
 * missing name in the error, and they alone produce the warning.
 */
#include "core/importer/diagnostics/export_markers.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vellumtide::importer::build_errors {

namespace fs = std::filesystem;

namespace {

// Selects the advice in suggestion_for. Other covers every module that matched neither an alias
// shim nor a synthesised file.
enum class Origin { AliasShim, Synthesised, Other };

// The label is both the heading shown to the user and the key that missing_exports groups by, so
// markers with equal labels share one entry and module keeps the first path seen.
struct Group {
  Origin origin = Origin::Other;
  std::string field;  // for a synthesised module
  std::string label;
  std::string module;
  // Unique within the group, in order of first appearance in the log.
  std::vector<std::string> names;
};

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "VT_X" TAB a TAB rest: the fields after the marker, none without a second tab.
std::optional<std::vector<std::string_view>> marker_fields(std::string_view line, std::string_view marker) {
  // The tab right after the marker is required so that a longer marker with the same prefix is
  // refused: VT_MISSING_EXPORT_TRUNCATED has '_' where VT_MISSING_EXPORT needs a tab. The size
  // test keeps the index in range.
  if (!line.starts_with(marker) || line.size() == marker.size() || line[marker.size()] != '\t')
    return std::nullopt;
  const std::string_view rest = line.substr(marker.size() + 1);
  const std::size_t second = rest.find('\t');
  if (second == std::string_view::npos)
    return std::nullopt;
  // The second field keeps any further tabs, which namespace_conflicts relies on to split off its
  // sources. Both views point into line, so its buffer must outlive them.
  return std::vector<std::string_view>{rest.substr(0, second), rest.substr(second + 1)};
}

std::string file_name_text(std::string_view module) {
  const fs::path name = fs::path(std::string(module)).filename();
  // A path such as `src/` or `..` names no file; the empty result keeps same_module from matching
  // on it.
  if (name.empty() || name == "." || name == "..")
    return {};
  return text::from_utf8_lossy(name.native());
}

// Dropping empty and `.` parts makes `/a/./b/` and `/a/b` compare equal. `..` is kept and not
// resolved.
std::vector<std::string> path_parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    if (!part.empty() && part != ".")
      out.push_back(part.string());
  }
  return out;
}

std::optional<std::string_view> synthesised_field(std::string_view file) {
  if (file == "import-frame-install.ts")
    return "build.frameInstallSource";
  if (file == "vellumtide.plugins.mjs")
    return "build.pluginsSource";
  if (file == "import-entry.ts")
    return "build.entrySource";
  // A prefix test, so the extension is free. `import-frame-install.ts` cannot match here, since it
  // has '-' where the dot is required.
  if (file.starts_with("import-frame."))
    return "build.frameSource";
  return std::nullopt;
}

// Aliases are tried first and match on the file name alone, wherever the module lies. The returned
// group has no names yet; missing_exports adds them.
Group group_for(const std::string& module, const std::vector<bundler::BundleAlias>& aliases, const fs::path& scratch) {
  const std::string file = file_name_text(module);
  for (const bundler::BundleAlias& alias : aliases) {
    if (const auto shim = alias.scratch_filename_if_inline(); shim && *shim == file)
      return {Origin::AliasShim, "", fmt::format("`{}` (your aliases[].source shim)", alias.name), module, {}};
  }
  const fs::path path(module);
  // The file must sit directly in the scratch folder, so a repository's own `import-entry.ts`
  // elsewhere stays Other.
  if (path.has_parent_path() && path_parts(path.parent_path()) == path_parts(scratch)) {
    if (const auto field = synthesised_field(file))
      return {Origin::Synthesised, std::string(*field), fmt::format("`{}` (synthesised as {})", *field, file), module, {}};
  }
  return {Origin::Other, "", module, module, {}};
}

bool has_name(const Group& g, std::string_view name) {
  return std::find(g.names.begin(), g.names.end(), name) != g.names.end();
}

// Appends up to four optional paragraphs to a fixed opening, in this order: ambiguous re-exports,
// a missing `default`, alias shims, other modules.
std::string suggestion_for(const std::vector<Group>& groups, const std::vector<NamespaceConflict>& conflicts) {
  std::string out =
      "Each name above is imported by the build but missing from the module listed above it. **This is the complete "
      "set for this build** \u2014 fix them all at once rather than one per attempt.";
  std::vector<const NamespaceConflict*> related;
  for (const NamespaceConflict& c : conflicts) {
    // A conflict is relevant only if the same name is also reported missing from the same module.
    if (std::any_of(groups.begin(), groups.end(),
                    [&](const Group& g) { return same_module(g.module, c.module) && has_name(g, c.name); }))
      related.push_back(&c);
  }
  if (!related.empty()) {
    out +=
        "\n\nAt least one of these was dropped as an AMBIGUOUS STAR RE-EXPORT, not left out. Per the ESM spec a name "
        "that two `export *` lines both carry is excluded rather than merged, so it vanishes from the bundle and the "
        "import above is the second thing to fail, not the first:";
    for (const NamespaceConflict* c : related)
      out += fmt::format("\n  - `{}` is exported by BOTH {}", c->name, text::join(c->sources, " AND "));
    out +=
        "\n\nRe-export each of those names EXPLICITLY (`export { X } from '<the one you want>';`) instead of leaving "
        "it to `export *`. The star lines can stay; a named re-export shadows them.";
  }
  if (const auto with_default =
          std::find_if(groups.begin(), groups.end(), [](const Group& g) { return has_name(g, "default"); });
      with_default != groups.end()) {
    // Only the first group that lacks `default` is named. Outside synthesised modules the field is
    // unknown, so the candidates are listed instead.
    const std::string field =
        with_default->origin == Origin::Synthesised ? with_default->field : "frame / frameInstall / plugins";
    // This text passes through fmt::format, so literal braces are doubled; the strings appended
    // directly use single ones.
    out += fmt::format(
        "\n\n`default` is missing, which means the module named above it does not DEFAULT-export. The bundle barrel "
        "reads it as `export {{ default as \u2026 }} from '\u2026'`, so a named export of the same name is not read at "
        "all. Fix the module `{}` points at:\n  - `frameInstall` / `frameInstallSource` \u2192 `export default (app) => "
        "{{ app.use(\u2026) }}`\n  - `frame` / `frameSource` \u2192 `export default ({{ children }}) => \u2026` (a Vue "
        "SFC already does this)\n  - `plugins` / `pluginsSource` \u2192 `export default [ \u2026vite plugins\u2026 ]`",
        field);
  }
  if (std::any_of(groups.begin(), groups.end(), [](const Group& g) { return g.origin == Origin::AliasShim; }))
    out +=
        "\n\nFor the `aliases[].source` shim above, add the missing names to it. A shim that stands in for a "
        "framework's virtual module (`#imports` and friends) usually needs to re-export BOTH halves: the vendor's own "
        "stub for the framework runtime, AND the underlying framework \u2014 e.g. `export * from "
        "'<lib>/\u2026/stubs/<mode>.js'; export * from 'vue';`. Aliasing a specifier REPLACES whatever resolved it "
        "before, so you own its whole export surface from then on.";
  const bool any_other = std::any_of(groups.begin(), groups.end(), [](const Group& g) { return g.origin == Origin::Other; });
  // The `default` paragraph already covers such a module, so a missing `default` in one Other
  // group suppresses the general advice below for all of them.
  const bool other_default = std::any_of(groups.begin(), groups.end(), [](const Group& g) {
    return g.origin == Origin::Other && has_name(g, "default");
  });
  if (any_other && !other_default)
    out +=
        "\n\nWhere the module above is one of your own or a package, the name is genuinely not exported from it \u2014 "
        "export it there, or import it from wherever it does live.";
  return out;
}

}  // namespace

// Drops each escape character and what follows, up to and including the first ASCII letter. For
// ESC `[31mred`, j stops at index 4 on 'm', and copying resumes at index 5 with `red`.
std::string strip_ansi(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '\x1b') {
      out += input[i];
      continue;
    }
    std::size_t j = i + 1;
    while (j < input.size() && !is_ascii_letter(input[j]))
      ++j;
    // An unfinished sequence at the end of the input is dropped whole.
    if (j >= input.size())
      break;
    i = j;
  }
  return out;
}

// Expects a log already free of escapes. A marker followed by `entry.js`, `Button` and `a.js |
// b.js`, separated by tabs, gives module `entry.js`, name `Button` and two sources.
std::vector<NamespaceConflict> namespace_conflicts(std::string_view log) {
  std::vector<NamespaceConflict> out;
  for (std::string_view raw : text::lines(log)) {
    const auto fields = marker_fields(text::trim(raw), "VT_NAMESPACE_CONFLICT");
    if (!fields)
      continue;
    std::string_view name = (*fields)[1];
    std::string_view sources_text;
    // Without a third field the conflict is still kept, with an empty source list.
    if (const std::size_t tab = name.find('\t'); tab != std::string_view::npos) {
      sources_text = name.substr(tab + 1);
      name = name.substr(0, tab);
    }
    NamespaceConflict c{std::string(text::trim((*fields)[0])), std::string(text::trim(name)), {}};
    // The first report of a module and name pair wins; the sources of later repeats are not merged
    // in.
    if (std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.module == c.module && o.name == c.name; }))
      continue;
    for (std::string_view piece : text::split(sources_text, " | ")) {
      if (const std::string_view t = text::trim(piece); !t.empty())
        c.sources.emplace_back(t);
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Falls back to the bare file name, so `src/a.js` and `/repo/src/a.js` count as the same module.
// Folders play no part in that comparison.
bool same_module(std::string_view a, std::string_view b) {
  if (a == b)
    return true;
  const std::string name = file_name_text(a);
  return !name.empty() && name == file_name_text(b);
}

std::optional<ImportError> missing_exports(std::string_view log, const std::vector<bundler::BundleAlias>& aliases,
                                           const fs::path& scratch_dir) {
  // The views taken below point into this string, so it has to live until the loop is done.
  const std::string clean = strip_ansi(log);
  bool truncated = false;
  std::vector<Group> groups;
  for (std::string_view raw : text::lines(clean)) {
    const std::string_view line = text::trim(raw);
    // Carries no module, so it only sets the flag; with no other marker in the log the function
    // still returns nothing.
    if (line == "VT_MISSING_EXPORT_TRUNCATED") {
      truncated = true;
      continue;
    }
    const auto fields = marker_fields(line, "VT_MISSING_EXPORT");
    if (!fields)
      continue;
    const std::string module(text::trim((*fields)[0]));
    const std::string name(text::trim((*fields)[1]));
    Group candidate = group_for(module, aliases, scratch_dir);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.label == candidate.label; });
    if (it == groups.end()) {
      candidate.names.push_back(name);
      groups.push_back(std::move(candidate));
    } else if (!has_name(*it, name)) {
      // A repeated name is ignored, which keeps total equal to the number of names listed. The
      // same name missing from two groups counts twice.
      it->names.push_back(name);
    }
  }
  if (groups.empty())
    return std::nullopt;
  std::size_t total = 0;
  std::string detail;
  for (const Group& g : groups) {
    total += g.names.size();
    detail += g.label + "\n    " + text::join(g.names, ", ") + "\n";
  }
  if (truncated)
    detail += "\n(more were reported than we list here)\n";
  return ImportError(fmt::format("{} name{} imported but not exported", total, total == 1 ? "" : "s"), detail,
                     suggestion_for(groups, namespace_conflicts(clean)));
}

std::optional<BuildWarning> namespace_conflict_warning(std::string_view log) {
  const std::vector<NamespaceConflict> conflicts = namespace_conflicts(strip_ansi(log));
  if (conflicts.empty())
    return std::nullopt;
  const std::size_t n = conflicts.size();
  std::string list;
  // Lists at most 10 conflicts; with 12, the suffix becomes ", and 2 more."
  for (std::size_t i = 0; i < std::min<std::size_t>(n, 10); ++i)
    list += (i ? ", " : "") + fmt::format("`{}` (from {})", conflicts[i].name, text::join(conflicts[i].sources, " or "));
  const std::string suffix = n > 10 ? fmt::format(", and {} more.", n - 10) : ".";
  return BuildWarning{
      "ambiguous_star_reexport",
      fmt::format("{} name{} exported by two `export *` sources at once, so the bundle did not get the one you meant "
                  "\u2014 an ambiguous star re-export is excluded per the ESM spec, and where the sources are external "
                  "packages rollup cannot read, it GUESSES one. {}{} Re-export each of them explicitly (`export {{ X }} "
                  "from '<the one you want>';`) in your `entrySource` / entry barrel; the star lines can stay, a named "
                  "re-export shadows them.",
                  n, n == 1 ? " is" : "s are", list, suffix)};
}

}  // namespace vellumtide::importer::build_errors
