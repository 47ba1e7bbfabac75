/*
 * Turns build settings as typed into a cleaned copy, refusing those that break a rule, and turns
 * file paths into the `./a/b` form. A path setting is trimmed, resolved through its links, tested
 * for kind and then for lying under the root; what is stored afterwards is the trimmed text, not
 * the resolved path. The two path functions at the end work the other way round and return the
 * resolved location relative to the root. They share `relative_components`, which needs a
 * canonical root, since it compares paths component by component. No state is kept between calls,
 * and failures are thrown.
 */
#include "core/live_source/bundle_config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/css_engines.hpp"
#include "core/manifest/init.hpp"

namespace vellumtide::live_source::init {
namespace fs = std::filesystem;

namespace {

enum class Kind { File, Folder, Any };

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// A path that can't be looked up is of no kind, not even `Any`.
bool is_kind(const fs::path& path, Kind kind) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return false;
  switch (kind) {
    case Kind::File: return S_ISREG(st.st_mode);
    case Kind::Folder: return S_ISDIR(st.st_mode);
    case Kind::Any: return true;
  }
  return false;
}

// The messages of one checked path setting; `{}` is the text as typed.
struct PathRule {
  // The three texts are fmt templates with one placeholder each. They reach the formatter as data,
  // which is why `check_path` wraps them in fmt::runtime.
  std::string_view not_found;  // over the OS error
  std::string_view wrong_kind;
  std::string_view outside;
  Kind kind = Kind::File;
};

constexpr PathRule kScssShared{"--scss-shared file `{}` not found", "--scss-shared `{}` is not a file",
                               "--scss-shared `{}` resolves outside the repo root"};
constexpr PathRule kScssLoadPath{"--scss-load-path `{}` not found", "--scss-load-path `{}` is not a directory",
                                 "--scss-load-path `{}` resolves outside the repo root", Kind::Folder};
constexpr PathRule kTailwindCss{"--tailwind-css `{}` not found", "--tailwind-css `{}` is not a file",
                                "--tailwind-css `{}` resolves outside the repo root"};
constexpr PathRule kTailwindConfig{"--tailwind-config `{}` not found", "--tailwind-config `{}` is not a file",
                                   "--tailwind-config `{}` resolves outside the repo root"};
constexpr PathRule kPandaConfig{"--panda-config `{}` not found", "--panda-config `{}` is not a file",
                                "--panda-config `{}` resolves outside the repo root"};

// Canonicalises `text` joined to the root (an absolute text stands alone)
// and checks it against the rule. Symbolic links are followed, so a link
// inside the repository that leads out of it is refused.
void check_path(const fs::path& root, const std::string& text, const PathRule& rule) {
  std::error_code ec;
  // The resolved path has no links or `..` left, so comparing it with the root is enough to place
  // it. With root `/repo`, the text `../x` resolves to `/x` and is refused below. The root must be
  // canonical too, or files inside it would seem to lie outside.
  const fs::path canonical = fs::canonical(root / text, ec);
  if (ec)
    throw fs_util::os_error(fmt::format(fmt::runtime(rule.not_found), text), ec);
  // Existence is tested first, then kind, then place, so a missing file outside the repository is
  // reported as not found.
  if (!is_kind(canonical, rule.kind))
    throw Error(fmt::format(fmt::runtime(rule.wrong_kind), text));
  if (!fs_util::has_component_prefix(canonical, root))
    throw Error(fmt::format(fmt::runtime(rule.outside), text));
}

// Blank text counts as not given, so callers need just one test for a missing setting.
std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::string value = trimmed(*text);
  if (value.empty())
    return std::nullopt;
  return value;
}

// Order and repeated entries are kept; blank ones drop out silently.
std::vector<std::string> trimmed_non_empty(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    if (std::string value = trimmed(entry); !value.empty())
      out.push_back(std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> checked_aliases(
    const fs::path& root, const std::vector<std::pair<std::string, std::string>>& aliases) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [raw_name, raw_path] : aliases) {
    std::string name = trimmed(raw_name);
    validate_alias_name(name);
    // Names are compared after trimming, so ` ui` and `ui` clash. A repeated alias is an error
    // here, while a repeated define replaces the earlier one.
    if (std::any_of(out.begin(), out.end(), [&](const auto& kept) { return kept.first == name; }))
      throw Error(fmt::format("--alias `{}` declared more than once", name));
    std::string path = trimmed(raw_path);
    if (path.empty())
      throw Error(fmt::format("--alias `{}=` has an empty path", name));
    std::error_code ec;
    const fs::path canonical = fs::canonical(root / path, ec);
    if (ec)
      throw fs_util::os_error(fmt::format("--alias `{}` path `{}` not found", name, path), ec);
    // No kind is tested, so an alias may point at a file or a folder as long as it resolves inside
    // the root.
    if (!fs_util::has_component_prefix(canonical, root))
      throw Error(fmt::format("--alias `{}` path `{}` resolves outside the repo root", name, path));
    out.emplace_back(std::move(name), std::move(path));
  }
  return out;
}

