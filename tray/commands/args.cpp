/*
 * Turns the JSON arguments sent by the page into typed values, and builds the JSON records sent
 * back. Every reader finds its key through `find_arg` and converts the value through `read_as`,
 * which ties a conversion failure to the key it came from. `check` runs those same readers for
 * their exceptions alone. Repeated fields inside aliases are invisible in parsed JSON, so
 * `alias_repeats` first scans the raw text, and its result is handed to `optional_aliases`, which
 * matches it to the parsed array by element index.
 */
#include "tray/commands/args.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace vellumtide::tray::commands {

ArgError::ArgError(std::string key, std::string reason, bool missing)
    : Error(reason), key_(std::move(key)), missing_(missing) {}

namespace {

// Null when the key is absent or the arguments are not an object.
const json::Json* find_arg(const json::Json& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  auto it = args.find(key);
  // The pointer refers into `args`, so it must not outlive that value.
  return it == args.end() ? nullptr : &*it;
}

// Runs `read` and turns a plain `Error` into an `ArgError` carrying the key; only the `what()`
// text is kept as the reason. Exceptions of other types pass through unchanged.
template <class Read>
auto read_as(std::string_view key, const json::Json& value, Read&& read) {
  try {
    return read(value);
  } catch (const Error& e) {
    throw ArgError(std::string(key), e.what());
  }
}

// Only an absent key is reported as missing. A key that is present with null goes on to `read`,
// unlike in the optional readers, which treat null as absent.
std::string required_string(const json::Json& args, std::string_view key, std::string (*read)(const json::Json&)) {
  const json::Json* value = find_arg(args, key);
  if (value == nullptr)
    throw ArgError(std::string(key), fmt::format("missing required key {}", key), true);
  return read_as(key, *value, read);
}

std::string read_text_arg(const json::Json& value) { return json::as<std::string>(value); }
std::string read_secret_arg(const json::Json& value) { return json::as_secret<std::string>(value); }

[[noreturn]] void arg_type_error(const json::Json& value, std::string_view what) {
  throw Error(fmt::format("invalid type: {}, expected {}", json::describe(value), what));
}

// One unreadable element rejects the whole list, since its exception leaves the loop. An empty
// array gives an empty vector, which callers can tell from an absent key.
std::vector<std::string> read_texts(const json::Json& value) {
  if (!value.is_array())
    arg_type_error(value, "a sequence");
  std::vector<std::string> items;
  items.reserve(value.size());
  for (const auto& item : value)
    items.push_back(json::as<std::string>(item));
  return items;
}

// The order of the checks decides which error is reported: a repeated field first, then the types
// of `name` and `path`, and absent fields last. An object with no `name` and a number under `path`
// therefore fails on the type of `path`. Other keys are ignored.
WireAliasEntry read_alias_object(const json::Json& value, const std::optional<std::string>& repeated) {
  if (repeated)
    throw Error(fmt::format("duplicate field `{}`", *repeated));
  auto name = value.find("name");
  auto path = value.find("path");
  WireAliasEntry entry;
  if (name != value.end())
    entry.name = json::as<std::string>(*name);
  if (path != value.end())
    entry.path = json::as<std::string>(*path);
  if (name == value.end())
    throw Error("missing field `name`");
  if (path == value.end())
    throw Error("missing field `path`");
  return entry;
}

WireAliasEntry read_alias_array(const json::Json& value) {
  // This must come before the indexing below, because indexing a const JSON array past its end is
  // undefined.
  if (value.size() < 2)
    throw Error(fmt::format("invalid length {}, expected struct WireAliasEntry with 2 elements", value.size()));
  WireAliasEntry entry{json::as<std::string>(value[0]), json::as<std::string>(value[1])};
  // Extra elements are refused only after the first two have been read, so three strings give
  // "invalid length 3", while a wrong type in either of the first two is reported instead of the
  // length.
  if (value.size() > 2)
    throw Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  return entry;
}

std::vector<WireAliasEntry> read_aliases(const json::Json& value, const AliasRepeats* repeats) {
  if (!value.is_array())
    arg_type_error(value, "a sequence");
  std::vector<WireAliasEntry> items;
  items.reserve(value.size());
  // The index must mean the same here as in `alias_repeats`, which is why both count every
  // element, even those that are not objects.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const json::Json& item = value[i];
    if (item.is_object()) {
      // A named static lets the conditional below yield a reference on both branches. It also
      // stands in when no scan was passed or the scan holds fewer elements than the array.
      static const std::optional<std::string> none;
      const auto& repeated = repeats != nullptr && i < repeats->size() ? (*repeats)[i] : none;
      items.push_back(read_alias_object(item, repeated));
    } else if (item.is_array()) {
      items.push_back(read_alias_array(item));
    } else {
      arg_type_error(item, "struct WireAliasEntry");
    }
  }
  return items;
}

