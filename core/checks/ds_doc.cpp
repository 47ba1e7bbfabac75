/*
 * Reads one design system YAML document into a DsDoc and offers lookups on the untyped values it
 * keeps. Tables pair each YAML key with a small function that reads a node into one member, and
 * the shapes nest from option through property and component to the document. read_ds_doc checks
 * the size, parses, lets the reader walk the root by the outermost shape, and then refuses a
 * second document. Parts without a fixed shape, such as the tokens, stay as YamlValue trees, to be
 * walked with untagged and mapping_value.
 */
#include "core/checks/ds_doc.hpp"

#include <fmt/format.h>

#include "core/manifest/manifest_record_reader.hpp"
#include "core/manifest/manifest_tree.hpp"

namespace vellumtide::agent_docs {
namespace {

namespace manifest = live_source::manifest;
using manifest::NodeId;
using manifest::NodeKind;
using manifest::YamlReadError;
using manifest::record_reader::FieldDef;
using manifest::record_reader::Path;
using manifest::record_reader::Reader;
using manifest::record_reader::RecordShape;

// Every key is optional: null or nothing leaves the member as it is.
template <class Rec, auto member>
void text_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  if (auto target = r.present(v, p))
    o.*member = r.read_text(*target, p);
}

// Unlike text_field, this assigns on every call, so the reader's result for a null value replaces
// what the member held.
template <class Rec, auto member>
void optional_text_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  o.*member = r.read_optional_text(v, p);
}

template <class Rec, auto member>
void text_list_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  if (auto target = r.present(v, p))
    o.*member = r.read_text_list(*target, p);
}

template <class Rec, auto member>
void any_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  o.*member = r.read_any(v, p);
}

// The shape is a reference template argument, so it must have static storage and be declared
// before the table that names it. This is why the tables below run from the innermost record
// outwards.
template <class Rec, auto member, const auto& shape>
void record_list_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  if (auto target = r.present(v, p))
    o.*member = r.read_record_list(*target, p, shape);
}

// The entries the reference lists are charged to the reader's copy budget:
// a mapping behind an alias is read once and shared, so without this many
// aliases of one large token group would multiply the document's length.
void charge_token_entries(Reader& r, const YamlValue& tokens) {
  // A flat charge per entry on top of its text, so many tiny entries still count. An entry
  // primary: "#0066ff" costs 32 + 7 + 7 = 46; names and values that are not strings add nothing to
  // the 32.
  constexpr std::uint64_t kLineBytes = 32;
  const auto* groups = untagged(tokens).get_if<YamlValue::Mapping>();
  if (groups == nullptr)
    return;
  // The walk goes through the tree as a reader of the document would, so a group shared by 100
  // aliases is charged 100 times although it is stored once. Groups that are not mappings are
  // skipped.
  for (const auto& [key, group] : *groups) {
    if (const auto* entries = untagged(*group).get_if<YamlValue::Mapping>()) {
      for (const auto& [name, value] : *entries) {
        const auto* name_text = untagged(*name).get_if<std::string>();
        const auto* value_text = value->get_if<std::string>();
        r.copy(kLineBytes + (name_text ? name_text->size() : 0) + (value_text ? value_text->size() : 0));
      }
    }
  }
}

void tokens_field(Reader& r, NodeId v, const Path& p, DsDoc& o) {
  const std::optional<NodeId> target = r.present(v, p);
  if (!target)
    return;
  // The kind is checked on the node before the untyped read, because read_any alone sets no
  // mapping requirement and charge_token_entries silently passes over anything else.
  if (const manifest::Node& n = r.node(*target); n.kind != NodeKind::Mapping)
    r.fail_type(p, n, "a YAML mapping");
  // The charge comes after the read because it measures the finished tree, in which aliases have
  // been followed.
  o.tokens = r.read_any(*target, p);
  if (o.tokens)
    charge_token_entries(r, *o.tokens);
}

const FieldDef<DsPropOption> kOptionFields[] = {
    {"label", true, text_field<DsPropOption, &DsPropOption::label>},
    {"value", true, text_field<DsPropOption, &DsPropOption::value>},
};
const RecordShape<DsPropOption> kOption{"struct DsPropOption", kOptionFields};

const FieldDef<DsProp> kPropFields[] = {
    {"name", false, text_field<DsProp, &DsProp::name>},
    {"type", false, text_field<DsProp, &DsProp::type>},
    {"label", false, text_field<DsProp, &DsProp::label>},
    {"defaultValue", false, optional_text_field<DsProp, &DsProp::default_value>},
    {"options", false,
     [](Reader& r, NodeId v, const Path& p, DsProp& o) {
       if (auto target = r.present(v, p))
         o.options = r.read_record_list(*target, p, kOption);
     }},
};
const RecordShape<DsProp> kProp{"struct DsProp", kPropFields};

