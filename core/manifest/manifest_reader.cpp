/*
 * Turns manifest text into a ManifestRaw, or any YAML text into one free-form value, and builds
 * the error that reports why a read failed. Constant tables list the keys of each record with the
 * reader and the member each one fills; Reader::read_record looks up every key of a mapping there
 * and calls the entry it finds, which may descend into another table. read_manifest starts that
 * walk at kManifest, while read_plain_value starts at read_any and gives none where the other
 * throws. Each call has its own stream, document and reader, so calls share only the constant
 * tables.
 */
#include "core/manifest/manifest_reader.hpp"

#include <optional>

#include "core/manifest/manifest_record_reader.hpp"
#include "core/manifest/manifest_tree.hpp"

namespace vellumtide::live_source::manifest {

// The base class is initialised first, so the lambda still sees message and path whole; only
// afterwards are they moved into the members.
YamlReadError::YamlReadError(std::string message, std::string path, std::uint64_t line,
                             std::uint64_t column)
    : Error([&] {
        std::string text = path.empty() ? message : path + ": " + message;
        if (line != 0 && !(line == 1 && column == 1))
          text += fmt::format(" at line {} column {}", line, column);
        return text;
      }()),
      message_(std::move(message)),
      path_(std::move(path)),
      line_(line),
      column_(column) {}

// Copies text into the base before moving it into message_, so what() and message() are equal. No
// path or position is added, and path_ stays empty.
YamlReadError::YamlReadError(Verbatim, std::string text, std::uint64_t line, std::uint64_t column)
    : Error(text), message_(std::move(text)), line_(line), column_(column) {}

YamlReadError YamlReadError::syntax(std::string text, std::uint64_t line, std::uint64_t column) {
  return YamlReadError(Verbatim{}, std::move(text), line, column);
}

namespace {

using namespace record_reader;

// Each entry holds the key, whether it is required, and the function that stores the value.
// Missing keys are checked in table order, so a peer of `{}` is reported for `specifier`, not
// `url`.
const FieldDef<PeerRaw> kPeerFields[] = {
    {"specifier", true, value_field<PeerRaw, &PeerRaw::specifier, &R::read_text>},
    {"url", true, value_field<PeerRaw, &PeerRaw::url, &R::read_text>},
};
// A shape only views its table, so the table must live as long. The display name ends up in type
// errors such as "invalid type: sequence, expected struct PeerRaw".
const RecordShape<PeerRaw> kPeer{"struct PeerRaw", kPeerFields};

// read_text has no null rule: `name: null` gives the text "null", while `path: null` leaves path
// unset.
const FieldDef<AliasRaw> kAliasFields[] = {
    {"name", true, value_field<AliasRaw, &AliasRaw::name, &R::read_text>},
    {"path", false, value_field<AliasRaw, &AliasRaw::path, &R::read_optional_text>},
    {"source", false, value_field<AliasRaw, &AliasRaw::source, &R::read_optional_text>},
};
const RecordShape<AliasRaw> kAlias{"struct AliasRaw", kAliasFields};

// Scalars are taken as written, without resolving numbers or booleans: `value: 1.10` stays "1.10".
const FieldDef<DefineRaw> kDefineFields[] = {
    {"key", true, value_field<DefineRaw, &DefineRaw::key, &R::read_text>},
    {"value", true, value_field<DefineRaw, &DefineRaw::value, &R::read_text>},
};
const RecordShape<DefineRaw> kDefine{"struct DefineRaw", kDefineFields};

// With no required key, an empty list item still yields a FontRaw with no family; an empty item
// under peers fails instead.
const FieldDef<FontRaw> kFontFields[] = {
    {"family", false, value_field<FontRaw, &FontRaw::family, &R::read_optional_text>},
};
const RecordShape<FontRaw> kFont{"struct FontRaw", kFontFields};

const FieldDef<ComponentRaw> kComponentFields[] = {
    {"snippet", false, value_field<ComponentRaw, &ComponentRaw::snippet, &R::read_optional_text>},
};
const RecordShape<ComponentRaw> kComponent{"struct ComponentRaw", kComponentFields};

// In `registry` a repeated key keeps its last value, whereas a repeated key of the record itself
// fails as a duplicate field. An empty value gives an empty map, but the word `null` is a type
// error.
const FieldDef<InstallRaw> kInstallFields[] = {
    {"installCwd", false,
     value_field<InstallRaw, &InstallRaw::install_cwd, &R::read_optional_text>},
    {"installCommand", false,
     value_field<InstallRaw, &InstallRaw::install_command, &R::read_optional_text>},
    {"packageManager", false,
     value_field<InstallRaw, &InstallRaw::package_manager, &R::read_optional_text>},
    {"skipInstall", false, value_field<InstallRaw, &InstallRaw::skip_install, &R::read_bool>},
    {"runInstallScripts", false,
     value_field<InstallRaw, &InstallRaw::run_install_scripts, &R::read_bool>},
    {"workspaceBuildCommand", false,
     value_field<InstallRaw, &InstallRaw::workspace_build_command, &R::read_optional_text>},
    {"registry", false, value_field<InstallRaw, &InstallRaw::registry, &R::read_text_map>},
};
const RecordShape<InstallRaw> kInstall{"struct InstallRaw", kInstallFields};

// `mode` is required only once the record is present: without `build` nothing is checked, but
// `build: {}` fails with "tailwind.build: missing field `mode`".
const FieldDef<TailwindBuildRaw> kTailwindBuildFields[] = {
    {"mode", true, value_field<TailwindBuildRaw, &TailwindBuildRaw::mode, &R::read_text>},
    {"globalsCss", false,
     value_field<TailwindBuildRaw, &TailwindBuildRaw::globals_css, &R::read_text_list>},
    {"config", false,
     value_field<TailwindBuildRaw, &TailwindBuildRaw::config, &R::read_optional_text>},
    {"content", false,
     value_field<TailwindBuildRaw, &TailwindBuildRaw::content, &R::read_text_list>},
};
const RecordShape<TailwindBuildRaw> kTailwindBuild{"struct TailwindBuildRaw", kTailwindBuildFields};

// The nested shape is a template argument, so kTailwindBuild has to be defined above this table.
const FieldDef<TailwindRaw> kTailwindFields[] = {
    {"build", false,
     record_field<TailwindRaw, &TailwindRaw::build, &R::read_optional_record<TailwindBuildRaw>, kTailwindBuild>},
    // Read so that a malformed value still fails, then dropped: nothing uses it.
    {"render", false, [](R& r, NodeId v, const Path& p, TailwindRaw&) { r.read_any(v, p); }},
};
const RecordShape<TailwindRaw> kTailwind{"struct TailwindRaw", kTailwindFields};

// The list fields need a sequence: `presets: a` fails, it is not taken as a list of one.
const FieldDef<UnocssBuildRaw> kUnocssBuildFields[] = {
    {"config", false, value_field<UnocssBuildRaw, &UnocssBuildRaw::config, &R::read_optional_text>},
    {"globalsCss", false,
     value_field<UnocssBuildRaw, &UnocssBuildRaw::globals_css, &R::read_text_list>},
    {"presets", false, value_field<UnocssBuildRaw, &UnocssBuildRaw::presets, &R::read_text_list>},
    {"safelist", false, value_field<UnocssBuildRaw, &UnocssBuildRaw::safelist, &R::read_text_list>},
};
const RecordShape<UnocssBuildRaw> kUnocssBuild{"struct UnocssBuildRaw", kUnocssBuildFields};

// The optional step shows in tracked paths but not in error paths: an unknown key `x` inside build
// is recorded as "unocss.?.build.?.x", while an error there names "unocss.build".
const FieldDef<UnocssRaw> kUnocssFields[] = {
    {"build", false,
     record_field<UnocssRaw, &UnocssRaw::build, &R::read_optional_record<UnocssBuildRaw>, kUnocssBuild>},
};
const RecordShape<UnocssRaw> kUnocss{"struct UnocssRaw", kUnocssFields};

// Values are read in document order before required keys are checked, so a malformed `entry` is
// reported ahead of a missing `framework`.
const FieldDef<BuildRaw> kBuildFields[] = {
    {"entry", false, value_field<BuildRaw, &BuildRaw::entry, &R::read_optional_text>},
    {"framework", true, value_field<BuildRaw, &BuildRaw::framework, &R::read_text>},
    {"frame", false, value_field<BuildRaw, &BuildRaw::frame, &R::read_optional_text>},
    {"frameSource", false, value_field<BuildRaw, &BuildRaw::frame_source, &R::read_optional_text>},
    {"frameLanguage", false,
     value_field<BuildRaw, &BuildRaw::frame_language, &R::read_optional_text>},
    {"entrySource", false, value_field<BuildRaw, &BuildRaw::entry_source, &R::read_optional_text>},
    {"frameInstall", false,
     value_field<BuildRaw, &BuildRaw::frame_install, &R::read_optional_text>},
    {"frameInstallSource", false,
     value_field<BuildRaw, &BuildRaw::frame_install_source, &R::read_optional_text>},
    {"plugins", false, value_field<BuildRaw, &BuildRaw::plugins, &R::read_optional_text>},
    {"pluginsSource", false,
     value_field<BuildRaw, &BuildRaw::plugins_source, &R::read_optional_text>},
    {"extraPackages", false, value_field<BuildRaw, &BuildRaw::extra_packages, &R::read_text_map>},
};
const RecordShape<BuildRaw> kBuild{"struct BuildRaw", kBuildFields};

// read_record marks the keys it has seen in a 32-bit set indexed by table position, so no table
// may grow beyond 32 entries. `scope` can tell null (unset) from `[]` (an empty list); the plain
// list fields cannot. `scssShared` and `scssLoadPaths` take one text or a list made up of texts
// only, so `[a, 1]` fails.
const FieldDef<ManifestRaw> kManifestFields[] = {
    {"name", false, value_field<ManifestRaw, &ManifestRaw::name, &R::read_optional_text>},
    {"slug", false, value_field<ManifestRaw, &ManifestRaw::slug, &R::read_optional_text>},
    {"build", false,
     record_field<ManifestRaw, &ManifestRaw::build, &R::read_optional_record<BuildRaw>, kBuild>},
    {"vueVersion", false,
     value_field<ManifestRaw, &ManifestRaw::vue_version, &R::read_optional_text>},
    {"peers", false,
     record_field<ManifestRaw, &ManifestRaw::peers, &R::read_record_list<PeerRaw>, kPeer>},
    {"scope", false, value_field<ManifestRaw, &ManifestRaw::scope, &R::read_optional_text_list>},
    {"scopeNamespace", false,
     value_field<ManifestRaw, &ManifestRaw::scope_namespace, &R::read_optional_text>},
    {"cssEngine", false,
     value_field<ManifestRaw, &ManifestRaw::css_engine, &R::read_optional_text>},
    {"pandaConfig", false,
     value_field<ManifestRaw, &ManifestRaw::panda_config, &R::read_optional_text>},
    {"cssEngineImports", false,
     value_field<ManifestRaw, &ManifestRaw::css_engine_imports, &R::read_text_list>},
    {"cssEngineImportsReplaceDefaults", false,
     value_field<ManifestRaw, &ManifestRaw::css_engine_imports_replace_defaults, &R::read_bool>},
    {"tailwind", false,
     record_field<ManifestRaw, &ManifestRaw::tailwind, &R::read_optional_record<TailwindRaw>, kTailwind>},
    {"unocss", false,
     record_field<ManifestRaw, &ManifestRaw::unocss, &R::read_optional_record<UnocssRaw>, kUnocss>},
    {"install", false,
     record_field<ManifestRaw, &ManifestRaw::install, &R::read_optional_record<InstallRaw>, kInstall>},
    {"aliases", false,
     record_field<ManifestRaw, &ManifestRaw::aliases, &R::read_record_list<AliasRaw>, kAlias>},
    {"autoImport", false, value_field<ManifestRaw, &ManifestRaw::auto_import, &R::read_any>},
    {"resolveConditions", false,
     value_field<ManifestRaw, &ManifestRaw::resolve_conditions, &R::read_text_list>},
    {"scssShared", false,
     value_field<ManifestRaw, &ManifestRaw::scss_shared, &R::read_string_or_vec>},
    {"scssLoadPaths", false,
     value_field<ManifestRaw, &ManifestRaw::scss_load_paths, &R::read_string_or_vec>},
    {"defines", false,
     record_field<ManifestRaw, &ManifestRaw::defines, &R::read_record_list<DefineRaw>, kDefine>},
    {"source", false, value_field<ManifestRaw, &ManifestRaw::source, &R::read_any>},
    {"additionalModules", false,
     value_field<ManifestRaw, &ManifestRaw::additional_modules, &R::read_any>},
    {"fonts", false,
     record_field<ManifestRaw, &ManifestRaw::fonts, &R::read_record_list<FontRaw>, kFont>},
    {"stylesheets", false, value_field<ManifestRaw, &ManifestRaw::stylesheets, &R::read_text_list>},
    {"components", false,
     record_field<ManifestRaw, &ManifestRaw::components, &R::read_record_list<ComponentRaw>, kComponent>},
};
const RecordShape<ManifestRaw> kManifest{"struct ManifestRaw", kManifestFields};

}  // namespace

// Unknown keys are reported during the walk, so the recorder may already have been called when a
// later error is thrown. An empty recorder is allowed and turns reporting off.
ManifestRaw read_manifest(std::string_view text, const UnknownKeyRecorder& record_unknown,
                          const ReadLimits& limits) {
  // A text of exactly the limit is still accepted.
  if (text.size() > limits.max_input_bytes) {
    throw YamlReadError(
        fmt::format("manifest is larger than {} bytes ({} bytes)", limits.max_input_bytes, text.size()),
        "", 0, 0);
  }
  DocumentStream stream(text, limits.parse_depth);
  Document doc;
  const bool has_document = stream.next(doc);

  // No document at all reads as an empty one.
  ManifestRaw raw;
  // No top-level key is required, so a default ManifestRaw equals what an empty mapping would
  // give.
  if (doc.root) {
    // The reader derives its budgets from doc.events, so the document must be filled first. With
    // the default limits, 10 events allow 1000 alias uses, and 1000 bytes of input allow 8000 +
    // 1048576 copied bytes.
    Reader reader(doc, record_unknown, limits, text.size());
    raw = reader.read_record(*doc.root, Path{}, kManifest);
  }

  // Checked after the walk, so an error in the first document wins over this one.
  if (has_document) {
    Document second;
    if (stream.next(second)) {
      throw YamlReadError("deserializing from YAML containing more than one document is not supported",
                          "", 0, 0);
    }
  }
  return raw;
}

// None means the text could not be read; a YamlValue holding null means it was empty or said null.
// Errors other than YamlReadError still reach the caller.
std::optional<YamlValue> read_plain_value(std::string_view text, const ReadLimits& limits) {
  try {
    if (text.size() > limits.max_input_bytes)
      return std::nullopt;
    DocumentStream stream(text, limits.parse_depth);
    Document doc;
    if (!stream.next(doc) || !doc.root)
      return YamlValue();
    // The reader keeps a reference to the recorder, so it needs a named variable that outlives the
    // reader; a temporary would dangle.
    const UnknownKeyRecorder ignore = [](const std::string&) {};
    Reader reader(doc, ignore, limits, text.size());
    std::optional<YamlValue> value = reader.read_any(*doc.root, Path{});
    Document second;
    if (stream.next(second))
      return std::nullopt;
    // read_any gives none for a null root, which has to become a null value here or callers would
    // take it for a failure.
    return value ? std::move(*value) : YamlValue();
  } catch (const YamlReadError&) {
    return std::nullopt;
  }
}

}  // namespace vellumtide::live_source::manifest