// Walks an argument text and notes, for each element of the top-level
// "aliases" array, the first of `name` and `path` that stands twice.
class AliasRepeatScan final : public nlohmann::json_sax<json::Json> {
 public:
  // One slot for each element of the aliases array, in order; a slot stays empty when neither
  // field repeats.
  AliasRepeats repeats;

  // Scalars matter to the scan only as possible elements of the aliases array: each takes a slot
  // so that later objects keep their true index.
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }

  bool start_object(std::size_t) override {
    // Taken before the push, because `element_index` looks at the enclosing container, which is
    // still the last frame here. `start_array` keeps the same order.
    const auto element = element_index();
    frames_.push_back({.object = true, .element = element});
    return true;
  }
  bool key(string_t& key) override {
    Frame& frame = frames_.back();
    // With a single frame open, the key belongs to the outermost object. Keys of nested objects
    // must not overwrite it, since `start_array` uses it to recognise the aliases array.
    if (frames_.size() == 1)
      top_key_ = key;
    // `element` is set only for direct children of the aliases array, so objects nested deeper are
    // not checked. For a first element with keys `name`, `name`, `path`, the first `name` goes
    // into `keys`, the second is found there and sets `repeats[0]` to "name". A later repeat of
    // `path` would not replace it.
    if (frame.element && (key == "name" || key == "path")) {
      auto& repeated = repeats[*frame.element];
      if (std::find(frame.keys.begin(), frame.keys.end(), key) != frame.keys.end()) {
        if (!repeated)
          repeated = key;
      } else {
        frame.keys.push_back(key);
      }
    }
    return true;
  }
  bool end_object() override {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    const auto element = element_index();
    const bool aliases = frames_.size() == 1 && frames_.back().object && top_key_ == "aliases" && !aliases_seen_;
    aliases_seen_ = aliases_seen_ || aliases;
    frames_.push_back({.object = false, .element = element, .aliases = aliases});
    return true;
  }
  bool end_array() override {
    frames_.pop_back();
    return true;
  }
  // Returning false stops the parse and makes `sax_parse` fail, which `alias_repeats` answers with
  // an empty list.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    bool object = false;
    std::optional<std::size_t> element;  // this value's index in the aliases array
    bool aliases = false;                // this is the aliases array
    std::vector<std::string> keys;       // of `name` and `path`, those seen
  };

  bool value() {
    // The index is not needed; the call is made for the slot it appends.
    element_index();
    return true;
  }
  // Counts a value that begins inside the aliases array.
  std::optional<std::size_t> element_index() {
    // Looks only at the innermost open container, so values deeper inside an element add no slot.
    // In an array holding a string and then an object, the string takes index 0 and the object
    // index 1.
    if (frames_.empty() || !frames_.back().aliases)
      return std::nullopt;
    repeats.emplace_back();
    return repeats.size() - 1;
  }

  std::vector<Frame> frames_;
  std::string top_key_;
  bool aliases_seen_ = false;
};

}  // namespace

AliasRepeats alias_repeats(std::string_view args_text) {
  if (args_text.empty())
    return {};
  AliasRepeatScan scan;
  // Whatever was gathered before a syntax error is dropped, so a partial list is never returned.
  if (!json::Json::sax_parse(args_text, &scan))
    return {};
  // The explicit move is needed because a member of a local object is not moved implicitly on
  // return.
  return std::move(scan.repeats);
}

