/*
 * Turns one manifest failure, held as an alternative of a variant, into an exception with a
 * finished English message. Constructing a ManifestError runs the text visitor once over the
 * detail, so the wording is fixed at that moment; the detail is then kept, and the accessors
 * answer from it without parsing the message. Values quoted from the manifest pass through the
 * local shown helper on their way into the text. A new kind of failure touches the variant, the
 * visitor and the name table together. One builder function stands apart: it fills in the detail
 * whose wording depends on which inline source key was at fault.
 */
#include "core/manifest/manifest_error.hpp"

#include <array>

#include "core/base/build_settings.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"

namespace vellumtide::live_source::manifest {

namespace {

using namespace manifest_error;

// Recovers the message of a stored exception by throwing it again, since an exception_ptr gives no
// direct access to the object it holds.
std::string what_of(const std::exception_ptr& source) {
  // Rethrowing a null pointer is undefined behaviour, so an error built without a cause takes this
  // exit and its message simply ends after the colon.
  if (!source)
    return "";
  try {
    std::rethrow_exception(source);
  } catch (const std::exception& e) {
    // Caught by reference, so the dynamic type survives and format_chain receives the original
    // exception, not a sliced copy.
    return format_chain(e);
  } catch (...) {
    // Something thrown that doesn't derive from std::exception, such as an int, has no text to ask
    // for; catching it here keeps it from escaping while the message of another error is being
    // built.
    return "unknown error";
  }
}

// "a `{0}:` key" for a dotted path, "a top-level key" for a plain one.
std::string place_of(std::string_view dotted) {
  // The last dot splits the key from its block, so nesting is kept whole: `tailwind.build.config`
  // gives "a `tailwind.build:` key", while `fonts` has no dot and gives "a top-level key".
  const std::size_t dot = dotted.rfind('.');
  if (dot == std::string_view::npos)
    return "a top-level key";
  return fmt::format("a `{}:` key", dotted.substr(0, dot));
}

// The counterpart of place_of: it keeps what follows the last dot, so `build.frame` gives `frame`,
// and a key without a dot comes back unchanged.
std::string leaf_of(std::string_view dotted) {
  const std::size_t dot = dotted.rfind('.');
  return std::string(dot == std::string_view::npos ? dotted : dotted.substr(dot + 1));
}

// A value from the manifest, as an error quotes it: capped, controls escaped.
std::string shown(std::string_view value) { return text::shown(value); }

// Visitor with one overload per failure kind. std::visit needs a callable match for every
// alternative and the same return type from each, so a kind added to the variant without an
// overload here stops the build. Literal braces in a format string are doubled, because a single
// one opens a placeholder.
struct Text {
  std::string operator()(const NotFound& e) const { return fmt::format("manifest not found at {}", e.path.string()); }
  std::string operator()(const Read& e) const {
    return fmt::format("manifest at {} can't be read: {}", e.path.string(), what_of(e.source));
  }
  std::string operator()(const Yaml& e) const {
    return fmt::format("manifest at {} isn't valid YAML: {}", e.path.string(), what_of(e.source));
  }
  std::string operator()(const BadExtraPackage& e) const {
    return fmt::format(
        "manifest at {}: build.extraPackages entry `{}` — {}. Each key is an npm package name and each value a "
        "semver range, e.g. `unplugin-vue-components: \"^32.0.0\"`.",
        e.path.string(), shown(e.name), shown(e.reason));
  }
  // The `\n` in the format is a real line break, so this message spans two lines and shows the
  // YAML nesting as it has to be typed.
  std::string operator()(const BadSource& e) const {
    return fmt::format(
        "manifest at {}: `source:` block is `{}`. Write `source:\n  live: true` — the wire form is the flag `live: "
        "true`, not `kind: live`. (`kind:` is the shape the editor NORMALISES to internally, which is why every doc "
        "calls these \"kind: live\" design systems; the manifest doesn't use it.) The other accepted forms are "
        "`none: true`, `css: true`, `npm: <pkg>` + `version:`, and `host: <name>`, none of which a repo publishes "
        "with.",
        e.path.string(), shown(e.got));
  }
  // The doubled braces print as single ones, so the advice can be pasted: `build: { entry:
  // ./src/index.tsx, framework: react }`.
  std::string operator()(const MissingBuild& e) const {
    return fmt::format(
        "manifest at {} is missing required `build:` block — add `build: {{ entry: ./src/index.tsx, framework: react "
        "}}`",
        e.path.string());
  }
  std::string operator()(const UnknownFramework& e) const {
    return fmt::format("manifest at {}: build.framework must be `react` or `vue`, got `{}`", e.path.string(), shown(e.got));
  }
  // Quotes the value as written and also the path that was tried, so the reader can tell a
  // misspelt name from one taken relative to an unexpected folder. The other messages for missing
  // paths follow the same pattern.
  std::string operator()(const EntryMissing& e) const {
    return fmt::format("manifest at {}: build.entry path `{}` doesn't resolve to an existing file (looked at {})",
                       e.path.string(), shown(e.entry), shown(e.resolved.string()));
  }
  std::string operator()(const FrameMissing& e) const {
    return fmt::format("manifest at {}: build.frame path `{}` doesn't resolve to an existing file (looked at {})",
                       e.path.string(), shown(e.frame), shown(e.resolved.string()));
  }
  // Both places are worked out from the dotted keys. With found `frame` and expected `build.frame`
  // it reads: `frame` is not read by the build — `frame` is a `build:` key, not a top-level key.
  std::string operator()(const MisplacedKey& e) const {
    return fmt::format(
        "manifest at {}: `{}` is not read by the build — `{}` is {}, not {}. Move it there. A key in the wrong block "
        "is dropped without being read: the build succeeds and the bundle silently lacks whatever `{}` configures.",
        e.path.string(), shown(e.found), leaf_of(shown(e.found)), place_of(e.expected), place_of(shown(e.found)), e.expected);
  }
  std::string operator()(const RemovedAutoImport& e) const {
    return fmt::format(
        "manifest at {}: `autoImport:` was removed — move the repo's own `AutoImport({{…}})` / `Components({{…}})` "
        "calls into `build.pluginsSource` verbatim (a module whose default export is an array of Vite plugins). "
        "Leaving the block in place would build green and drop every identifier those plugins inject.",
        e.path.string());
  }
  std::string operator()(const PluginsConflict& e) const {
    return conflict(e.path, "plugins", "pluginsSource");
  }
  std::string operator()(const PluginsMissing& e) const {
    return fmt::format("manifest at {}: build.plugins `{}` doesn't exist (resolved to {})", e.path.string(),
                       shown(e.plugins), shown(e.resolved.string()));
  }
  std::string operator()(const EntryConflict& e) const { return conflict(e.path, "entry", "entrySource"); }
  std::string operator()(const EntryTargetMissing& e) const {
    return fmt::format(
        "manifest at {}: build has neither `entry:` nor `entrySource:` — the bundle needs something to re-export",
        e.path.string());
  }
  std::string operator()(const FrameConflict& e) const { return conflict(e.path, "frame", "frameSource"); }
  std::string operator()(const FrameInstallMissing& e) const {
    return fmt::format(
        "manifest at {}: build.frameInstall path `{}` doesn't resolve to an existing file (looked at {})",
        e.path.string(), e.frame_install, shown(e.resolved.string()));
  }
  std::string operator()(const FrameInstallConflict& e) const {
    return conflict(e.path, "frameInstall", "frameInstallSource");
  }
  // The file, reader, shape and binding texts come from missing_default_export; a detail filled in
  // by hand without them would leave gaps in the sentence. For `frameSource` it names
  // `import-frame.tsx` as the file and `frameComponent` as the named export that isn't read.
  std::string operator()(const MissingDefaultExport& e) const {
    return fmt::format(
        "manifest at {}: build.{} has no default export. We write it into the build scratch as `{}`, and the "
        "generated bundle barrel reads it as `{}` — so this module must DEFAULT-export {}. A named `{}` export is "
        "not read, and the build fails several minutes later with `1 name imported but not exported: default`.",
        e.path.string(), shown(e.key), e.file, e.reader, e.shape, e.binding);
  }
  // The list of engines travels in the detail, so this text follows whatever list the thrower
  // supplies.
  std::string operator()(const UnknownCssEngine& e) const {
    return fmt::format("manifest at {}: cssEngine `{}` is not supported — pick one of {}", e.path.string(), shown(e.got),
                       e.supported);
  }
  std::string operator()(const TailwindGlobalsMissing& e) const {
    return fmt::format(
        "manifest at {}: tailwind.build.globalsCss path `{}` doesn't resolve to an existing file (looked at {})",
        e.path.string(), shown(e.globals_css), shown(e.resolved.string()));
  }
  std::string operator()(const TailwindConfigMissing& e) const {
    return fmt::format(
        "manifest at {}: tailwind.build.config path `{}` doesn't resolve to an existing file (looked at {})",
        e.path.string(), shown(e.config), shown(e.resolved.string()));
  }
  std::string operator()(const InstallCwdMissing& e) const {
    return fmt::format(
        "manifest at {}: install.installCwd `{}` doesn't resolve to an existing directory (looked at {})",
        e.path.string(), shown(e.install_cwd), shown(e.resolved.string()));
  }
  // Unlike the CSS engines, the accepted names are spelled out in the message itself, so a change
  // to the supported package managers has to be repeated here.
  std::string operator()(const BadPackageManager& e) const {
    return fmt::format("manifest at {}: install.packageManager `{}` is not supported — pick one of npm | pnpm | yarn | bun",
                       e.path.string(), shown(e.got));
  }
  std::string operator()(const ScssSharedMissing& e) const {
    return fmt::format("manifest at {}: scssShared path `{}` doesn't resolve to an existing file (looked at {})",
                       e.path.string(), shown(e.scss_shared), shown(e.resolved.string()));
  }
  std::string operator()(const ScssLoadPathMissing& e) const {
    return fmt::format(
        "manifest at {}: scssLoadPaths entry `{}` doesn't resolve to an existing directory (looked at {})",
        e.path.string(), shown(e.load_path), shown(e.resolved.string()));
  }
  std::string operator()(const BadVueVersion& e) const {
    return fmt::format(
        "manifest at {}: vueVersion `{}` isn't a valid version — use an exact published version like `3.5.13` "
        "(digits, dots, and -/+ pre-release tags only)",
        e.path.string(), shown(e.got));
  }
  std::string operator()(const LockedPeerSpecifier& e) const {
    return fmt::format(
        "manifest at {}: `peers` entry `{}` cannot override a locked host pin — react, react-dom, scheduler, the "
        "routing primitives, vue and the Vue runtime aliases must resolve to the same module as the host, or the "
        "frame gets two copies and stops rendering. Remove the entry; the host pin is the one that works.",
        e.path.string(), shown(e.specifier));
  }
  // The prefix is taken from the build settings, so the advice changes along with the constant.
  std::string operator()(const BadPeerUrl& e) const {
    return fmt::format(
        "manifest at {}: `peers` entry `{}` has url `{}` — a peer url must be on `{}`, which is the only host the "
        "canvas CSP allows scripts from. Anything else is fetched and refused at render time, with nothing on this "
        "side reporting it.",
        e.path.string(), shown(e.specifier), shown(e.url), build_settings::kEsmCdnPrefix);
  }
  // The field name is set without backticks to read as part of the sentence, as in "an empty url".
  std::string operator()(const EmptyPeerField& e) const {
    return fmt::format("manifest at {}: `peers` entry has an empty {}", e.path.string(), e.field);
  }
  // Takes the major number separately from the quoted version: got `2.7.16` with major 2 reads
  // "vueVersion `2.7.16` pins Vue 2".
  std::string operator()(const UnsupportedVueMajor& e) const {
    return fmt::format(
        "manifest at {}: vueVersion `{}` pins Vue {}, but Vellumtide supports Vue 3 only — the canvas runtime calls "
        "`createApp` and the bundler uses `@vitejs/plugin-vue`, neither of which exists for Vue 2. See "
        "VUE_SUPPORT.md.",
        e.path.string(), shown(e.got), e.major);
  }
  std::string operator()(const AliasTargetConflict& e) const {
    return fmt::format(
        "manifest at {}: aliases entry `{}` sets both `path:` and `source:` — declare a path OR inline source, not "
        "both",
        e.path.string(), shown(e.name));
  }
  std::string operator()(const AliasTargetMissing& e) const {
    return fmt::format(
        "manifest at {}: aliases entry `{}` has neither `path:` nor `source:` — an alias needs somewhere to point",
        e.path.string(), shown(e.name));
  }
  // An alias may point at a file or a directory, so the text rules out both, where the entry and
  // frame messages speak of a file alone.
  std::string operator()(const AliasPathMissing& e) const {
    return fmt::format(
        "manifest at {}: aliases entry `{}` path `{}` doesn't resolve to an existing file or directory (looked at "
        "{})",
        e.path.string(), shown(e.name), shown(e.alias_path), shown(e.resolved.string()));
  }
  // The reason is passed through shown as well, so manifest text repeated inside it is capped and
  // escaped like the name.
  std::string operator()(const BadAliasName& e) const {
    return fmt::format("manifest at {}: aliases entry name `{}` is invalid — {}", e.path.string(), shown(e.name), shown(e.reason));
  }
  std::string operator()(const BadDefineKey& e) const {
    return fmt::format("manifest at {}: defines entry key `{}` is invalid — {}", e.path.string(), shown(e.key), shown(e.reason));
  }
  // Placeholders are numbered because the value appears three times, and fmt doesn't allow
  // numbered and automatic ones to be mixed. For the value `prod` the advice reads: value:
  // '"prod"', not value: 'prod'. The outer quotes belong to YAML and the inner ones reach esbuild.
  std::string operator()(const BadDefineValue& e) const {
    return fmt::format(
        "manifest at {0}: defines entry `{1}` has value `{2}`, which esbuild rejects. A define value is embedded "
        "VERBATIM into the build config and must be a JSON literal or an entity name — so a STRING needs its own "
        "quotes inside it (value: '\"{2}\"', not value: '{2}'). Numbers, booleans, null, objects and dotted names "
        "like `globalThis.foo` are fine as they are.",
        e.path.string(), shown(e.key), shown(e.value));
  }

