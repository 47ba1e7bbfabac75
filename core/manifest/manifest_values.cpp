#include "core/manifest/manifest_values.hpp"

#include <limits.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <string>
#include <system_error>
#include <vector>

#include "core/base/text.hpp"

namespace vellumtide::live_source::manifest {

namespace fs = std::filesystem;

fs::path resolve_relative(const fs::path& base, std::string_view value) {
  // A value this long names no file, however it is joined, and a path
  // splits into its names as it is made: megabytes of "a/" cost seconds.
  // Its first PATH_MAX bytes name nothing either and show where it looked.
  if (value.size() >= PATH_MAX)
    value = value.substr(0, PATH_MAX);
  if (!value.empty() && value.front() == '/')
    return fs::path(value);
  return base / fs::path(value);
}

std::optional<fs::path> canonicalize_existing_prefix(const fs::path& path) {
  // A NUL would cut the path short in the system call; a path this long
  // cannot be opened, so it names nothing to create either.
  if (path.native().find('\0') != std::string::npos || path.native().size() >= PATH_MAX)
    return std::nullopt;
  // std::filesystem keeps "." components; the walk below reads a path as its
  // names with every "." dropped except a leading one.
  fs::path joined;
  for (const fs::path& name : path) {
    if (name == "." && !joined.empty())
      continue;
    joined /= name;
  }
  // Walk up by cutting at the last separator; one stat per step, which the
  // kernel ends at the first missing name, so a deep missing path stays linear.
  const std::string& full = joined.native();
  std::string candidate = full;
  std::size_t rest = full.size();  // where the names to carry over start
  for (;;) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) {
      std::error_code ec;
      fs::path canonical = fs::canonical(candidate, ec);
      if (ec)
        return path;
      if (rest < full.size())
        canonical /= std::string_view(full).substr(rest);
      return canonical;
    }
    const std::size_t slash = candidate.rfind('/');
    const std::string_view last = std::string_view(candidate).substr(slash == std::string::npos ? 0 : slash + 1);
    if (slash == std::string::npos || last.empty() || last == "." || last == "..")
      return path;  // no parent left, or not a name to carry over
    rest = slash + 1;
    candidate.resize(slash == 0 ? 1 : slash);
  }
}

bool entry_has_file_shape(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty() || trimmed.back() == '/' || trimmed.back() == '\\')
    return false;
  const std::size_t slash = trimmed.find_last_of("/\\");
  const std::string_view segment = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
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

bool define_value_is_valid(std::string_view value) {
  if (value.empty())
    return false;
  // accept() validates without building the value and without recursion.
  if (nlohmann::json::accept(value))
    return true;
  return is_entity_name(value);
}

std::optional<std::uint32_t> leading_major(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      break;
    ++digits;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull)
      return std::nullopt;
  }
  if (digits == 0)
    return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace vellumtide::live_source::manifest
