/*
 * Turns a manifest file into a checked Manifest, or throws ManifestError at the first rule it
 * breaks. The load resolves the path, reads the size-limited text, parses it into raw fields and
 * gathers warnings about unknown keys; Loader then checks one block after another and moves the
 * accepted values from the raw form into the result. When bounds are given, paths are also
 * confined to the repository or the install root. The finished Manifest can afterwards be copied
 * into the form that the bundler takes.
 */
#include "core/manifest/manifest.hpp"

#include <limits.h>

#include <algorithm>
#include <system_error>
#include <unordered_map>

#include "core/base/build_settings.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/base/trimmed.hpp"
#include "core/manifest/css_engines.hpp"
#include "core/manifest/export_shape.hpp"
#include "core/manifest/init.hpp"
#include "core/manifest/manifest_keys.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/manifest/manifest_values.hpp"
#include "core/manifest/utility_surface.hpp"

namespace vellumtide::live_source::manifest {

namespace fs = std::filesystem;
using namespace manifest_error;

namespace {

// ---------------------------------------------------------------------------
// Reading the file

std::exception_ptr error_ptr(std::string message) { return std::make_exception_ptr(Error(std::move(message))); }

// The whole file, refused beyond the reader's size cap before it is read and
// when it is not UTF-8. Throws ManifestError (Read).
std::string read_text(const fs::path& canonical, std::uint64_t max_bytes) {
  // Throws on every call, so the code after a `fail` runs only when its test did not hold.
  const auto fail = [&](std::exception_ptr source) { throw ManifestError(Read{canonical, std::move(source)}); };
  // The two refusals a person meets most, in the reader's own words; the
  // bounded reader refuses the rest (a FIFO or device, a file that grew).
  std::error_code ec;
  if (fs::is_directory(canonical, ec))
    fail(error_ptr("is a directory"));
  // When the size cannot be read, `ec` is set and the test is skipped; the capped read below then
  // decides.
  if (const std::uintmax_t size = fs::file_size(canonical, ec); !ec && size > max_bytes)
    fail(error_ptr(fmt::format("manifest is larger than {} bytes ({} bytes)", max_bytes, size)));
  std::string text;
  try {
    text = fs_util::read_file_capped(canonical, max_bytes);
  } catch (const Error&) {
    // Keeps the reader's own error as the cause carried inside the Read error.
    fail(std::current_exception());
  }
  if (!text::is_valid_utf8(text))
    fail(error_ptr("stream did not contain valid UTF-8"));
  return text;
}

// ---------------------------------------------------------------------------
// Values

bool is_blank(std::string_view value) { return text::trim(value).empty(); }

bool has_whitespace(std::string_view value) {
  // Only text without whitespace comes back as one word of its full length: `a b` gives two words,
  // and ` a` gives one word of 1 byte against 2. An empty value gives no word and so counts as
  // having whitespace, which is why extra_packages tests for blank names first.
  const std::vector<std::string_view> words = text::split_whitespace(value);
  return !(words.size() == 1 && words.front().size() == value.size());
}

// A NUL byte would cut the path short in the system call, so that a
// different file is found than the text names: such a path exists nowhere,
// and neither does one too long for the system to open.
std::optional<fs::path> canonical_of(const fs::path& path) {
  // PATH_MAX includes the terminating NUL, so a path of exactly that many bytes is already too
  // long.
  if (path.native().find('\0') != std::string::npos || path.native().size() >= PATH_MAX)
    return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return std::nullopt;
  return canonical;
}

// Peels off every layer of YAML tags. The result refers into `value` and must not outlive it.
const YamlValue& untagged(const YamlValue& value) {
  const YamlValue* v = &value;
  while (const auto* tagged = v->get_if<YamlTagged>())
    v = tagged->value.get();
  return *v;
}

std::string ascii_joined_ids() {
  std::string out;
  for (std::string_view id : importer::css_engines::engine_ids())
    out += (out.empty() ? "" : " | ") + std::string(id);
  return out;
}

// ---------------------------------------------------------------------------
// The checks, one function per block, in the order of the load

class Loader {
 public:
  Loader(fs::path path, std::string text, ManifestRaw raw, const ManifestBounds* bounds)
      : path_(std::move(path)), raw_(std::move(raw)), bounds_(bounds) {
    out_.path = path_;
    out_.text = std::move(text);
    root_ = path_.parent_path();
    if (root_.empty())
      root_ = ".";
    // Settled here because entry() and aliases() need the answer, and install() later moves the
    // block out of raw_.
    workspace_build_ = raw_.install && raw_.install->workspace_build_command &&
                       !is_blank(*raw_.install->workspace_build_command);
  }

