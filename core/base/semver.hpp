#pragma once
// Semantic Versioning 2.0.0: strict parsing, precedence and the canonical
// text. Precedence goes on past the standard's ties into build metadata, so
// two versions rank equal only when their texts are equal.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::semver {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty for a release
  std::vector<std::string> build;  // build-metadata identifiers

  // "1.2.3-rc.1+build.7".
  std::string to_string() const;

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }
};

// Three numbers without leading zeros, then an optional pre-release after a
// hyphen and optional build metadata after a plus sign; no prefix, no blanks.
// Throws `Error` saying what is wrong.
Version parse(std::string_view text);

}  // namespace vellumtide::semver