std::string text(const json::Json& args, std::string_view key) { return required_string(args, key, read_text_arg); }

std::string secret_text(const json::Json& args, std::string_view key) {
  return required_string(args, key, read_secret_arg);
}

// Absent and null both give `nullopt`, while a present value of the wrong type still throws. The
// other optional readers follow the same rule.
std::optional<std::string> optional_text(const json::Json& args, std::string_view key) {
  const json::Json* value = find_arg(args, key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  return read_as(key, *value, read_text_arg);
}

std::optional<bool> optional_bool(const json::Json& args, std::string_view key) {
  const json::Json* value = find_arg(args, key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  return read_as(key, *value, json::as<bool>);
}

std::optional<std::vector<std::string>> optional_texts(const json::Json& args, std::string_view key) {
  const json::Json* value = find_arg(args, key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  return read_as(key, *value, read_texts);
}

std::optional<std::vector<WireAliasEntry>> optional_aliases(const json::Json& args, std::string_view key,
                                                            const AliasRepeats* repeats) {
  const json::Json* value = find_arg(args, key);
  if (value == nullptr || value->is_null())
    return std::nullopt;
  // `read_as` passes its reader only the value, so the lambda carries `repeats` along.
  return read_as(key, *value, [repeats](const json::Json& v) { return read_aliases(v, repeats); });
}

std::string run_kind(const json::Json& args, std::string_view fallback) {
  // The fallback replaces only an absent or null value; an empty string is returned as sent.
  return optional_text(args, "runKind").value_or(std::string(fallback));
}

void check(const json::Json& args, const ArgSpec& spec, const AliasRepeats* repeats) {
  // There is no default case: a kind added to `ArgKind` without a branch here would pass
  // unchecked.
  switch (spec.kind) {
    case ArgKind::text:
      (void)text(args, spec.key);
      return;
    case ArgKind::secret_text:
      (void)secret_text(args, spec.key);
      return;
    case ArgKind::optional_text:
      (void)optional_text(args, spec.key);
      return;
    case ArgKind::optional_bool:
      (void)optional_bool(args, spec.key);
      return;
    case ArgKind::optional_texts:
      (void)optional_texts(args, spec.key);
      return;
    case ArgKind::optional_aliases:
      (void)optional_aliases(args, spec.key, repeats);
      return;
  }
}

json::OrderedJson signed_in_outcome(json::OrderedJson status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = "signedIn";
  out["status"] = std::move(status);
  return out;
}

json::OrderedJson verification_required_outcome(std::string_view email) {
  json::OrderedJson out = json::OrderedJson::object();
  out["kind"] = "verificationRequired";
  out["email"] = email;
  return out;
}

namespace {
// An absent text is written as JSON null, so its key still appears in the record.
json::OrderedJson optional_record_text(const std::optional<std::string>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}
}  // namespace

json::OrderedJson to_json(const CliInstallStatus& status) {
  json::OrderedJson out = json::OrderedJson::object();
  out["targetPath"] = status.target_path;
  out["sourcePath"] = optional_record_text(status.source_path);
  out["installed"] = status.installed;
  out["otherTarget"] = optional_record_text(status.other_target);
  return out;
}

json::OrderedJson daemon_provision_challenge(std::string_view challenge) {
  json::OrderedJson out = json::OrderedJson::object();
  out["challenge"] = challenge;
  return out;
}

json::OrderedJson panda_suggestions(std::span<const std::string> found, std::span<const std::string_view> conventions) {
  json::OrderedJson out = json::OrderedJson::object();
  // Both lists are created as arrays before their loops, so empty input is answered as an empty
  // array and not as null.
  out["found"] = json::OrderedJson::array();
  for (const auto& name : found)
    out["found"].push_back(name);
  out["conventions"] = json::OrderedJson::array();
  for (const auto& name : conventions)
    out["conventions"].push_back(name);
  return out;
}

// The name before `::` is looked up only among namespaces and types, so the reader function `text`
// does not hide the `text` namespace here.
std::string path_text(const std::filesystem::path& path) { return text::from_utf8_lossy(path.string()); }

}  // namespace vellumtide::tray::commands