  // Works once per Loader, since the steps empty raw_ and the result is moved out at the end. The
  // order decides which error a manifest with several mistakes reports. Some steps also need
  // earlier ones: default_exports() reads the framework and the inline sources already stored in
  // out_, and catalog() reads the safelist that unocss() stored.
  Manifest run(std::vector<importer::BuildWarning> warnings) {
    out_.warnings = std::move(warnings);
    additional_modules();
    source();
    if (!raw_.build)
      throw ManifestError(MissingBuild{path_});
    BuildRaw& build = *raw_.build;
    framework(build);
    entry(build);
    frame(build);
    frame_install(build);
    if (raw_.auto_import)
      throw ManifestError(RemovedAutoImport{path_});
    plugins(build);
    default_exports(build);
    css_engine();
    tailwind();
    unocss();
    catalog();
    install();
    aliases();
    out_.resolve_conditions = trimmed_list(raw_.resolve_conditions);
    scss_shared();
    scss_load_paths();
    vue_version();
    peers();
    defines();
    extra_packages(build);
    rest();
    return std::move(out_);
  }

 private:
  fs::path joined(std::string_view value) const { return resolve_relative(root_, value); }

  // Refuses a path that leads out of `bound`: `resolved` is canonical when
  // the path exists, else its existing part is canonicalised here, so a link
  // on the way counts where it leads.
  void stays_beneath(const fs::path& bound, std::string_view key, std::string_view value,
                     const fs::path& resolved) const {
    // No result means that not even an existing part could be resolved, and that is refused like a
    // path outside. Normalising folds any `..` still left in the part that does not exist: with
    // the bound `/repo`, `/repo/new/../../x` becomes `/x` and is refused.
    std::optional<fs::path> real = canonicalize_existing_prefix(resolved);
    if (real && fs_util::has_component_prefix(real->lexically_normal(), bound))
      return;
    throw ManifestError(PathOutside{path_, std::string(key), std::string(value), bound});
  }
  void inside_repo(std::string_view key, std::string_view value, const fs::path& resolved) const {
    if (bounds_ != nullptr)
      stays_beneath(bounds_->repo_root, key, value, resolved);
  }
  // For values that are not resolved to a canonical path beforehand, such as globs and files that
  // need not exist; stays_beneath resolves whatever part of them is there.
  void inside_repo(std::string_view key, std::string_view value) const { inside_repo(key, value, joined(value)); }
  // Stylesheet imports are paths only when they start like one; a bare
  // specifier names a package.
  void inside_repo_if_path(std::string_view key, std::string_view value) const {
    if (value.starts_with("./") || value.starts_with("../") || value.starts_with('/'))
      inside_repo(key, value);
  }

  void additional_modules() {
    // Absent, null and an empty list pass silently. Any other value, even a scalar, adds the
    // warning below, and the load goes on.
    if (!raw_.additional_modules || raw_.additional_modules->is_null())
      return;
    if (const auto* items = raw_.additional_modules->get_if<YamlValue::Sequence>(); items && items->empty())
      return;
    out_.warnings.push_back(importer::BuildWarning{
        "additional_modules_not_shared",
        fmt::format(
            "`additionalModules:` loads companion packages from {} at render time, built against the canvas's full "
            "peer set — but this design system's own bundle now carries the version its repo resolved for "
            "`styled-components`, Emotion, `clsx` and the other styling packages. The two no longer share one "
            "instance, so a theme or style cache created in one is invisible to the other. Nothing is refused and "
            "the bundle ships. If the companion needs the same styling instance as your components, import it from "
            "`build.entrySource:` instead — that compiles into the same bundle. If it needs the canvas's version, "
            "pin that version with `peers:` so both halves resolve to it.",
            build_settings::kEsmCdnHost)});
  }

