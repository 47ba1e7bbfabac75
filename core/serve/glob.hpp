#pragma once
// Glob patterns of two dialects, compiled to RE2 (linear-time matching on
// paths that come from the served folder):
//   - search globs: "*" and "?" also match "/", "**/" also matches no
//     directory, "{a,b}" alternatives and "[a-z]" / "[!a-z]" classes;
//   - ignore-file patterns: "*", "?" and classes stop at "/", "**" spans
//     directories only as "**/", "/**/" or "/**", and braces are literal.
// Both are case-sensitive; a backslash escapes the next character.
//
// Thread safety: a compiled pattern is immutable and may be matched from any
// thread.

#include <memory>
#include <string>
#include <string_view>

namespace vellumtide::glob {

enum class Dialect { Search, IgnoreFile };

// The RE2 syntax of `pattern`, anchored at both ends. Throws Error with the
// parse problem ("unclosed character class", "unclosed alternate group", ...).
std::string to_regex(std::string_view pattern, Dialect dialect);

// One compiled pattern.
class Matcher {
 public:
  // Throws Error: the parse problem, or RE2's error text.
  Matcher(std::string_view pattern, Dialect dialect);
  // From the output of `to_regex`; throws Error with RE2's error text.
  static Matcher from_regex(const std::string& regex);
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  // Whether the whole of `path` matches.
  bool matches(std::string_view path) const;

 private:
  Matcher() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellumtide::glob
