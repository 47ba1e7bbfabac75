#pragma once
// Patterns the access table matches a calling page and a window against.
//
// `OriginPattern`: a URL pattern in the constructor-string syntax of the URL
// Pattern standard, in the part of it the access table uses: each component
// is literal text with "*" standing for any run of characters. A missing or
// empty search or hash, and a path that is missing, empty or "/", match
// anything; a missing port matches only the scheme's default port; user name
// and password match anything (they do not change the page's origin). Any
// other pattern syntax (named groups, regular expressions, modifiers) is
// refused when the pattern is built, never guessed at.
//
// `LabelPattern`: a shell-style glob over a whole window or webview label,
// case-sensitive ("main" matches only "main").
//
// Both are immutable once built and share their compiled form between
// copies; any thread may match them.

#include <memory>
#include <string>
#include <string_view>

namespace vellumtide::glob {
class Matcher;
}

namespace vellumtide::tray {

class OriginPattern {
 public:
  // Throws Error naming the text and what is wrong with it.
  explicit OriginPattern(std::string text);

  // The text as written.
  const std::string& text() const { return text_; }
  // Whether the page URL (absolute, as the web view reports it) matches.
  // A URL that does not parse matches nothing.
  bool matches(std::string_view url) const;

 private:
  struct Compiled;
  std::string text_;
  std::shared_ptr<const Compiled> compiled_;
};

class LabelPattern {
 public:
  // Throws Error on a malformed glob.
  explicit LabelPattern(std::string text);

  const std::string& text() const { return text_; }
  bool matches(std::string_view label) const;

 private:
  std::string text_;
  std::shared_ptr<const glob::Matcher> matcher_;
};

// The pattern of the pages of an origin ("https://host[:port]"): its scheme,
// host and port, any path. Throws Error when `origin` is not such an origin.
std::string origin_pattern_text(std::string_view origin);

}  // namespace vellumtide::tray