  void source() {
    if (raw_.source && !source_block_is_valid(*raw_.source))
      throw ManifestError(BadSource{path_, describe_source_block(*raw_.source)});
  }

  void framework(const BuildRaw& build) {
    // The comparison is exact, so `React` is refused as unknown.
    if (build.framework == "react")
      out_.build.framework = Framework::React;
    else if (build.framework == "vue")
      out_.build.framework = Framework::Vue;
    else
      throw ManifestError(UnknownFramework{path_, build.framework});
  }

  void entry(const BuildRaw& build) {
    // Trimming comes before the conflict test, so a blank `entry` beside a filled `entrySource`
    // counts as absent and not as a conflict.
    std::optional<std::string> source = text::trimmed_or_none(build.entry_source);
    std::optional<std::string> entry = text::trimmed_or_none(build.entry);
    if (entry && source)
      throw ManifestError(EntryConflict{path_});
    if (!entry && !source)
      throw ManifestError(EntryTargetMissing{path_});
    if (source) {
      // Inline source has no file of its own, so the manifest's folder is stored as the entry
      // path.
      out_.build.entry = root_;
      out_.build.entry_source = std::move(source);
      return;
    }
    const fs::path at = joined(*entry);
    std::optional<fs::path> found = canonical_of(at);
    // canonical_of finds nothing for a file that does not exist yet. With a workspace build
    // command set and a value shaped like a file, the existing part of the path is resolved
    // instead, and the bounds check below still applies to it. Without such a command a missing
    // entry is an error.
    if (!found && workspace_build_ && entry_has_file_shape(*entry))
      found = canonicalize_existing_prefix(at);  // the workspace build creates it before the bundle build
    if (!found)
      throw ManifestError(EntryMissing{path_, *entry, at});
    inside_repo("build.entry", *entry, *found);
    out_.build.entry = std::move(*found);
  }

  void frame(const BuildRaw& build) {
    // Unlike entry(), this judges the raw fields by presence alone, before any trimming.
    // frame_install() and plugins() follow the same pattern.
    if (build.frame && build.frame_source)
      throw ManifestError(FrameConflict{path_});
    if (build.frame) {
      const fs::path at = joined(*build.frame);
      // The file has to exist now, even when a workspace build is configured; only the entry and
      // alias paths are excused for that.
      out_.build.frame = canonical_of(at);
      if (!out_.build.frame)
        throw ManifestError(FrameMissing{path_, *build.frame, at});
      inside_repo("build.frame", *build.frame, *out_.build.frame);
    }
    out_.build.frame_source = text::trimmed_or_none(build.frame_source);
    out_.build.frame_language = text::trimmed_or_none(build.frame_language);
  }

  void frame_install(const BuildRaw& build) {
    if (build.frame_install && build.frame_install_source)
      throw ManifestError(FrameInstallConflict{path_});
    if (build.frame_install) {
      const fs::path at = joined(*build.frame_install);
      out_.build.frame_install = canonical_of(at);
      if (!out_.build.frame_install)
        throw ManifestError(FrameInstallMissing{path_, *build.frame_install, at});
      inside_repo("build.frameInstall", *build.frame_install, *out_.build.frame_install);
    }
    out_.build.frame_install_source = text::trimmed_or_none(build.frame_install_source);
  }

  void plugins(const BuildRaw& build) {
    if (build.plugins && build.plugins_source)
      throw ManifestError(PluginsConflict{path_});
    if (build.plugins) {
      const fs::path at = joined(*build.plugins);
      out_.build.plugins = canonical_of(at);
      if (!out_.build.plugins)
        throw ManifestError(PluginsMissing{path_, *build.plugins, at});
      inside_repo("build.plugins", *build.plugins, *out_.build.plugins);
    }
    out_.build.plugins_source = text::trimmed_or_none(build.plugins_source);
  }

