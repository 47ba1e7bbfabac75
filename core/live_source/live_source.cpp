/*
 * Answers, in one pass over the lines of a YAML text, whether its top-level source block is live
 * and which kind of source it declares. Both scans switch on at a line that begins with the source
 * key, judge the lines below it, and give up at the next line that begins with some other word. No
 * YAML tree is built and nothing is kept between calls.
 */
#include "core/live_source/live_source.hpp"

#include "core/base/text.hpp"

namespace vellumtide::live_source {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The colon must follow the key directly or after one space, so "source:" and "source :" match
// while "sources:" does not.
bool starts_with_key(std::string_view line, std::string_view key) {
  if (!line.starts_with(key))
    return false;
  const std::string_view rest = line.substr(key.size());
  return rest.starts_with(":") || rest.starts_with(" :");
}

// The value after the first ":", trimmed.
std::string_view value_of(std::string_view line) {
  return text::trim(line.substr(line.find(':') + 1));
}

}  // namespace

bool yaml_is_live_source(std::string_view yaml) {
  bool in_source = false;
  for (const std::string_view line : text::lines(yaml)) {
    // Only a letter in the first column marks a top-level key, so blank lines, "#" comments and "-
    // " items at column zero do not end the block.
    if (!line.empty() && is_ascii_letter(line.front())) {
      if (starts_with_key(line, "source"))
        in_source = true;
      else if (in_source)
        return false;  // the source block ended without a live marker
      continue;
    }
    if (!in_source)
      continue;
    const std::string_view body = text::trim_start(line);
    if (body.size() < 5)
      continue;
    if (starts_with_key(body, "kind") && value_of(body) == "live")
      return true;
    if (starts_with_key(body, "live") && value_of(body) == "true")
      return true;
  }
  return false;
}

std::string_view yaml_source_kind(std::string_view yaml) {
  bool in_source = false;
  for (const std::string_view line : text::lines(yaml)) {
    if (!line.empty() && is_ascii_letter(line.front())) {
      if (starts_with_key(line, "source"))
        in_source = true;
      else if (in_source)
        return "unknown";  // the block ended without a recognised entry
      continue;
    }
    if (!in_source)
      continue;
    const std::string_view entry = text::trim_start(line);
    if (starts_with_key(entry, "kind")) {
      // A kind outside this list settles nothing: the scan goes on, and a later line may still
      // decide.
      for (std::string_view kind : {"npm", "css", "live", "none", "host"}) {
        if (value_of(entry) == kind)
          return kind;
      }
    }
    for (std::string_view flag : {"live", "none", "css"}) {
      if (starts_with_key(entry, flag) && value_of(entry) == "true")
        return flag;
    }
    // A package or a host is declared by its entry, whatever it holds.
    for (std::string_view declared : {"npm", "host"}) {
      if (starts_with_key(entry, declared))
        return declared;
    }
  }
  return "unknown";
}

}  // namespace vellumtide::live_source
