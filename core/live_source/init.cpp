/*
 * Checks names given on the command line and throws at the first rule broken; nothing is trimmed
 * or corrected.
 */
#include "core/live_source/init.hpp"

#include "core/base/error.hpp"

namespace vellumtide::live_source::init {

namespace {

// Plain range tests ignore the locale and take negative char values, so non-ASCII bytes simply
// fail them.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void validate_alias_name(std::string_view name) {
  if (name.empty())
    throw Error("--alias name cannot be empty");
  if (name.find_first_of(" \t\n=") != std::string_view::npos)
    throw Error(fmt::format("--alias name `{}` cannot contain whitespace or `=`", name));
}

void validate_define_key(std::string_view key) {
  if (key.empty())
    throw Error("--define key cannot be empty");
  for (char c : key) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_' && c != '$' && c != '.') {
      throw Error(fmt::format(
          "--define key `{}` must be a JS identifier or dotted path (allowed: a-z, A-Z, 0-9, `_`, `$`, `.`)", key));
    }
  }
  // Reading the front is valid because the empty key was refused above. The loop lets `.env` and
  // `1a` through; both stop here.
  const char first = key.front();
  if (!is_ascii_letter(first) && first != '_' && first != '$') {
    throw Error(fmt::format(
        "--define key `{}` must start with a letter, `_`, or `$` (a JS identifier can't start with a digit)", key));
  }
}

}  // namespace vellumtide::live_source::init