  void default_exports(const BuildRaw&) {
    const ManifestBuild& b = out_.build;
    // An explicit language wins and is lower-cased, so `Vue` counts as `vue`; without one the
    // framework decides.
    std::string language = b.frame_language ? text::ascii_lower(*b.frame_language)
                                            : (b.framework == Framework::Vue ? "vue" : "tsx");
    const auto check = [&](const std::optional<std::string>& source, std::string_view key) {
      // An absent source passes. The earlier steps trimmed these fields, so a blank one is absent
      // by now.
      if (source && !export_shape::has_default_export(*source))
        throw ManifestError(missing_default_export(path_, key));
    };
    check(b.frame_install_source, "frameInstallSource");
    // A Vue single-file component need not spell out a default export, so its text is not searched
    // for one. The other two sources are checked whatever the frame's language is.
    if (language != "vue")
      check(b.frame_source, "frameSource");
    check(b.plugins_source, "pluginsSource");
  }

  void css_engine() {
    const std::optional<std::string> name = text::trimmed_or_none(raw_.css_engine);
    if (!name)
      return;
    const std::string lowered = text::ascii_lower(*name);
    // Caught before the engine lookup so that the error can point to the separate `unocss:` block.
    if (lowered == "unocss") {
      throw ManifestError(UnknownCssEngine{
          path_, *name,
          ascii_joined_ids() +
              " (UnoCSS uses a dedicated `unocss:\\n  build:\\n    config: <path>` block, not the flat `cssEngine:` "
              "field)"});
    }
    // Leaves the engine as it would be had the field been omitted.
    if (lowered == "none")
      return;
    // The lookup's plain Error is replaced by one that names the manifest and lists the accepted
    // ids.
    try {
      out_.css_engine = importer::css_engines::normalise_id(*name);
    } catch (const Error&) {
      throw ManifestError(UnknownCssEngine{path_, *name, ascii_joined_ids()});
    }
  }

  void tailwind() {
    if (!raw_.tailwind || !raw_.tailwind->build)
      return;
    TailwindBuildRaw& raw = *raw_.tailwind->build;
    // Filled locally and stored only at the end, so out_.tailwind is set only once every path in
    // the block has passed. A `tailwind:` without `build:` never gets this far.
    ManifestTailwindBuild tw;
    for (const std::string& css : raw.globals_css) {
      const fs::path at = joined(css);
      auto canonical = canonical_of(at);
      if (!canonical)
        throw ManifestError(TailwindGlobalsMissing{path_, css, at});
      inside_repo("tailwind.build.globalsCss", css, *canonical);
      tw.globals_css.push_back(std::move(*canonical));
    }
    if (raw.config && !is_blank(*raw.config)) {
      const fs::path at = joined(*raw.config);
      tw.config = canonical_of(at);
      if (!tw.config)
        throw ManifestError(TailwindConfigMissing{path_, *raw.config, at});
      inside_repo("tailwind.build.config", *raw.config, *tw.config);
    }
    for (const std::string& glob : raw.content) {
      // A glob names no single file, so it is only confined and not required to exist; its
      // wildcards are treated as ordinary path characters here.
      inside_repo("tailwind.build.content", glob);
      if (glob.starts_with('/')) {
        tw.content.push_back(glob);
        continue;
      }
      std::string absolute = text::from_utf8_lossy((root_ / glob).string());
      std::replace(absolute.begin(), absolute.end(), '\\', '/');
      tw.content.push_back(std::move(absolute));
    }
    tw.mode = std::move(raw.mode);
    out_.tailwind = std::move(tw);
  }

  void unocss() {
    if (!raw_.unocss || !raw_.unocss->build)
      return;
    UnocssBuildRaw& raw = *raw_.unocss->build;
    // In contrast to the Tailwind block, these files are not required to exist, and what is stored
    // is the manifest's own text and not a canonical path.
    for (const std::string& css : raw.globals_css)
      inside_repo_if_path("unocss.build.globalsCss", css);
    if (auto config = text::trimmed_or_none(raw.config))
      inside_repo("unocss.build.config", *config);
    out_.unocss = ManifestUnocssBuild{std::move(raw.globals_css), std::move(raw.presets), std::move(raw.safelist),
                                      text::trimmed_or_none(raw.config)};
  }

