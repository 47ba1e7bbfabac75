#pragma once
// The part of a design system's YAML that the generated workspace documents
// read (`_reference.md`, `_status.md`). Lenient: every key is optional and
// other keys are ignored; strict about the kind of the keys it reads, so a
// wrong kind, a repeated key or an option without `label` or `value` makes
// the whole text unreadable. Scalars resolve by the YAML 1.2 core schema.
//
// The YAML comes from the backend, written by anyone in the workspace: it is
// read with the manifest reader's bounds (size, nesting, aliases, copies).
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/manifest_raw.hpp"
#include "core/manifest/manifest_reader.hpp"

namespace vellumtide::agent_docs {

using live_source::manifest::YamlValue;

struct DsPropOption {
  std::string label;
  std::string value;
};

struct DsProp {
  std::string name;
  std::string type;
  std::string label;
  std::optional<std::string> default_value;
  std::optional<std::vector<DsPropOption>> options;
};

struct DsComponent {
  std::string label;
  std::string tag_name;
  std::string category;
  std::string snippet;
  std::optional<std::string> description;
  std::optional<std::string> usage;
  std::optional<std::string> docs_url;
  std::optional<std::vector<std::string>> requires_;  // `requires`
  std::vector<DsProp> props;
};

// A key typed as text keeps any scalar's written form ("2024", "1.50"); a
// key given null, or nothing, is absent (a list key then reads as empty).
struct DsDoc {
  std::optional<std::string> name;
  std::optional<std::string> docs;
  std::optional<YamlValue> source;
  std::vector<std::string> scope;
  std::optional<std::string> scope_namespace;
  std::optional<YamlValue> tokens;  // a mapping, maybe under a local tag
  std::vector<DsComponent> components;
  std::optional<std::string> css_engine;
  std::optional<YamlValue> unocss;
};

// Throws live_source::manifest::YamlReadError, whose text names the key and
// the position: "duplicate field `name`", "components[0].props[0].options[0]:
// missing field `value` at line 7 column 11", "invalid type: string \"hi\",
// expected struct DsDoc". An empty text reads as a document without keys.
DsDoc read_ds_doc(std::string_view yaml, const live_source::manifest::ReadLimits& limits = {});

// The value inside a local tag (`!custom {…}`), else the value itself.
const YamlValue& untagged(const YamlValue& value);

// The value of the first key of a mapping (tags looked through) that is
// the text `key`; none when `value` is no mapping or has no such key.
const YamlValue* mapping_value(const YamlValue& value, std::string_view key);

}  // namespace vellumtide::agent_docs
