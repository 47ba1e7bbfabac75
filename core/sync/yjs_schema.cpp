/*
 * Turns entries of a project document into C++ values and renders plain values as display text.
 * The readers run in the caller's transaction, and those for strings and numbers pass what they
 * fetched through plain_at, which drops missing keys and shared types, before narrowing it
 * further. Display text comes from a mutual recursion: append_display picks a form by type and
 * gives arrays and maps to helpers that call it back for their items. Root look-ups take the
 * document itself, so they belong before a transaction opens.
 */
#include "core/sync/yjs_schema.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/sync/number_format.hpp"

namespace vellumtide::yjs_schema {
namespace {

// Declared ahead of the array and map helpers, which call back into it. `nested` tells that the
// value sits inside a container; it only changes how undefined and null come out.
void append_display(std::string& out, const ycrdt::Any& value, bool nested);

void append_display_array(std::string& out, const ycrdt::AnyArray& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      out += ", ";
    append_display(out, items[i], true);
  }
  out += ']';
}

void append_display_map(std::string& out, const ycrdt::AnyMap& map) {
  out += '{';
  bool first = true;
  for (const auto& [key, item] : map.entries) {
    if (!first)
      out += ", ";
    first = false;
    out += key;
    out += ": ";
    append_display(out, item, true);
  }
  out += '}';
}

// Depth needs no guard here: the update decoder refuses plain values nested
// deeper than a few hundred levels.
void append_display(std::string& out, const ycrdt::Any& value, bool nested) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // At the top level undefined and null add nothing, so map_string gives "" for them as for
        // a missing key. Inside a container they are spelled out, or [null, 1] would show as "[,
        // 1]".
        if constexpr (std::is_same_v<T, ycrdt::Undefined>) {
          if (nested)
            out += "undefined";
        } else if constexpr (std::is_same_v<T, ycrdt::Null>) {
          if (nested)
            out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += number_format::plain_decimal(v);
        } else if constexpr (std::is_same_v<T, ycrdt::BigInt>) {
          out += fmt::format("{}", v.value);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Strings go in without quotes or escapes, so the form cannot be parsed back: the
          // one-item array ["a, b"] and the two-item ["a", "b"] both show as [a, b].
          out += v;
        } else if constexpr (std::is_same_v<T, ycrdt::Bytes>) {
          out += "0x";
          for (std::uint8_t byte : v)
            out += fmt::format("{:02x}", byte);
        } else if constexpr (std::is_same_v<T, ycrdt::AnyArray>) {
          append_display_array(out, v);
        } else if constexpr (std::is_same_v<T, ycrdt::AnyMap>) {
          append_display_map(out, v);
        }
      },
      value.value);
}

// The result points into `value`, so callers keep the optional in a named local for as long as
// they use the pointer.
const ycrdt::Any* plain_at(const std::optional<ycrdt::Value>& value) {
  if (!value || !value->is<ycrdt::Any>())
    return nullptr;
  return &value->as<ycrdt::Any>();
}

std::optional<double> as_number(const ycrdt::Any* any) {
  if (any == nullptr)
    return std::nullopt;
  if (any->is<double>())
    return any->as<double>();
  // Exact up to 2^53 in magnitude; beyond that the double rounds, so 9007199254740993 reads as
  // 9007199254740992.
  if (any->is<ycrdt::BigInt>())
    return static_cast<double>(any->as<ycrdt::BigInt>().value);
  return std::nullopt;
}

}  // namespace

// An absent origin is local, and must be ruled out before the comparison dereferences it.
bool is_remote_origin(const ycrdt::Origin& origin) {
  return origin && (*origin == kOriginRemote || *origin == kOriginSeed);
}

ycrdt::MapRef get_meta(ycrdt::Doc& doc) { return doc.get_or_create_map(kMeta); }
ycrdt::ArrayRef states_array(ycrdt::Doc& doc) { return doc.get_or_create_array(kStates); }
ycrdt::ArrayRef transitions_array(ycrdt::Doc& doc) { return doc.get_or_create_array(kTransitions); }
ycrdt::ArrayRef sticky_notes_array(ycrdt::Doc& doc) { return doc.get_or_create_array(kStickyNotes); }
ycrdt::ArrayRef snapshots_array(ycrdt::Doc& doc) { return doc.get_or_create_array(kSnapshots); }
ycrdt::ArrayRef comments_array(ycrdt::Doc& doc) { return doc.get_or_create_array(kComments); }