const FieldDef<DsComponent> kComponentFields[] = {
    {"label", false, text_field<DsComponent, &DsComponent::label>},
    {"tagName", false, text_field<DsComponent, &DsComponent::tag_name>},
    {"category", false, text_field<DsComponent, &DsComponent::category>},
    {"snippet", false, text_field<DsComponent, &DsComponent::snippet>},
    {"description", false, optional_text_field<DsComponent, &DsComponent::description>},
    {"usage", false, optional_text_field<DsComponent, &DsComponent::usage>},
    {"docsUrl", false, optional_text_field<DsComponent, &DsComponent::docs_url>},
    {"requires", false,
     [](Reader& r, NodeId v, const Path& p, DsComponent& o) { o.requires_ = r.read_optional_text_list(v, p); }},
    {"props", false, record_list_field<DsComponent, &DsComponent::props, kProp>},
};
const RecordShape<DsComponent> kComponent{"struct DsComponent", kComponentFields};

const FieldDef<DsDoc> kDocFields[] = {
    {"name", false, optional_text_field<DsDoc, &DsDoc::name>},
    {"docs", false, optional_text_field<DsDoc, &DsDoc::docs>},
    {"source", false, any_field<DsDoc, &DsDoc::source>},
    {"scope", false, text_list_field<DsDoc, &DsDoc::scope>},
    {"scopeNamespace", false, optional_text_field<DsDoc, &DsDoc::scope_namespace>},
    {"tokens", false, tokens_field},
    {"components", false, record_list_field<DsDoc, &DsDoc::components, kComponent>},
    {"cssEngine", false, optional_text_field<DsDoc, &DsDoc::css_engine>},
    {"unocss", false, any_field<DsDoc, &DsDoc::unocss>},
};
const RecordShape<DsDoc> kDoc{"struct DsDoc", kDocFields};

}  // namespace

DsDoc read_ds_doc(std::string_view yaml, const manifest::ReadLimits& limits) {
  // Tested before the parser is set up, so oversized input costs no parsing. Input of exactly
  // max_input_bytes is accepted.
  if (yaml.size() > limits.max_input_bytes) {
    throw YamlReadError(
        fmt::format("design system YAML is larger than {} bytes ({} bytes)", limits.max_input_bytes, yaml.size()), "",
        0, 0);
  }
  manifest::DocumentStream stream(yaml, limits.parse_depth);
  manifest::Document doc;
  const bool has_document = stream.next(doc);
  DsDoc out;
  // Input without a root node gives a default DsDoc rather than an error.
  if (doc.root) {
    const manifest::UnknownKeyRecorder ignore_unknown;
    Reader reader(doc, ignore_unknown, limits, yaml.size(), manifest::record_reader::Scalars::Core);
    out = reader.read_record(*doc.root, Path{}, kDoc);
  }
  // Looked for only after the first document has been read, so an error in that one is reported
  // first. has_document keeps next from being called again on a stream that had nothing to give.
  manifest::Document second;
  if (has_document && stream.next(second))
    throw YamlReadError("deserializing from YAML containing more than one document is not supported", "", 0, 0);
  return out;
}

// Strips tags nested to any depth. The result refers into the caller's tree and is valid only as
// long as that tree, so it must not be kept from a temporary.
const YamlValue& untagged(const YamlValue& value) {
  const YamlValue* at = &value;
  while (const auto* tagged = at->get_if<live_source::manifest::YamlTagged>())
    at = tagged->value.get();
  return *at;
}

// A null pointer means either that the value is not a mapping or that the key is absent; a key
// that is present with a null value gives a pointer to that value. The tree keeps ownership, and
// the value found still carries its own tags.
const YamlValue* mapping_value(const YamlValue& value, std::string_view key) {
  const auto* pairs = untagged(value).get_if<YamlValue::Mapping>();
  if (pairs == nullptr)
    return nullptr;
  // A linear search in stored order, so the first of several equal keys would win. Only string
  // keys can match: looking up "1" does not find the number 1.
  for (const auto& [k, v] : *pairs) {
    if (const auto* text = untagged(*k).get_if<std::string>(); text != nullptr && *text == key)
      return v.get();
  }
  return nullptr;
}

}  // namespace vellumtide::agent_docs
