#pragma once
// The design-system manifest `vellumtide.yaml` as read from YAML, before any
// of its values is judged: the raw records, the free-form YAML value kept for
// the keys whose shape the loader checks itself, and the one-or-many form.
// All types are plain values; nothing here is shared between threads.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vellumtide::live_source::manifest {

class YamlValue;
// Free-form values share their subtrees: an alias is one node reached twice,
// so a document of many aliases never turns into a tree of copies.
using YamlValuePtr = std::shared_ptr<const YamlValue>;

// A node under a local tag such as `!custom` (tag "custom").
struct YamlTagged {
  std::string tag;
  YamlValuePtr value;
};

class YamlValue {
 public:
  using Sequence = std::vector<YamlValuePtr>;
  // Pairs in document order; keys are unique by value in a free-form value.
  using Mapping = std::vector<std::pair<YamlValuePtr, YamlValuePtr>>;
  // Non-negative integers are std::uint64_t, negative ones std::int64_t.
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string,
                            Sequence, Mapping, YamlTagged>;

  YamlValue() = default;
  explicit YamlValue(Data data) : data_(std::move(data)) {}

  const Data& data() const noexcept { return data_; }
  bool is_null() const noexcept { return std::holds_alternative<std::monostate>(data_); }
  template <class T>
  const T* get_if() const noexcept {
    return std::get_if<T>(&data_);
  }

 private:
  Data data_;
};

// Equality by value, as keys are compared: floats by value with NaN equal to
// NaN, sequences and mappings element by element, in order.
bool operator==(const YamlValue& a, const YamlValue& b);
bool operator==(const YamlTagged& a, const YamlTagged& b);

// A manifest value given as one text or a list of texts, or not at all.
struct StringOrVec {
  struct Absent {
    bool operator==(const Absent&) const = default;
  };
  std::variant<Absent, std::string, std::vector<std::string>> form;

  // Absent is the empty list, one text a list of it (kept as it is, even
  // when empty), a list itself.
  std::vector<std::string> into_vec() &&;

  bool operator==(const StringOrVec&) const = default;
};

using TextMap = std::map<std::string, std::string>;  // later duplicates win

struct BuildRaw {
  std::optional<std::string> entry;
  std::string framework;
  std::optional<std::string> frame;
  std::optional<std::string> frame_source;
  std::optional<std::string> frame_language;
  std::optional<std::string> entry_source;
  std::optional<std::string> frame_install;
  std::optional<std::string> frame_install_source;
  std::optional<std::string> plugins;
  std::optional<std::string> plugins_source;
  TextMap extra_packages;

  bool operator==(const BuildRaw&) const = default;
};

struct InstallRaw {
  std::optional<std::string> install_cwd;
  std::optional<std::string> install_command;
  std::optional<std::string> package_manager;
  bool skip_install = false;
  bool run_install_scripts = false;
  std::optional<std::string> workspace_build_command;
  TextMap registry;

  bool operator==(const InstallRaw&) const = default;
};

struct TailwindBuildRaw {
  std::string mode;
  std::vector<std::string> globals_css;
  std::optional<std::string> config;
  std::vector<std::string> content;

  bool operator==(const TailwindBuildRaw&) const = default;
};

// `render` is read (so that a malformed one still fails) and then dropped.
struct TailwindRaw {
  std::optional<TailwindBuildRaw> build;

  bool operator==(const TailwindRaw&) const = default;
};

struct UnocssBuildRaw {
  std::optional<std::string> config;
  std::vector<std::string> globals_css;
  std::vector<std::string> presets;
  std::vector<std::string> safelist;

  bool operator==(const UnocssBuildRaw&) const = default;
};

struct UnocssRaw {
  std::optional<UnocssBuildRaw> build;

  bool operator==(const UnocssRaw&) const = default;
};

struct PeerRaw {
  std::string specifier;
  std::string url;

  bool operator==(const PeerRaw&) const = default;
};

struct AliasRaw {
  std::string name;
  std::optional<std::string> path;
  std::optional<std::string> source;

  bool operator==(const AliasRaw&) const = default;
};

struct DefineRaw {
  std::string key;
  std::string value;

  bool operator==(const DefineRaw&) const = default;
};

struct FontRaw {
  std::optional<std::string> family;

  bool operator==(const FontRaw&) const = default;
};

struct ComponentRaw {
  std::optional<std::string> snippet;

  bool operator==(const ComponentRaw&) const = default;
};

// The top level of the document, fields in declaration order.
struct ManifestRaw {
  std::optional<std::string> name;
  std::optional<std::string> slug;
  std::optional<BuildRaw> build;
  std::optional<std::string> vue_version;
  std::vector<PeerRaw> peers;
  std::optional<std::vector<std::string>> scope;
  std::optional<std::string> scope_namespace;
  std::optional<std::string> css_engine;
  std::optional<std::string> panda_config;
  std::vector<std::string> css_engine_imports;
  bool css_engine_imports_replace_defaults = false;
  std::optional<TailwindRaw> tailwind;
  std::optional<UnocssRaw> unocss;
  std::optional<InstallRaw> install;
  std::vector<AliasRaw> aliases;
  std::optional<YamlValue> auto_import;
  std::vector<std::string> resolve_conditions;
  StringOrVec scss_shared;
  StringOrVec scss_load_paths;
  std::vector<DefineRaw> defines;
  std::optional<YamlValue> source;
  std::optional<YamlValue> additional_modules;
  std::vector<FontRaw> fonts;
  std::vector<std::string> stylesheets;
  std::vector<ComponentRaw> components;

  bool operator==(const ManifestRaw&) const = default;
};

}  // namespace vellumtide::live_source::manifest