std::vector<std::string> checked_conditions(const std::vector<std::string>& conditions) {
  std::vector<std::string> out;
  for (const std::string& entry : conditions) {
    std::string condition = trimmed(entry);
    if (condition.empty())
      throw Error("--resolve-condition cannot be empty");
    // The outer blanks are gone, so this finds separators within the text. An entry such as `code,
    // source` is refused as a whole rather than split in two.
    if (condition.find_first_of(" \t\n/\\=,") != std::string::npos) {
      throw Error(fmt::format("--resolve-condition `{}` cannot contain whitespace, `/`, `\\`, `=`, or `,` — Vite "
                              "condition names are bare identifiers like `code`, `source`, `development`",
                              condition));
    }
    // A repeated condition is dropped without an error and keeps its first place: `source`,
    // `code`, `source` gives `source`, `code`.
    if (!contains(out, condition))
      out.push_back(std::move(condition));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> checked_defines(
    const std::vector<std::pair<std::string, std::string>>& defines) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [raw_key, value] : defines) {
    std::string key = trimmed(raw_key);
    validate_define_key(key);
    // The last definition wins, at the place of its last occurrence.
    std::erase_if(out, [&](const auto& kept) { return kept.first == key; });
    // Given A=1, B=2, A=3, the list ends as B=2, A=3. The value goes in untrimmed because it is
    // JSON text, not a name.
    out.emplace_back(std::move(key), value);
  }
  return out;
}

// The plain components of `path` after `root`, "/"-joined, components that
// are not UTF-8 skipped; none when `root` does not lead `path`.
std::optional<std::string> relative_components(const fs::path& path, const fs::path& root) {
  if (!fs_util::has_component_prefix(path, root))
    return std::nullopt;
  // The root's components are counted off and the rest is joined: for root `/repo` and path
  // `/repo/src/a.ts`, the loop passes `/` and `repo` and returns `src/a.ts`.
  const std::size_t skip = fs_util::component_count(root);
  std::size_t seen = 0;
  std::vector<std::string> parts;
  for (const fs::path& part : path) {
    // Iterating a path with a trailing slash yields an empty last component. It is skipped before
    // counting so that `seen` stays in step with the root's count.
    if (part.empty())
      continue;
    if (seen++ < skip)
      continue;
    const std::string name = part.string();
    if (name == "." || name == ".." || !text::is_valid_utf8(name))
      continue;
    parts.push_back(name);
  }
  // A path equal to the root gives an empty text, not none. `dotted` relies on that difference to
  // report it with its own message.
  return text::join(parts, "/");
}

std::string dotted(std::string_view label, const std::string& joined) {
  if (joined.empty())
    throw Error(fmt::format("{} resolves to the repo root itself", label));
  return "./" + joined;
}

// The message gets a second error as its cause, so a printed chain ends in "prefix not found".
Error prefix_error(std::string message) {
  return Error(std::move(message), std::make_exception_ptr(Error("prefix not found")));
}

}  // namespace

