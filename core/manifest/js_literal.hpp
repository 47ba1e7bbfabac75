#pragma once
// How generated JavaScript and CSS configuration files spell texts and
// paths. Pure; any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace vellumtide::importer::bundler {

// A path as generated files write it: invalid UTF-8 replaced by U+FFFD and
// every backslash turned into "/".
std::string path_text(const std::filesystem::path& path);

// `text` as a double-quoted JavaScript string literal: backslash and double
// quote escaped, tab, CR, LF and NUL as \t \r \n \0, other non-printable
// characters and combining marks as \u{hex}; everything else (single quotes,
// printable non-ASCII) as it is. Invalid UTF-8 is replaced first.
std::string js_quote(std::string_view text);

}  // namespace vellumtide::importer::bundler
