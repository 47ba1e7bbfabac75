#pragma once
// The one error of manifest loading: one kind per failure, each with named
// fields, and the user text of each kind. Every text opens by naming the
// manifest. Plain values; any thread.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/error.hpp"

namespace vellumtide::live_source::manifest {

namespace manifest_error {

// The kinds in declaration order. `path` is the canonical manifest path,
// except in NotFound and in a Read met while canonicalising (the path as
// given). `resolved` is the joined path that was looked at.
struct NotFound {
  std::filesystem::path path;
};
struct Read {
  std::filesystem::path path;
  std::exception_ptr source;
};
struct Yaml {
  std::filesystem::path path;
  std::exception_ptr source;
};
struct BadExtraPackage {
  std::filesystem::path path;
  std::string name;
  std::string reason;
};
struct BadSource {
  std::filesystem::path path;
  std::string got;
};
struct MissingBuild {
  std::filesystem::path path;
};
struct UnknownFramework {
  std::filesystem::path path;
  std::string got;
};
struct EntryMissing {
  std::filesystem::path path;
  std::string entry;
  std::filesystem::path resolved;
};
struct FrameMissing {
  std::filesystem::path path;
  std::string frame;
  std::filesystem::path resolved;
};
struct MisplacedKey {
  std::filesystem::path path;
  std::string found;
  std::string expected;
};
struct RemovedAutoImport {
  std::filesystem::path path;
};
struct PluginsConflict {
  std::filesystem::path path;
};
struct PluginsMissing {
  std::filesystem::path path;
  std::string plugins;
  std::filesystem::path resolved;
};
struct EntryConflict {
  std::filesystem::path path;
};
struct EntryTargetMissing {
  std::filesystem::path path;
};
struct FrameConflict {
  std::filesystem::path path;
};
struct FrameInstallMissing {
  std::filesystem::path path;
  std::string frame_install;
  std::filesystem::path resolved;
};
struct FrameInstallConflict {
  std::filesystem::path path;
};
struct MissingDefaultExport {
  std::filesystem::path path;
  std::string key;
  std::string file;
  std::string reader;
  std::string shape;
  std::string binding;
};
struct UnknownCssEngine {
  std::filesystem::path path;
  std::string got;
  std::string supported;
};
struct TailwindGlobalsMissing {
  std::filesystem::path path;
  std::string globals_css;
  std::filesystem::path resolved;
};
struct TailwindConfigMissing {
  std::filesystem::path path;
  std::string config;
  std::filesystem::path resolved;
};
struct InstallCwdMissing {
  std::filesystem::path path;
  std::string install_cwd;
  std::filesystem::path resolved;
};
struct BadPackageManager {
  std::filesystem::path path;
  std::string got;
};
struct ScssSharedMissing {
  std::filesystem::path path;
  std::string scss_shared;
  std::filesystem::path resolved;
};
struct ScssLoadPathMissing {
  std::filesystem::path path;
  std::string load_path;
  std::filesystem::path resolved;
};
struct BadVueVersion {
  std::filesystem::path path;
  std::string got;
};
struct LockedPeerSpecifier {
  std::filesystem::path path;
  std::string specifier;
};
struct BadPeerUrl {
  std::filesystem::path path;
  std::string specifier;
  std::string url;
};
struct EmptyPeerField {
  std::filesystem::path path;
  std::string field;
};
struct UnsupportedVueMajor {
  std::filesystem::path path;
  std::string got;
  std::uint32_t major;
};
struct AliasTargetConflict {
  std::filesystem::path path;
  std::string name;
};
struct AliasTargetMissing {
  std::filesystem::path path;
  std::string name;
};
struct AliasPathMissing {
  std::filesystem::path path;
  std::string name;
  std::string alias_path;
  std::filesystem::path resolved;
};
struct BadAliasName {
  std::filesystem::path path;
  std::string name;
  std::string reason;
};
struct BadDefineKey {
  std::filesystem::path path;
  std::string key;
  std::string reason;
};
struct BadDefineValue {
  std::filesystem::path path;
  std::string key;
  std::string value;
};
// A path the manifest names leads, through `..`, an absolute path or a link,
// out of the folder it must stay in.
struct PathOutside {
  std::filesystem::path path;
  std::string key;    // dotted, "build.entry"
  std::string value;  // as written
  std::filesystem::path root;
};

using Variant = std::variant<
    NotFound,
    Read,
    Yaml,
    BadExtraPackage,
    BadSource,
    MissingBuild,
    UnknownFramework,
    EntryMissing,
    FrameMissing,
    MisplacedKey,
    RemovedAutoImport,
    PluginsConflict,
    PluginsMissing,
    EntryConflict,
    EntryTargetMissing,
    FrameConflict,
    FrameInstallMissing,
    FrameInstallConflict,
    MissingDefaultExport,
    UnknownCssEngine,
    TailwindGlobalsMissing,
    TailwindConfigMissing,
    InstallCwdMissing,
    BadPackageManager,
    ScssSharedMissing,
    ScssLoadPathMissing,
    BadVueVersion,
    LockedPeerSpecifier,
    BadPeerUrl,
    EmptyPeerField,
    UnsupportedVueMajor,
    AliasTargetConflict,
    AliasTargetMissing,
    AliasPathMissing,
    BadAliasName,
    BadDefineKey,
    BadDefineValue,
    PathOutside>;

}  // namespace manifest_error

class ManifestError : public Error {
 public:
  explicit ManifestError(manifest_error::Variant detail);

  const manifest_error::Variant& detail() const noexcept { return detail_; }
  // The kind's position in declaration order (NotFound is 0).
  std::size_t kind() const noexcept { return detail_.index(); }
  std::string_view kind_name() const noexcept;
  const std::filesystem::path& path() const noexcept;

  template <class Kind>
  const Kind* get_if() const noexcept {
    return std::get_if<Kind>(&detail_);
  }

  // The inner error of Read and Yaml, whose text the message repeats; null
  // for every other kind. It is not the chain's cause, so that
  // format_chain does not print it twice.
  std::exception_ptr source() const noexcept;

 private:
  manifest_error::Variant detail_;
};

// The message of a kind, as what() shows it.
std::string manifest_error_text(const manifest_error::Variant& detail);

// The fixed texts of MissingDefaultExport for one inline source key:
// "frameInstallSource", "frameSource" or "pluginsSource".
manifest_error::MissingDefaultExport missing_default_export(std::filesystem::path path, std::string_view key);

}  // namespace vellumtide::live_source::manifest
