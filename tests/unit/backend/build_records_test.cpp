/*
 * Checks the text of an import error and the strict reading of build warnings, which come as
 * objects or as two-element pairs and leave as objects.
 */
#include "core/backend/build_records.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer {
namespace {

TEST(ImportError, ShowsTitleAndDetailOnly) {
  const ImportError e("Bundle too large", "JS bundle is 31.0 MB", "Mark heavy deps external", "/s/build.log");
  // The hint and the log path stay out of what() and are reached through their own accessors.
  EXPECT_STREQ(e.what(), "Bundle too large: JS bundle is 31.0 MB");
  EXPECT_EQ(e.hint(), "Mark heavy deps external");
  EXPECT_EQ(e.log_path(), "/s/build.log");
}

TEST(BuildWarnings, ReadsObjectsAndPairs) {
  // Both shapes may be mixed in one list, and extra members such as severity are dropped.
  EXPECT_EQ(parse_build_warnings(R"([{"code":"css_empty","message":"no CSS","severity":"low"},["a_b","two"]])"),
            (std::vector<BuildWarning>{{"css_empty", "no CSS"}, {"a_b", "two"}}));
  EXPECT_EQ(parse_build_warnings("[]"), std::vector<BuildWarning>{});
  EXPECT_EQ(to_json(BuildWarning{"c", "m"}).dump(), R"({"code":"c","message":"m"})");
}

// The reader gives no partial result: the first case has a good element before the bad one and
// must still throw.
TEST(BuildWarnings, OneBadElementRejectsTheList) {
  struct {
    std::string_view text, why;
  } cases[] = {
      {R"([{"code":"a","message":"m"},{"code":"b"}])", "missing message"},
      {R"([{"code":"a","message":3}])", "message not text"},
      {R"([{"code":"a","message":"m","message":"n"}])", "member given twice"},
      {R"([{"code":"a","code":"b","message":"m"}])", "code given twice"},
      {R"([["a"]])", "one-element pair"},
      {R"([["a","b","c"]])", "three-element pair"},
      {R"([["a",1]])", "pair with a number"},
      {R"({"code":"a","message":"m"})", "not a list"},
      {R"(["a"])", "a bare text"},
  };
  for (const auto& c : cases) {
    // Names the failing case, since all of them share one assertion.
    SCOPED_TRACE(c.why);
    EXPECT_THROW(parse_build_warnings(c.text), Error);
  }
}

}  // namespace
}  // namespace vellumtide::importer
