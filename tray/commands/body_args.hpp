/*
 * Typed readers that command bodies use to take values out of the page's JSON arguments. Each one
 * goes through `find`, which folds a missing key, a null value and arguments that are not an
 * object into one null pointer, and then checks the JSON type itself. `text` throws on that null
 * pointer, while the others give none, false or an empty list; a value of the wrong type throws in
 * all of them.
 */
#pragma once
// Reading a command's page arguments inside its body, by key: what the
// dispatcher has already checked is read again here without a second set
// of rules. Absent and null optional values are none.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/json.hpp"

namespace vellumtide::tray::commands::body_args {

inline const json::Json* find(const json::Json& args, std::string_view key) {
  if (!args.is_object())
    return nullptr;
  auto it = args.find(key);
  // The pointer leads into `args`, so it holds only while the caller keeps `args` alive and
  // unchanged.
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

inline std::string text(const json::Json& args, std::string_view key) {
  const json::Json* value = find(args, key);
  // An empty string passes, since only the type is checked here.
  if (value == nullptr || !value->is_string())
    throw Error(fmt::format("missing text argument `{}`", key));
  return value->get<std::string>();
}

inline std::optional<std::string> optional_text(const json::Json& args, std::string_view key) {
  const json::Json* value = find(args, key);
  if (value == nullptr)
    return std::nullopt;
  if (!value->is_string())
    throw Error(fmt::format("argument `{}` is not a text", key));
  return value->get<std::string>();
}

inline bool flag(const json::Json& args, std::string_view key) {
  const json::Json* value = find(args, key);
  if (value == nullptr)
    return false;
  if (!value->is_boolean())
    throw Error(fmt::format("argument `{}` is not a boolean", key));
  return value->get<bool>();
}

inline std::vector<std::string> texts(const json::Json& args, std::string_view key) {
  std::vector<std::string> out;
  const json::Json* value = find(args, key);
  if (value == nullptr)
    return out;
  if (!value->is_array())
    throw Error(fmt::format("argument `{}` is not a list", key));
  // One bad item fails the whole read, so a caller never gets a partial list.
  for (const json::Json& item : *value) {
    if (!item.is_string())
      throw Error(fmt::format("argument `{}` holds a value that is not a text", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Aliases as {"name", "path"} objects or [name, path] pairs.
inline std::vector<std::pair<std::string, std::string>> aliases(const json::Json& args, std::string_view key) {
  std::vector<std::pair<std::string, std::string>> out;
  const json::Json* value = find(args, key);
  if (value == nullptr)
    return out;
  if (!value->is_array())
    throw Error(fmt::format("argument `{}` is not a list", key));
  for (const json::Json& item : *value) {
    // A pair must have exactly two texts: ["@ui", "src/ui"] becomes {"@ui", "src/ui"}, and a third
    // element makes it an error. An object may carry further keys. `contains` has to come before
    // `item["name"]`, because indexing a const object with a missing key is not allowed.
    if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
      out.emplace_back(item[0].get<std::string>(), item[1].get<std::string>());
    } else if (item.is_object() && item.contains("name") && item.contains("path") && item["name"].is_string() &&
               item["path"].is_string()) {
      out.emplace_back(item["name"].get<std::string>(), item["path"].get<std::string>());
    } else {
      throw Error(fmt::format("argument `{}` holds an entry that is not an alias", key));
    }
  }
  return out;
}

}  // namespace vellumtide::tray::commands::body_args