  void catalog() {
    for (const FontRaw& font : raw_.fonts) {
      if (auto family = text::trimmed_or_none(font.family))
        out_.fonts.push_back(std::move(*family));
    }
    out_.has_stylesheets = std::any_of(raw_.stylesheets.begin(), raw_.stylesheets.end(),
                                       [](const std::string& s) { return !is_blank(s); });
    std::vector<std::string> snippets;
    for (const ComponentRaw& component : raw_.components) {
      if (component.snippet)
        snippets.push_back(*component.snippet);
    }
    // Works on a copy, so the UnoCSS block keeps its own list in the written order while the icon
    // list is extended and sorted.
    std::vector<std::string> safelist = out_.unocss ? out_.unocss->safelist : std::vector<std::string>{};
    for (std::string& token : importer::utility_surface::icon_tokens_in(snippets))
      safelist.push_back(std::move(token));
    // unique() drops only neighbouring duplicates, so equal tokens must first be brought together:
    // `b a b` sorts to `a b b` and shrinks to `a b`.
    std::stable_sort(safelist.begin(), safelist.end());
    safelist.erase(std::unique(safelist.begin(), safelist.end()), safelist.end());
    out_.icon_safelist = std::move(safelist);
  }

  void install() {
    if (!raw_.install)
      return;
    // Hands the raw block over by move; nothing after this line may rely on its fields.
    out_.install = parse_install(path_, root_, std::move(*raw_.install));
    // The install folder is held to install_root, whereas the other path checks use repo_root.
    if (bounds_ != nullptr && out_.install.install_cwd)
      stays_beneath(bounds_->install_root, "install.installCwd", *out_.install.install_cwd,
                    joined(*out_.install.install_cwd));
  }

  void aliases() {
    for (const AliasRaw& raw : raw_.aliases) {
      // Trimmed before the check, so spaces around a name are forgiven while spaces within it are
      // refused.
      std::string name(text::trim(raw.name));
      try {
        init::validate_alias_name(name);
      } catch (const Error& e) {
        throw ManifestError(BadAliasName{path_, name, e.what()});
      }
      std::optional<std::string> path = text::trimmed_or_none(raw.path);
      std::optional<std::string> source = text::trimmed_or_none(raw.source);
      if (path && source)
        throw ManifestError(AliasTargetConflict{path_, name});
      // `name` is moved from here on, so later errors have to use alias.name.
      ManifestAlias alias{std::move(name), {}};
      if (path) {
        inside_repo("aliases.path", *path);
        // A workspace build may still have to create the target, so its existence is demanded only
        // without one. The bounds check above applies either way.
        if (!workspace_build_) {
          const fs::path at = joined(*path);
          if (!canonical_of(at))
            throw ManifestError(AliasPathMissing{path_, alias.name, *path, at});
        }
        // Stores the path as the manifest wrote it, trimmed but neither joined nor canonical.
        alias.target = {ManifestAliasTarget::Kind::Path, std::move(*path)};
      } else if (source) {
        alias.target = {ManifestAliasTarget::Kind::Source, std::move(*source)};
      } else {
        throw ManifestError(AliasTargetMissing{path_, alias.name});
      }
      out_.aliases.push_back(std::move(alias));
    }
  }

  static std::vector<std::string> trimmed_list(const std::vector<std::string>& values) {
    std::vector<std::string> out;
    for (const std::string& value : values) {
      // Blank entries are dropped without an error.
      if (auto t = text::trimmed_or_none(value))
        out.push_back(std::move(*t));
    }
    return out;
  }

  void scss_shared() {
    // Consumes the raw list. Each entry is resolved only to check it, and its trimmed text is what
    // gets stored; scss_load_paths() does the same.
    for (std::string& entry : trimmed_list(std::move(raw_.scss_shared).into_vec())) {
      const fs::path at = joined(entry);
      if (!canonical_of(at))
        throw ManifestError(ScssSharedMissing{path_, entry, at});
      inside_repo("scssShared", entry, at);
      out_.scss_shared.push_back(std::move(entry));
    }
  }

  void scss_load_paths() {
    for (std::string& entry : trimmed_list(std::move(raw_.scss_load_paths).into_vec())) {
      const fs::path at = joined(entry);
      const std::optional<fs::path> canonical = canonical_of(at);
      std::error_code ec;
      // Existing is not enough: a load path that leads to a file is refused with the same error as
      // a missing one.
      if (!canonical || !fs::is_directory(*canonical, ec))
        throw ManifestError(ScssLoadPathMissing{path_, entry, at});
      inside_repo("scssLoadPaths", entry, *canonical);
      out_.scss_load_paths.push_back(std::move(entry));
    }
  }

