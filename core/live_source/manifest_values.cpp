/*
 * Small checks and conversions for single manifest values: paths, entry names, define values and
 * version numbers. They do not throw for a bad value but answer with false, none or the path as
 * given, and leave the reaction to the caller. Only the canonicalising function looks at the disk.
 */
#include "core/live_source/manifest_values.hpp"

#include <nlohmann/json.hpp>

#include <string>
#include <system_error>
#include <vector>

#include "core/base/text.hpp"

namespace vellumtide::live_source::manifest {

namespace fs = std::filesystem;

fs::path resolve_relative(const fs::path& base, std::string_view value) {
  if (!value.empty() && value.front() == '/')
    return fs::path(value);
  return base / fs::path(value);
}

// Resolves the longest part of the path that exists and appends the remaining names unchanged. If
// only /srv/app exists, /srv/app/new/x.ts resolves /srv/app and then gets "new" and "x.ts" back.
fs::path canonicalize_existing_prefix(const fs::path& path) {
  // std::filesystem keeps "." components; the walk below reads a path as its
  // names with every "." dropped except a leading one.
  std::vector<fs::path> names;
  for (const fs::path& name : path) {
    if (name == "." && !names.empty())
      continue;
    names.push_back(name);
  }
  std::vector<fs::path> trailing;  // the last name collected first
  std::size_t count = names.size();
  while (count > 0) {
    fs::path current;
    for (std::size_t i = 0; i < count; ++i)
      current /= names[i];
    std::error_code ec;
    fs::path canonical = fs::canonical(current, ec);
    if (!ec) {
      for (auto it = trailing.rbegin(); it != trailing.rend(); ++it)
        canonical /= *it;
      return canonical;
    }
    const fs::path& last = names[count - 1];
    // A ".." below a directory that cannot be resolved has no certain meaning, as links may be
    // involved, so such a path is returned as given.
    const bool ordinary = !last.empty() && last != "/" && last != ".." && last != "." && !last.has_root_path();
    if (!ordinary || count == 1)
      return path;  // no parent left, or not a name to carry over
    trailing.push_back(last);
    --count;
  }
  // Reached only for an empty path, which has no names to walk.
  return path;
}

bool entry_has_file_shape(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.back() == '/' || trimmed.back() == '\\')
    return false;
  const std::size_t slash = trimmed.find_last_of("/\\");
  const std::string_view segment = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  // The dot must have text on both sides within the last segment: "src/index.ts" passes, while
  // ".env", "index." and "src.v2/index" do not.
  return dot != std::string_view::npos && dot != 0 && dot + 1 != segment.size();
}

namespace {

bool is_entity_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$'; }
bool is_entity_char(char c) { return is_entity_start(c) || (c >= '0' && c <= '9'); }

bool is_entity_name(std::string_view value) {
  for (std::string_view piece : text::split(value, ".")) {
    if (piece.empty() || !is_entity_start(piece.front()))
      return false;
    for (char c : piece) {
      if (!is_entity_char(c))
        return false;
    }
  }
  return true;
}

}  // namespace

// Accepts a JSON value or a dotted identifier. "true" and "process.env.MODE" pass; "my-value" is
// neither.
bool define_value_is_valid(std::string_view value) {
  if (value.empty())
    return false;
  // accept() validates without building the value and without recursion.
  if (nlohmann::json::accept(value))
    return true;
  return is_entity_name(value);
}

// Reads only the digits at the very start: "18.2.0" gives 18, while "^18" and "v3" give none.
std::optional<std::uint32_t> leading_major(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    ++digits;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the 64-bit value cannot overflow however long the text is.
    if (value > 0xFFFFFFFFull)
      return std::nullopt;
  }
  if (digits == 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace vellumtide::live_source::manifest