// The result starts empty and is filled field by field, so a new setting that isn't copied here is
// lost without an error. The order of the blocks decides which of several broken settings is
// reported.
BundleConfig validate_bundle_config(const fs::path& root, BundleConfig config) {
  BundleConfig out;

  for (const std::string& entry : config.scss_shared) {
    std::string text = trimmed(entry);
    if (text.empty())
      continue;
    check_path(root, text, kScssShared);
    out.scss_shared.push_back(std::move(text));
  }
  for (const std::string& entry : config.scss_load_paths) {
    std::string text = trimmed(entry);
    if (text.empty())
      continue;
    check_path(root, text, kScssLoadPath);
    out.scss_load_paths.push_back(std::move(text));
  }
  out.aliases = checked_aliases(root, config.aliases);
  out.resolve_conditions = checked_conditions(config.resolve_conditions);

  if (config.tailwind) {
    // The mode "none" is stored as an absent value, so later code sees no difference between it
    // and an option that wasn't given.
    if (std::string mode = sidecar::normalise_tailwind_mode(*config.tailwind); mode != "none")
      out.tailwind = std::move(mode);
  }
  for (const std::string& entry : config.tailwind_css) {
    std::string text = trimmed(entry);
    // A blank stylesheet entry is an error here, whereas the two SCSS lists above skip theirs.
    if (text.empty())
      throw Error("--tailwind-css path cannot be empty");
    check_path(root, text, kTailwindCss);
    if (!contains(out.tailwind_css, text))
      out.tailwind_css.push_back(std::move(text));
  }
  // The assignment is also the test: the cleaned value is stored, and the path check runs when
  // something was left after trimming.
  if ((out.tailwind_config = non_empty(config.tailwind_config)))
    check_path(root, *out.tailwind_config, kTailwindConfig);

  if (config.css_engine)
    out.css_engine = importer::css_engines::normalise_id(*config.css_engine);
  if ((out.panda_config = non_empty(config.panda_config)))
    check_path(root, *out.panda_config, kPandaConfig);
  out.css_engine_imports = trimmed_non_empty(config.css_engine_imports);
  // This test works on the cleaned fields, so both must be set before it: the engine name is
  // compared in its normalised form, and a list holding nothing but blanks counts as having no
  // import.
  if (out.css_engine == "panda" && out.css_engine_imports.empty()) {
    throw Error(
        "--css-engine panda requires at least one --css-engine-import pointing at a CSS file with Panda's `@layer` "
        "directives (typically `src/styles/index.css` or `src/index.css`). Panda's PostCSS plugin substitutes those "
        "layers with generated CSS at build time. Without an import the bundle ships 0 KB CSS.");
  }

  out.unocss_config = non_empty(config.unocss_config);
  out.unocss_globals_css = trimmed_non_empty(config.unocss_globals_css);
  out.unocss_presets = trimmed_non_empty(config.unocss_presets);
  out.defines = checked_defines(config.defines);
  out.vue_version = non_empty(config.vue_version);
  out.css_engine_imports_replace_defaults = config.css_engine_imports_replace_defaults;
  return out;
}

std::string resolve_repo_relative(const fs::path& root, const fs::path& path, std::string_view label) {
  struct stat st{};
  // Looked up before resolving, so that a mistyped path gets the message with advice instead of a
  // bare system error. The path is used as passed in and isn't joined to the root here.
  if (::stat(path.c_str(), &st) != 0) {
    throw Error(fmt::format("{} not found: `{}` does not exist (resolved against repo root `{}`). Check your --{} "
                            "value points at an existing file inside the repo.",
                            label, path.string(), root.string(), label));
  }
  std::error_code ec;
  // Links are resolved before the relative form is taken, so the result names the target: if
  // `/repo/entry.ts` links to `/repo/src/index.ts`, the answer is `./src/index.ts`.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec)
    throw fs_util::os_error(fmt::format("{} `{}` couldn't be canonicalised", label, path.string()), ec);
  if (!is_kind(canonical, Kind::File)) {
    throw Error(fmt::format("{} `{}` is a directory, not a file. The bundle entry must be a single file (e.g. "
                            "`packages/ui/src/index.ts`, not `packages/ui/src/`).",
                            label, canonical.string()));
  }
  const std::optional<std::string> joined = relative_components(canonical, root);
  if (!joined) {
    throw prefix_error(
        fmt::format("{} `{}` is outside the repo root `{}`", label, canonical.string(), root.string()));
  }
  return dotted(label, *joined);
}

std::string repo_relative_string(const fs::path& root, const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A path that can't be resolved keeps its spelling, so it is found under the root only if it is
  // written with the root's canonical form. A path through a link to the repository would be
  // refused until the file exists.
  if (ec)
    resolved = path;  // not there (yet): taken as given
  const std::optional<std::string> joined = relative_components(resolved, root);
  if (!joined) {
    throw prefix_error(fmt::format("manifest `{}` is outside the repo root `{}` — it must be committed inside the repo",
                                   resolved.string(), root.string()));
  }
  return dotted("manifest", *joined);
}

}  // namespace vellumtide::live_source::init