  void vue_version() {
    std::optional<std::string> version = text::trimmed_or_none(raw_.vue_version);
    if (!version)
      return;
    // Allows only the characters of a plain version or tag, so `3.4.0-beta.1` passes while ranges
    // such as `^3.4.0` or `>=3` are refused.
    const bool valid = std::all_of(version->begin(), version->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
             c == '.';
    });
    if (!valid)
      throw ManifestError(BadVueVersion{path_, *version});
    // A value from which no major can be read is let through; a major of 2 is refused and 3 is
    // accepted.
    if (auto major = leading_major(*version); major && *major < 3)
      throw ManifestError(UnsupportedVueMajor{path_, *version, *major});
    out_.vue_version = std::move(version);
  }

  // Keeps the last entry per key, at the position of its last occurrence,
  // without the quadratic erase-and-append.
  template <class T, class Key>
  static std::vector<T> last_per_key(std::vector<T> entries, Key key) {
    // With the entries a=1, b=2, a=3 the map ends as a:2, b:1, so positions 1 and 2 are kept and
    // the result is b=2, a=3. The map's keys are views into `entries`, so the entries may be moved
    // from only after the last use of the map, and `entries` must not be resized before that.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < entries.size(); ++i)
      last[key(entries[i])] = i;
    std::vector<bool> keep(entries.size());
    for (const auto& [k, i] : last)
      keep[i] = true;
    std::vector<T> out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (keep[i])
        out.push_back(std::move(entries[i]));
    }
    return out;
  }

  void peers() {
    std::vector<ManifestPeer> peers;
    for (const PeerRaw& raw : raw_.peers) {
      // Each entry has to pass every check, even one that a later entry with the same specifier
      // will replace. Duplicates are compared by the trimmed specifier.
      ManifestPeer peer{std::string(text::trim(raw.specifier)), std::string(text::trim(raw.url))};
      if (peer.specifier.empty())
        throw ManifestError(EmptyPeerField{path_, "specifier"});
      if (peer.url.empty())
        throw ManifestError(EmptyPeerField{path_, "url"});
      if (importer::bundler::is_locked_peer_specifier(peer.specifier))
        throw ManifestError(LockedPeerSpecifier{path_, peer.specifier});
      if (!peer.url.starts_with(build_settings::kEsmCdnPrefix))
        throw ManifestError(BadPeerUrl{path_, peer.specifier, peer.url});
      peers.push_back(std::move(peer));
    }
    out_.peers = last_per_key(std::move(peers), [](const ManifestPeer& p) -> std::string_view { return p.specifier; });
  }

  void defines() {
    std::vector<ManifestDefine> defines;
    for (const DefineRaw& raw : raw_.defines) {
      ManifestDefine define{std::string(text::trim(raw.key)), std::string(text::trim(raw.value))};
      try {
        // The validator knows nothing of the manifest, so its plain Error is wrapped with the
        // manifest's path and the key.
        init::validate_define_key(define.key);
      } catch (const Error& e) {
        throw ManifestError(BadDefineKey{path_, define.key, e.what()});
      }
      if (!define_value_is_valid(define.value))
        throw ManifestError(BadDefineValue{path_, define.key, define.value});
      defines.push_back(std::move(define));
    }
    // Runs after the loop, so an invalid define is an error even when a later one with the same
    // key would have replaced it.
    out_.defines = last_per_key(std::move(defines), [](const ManifestDefine& d) -> std::string_view { return d.key; });
  }

  void extra_packages(BuildRaw& build) {
    for (const auto& [name, range] : build.extra_packages) {
      std::string reason;
      // The first matching reason is the one reported. The blank test must precede the whitespace
      // test, which is also true of an empty name and would give a misleading reason.
      if (is_blank(name))
        reason = "the package name is empty";
      else if (has_whitespace(name))
        reason = "package names cannot contain whitespace";
      else if (is_blank(range))
        reason = "the version range is empty";
      if (!reason.empty())
        throw ManifestError(BadExtraPackage{path_, name, std::move(reason)});
    }
    // The move waits until every pair has passed, because the loop reads names and ranges in
    // place.
    out_.build.extra_packages = std::move(build.extra_packages);
  }

