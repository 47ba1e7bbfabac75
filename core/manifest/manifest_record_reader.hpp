#pragma once
// The record reader of the manifest reader, over its node tree: typed field
// readers (texts, lists, records, free-form values) with the error texts,
// nesting, alias, visit and copy budgets of every YAML reader here. Other
// readers of YAML records (the design-system documents) build their record
// shapes on it. Internal to the readers; one Reader per document, one thread.

#include <algorithm>
#include <bit>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/manifest/manifest_raw.hpp"
#include "core/manifest/manifest_reader.hpp"
#include "core/manifest/manifest_scalars.hpp"
#include "core/manifest/manifest_tree.hpp"

namespace vellumtide::live_source::manifest::record_reader {

// ---------------------------------------------------------------------------
// Paths

// A chain of segments on the stack, rendered only when needed: as the error
// path ("aliases[1].name") or as the tracked path ("aliases.1.name",
// "build.?.entryy").
struct Path {
  enum class Kind : std::uint8_t { Root, Key, Index, Option, Unknown };

  const Path* parent = nullptr;
  Kind kind = Kind::Root;
  std::string_view key;
  std::size_t index = 0;

  Path key_of(std::string_view k) const { return Path{this, Kind::Key, k, 0}; }
  Path index_of(std::size_t i) const { return Path{this, Kind::Index, {}, i}; }
  Path option() const { return Path{this, Kind::Option, {}, 0}; }
  Path unknown() const { return Path{this, Kind::Unknown, {}, 0}; }
};

inline std::vector<const Path*> segments(const Path& path) {
  std::vector<const Path*> chain;
  for (const Path* p = &path; p != nullptr; p = p->parent)
    chain.push_back(p);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

inline std::string error_path(const Path& path) {
  std::string out;
  for (const Path* p : segments(path)) {
    switch (p->kind) {
      case Path::Kind::Root:
      case Path::Kind::Option:
        break;
      case Path::Kind::Key:
        if (!out.empty())
          out += '.';
        out += p->key;
        break;
      case Path::Kind::Index:
        out += fmt::format("[{}]", p->index);
        break;
      case Path::Kind::Unknown:
        out += out.empty() ? "?" : ".?";
        break;
    }
  }
  return out;
}

inline std::string tracked_path(const Path& path) {
  std::string out;
  const auto push = [&](std::string_view segment) {
    if (!out.empty())
      out += '.';
    out += segment;
  };
  for (const Path* p : segments(path)) {
    switch (p->kind) {
      case Path::Kind::Root:
        break;
      case Path::Kind::Key:
        push(p->key);
        break;
      case Path::Kind::Index:
        push(std::to_string(p->index));
        break;
      case Path::Kind::Option:
      case Path::Kind::Unknown:
        push("?");
        break;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// The reader

class Reader;

template <class R>
struct FieldDef {
  std::string_view key;
  bool required;
  void (*read)(Reader&, NodeId, const Path&, R&);
};

template <class R>
struct RecordShape {
  std::string_view display;  // "struct BuildRaw", named in type errors
  std::span<const FieldDef<R>> fields;
};

// Free-form values (kept for the loader) and buffered values (matched
// against StringOrVec) differ in three rules only.
enum class ValueMode { FreeForm, Buffered };

struct ValueRead {
  YamlValuePtr value;
  std::uint64_t alias_uses = 0;  // what a full walk of the node would count
  std::uint32_t height = 0;      // nesting levels the node takes
};

// How untagged plain scalars and `!!int` texts resolve: by the manifest's
// rules (digits with a leading zero are a string, 0b is binary) or by the
// YAML 1.2 core schema alone.
enum class Scalars { Manifest, Core };

class Reader {
 public:
  Reader(const Document& doc, const UnknownKeyRecorder& record_unknown, const ReadLimits& limits,
         std::uint64_t input_bytes, Scalars scalars = Scalars::Manifest)
      : doc_(doc),
        record_unknown_(record_unknown),
        scalars_(scalars),
        remaining_depth_(limits.nesting_budget),
        alias_limit_(per_event(doc.events, limits.alias_uses_per_event)),
        visit_limit_(per_event(doc.events, limits.visits_per_event)),
        copy_limit_(per_event(input_bytes, limits.copied_bytes_per_input_byte) +
                    limits.copied_bytes_allowance) {}

  const Node& node(NodeId id) const { return doc_.nodes[id]; }
  NodeId kid(const Node& n, std::size_t i) const { return doc_.kids[n.first + i]; }
  std::string_view text(const Node& n) const { return std::string_view(doc_.texts).substr(n.first, n.count); }
  std::string_view tag(const Node& n) const { return doc_.tags[n.tag]; }

  // --- errors -------------------------------------------------------------

  [[noreturn]] void fail(const Path& path, const Node* at, std::string message) const {
    throw YamlReadError(std::move(message), error_path(path), at ? at->line + 1 : 0,
                        at ? at->column + 1 : 0);
  }

  // {found} for a node, after the scalar resolution of free-form values.
  std::string describe(const Node& n) const {
    if (n.kind == NodeKind::Sequence)
      return "sequence";
    if (n.kind == NodeKind::Mapping)
      return "map";
    std::string_view unused;
    const Resolved r = resolve_scalar(n, false, unused);
    switch (r.kind) {
      case Resolved::Kind::Null: return "unit value";
      case Resolved::Kind::Bool: return r.boolean ? "boolean `true`" : "boolean `false`";
      case Resolved::Kind::UInt: return fmt::format("integer `{}`", r.uint);
      case Resolved::Kind::Int: return fmt::format("integer `{}`", r.sint);
      case Resolved::Kind::Float: return "floating point `" + format_float(r.real) + "`";
      case Resolved::Kind::Big: return r.big;
      case Resolved::Kind::String: break;
    }
    return "string " + quote(text(n));
  }

  [[noreturn]] void fail_type(const Path& path, const Node& n, std::string_view expected) const {
    fail(path, &n, fmt::format("invalid type: {}, expected {}", describe(n), expected));
  }

  [[noreturn]] void fail_value(const Path& path, const Node& n, std::string_view expected) const {
    fail(path, &n, fmt::format("invalid value: string {}, expected {}", quote(text(n)), expected));
  }

  // --- limits -------------------------------------------------------------

  static std::uint64_t per_event(std::uint64_t events, std::uint64_t factor) {
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    return factor != 0 && events > max / factor ? max : events * factor;
  }

  static void spend(std::uint64_t& used, std::uint64_t count, std::uint64_t limit) {
    if (count > limit || used > limit - count)
      throw YamlReadError("repetition limit exceeded", "", 0, 0);
    used += count;
  }

  void use_aliases(std::uint64_t count) { spend(alias_uses_, count, alias_limit_); }

  // Every key, item and value node the readers handle. Without aliases this
  // stays below the number of events; it bounds the work that re-reading
  // aliased records makes (each use reports its unknown keys again).
  void visit() { spend(visits_, 1, visit_limit_); }

  // Text copied out of the document: a scalar read as text or string, a
  // recorded key path. An alias reused many times would otherwise copy one
  // large scalar or key again on every use.
  void copy(std::uint64_t bytes) { spend(copied_, bytes, copy_limit_); }

  std::string copy_text(const Node& n) {
    const std::string_view t = text(n);
    copy(t.size());
    return std::string(t);
  }

  // The node an alias names, without counting a use (for error paths).
  NodeId follow_quietly(NodeId id) const {
    const Node& n = node(id);
    return n.kind == NodeKind::Alias ? n.first : id;
  }

  NodeId follow(NodeId id) {
    const Node& n = node(id);
    if (n.kind != NodeKind::Alias)
      return id;
    use_aliases(1);
    return n.first;
  }

  // One level of the nesting budget, held while a collection is read.
  class Level {
   public:
    Level(Reader& reader, const Node& n) : reader_(reader) {
      if (reader_.remaining_depth_ == 0)
        throw YamlReadError("recursion limit exceeded", "", n.line + 1, n.column + 1);
      --reader_.remaining_depth_;
    }
    ~Level() { ++reader_.remaining_depth_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    Reader& reader_;
  };

  // --- value kinds --------------------------------------------------------

  // The rule of every optional field: a plain untagged null form, or a null
  // word under `!!null`, is absent. Otherwise the node to read (aliases
  // followed).
  std::optional<NodeId> present(NodeId id, const Path& path) {
    const NodeId target = follow(id);
    const Node& n = node(target);
    if (n.kind != NodeKind::Scalar || !n.plain)
      return target;
    if (n.tag == 0) {
      if (is_null_form(text(n)))
        return std::nullopt;
    } else if (tag(n) == kNullTag) {
      if (is_null_word(text(n)))
        return std::nullopt;
      fail_value(path, n, "null");
    }
    return target;
  }

  std::string read_text(NodeId id, const Path& path) {
    const Node& n = node(follow(id));
    if (n.kind != NodeKind::Scalar)
      fail_type(path, n, "a string");
    return copy_text(n);
  }

  void record(const Path& path) {
    std::string tracked = tracked_path(path);
    copy(tracked.size());
    record_unknown_(tracked);
  }

  std::optional<std::string> read_optional_text(NodeId id, const Path& path) {
    if (auto target = present(id, path))
      return read_text(*target, path);
    return std::nullopt;
  }

  bool read_bool(NodeId id, const Path& path) {
    const Node& n = node(follow(id));
    if (n.kind == NodeKind::Scalar && n.plain) {
      if (auto value = parse_bool(text(n)))
        return *value;
    }
    fail_type(path, n, "a boolean");
  }

  bool is_empty_plain(const Node& n) const {
    return n.kind == NodeKind::Scalar && n.plain && text(n).empty();
  }

  std::vector<std::string> read_text_list(NodeId id, const Path& path) {
    const Node& n = node(follow(id));
    if (is_empty_plain(n))
      return {};
    if (n.kind != NodeKind::Sequence)
      fail_type(path, n, "a sequence");
    Level level(*this, n);
    std::vector<std::string> out;
    out.reserve(n.count);
    for (std::size_t i = 0; i < n.count; ++i) {
      visit();
      out.push_back(read_text(kid(n, i), path.index_of(i)));
    }
    return out;
  }

  std::optional<std::vector<std::string>> read_optional_text_list(NodeId id, const Path& path) {
    if (auto target = present(id, path))
      return read_text_list(*target, path);
    return std::nullopt;
  }

  TextMap read_text_map(NodeId id, const Path& path) {
    const Node& n = node(follow(id));
    if (is_empty_plain(n))
      return {};
    if (n.kind != NodeKind::Mapping)
      fail_type(path, n, "a map");
    Level level(*this, n);
    TextMap out;
    for (std::size_t i = 0; i < n.count; i += 2) {
      visit();
      std::string key = read_text(kid(n, i), path);
      const Path value_path = path.key_of(key);
      out.insert_or_assign(key, read_text(kid(n, i + 1), value_path));
    }
    return out;
  }

  std::optional<YamlValue> read_any(NodeId id, const Path& path) {
    auto target = present(id, path);
    if (!target)
      return std::nullopt;
    return *read_value(*target, path, ValueMode::FreeForm).value;
  }

  StringOrVec read_string_or_vec(NodeId id, const Path& path) {
    const ValueRead read = read_value(id, path, ValueMode::Buffered);
    const YamlValue& value = *read.value;
    if (value.is_null())
      return {};
    // The buffered value shares an aliased scalar; the copies made here do
    // not, so each one is charged.
    if (const auto* one = value.get_if<std::string>()) {
      copy(one->size());
      return StringOrVec{*one};
    }
    if (const auto* items = value.get_if<YamlValue::Sequence>()) {
      std::vector<std::string> many;
      many.reserve(items->size());
      for (const YamlValuePtr& item : *items) {
        const auto* text = item->get_if<std::string>();
        if (text == nullptr)
          break;
        copy(text->size());
        many.push_back(*text);
      }
      if (many.size() == items->size())
        return StringOrVec{std::move(many)};
    }
    const Node& n = node(id);
    fail(path, n.kind == NodeKind::Alias ? &node(n.first) : &n,
         "data did not match any variant of untagged enum StringOrVec");
  }

  // --- records ------------------------------------------------------------

  template <class R>
  R read_record(NodeId id, const Path& path, const RecordShape<R>& shape) {
    const Node& n = node(follow(id));
    R out{};
    if (is_empty_plain(n)) {
      check_required(shape, {}, path, &n);
      return out;
    }
    if (n.kind != NodeKind::Mapping)
      fail_type(path, n, shape.display);
    Level level(*this, n);
    std::bitset<32> seen;
    for (std::size_t i = 0; i < n.count; i += 2) {
      visit();
      const Node& key_node = node(follow(kid(n, i)));
      if (key_node.kind != NodeKind::Scalar)
        fail_type(path, key_node, "field identifier");
      const std::string_view key = text(key_node);
      const auto field = std::find_if(shape.fields.begin(), shape.fields.end(),
                                      [&](const FieldDef<R>& f) { return f.key == key; });
      if (field == shape.fields.end()) {
        // Unknown keys are for the recorder to judge; the value is not looked at.
        if (record_unknown_)
          record(path.key_of(key));
        continue;
      }
      const auto index = static_cast<std::size_t>(field - shape.fields.begin());
      if (seen.test(index))
        fail(path, &n, fmt::format("duplicate field `{}`", key));
      seen.set(index);
      field->read(*this, kid(n, i + 1), path.key_of(key), out);
    }
    check_required(shape, seen, path, &n);
    return out;
  }

  template <class R>
  void check_required(const RecordShape<R>& shape, const std::bitset<32>& seen, const Path& path,
                      const Node* at) const {
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i].required && !seen.test(i))
        fail(path, at, fmt::format("missing field `{}`", shape.fields[i].key));
    }
  }

  template <class R>
  std::optional<R> read_optional_record(NodeId id, const Path& path, const RecordShape<R>& shape) {
    auto target = present(id, path);
    if (!target)
      return std::nullopt;
    return read_record(*target, path.option(), shape);
  }

  template <class R>
  std::vector<R> read_record_list(NodeId id, const Path& path, const RecordShape<R>& shape) {
    const Node& n = node(follow(id));
    if (is_empty_plain(n))
      return {};
    if (n.kind != NodeKind::Sequence)
      fail_type(path, n, "a sequence");
    Level level(*this, n);
    std::vector<R> out;
    out.reserve(n.count);
    for (std::size_t i = 0; i < n.count; ++i) {
      visit();
      out.push_back(read_record(kid(n, i), path.index_of(i), shape));
    }
    return out;
  }

  // --- free-form and buffered values --------------------------------------

  // Resolves a scalar by the core tags, then by style, then by the plain
  // forms. A core-tagged text of the wrong form sets `failed` to the
  // expected text and resolves as a string.
  Resolved resolve_scalar(const Node& n, bool tag_disregarded, std::string_view& failed) const {
    const std::string_view value = text(n);
    const std::string_view t = tag_disregarded ? std::string_view() : tag(n);
    Resolved r;
    if (t == kBoolTag) {
      if (auto b = parse_bool(value)) {
        r.kind = Resolved::Kind::Bool;
        r.boolean = *b;
      } else {
        failed = "a boolean";
      }
      return r;
    }
    if (t == kIntTag) {
      if (scalars_ == Scalars::Core) {
        if (Resolved core = resolve_core(value); is_integer(core.kind))
          return core;
      } else if (auto i = resolve_int(value)) {
        return *i;
      }
      failed = "an integer";
      return r;
    }
    if (t == kFloatTag) {
      if (auto f = parse_float(value)) {
        r.kind = Resolved::Kind::Float;
        r.real = *f;
      } else {
        failed = "a float";
      }
      return r;
    }
    if (t == kNullTag) {
      if (is_null_word(value))
        r.kind = Resolved::Kind::Null;
      else
        failed = "null";
      return r;
    }
    if ((!t.empty() && t.front() != '!') || !n.plain)
      return r;
    return scalars_ == Scalars::Core ? resolve_core(value) : resolve_plain(value);
  }

  ValueRead read_value(NodeId id, const Path& path, ValueMode mode) {
    const Node& n = node(id);
    if (n.kind != NodeKind::Alias)
      return read_node(id, path, mode, false);
    const NodeId target = n.first;
    auto& memo = memo_[static_cast<int>(mode)];
    if (auto found = memo.find(target); found != memo.end()) {
      const ValueRead& known = found->second;
      if (known.height <= remaining_depth_) {
        // The same count a second walk would make, without the walk.
        use_aliases(known.alias_uses + 1);
        return {known.value, known.alias_uses + 1, known.height};
      }
      // Too deep from here: walk it again to fail where the limit is met.
    }
    use_aliases(1);
    ValueRead read = read_node(target, path, mode, false);
    memo.insert_or_assign(target, read);
    ++read.alias_uses;
    return read;
  }

  ValueRead read_node(NodeId id, const Path& path, ValueMode mode, bool inside_tag) {
    visit();
    const Node& n = node(id);
    const std::string_view t = tag(n);
    if (!inside_tag && !t.empty() && t.front() == '!') {
      if (mode == ValueMode::Buffered)
        fail(path, &n, "untagged and internally tagged enums do not support enum input");
      ValueRead inner = read_node(id, path, mode, true);
      std::string name = t.size() == 1 ? std::string(t) : std::string(t.substr(1));
      inner.value = std::make_shared<const YamlValue>(YamlTagged{std::move(name), inner.value});
      return inner;
    }
    switch (n.kind) {
      case NodeKind::Scalar:
        return {read_scalar(n, path, mode, inside_tag), 0, 0};
      case NodeKind::Sequence:
        return read_sequence(n, path, mode);
      case NodeKind::Mapping:
        return read_mapping(n, path, mode);
      case NodeKind::Alias:
        break;
    }
    return read_value(id, path, mode);
  }

  YamlValuePtr read_scalar(const Node& n, const Path& path, ValueMode mode, bool inside_tag) {
    std::string_view failed;
    Resolved r = resolve_scalar(n, inside_tag, failed);
    if (!failed.empty())
      fail_value(path, n, failed);
    YamlValue::Data data;
    switch (r.kind) {
      case Resolved::Kind::Null: break;
      case Resolved::Kind::Bool: data = r.boolean; break;
      case Resolved::Kind::UInt: data = r.uint; break;
      case Resolved::Kind::Int: data = r.sint; break;
      case Resolved::Kind::Float: data = r.real; break;
      case Resolved::Kind::Big:
        fail(path, &n,
             fmt::format("invalid type: {}, expected {}", r.big,
                         mode == ValueMode::FreeForm ? "any YAML value" : "any value"));
      case Resolved::Kind::String: data = copy_text(n); break;
    }
    return std::make_shared<const YamlValue>(std::move(data));
  }

  ValueRead read_sequence(const Node& n, const Path& path, ValueMode mode) {
    Level level(*this, n);
    ValueRead out;
    YamlValue::Sequence items;
    items.reserve(n.count);
    for (std::size_t i = 0; i < n.count; ++i) {
      ValueRead item = read_value(kid(n, i), path.index_of(i), mode);
      add_up(out, item);
      items.push_back(std::move(item.value));
    }
    out.value = std::make_shared<const YamlValue>(std::move(items));
    ++out.height;
    return out;
  }

  ValueRead read_mapping(const Node& n, const Path& path, ValueMode mode) {
    Level level(*this, n);
    ValueRead out;
    YamlValue::Mapping pairs;
    pairs.reserve(n.count / 2);
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i < n.count; i += 2) {
      const NodeId key_id = kid(n, i);
      ValueRead key = read_value(key_id, path, mode);
      add_up(out, key);
      if (mode == ValueMode::FreeForm) {
        if (auto repeat = repeated_key(*key.value, seen))
          fail(path, &n, "duplicate entry " + *repeat);
      }
      const YamlValue::Data& k = key.value->data();
      if (std::holds_alternative<std::monostate>(k) || std::holds_alternative<double>(k) ||
          std::holds_alternative<YamlValue::Sequence>(k) ||
          std::holds_alternative<YamlValue::Mapping>(k))
        fail(path, &n, "non-string key");
      const Node& key_node = node(follow_quietly(key_id));
      const Path value_path =
          key_node.kind == NodeKind::Scalar ? path.key_of(text(key_node)) : path.unknown();
      ValueRead value = read_value(kid(n, i + 1), value_path, mode);
      add_up(out, value);
      pairs.emplace_back(std::move(key.value), std::move(value.value));
    }
    out.value = std::make_shared<const YamlValue>(std::move(pairs));
    ++out.height;
    return out;
  }

  static void add_up(ValueRead& total, const ValueRead& part) {
    total.alias_uses += part.alias_uses;
    total.height = std::max(total.height, part.height);
  }

  // {which} of "duplicate entry {which}" when `key` repeats an earlier key.
  std::optional<std::string> repeated_key(const YamlValue& key, std::unordered_set<std::string>& seen) {
    std::string identity;
    std::string which;
    if (const auto* s = key.get_if<std::string>()) {
      identity = "s" + *s;
      which = "with key " + quote(*s);
    } else if (const auto* u = key.get_if<std::uint64_t>()) {
      identity = "u" + std::to_string(*u);
      which = "with key " + std::to_string(*u);
    } else if (const auto* i = key.get_if<std::int64_t>()) {
      identity = "i" + std::to_string(*i);
      which = "with key " + std::to_string(*i);
    } else if (const auto* b = key.get_if<bool>()) {
      identity = *b ? "b1" : "b0";
      which = *b ? "with key `true`" : "with key `false`";
    } else if (key.get_if<YamlTagged>() != nullptr) {
      identity = "t" + std::to_string(intern(key));
      which = "in YAML map";
    } else {
      return std::nullopt;  // refused as a non-string key next
    }
    if (!seen.insert(std::move(identity)).second)
      return which;
    return std::nullopt;
  }

  // A number per distinct value, equal for values equal by value (the key
  // rule: NaN equals NaN, 0.0 equals -0.0). Each node is numbered once, from
  // its children's numbers, so comparing tagged keys made of shared alias
  // chains costs one visit per node rather than one per path through them.
  std::uint64_t intern(const YamlValue& value) {
    if (auto known = interned_.find(&value); known != interned_.end())
      return known->second;
    struct Form {
      Reader& r;
      std::string operator()(std::monostate) const { return "n"; }
      std::string operator()(bool b) const { return b ? "b1" : "b0"; }
      std::string operator()(std::uint64_t u) const { return "u" + std::to_string(u); }
      std::string operator()(std::int64_t i) const { return "i" + std::to_string(i); }
      std::string operator()(double d) const {
        if (std::isnan(d))
          return "fnan";
        if (d == 0)
          d = 0;  // -0.0 is 0.0
        return "f" + std::to_string(std::bit_cast<std::uint64_t>(d));
      }
      std::string operator()(const std::string& s) const {
        r.copy(s.size());
        return "s" + s;
      }
      std::string operator()(const YamlValue::Sequence& items) const {
        std::string out = "q";
        for (const YamlValuePtr& item : items)
          out += std::to_string(r.intern(*item)) + ",";
        return out;
      }
      std::string operator()(const YamlValue::Mapping& pairs) const {
        std::string out = "m";
        for (const auto& [k, v] : pairs)
          out += std::to_string(r.intern(*k)) + ":" + std::to_string(r.intern(*v)) + ",";
        return out;
      }
      std::string operator()(const YamlTagged& t) const {
        r.copy(t.tag.size());
        return "t" + std::to_string(r.intern(*t.value)) + "!" + t.tag;
      }
    };
    std::string form = std::visit(Form{*this}, value.data());
    const auto [it, inserted] = forms_.try_emplace(std::move(form), forms_.size());
    interned_.emplace(&value, it->second);
    return it->second;
  }

 private:
  const Document& doc_;
  const UnknownKeyRecorder& record_unknown_;
  const Scalars scalars_;
  std::uint32_t remaining_depth_;
  std::uint64_t alias_uses_ = 0;
  std::uint64_t alias_limit_;
  std::uint64_t visits_ = 0;
  std::uint64_t visit_limit_;
  std::uint64_t copied_ = 0;
  std::uint64_t copy_limit_;
  std::unordered_map<const YamlValue*, std::uint64_t> interned_;
  std::unordered_map<std::string, std::uint64_t> forms_;
  // Values already read behind an anchor, per mode: an alias shares them.
  std::unordered_map<NodeId, ValueRead> memo_[2];
};

// ---------------------------------------------------------------------------
// The records, fields in declaration order

using R = Reader;

// A field read by one of the value readers into one member.
template <class Rec, auto member, auto read>
void value_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  o.*member = (r.*read)(v, p);
}

template <class Rec, auto member, auto read, const auto& shape>
void record_field(Reader& r, NodeId v, const Path& p, Rec& o) {
  o.*member = (r.*read)(v, p, shape);
}


}  // namespace vellumtide::live_source::manifest::record_reader
