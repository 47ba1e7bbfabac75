/*
 * Runs tables of small inputs through three functions that need no shared state: two classify the
 * `source:` block of a YAML text, one reads a build limit from an optional setting.
 * yaml_is_live_source looks for a live marker at any depth of the block, while yaml_source_kind
 * walks the block's entries from the top and answers with the first that settles a kind. Each row
 * runs under SCOPED_TRACE, so a failure names the input behind it.
 */
#include "core/live_source/live_source.hpp"

#include <gtest/gtest.h>

#include "core/live_source/build_loop.hpp"

namespace vellumtide::live_source {
namespace {

// A blank line leaves the block open; a key back at the left margin closes it, so `kind: live`
// under `other:` no longer counts.
TEST(LiveSource, YamlDeclaresALiveSourceOnlyInsideTheTopLevelSourceBlock) {
  struct {
    const char* yaml;
    bool live;
  } cases[] = {
      {"name: Kit\nsource:\n  kind: live\n", true},
      {"source :\n      kind :   live  \r\n", true},  // spaces around the value, CRLF
      {"source:\n  live: true\n", true},
      {"source:\n  repo: x\n\n  nested:\n    kind: live\n", true},  // depth plays no role
      {"source:\n  kind: \"live\"\n", false},                        // quoted
      {"source:\n  kind: live # comment\n", false},
      {"source:\n  kind: static\nother:\n  kind: live\n", false},  // the block ended first
      {"name: x\n  kind: live\n", false},                           // no source key
      {"sources:\n  kind: live\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(yaml_is_live_source(c.yaml), c.live);
  }
}

// An entry that settles nothing is skipped, not an error. In `live: yes` followed by `host: h`,
// the first value is not the word true, so the scan moves on and `host` decides.
TEST(LiveSource, YamlSourceKindFromTheFirstEntryThatDeclaresOne) {
  struct {
    const char* yaml;
    std::string_view kind;
  } cases[] = {
      {"source:\n  kind: live\n", "live"},
      {"source:\n  kind: none\n", "none"},
      {"source:\n  kind: css\n", "css"},
      {"source :\n\tkind :  npm \n", "npm"},
      {"source:\n  kind: host\n", "host"},
      {"source:\n  live: true\n", "live"},
      {"source:\n  none: true\n", "none"},
      {"source:\n  css: true\n", "css"},
      {"source:\n  live: yes\n  css: True\n  none: true # off\n", "unknown"},  // only the exact word true
      {"source:\n  live: yes\n  host: h\n", "host"},                           // the scan goes on past a no
      {"source:\n  npm:\n    package: kit\n    kind: live\n", "npm"},         // nested lines never read
      {"source:\n  host: https://example.test\n", "host"},
      {"source:\n  npm: false\n", "npm"},                                        // any value
      {"source:\n  kind: static\n  host: x\n", "host"},                         // unknown kind: go on
      {"source: live\n", "unknown"},                                              // a same-line value
      {"source:\nname: x\n  kind: live\n", "unknown"},                          // the next key ends the block
      {"source:\r\n  kind: css\r\n", "css"},                                   // CRLF
      {"name: x\n  kind: live\n", "unknown"},
      {"sources:\n  kind: live\n", "unknown"},
      {"source:\n  kindness: live\n  nonesuch: true\n", "unknown"},
      {"", "unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(yaml_source_kind(c.yaml), c.kind);
  }
}

// Whitespace around the number and one plus sign are accepted; zero and unparsable text give 2.
// 18446744073709551616 is 2^64, one past a 64-bit size_t, and must also give 2 instead of
// wrapping.
TEST(BuildLoop, MaxConcurrentBuildsFromTheEnvironment) {
  struct {
    std::optional<std::string_view> value;
    std::size_t count;
  } cases[] = {
      {std::nullopt, 2}, {"4", 4},       {" \t3\n", 3}, {"+5", 5}, {"0", 2},   {"", 2},
      {"+", 2},          {"-1", 2},      {"2x", 2},     {"1.5", 2}, {"++1", 2}, {"18446744073709551616", 2},
      {" 4 ", 4},        {"+3", 3},      {"4x", 2},
  };
  for (const auto& c : cases) {
    // An empty optional may not be dereferenced, so the unset row needs its own trace text.
    SCOPED_TRACE(c.value ? std::string(*c.value) : "(unset)");
    EXPECT_EQ(build_loop::max_concurrent_builds(c.value), c.count);
  }
}

}  // namespace
}  // namespace vellumtide::live_source