  void rest() {
    out_.name = text::trimmed_or_none(raw_.name);
    out_.slug = text::trimmed_or_none(raw_.slug);
    out_.scope_namespace = text::trimmed_or_none(raw_.scope_namespace);
    out_.panda_config = text::trimmed_or_none(raw_.panda_config);
    // Confined when bounds are given, but not required to exist.
    if (out_.panda_config)
      inside_repo("pandaConfig", *out_.panda_config);
    // Has to come before the list is moved into out_ below.
    for (const std::string& css : raw_.css_engine_imports)
      inside_repo_if_path("cssEngineImports", css);
    if (raw_.scope)
      out_.scope = std::move(*raw_.scope);
    out_.css_engine_imports = std::move(raw_.css_engine_imports);
    out_.css_engine_imports_replace_defaults = raw_.css_engine_imports_replace_defaults;
  }

  fs::path path_;
  ManifestRaw raw_;
  const ManifestBounds* bounds_;  // none: paths may lead anywhere
  // The manifest's folder, against which relative values are resolved.
  fs::path root_;
  // True when a workspace build command that is not blank is present; excuses entry and alias
  // paths that do not exist yet.
  bool workspace_build_ = false;
  Manifest out_;
};

}  // namespace

// Accepts a mapping in which exactly one recognised key holds a value: a flag holds only when
// true, `npm` and `host` only with text that is not blank. `live: true` with an empty `npm` counts
// 1 and passes, `live: true` with `css: true` counts 2 and fails, and `live: false` alone counts 0
// and fails. Unknown keys and keys that are not text are skipped.
bool source_block_is_valid(const YamlValue& value) {
  const auto* pairs = untagged(value).get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return false;
  int holding = 0;
  for (const auto& [k, v] : *pairs) {
    const auto* key = k->get_if<std::string>();
    if (key == nullptr)
      continue;
    const YamlValue& inner = untagged(*v);
    if (*key == "live" || *key == "none" || *key == "css") {
      const auto* flag = inner.get_if<bool>();
      holding += flag != nullptr && *flag ? 1 : 0;
    } else if (*key == "npm" || *key == "host") {
      const auto* text = inner.get_if<std::string>();
      holding += text != nullptr && !is_blank(*text) ? 1 : 0;
    }
  }
  return holding == 1;
}

// Describes a refused block for the error message. Only text values are shown, so `live: true`
// with `npm: kit` reads as `live, npm: kit`; a key that is not text appears as `?`.
std::string describe_source_block(const YamlValue& value) {
  const auto* pairs = untagged(value).get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return "not a block of key/value pairs";
  if (pairs->empty())
    return "empty";
  std::string out;
  for (const auto& [k, v] : *pairs) {
    if (!out.empty())
      out += ", ";
    const auto* key = k->get_if<std::string>();
    out += key != nullptr ? *key : "?";
    if (const auto* text = untagged(*v).get_if<std::string>())
      out += ": " + *text;
  }
  return out;
}

