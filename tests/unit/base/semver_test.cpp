/*
 * Checks version parsing, rendering and ordering. Valid texts must survive a round trip through
 * parse and to_string unchanged, and invalid ones must throw an Error with an exact message. The
 * ordering test parses a ranked list and compares its entries pairwise, build metadata included.
 */
#include "core/base/semver.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace vellumtide::semver {
namespace {

TEST(Semver, ParsesStrictSyntaxAndRendersCanonically) {
  // 18446744073709551615 is the largest unsigned 64-bit value, and one more is rejected below as
  // out of range. A numeric pre-release identifier has no such limit: the last entry is wider than
  // 64 bits and must come back digit for digit.
  const char* valid[] = {"0.0.0", "3.7.4", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-0.3.7", "1.0.0-x-y-z.--",
                         "1.0.0-rc.1+build.7", "3.7.4+build.007", "1.0.0+0", "18446744073709551615.0.0",
                         "1.0.0-99999999999999999999999"};
  for (const char* text : valid) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse(text).to_string(), text);
  }
  Version v = parse("1.2.3-rc.1+b.07");
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 2u);
  EXPECT_EQ(v.patch, 3u);
  EXPECT_EQ(v.pre, (std::vector<std::string>{"rc", "1"}));
  // Build identifiers may have leading zeros and keep them as text, while "-01" in a pre-release
  // is an error.
  EXPECT_EQ(v.build, (std::vector<std::string>{"b", "07"}));

  struct {
    const char* text;
    const char* error;
  } invalid[] = {
      {"v3.7.5", "invalid major number"},
      {"3.7", "expected three dot-separated numbers"},
      {"3.7.4.1", "expected three dot-separated numbers"},
      {"", "expected three dot-separated numbers"},
      {" 3.7.4", "invalid major number"},
      {"3.7.4 ", "invalid patch number"},
      {"03.7.4", "leading zero in major number"},
      {"3.07.4", "leading zero in minor number"},
      {"3.7.4-01", "leading zero in pre-release identifier"},
      {"3.7.4-", "empty identifier in pre-release"},
      {"3.7.4-a..b", "empty identifier in pre-release"},
      {"3.7.4+", "empty identifier in build metadata"},
      {"3.7.4-a_b", "invalid character in pre-release"},
      {"3.7.4+a+b", "invalid character in build metadata"},
      {"18446744073709551616.0.0", "major number out of range"},
      {"-1.0.0", "expected three dot-separated numbers"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Without this, a text that wrongly parsed would pass unnoticed. The failure is not fatal,
      // so the remaining rows still run.
      ADD_FAILURE() << "parsed";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

// Each row ranks strictly below the next; every pair is checked both ways.
TEST(Semver, PrecedenceTable) {
  const char* ascending[] = {
      "1.0.0-0",
      "1.0.0-2",
      "1.0.0-10",  // numeric identifiers by value
      "1.0.0-10.a",
      "1.0.0-alpha",  // numeric below alphanumeric
      "1.0.0-alpha.1",  // a prefix ranks lower
      "1.0.0-alpha.beta",
      "1.0.0-beta",
      "1.0.0-beta.2",
      "1.0.0-beta.11",
      "1.0.0-rc.1",
      "1.0.0-rc.1+build",  // build metadata breaks a pre-release tie
      "1.0.0",  // a release above its pre-releases
      "1.0.0+0",  // no build metadata below any
      "1.0.0+00",  // equal values: fewer leading zeros first
      "1.0.0+1",
      "1.0.0+01",
      "1.0.0+10",
      "1.0.0+10.1",
      "1.0.0+A",  // alphanumeric in ASCII order: upper case first
      "1.0.0+a",
      "1.0.0+a-b",
      "1.0.1-alpha",
      "1.1.0",
      "1.10.0",
      "2.0.0",
      "10.0.0",
  };
  const std::size_t n = std::size(ascending);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
      const Version a = parse(ascending[i]), b = parse(ascending[j]);
      // Positions in the table supply the expected answer: "1.0.0-10" at 2 against "1.0.0-2" at 1
      // must give greater, as 2 <=> 1 does.
      EXPECT_EQ(a <=> b, i <=> j);
      // Equality must agree with the ordering: "1.0.0+0" and "1.0.0+00" have equal numeric values
      // but are different versions.
      EXPECT_EQ(a == b, i == j);
    }
  }
}

}  // namespace
}  // namespace vellumtide::semver