  // No block name is added before the key, so the thrower has to supply it in full, including any
  // `build.` part.
  std::string operator()(const PathOutside& e) const {
    return fmt::format("manifest at {}: {} `{}` resolves outside the repo root `{}`", e.path.string(), e.key,
                       shown(e.value), shown(e.root.string()));
  }

  // Shared wording for the four build settings that accept either a path or inline source. The
  // `build.` prefix is fixed here, so callers pass bare keys: `entry` and `entrySource` print as
  // build.entry and build.entrySource. Alias conflicts need their own text, because they name an
  // entry outside that block.
  static std::string conflict(const std::filesystem::path& path, std::string_view key, std::string_view source_key) {
    return fmt::format(
        "manifest at {0}: build.{1} and build.{2} are mutually exclusive — declare a path with `{1}:` OR inline "
        "source with `{2}:`, not both",
        path.string(), key, source_key);
  }
};

// Indexed by the variant's index, so the order must match the order of its alternatives: index 0
// is NotFound, 1 is Read, 2 is Yaml. The size comes from the variant, so a surplus name fails to
// compile, but a forgotten one leaves an empty name at the end, and two swapped names compile and
// mislabel errors.
constexpr std::array<std::string_view, std::variant_size_v<Variant>> kKindNames = {
"NotFound",
    "Read",
    "Yaml",
    "BadExtraPackage",
    "BadSource",
    "MissingBuild",
    "UnknownFramework",
    "EntryMissing",
    "FrameMissing",
    "MisplacedKey",
    "RemovedAutoImport",
    "PluginsConflict",
    "PluginsMissing",
    "EntryConflict",
    "EntryTargetMissing",
    "FrameConflict",
    "FrameInstallMissing",
    "FrameInstallConflict",
    "MissingDefaultExport",
    "UnknownCssEngine",
    "TailwindGlobalsMissing",
    "TailwindConfigMissing",
    "InstallCwdMissing",
    "BadPackageManager",
    "ScssSharedMissing",
    "ScssLoadPathMissing",
    "BadVueVersion",
    "LockedPeerSpecifier",
    "BadPeerUrl",
    "EmptyPeerField",
    "UnsupportedVueMajor",
    "AliasTargetConflict",
    "AliasTargetMissing",
    "AliasPathMissing",
    "BadAliasName",
    "BadDefineKey",
    "BadDefineValue",
    "PathOutside"};

}  // namespace

// Gives the message without an exception being constructed; the ManifestError constructor uses the
// same function, so both routes word a failure identically.
std::string manifest_error_text(const manifest_error::Variant& detail) { return std::visit(Text{}, detail); }

// The base class is initialised before detail_, so the text is built while the parameter is still
// intact and only then is the detail moved into the member.
ManifestError::ManifestError(manifest_error::Variant detail)
    : Error(manifest_error_text(detail)), detail_(std::move(detail)) {}

std::string_view ManifestError::kind_name() const noexcept { return kKindNames[detail_.index()]; }

// Works for every kind because each alternative has a `path` member, which a new one must have
// too. The explicit return type matters: plain deduction would return a copy, and the reference
// handed out would dangle. The reference is valid as long as this error lives.
const std::filesystem::path& ManifestError::path() const noexcept {
  return std::visit([](const auto& e) -> const std::filesystem::path& { return e.path; }, detail_);
}

// Hands out the cause for Read and Yaml; the other kinds give null, and so do these two when built
// without one. The pointer shares ownership, so the cause can outlive this error. A new kind that
// carries a cause needs its own branch here.
std::exception_ptr ManifestError::source() const noexcept {
  if (const auto* read = std::get_if<Read>(&detail_))
    return read->source;
  if (const auto* yaml = std::get_if<Yaml>(&detail_))
    return yaml->source;
  return nullptr;
}

// Chooses the guidance by the inline source key. The texts describe files and import lines of the
// generated build, so they must be changed together with whatever writes those.
MissingDefaultExport missing_default_export(std::filesystem::path path, std::string_view key) {
  MissingDefaultExport e;
  e.path = std::move(path);
  e.key = std::string(key);
  if (key == "frameInstallSource") {
    e.file = "import-frame-install.ts";
    // The file name occurs in both file and reader, and the two must agree or the message
    // contradicts itself.
    e.reader = "export { default as installFrame } from './import-frame-install.ts'";
    e.shape = "the app-install hook — `export default (app) => { app.use(…) }`";
    e.binding = "installFrame";
  } else if (key == "frameSource") {
    e.file = "import-frame.tsx";
    e.reader = "export { default as frameComponent } from './import-frame.tsx'";
    // Braces are single in these texts because they are inserted as arguments, not parsed as a
    // format; doubled ones would show up in the message.
    e.shape = "the wrapper component — `export default ({ children }) => <Providers>{children}</Providers>`";
    e.binding = "frameComponent";
  } else {
    // Any key other than the two above lands here and gets the plugins advice under its own name,
    // so a further inline source key needs a branch of its own.
    e.file = "vellumtide.plugins.mjs";
    e.reader = "import vellumtideExtraPlugins from './vellumtide.plugins.mjs'";
    e.shape = "an ARRAY of Vite plugins — `export default [AutoImport({…}), Components({…})]`";
    e.binding = "plugins";
  }
  return e;
}

}  // namespace vellumtide::live_source::manifest