Roots get_roots(ycrdt::Doc& doc) {
  // One write transaction serves all six look-ups. The single-root helpers above cannot be called
  // from here, as they would open a second one on this thread.
  auto txn = doc.write();
  return Roots{
      .meta = txn.get_or_create_map(kMeta),
      .states = txn.get_or_create_array(kStates),
      .transitions = txn.get_or_create_array(kTransitions),
      .sticky_notes = txn.get_or_create_array(kStickyNotes),
      .snapshots = txn.get_or_create_array(kSnapshots),
      .comments = txn.get_or_create_array(kComments),
  };
}

std::string any_display(const ycrdt::Any& value) {
  std::string out;
  append_display(out, value, false);
  return out;
}

std::string map_string(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key) {
  const auto value = map.get(txn, key);
  const ycrdt::Any* any = plain_at(value);
  if (any == nullptr)
    return {};
  if (any->is<std::string>())
    return any->as<std::string>();
  return any_display(*any);
}

std::optional<std::string> map_string_opt(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key) {
  const auto value = map.get(txn, key);
  const ycrdt::Any* any = plain_at(value);
  if (any == nullptr || !any->is<std::string>())
    return std::nullopt;
  return any->as<std::string>();
}

// A plain string under "code" is not a shared text, so it reads as absent here and as "" in
// state_code_string.
std::optional<ycrdt::TextRef> state_code_text(const ycrdt::MapRef& state, const ycrdt::Txn& txn) {
  auto value = state.get(txn, "code");
  if (!value || !value->is<ycrdt::TextRef>())
    return std::nullopt;
  return value->as<ycrdt::TextRef>();
}

std::string state_code_string(const ycrdt::MapRef& state, const ycrdt::Txn& txn) {
  auto text = state_code_text(state, txn);
  return text ? text->get_string(txn) : std::string();
}

std::optional<OrderedJson> map_width(const ycrdt::MapRef& map, const ycrdt::Txn& txn) {
  const auto value = map.get(txn, "width");
  const ycrdt::Any* any = plain_at(value);
  if (any == nullptr)
    return std::nullopt;
  if (any->is<double>()) {
    double d = any->as<double>();
    // JSON has no NaN or infinity. The explicit null still says that a width was set, unlike
    // nullopt.
    return std::isfinite(d) ? OrderedJson(d) : OrderedJson(nullptr);
  }
  if (any->is<ycrdt::BigInt>())
    return OrderedJson(any->as<ycrdt::BigInt>().value);
  if (any->is<std::string>())
    return OrderedJson(any->as<std::string>());
  return std::nullopt;
}

std::optional<double> map_number(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key) {
  const auto value = map.get(txn, key);
  return as_number(plain_at(value));
}

std::string meta_framework(const ycrdt::MapRef& meta, const ycrdt::Txn& txn) {
  // No conversion takes place: a framework stored as the number 5 gives the default, where
  // map_string would give "5".
  return map_string_opt(meta, txn, "framework").value_or(std::string(kDefaultFramework));
}

bool framework_is_vue(std::string_view framework) { return framework == "vue"; }

double meta_version(const ycrdt::MapRef& meta, const ycrdt::Txn& txn) {
  // A version stored as the string "2" is not a number, so it reads as 1.0.
  return map_number(meta, txn, "version").value_or(1.0);
}

std::optional<ycrdt::MapRef> map_at(const ycrdt::ArrayRef& array, const ycrdt::Txn& txn, std::uint64_t index) {
  auto value = array.get(txn, index);
  if (!value || !value->is<ycrdt::MapRef>())
    return std::nullopt;
  return value->as<ycrdt::MapRef>();
}

DocCounts doc_counts(ycrdt::Doc& doc) {
  // Both roots are fetched before the read transaction opens, because a look-up opens a write
  // transaction of its own. The two lengths then come from the same state of the document.
  ycrdt::ArrayRef states = states_array(doc);
  ycrdt::ArrayRef transitions = transitions_array(doc);
  auto txn = doc.read();
  return DocCounts{
      .states = static_cast<std::uint32_t>(states.len(txn)),
      .transitions = static_cast<std::uint32_t>(transitions.len(txn)),
  };
}

}  // namespace vellumtide::yjs_schema
