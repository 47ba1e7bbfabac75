#pragma once
// What reading a shared type gives back (Value) and what writing into one
// takes (Prelim: a plain value or a new shared type with initial content).

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/ycrdt/any.hpp"
#include "core/ycrdt/types/array.hpp"
#include "core/ycrdt/types/map.hpp"
#include "core/ycrdt/types/text.hpp"

namespace vellumtide::ycrdt {

class Txn;

// Kinds the module carries but does not open.
enum class OpaqueKind { XmlElement, XmlFragment, XmlText, XmlHook, SubDoc };
struct Opaque {
  OpaqueKind kind;
  bool operator==(const Opaque&) const = default;
};

struct Value {
  std::variant<Any, TextRef, ArrayRef, MapRef, Opaque> v;

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(v);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(v);
  }
};

struct Prelim;
struct PrelimText {
  std::string text;  // UTF-8
};
struct PrelimMap {
  std::vector<std::pair<std::string, Prelim>> entries;  // set in this order
};
struct PrelimArray {
  std::vector<Prelim> items;
};
struct Prelim {
  std::variant<Any, PrelimText, PrelimMap, PrelimArray> v;

  Prelim(Any a) : v(std::move(a)) {}
  Prelim(double d) : v(Any(d)) {}
  Prelim(int i) : v(Any(i)) {}
  Prelim(bool b) : v(Any(b)) {}
  Prelim(std::string s) : v(Any(std::move(s))) {}
  Prelim(const char* s) : v(Any(s)) {}
  Prelim(PrelimText t) : v(std::move(t)) {}
  Prelim(PrelimMap m) : v(std::move(m)) {}
  Prelim(PrelimArray a) : v(std::move(a)) {}
};

// The value as yjs's toJSON gives it, written as JSON text (shared types
// recursively; XML kinds and sub-documents as null).
std::string value_to_json(const Txn& txn, const Value& value);

}  // namespace vellumtide::ycrdt