// Copies everything and changes nothing, so the Manifest stays usable and the call can be
// repeated.
ManifestBundleInputs Manifest::bundle_inputs() const {
  using importer::bundler::BundleAlias;
  using importer::bundler::PackageManager;
  ManifestBundleInputs in;
  in.entry = build.entry;
  in.entry_source = build.entry_source;
  in.frame = build.frame;
  in.frame_source = build.frame_source;
  in.frame_language = build.frame_language;
  in.frame_install = build.frame_install;
  in.frame_install_source = build.frame_install_source;
  in.plugins = build.plugins;
  in.plugins_source = build.plugins_source;
  in.extra_packages = build.extra_packages;
  in.vue_version = vue_version;
  // Only the specifiers are passed on; the URLs stay in the Manifest.
  for (const ManifestPeer& peer : peers)
    in.peer_specifiers.push_back(peer.specifier);
  in.install.install_cwd = install.install_cwd;
  in.install.install_command = install.install_command;
  in.install.workspace_build_command = install.workspace_build_command;
  in.install.registry = install.registry;
  in.install.skip_install = install.skip_install;
  in.install.run_install_scripts = install.run_install_scripts;
  if (install.package_manager)
    in.install.package_manager = PackageManager::from_str_opt(*install.package_manager);
  in.scss_shared = scss_shared;
  in.scss_load_paths = scss_load_paths;
  // Iterates by index because each alias carries its position in the list along.
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    const ManifestAlias& alias = aliases[i];
    in.aliases.push_back(BundleAlias{alias.target.kind == ManifestAliasTarget::Kind::Source ? BundleAlias::Kind::Source
                                                                                           : BundleAlias::Kind::Path,
                                     alias.target.text, alias.name, i});
  }
  in.resolve_conditions = resolve_conditions;
  if (tailwind) {
    for (const fs::path& css : tailwind->globals_css)
      in.tailwind_globals_css.push_back(text::from_utf8_lossy(css.string()));
    if (tailwind->config)
      in.tailwind_config = text::from_utf8_lossy(tailwind->config->string());
    in.tailwind_content = tailwind->content;
    // With any other mode, or none, tailwind_mode keeps its default.
    if (tailwind->mode == "v3")
      in.tailwind_mode = TailwindMode::V3;
    else if (tailwind->mode == "v4")
      in.tailwind_mode = TailwindMode::V4;
  }
  in.css_engine = css_engine;
  in.panda_config = panda_config;
  in.css_engine_imports = css_engine_imports;
  in.unocss = unocss;
  in.defines = defines;
  in.framework = build.framework;
  in.css_engine_imports_replace_defaults = css_engine_imports_replace_defaults;
  return in;
}

namespace {

Manifest load(const fs::path& path, const ManifestBounds* bounds) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  // A missing file gets its own error; any other failure to resolve the path counts as a read
  // error.
  if (ec == std::errc::no_such_file_or_directory)
    throw ManifestError(NotFound{path});
  if (ec)
    throw ManifestError(Read{path, error_ptr(ec.message())});
  // A manifest linked to a file elsewhere (a dotfile holding a token) is not
  // read: its text would end up quoted in errors.
  const fs::path folder = fs::absolute(path, ec).parent_path();
  // Resolves the folder separately from the file, so links among the folders are followed on both
  // sides and only a link at the manifest itself makes a difference. `/repo/m.yaml` linked to
  // `/home/m.yaml` compares `/home` with `/repo` and is refused; linked to `/repo/conf/m.yaml` it
  // passes.
  const fs::path repository = fs::canonical(folder, ec);
  if (ec || !fs_util::has_component_prefix(canonical.parent_path(), repository))
    throw ManifestError(Read{path, error_ptr("it is a symbolic link to a file outside its repository")});

  const ReadLimits limits;
  std::string text = read_text(canonical, limits.max_input_bytes);

  std::vector<std::string> unknown;
  ManifestRaw raw;
  try {
    // Unknown keys are collected during the read and not refused on the spot, because whether one
    // is misplaced or merely unknown is decided afterwards.
    raw = read_manifest(text, [&](const std::string& tracked) { unknown.push_back(dotted_path(tracked)); }, limits);
  } catch (const YamlReadError&) {
    throw ManifestError(Yaml{canonical, std::current_exception()});
  }
  // Read a second time as a plain value, only to look up where misplaced
  // keys belong; a text that does not read so counts as a null document.
  check_misplaced_keys(unknown, canonical, [&] { return read_plain_value(text, limits); });
  std::vector<importer::BuildWarning> warnings;
  warn_unknown_keys(unknown, warnings);
  // `text` may be moved only now, since the lambda above reads it when it looks up misplaced keys.
  return Loader(canonical, std::move(text), std::move(raw), bounds).run(std::move(warnings));
}

}  // namespace

Manifest load_manifest(const fs::path& path) { return load(path, nullptr); }

// Loader keeps only a pointer to the bounds, which is enough because it is gone before this call
// returns.
Manifest load_manifest(const fs::path& path, const ManifestBounds& bounds) { return load(path, &bounds); }

}  // namespace vellumtide::live_source::manifest
