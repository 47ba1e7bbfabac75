#pragma once
// The shape of a project document: the root "meta" map, the five root arrays
// of maps, the transaction origins, and the small readers every other part of
// the sync code uses to take values out of it.
//
// The readers run inside the caller's transaction (read or write) and never
// fail: a missing key or a value of another kind reads as the default. The
// root look-ups and `doc_counts` open a transaction of their own, so call them
// only while this thread holds none on the document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/value.hpp"

namespace vellumtide::yjs_schema {

using OrderedJson = nlohmann::ordered_json;

// Root names.
inline constexpr std::string_view kMeta = "meta";
inline constexpr std::string_view kStates = "states";
inline constexpr std::string_view kTransitions = "transitions";
inline constexpr std::string_view kStickyNotes = "stickyNotes";
inline constexpr std::string_view kSnapshots = "snapshots";
inline constexpr std::string_view kComments = "comments";

// Transaction origins. Only `vt-remote` and `vt-seed` mark a transaction as
// already in the backend's log; every other one (with or without an origin)
// is local and gets pushed.
inline constexpr std::string_view kOriginLocal = "vt-local";
inline constexpr std::string_view kOriginRemote = "vt-remote";
inline constexpr std::string_view kOriginSeed = "vt-seed";

bool is_remote_origin(const ycrdt::Origin& origin);

// The framework every project has unless meta says otherwise.
inline constexpr std::string_view kDefaultFramework = "react";

// Root look-ups, creating the root when missing (a write transaction without
// origin that changes no content).
ycrdt::MapRef get_meta(ycrdt::Doc& doc);
ycrdt::ArrayRef states_array(ycrdt::Doc& doc);
ycrdt::ArrayRef transitions_array(ycrdt::Doc& doc);
ycrdt::ArrayRef sticky_notes_array(ycrdt::Doc& doc);
ycrdt::ArrayRef snapshots_array(ycrdt::Doc& doc);
ycrdt::ArrayRef comments_array(ycrdt::Doc& doc);

// The roots of one document, looked up together before a transaction opens.
struct Roots {
  ycrdt::MapRef meta;
  ycrdt::ArrayRef states;
  ycrdt::ArrayRef transitions;
  ycrdt::ArrayRef sticky_notes;
  ycrdt::ArrayRef snapshots;
  ycrdt::ArrayRef comments;
};
Roots get_roots(ycrdt::Doc& doc);

// The text of a key: a string as is, null/undefined/missing/shared types as
// "", any other plain value in its display form (390, true, 0x6162, [1, a]).
std::string map_string(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key);
// The string when the key holds a plain string; absent for anything else.
std::optional<std::string> map_string_opt(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key);
// The content of the shared text under "code"; "" when it is anything else.
std::string state_code_string(const ycrdt::MapRef& state, const ycrdt::Txn& txn);
// The shared text under "code", if it is one.
std::optional<ycrdt::TextRef> state_code_text(const ycrdt::MapRef& state, const ycrdt::Txn& txn);
// "width" as JSON: a finite double as a float, a non-finite one as null, a
// big integer as an integer, a string as a string; absent otherwise.
std::optional<OrderedJson> map_width(const ycrdt::MapRef& map, const ycrdt::Txn& txn);
// A double, or a big integer as a double; absent otherwise.
std::optional<double> map_number(const ycrdt::MapRef& map, const ycrdt::Txn& txn, std::string_view key);

// meta "framework" when it is a string, else "react".
std::string meta_framework(const ycrdt::MapRef& meta, const ycrdt::Txn& txn);
// Only the exact text "vue" selects single-file components.
bool framework_is_vue(std::string_view framework);
// meta "version" as a double (big integers converted), else 1.0.
double meta_version(const ycrdt::MapRef& meta, const ycrdt::Txn& txn);

// The map at an array index; absent for plain values and other types.
std::optional<ycrdt::MapRef> map_at(const ycrdt::ArrayRef& array, const ycrdt::Txn& txn, std::uint64_t index);

// The display form `map_string` gives a plain value that is not a string.
std::string any_display(const ycrdt::Any& value);

struct DocCounts {
  std::uint32_t states = 0;
  std::uint32_t transitions = 0;
  bool operator==(const DocCounts&) const = default;
};
// Elements of "states" and "transitions", whatever their kind, under a read
// transaction of its own (the roots are created first when missing).
DocCounts doc_counts(ycrdt::Doc& doc);

}  // namespace vellumtide::yjs_schema
