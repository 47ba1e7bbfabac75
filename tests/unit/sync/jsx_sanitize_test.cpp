// The state source sanitizer: which attributes the tag scanner sees, and
// how duplicates are repaired.

#include <gtest/gtest.h>

#include "core/sync/jsx_sanitize.hpp"

namespace vellumtide::jsx_sanitize {
namespace {

PidSet pids_of(std::string_view source) {
  PidSet pids;
  collect_pids(source, pids);
  return pids;
}

TEST(JsxSanitize, WhichAttributesAreSeen) {
  struct {
    std::string_view source;
    PidSet want;
  } cases[] = {
      {"no tags at all data-pid=\"x\"", {}},
      {R"(<div data-pid="a"><span data-pid='b'/></div>)", {"a", "b"}},
      {"<div\n\tdata-pid = \"a\" data-transition=\"t\">", {"a"}},
      {R"(<div data-pid="">)", {""}},
      {R"(<div class="x"data-pid="a">)", {}},         // not after a blank
      {R"(<div DATA-PID="a">)", {}},                  // upper case
      {R"(<div data-pid={"a"}>)", {}},                // braced value
      {R"(<div data-pid="a)", {}},                    // unclosed quote
      {R"(<div data-pids="a" data-pid-x="b">)", {}},  // other attribute names
      {R"(<div title="x data-pid='a'">)", {}},        // inside a quoted value
      {R"(<div on={() => f(" data-pid='a'")} data-pid="b">)", {"b"}},  // inside a braced expression
      {R"(const s = "<b data-pid='a'>";)", {"a"}},    // a string that looks like a tag
      {R"(a < b data-pid="x")", {}},                  // "<" then a blank is no tag
      {R"(<div data-pid="a"/> data-pid="b")", {"a"}}, // after the tag closed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(pids_of(c.source), c.want);
  }
}

bool is_fresh_id(std::string_view v) {
  return v.size() == 12 && v.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The text with every quoted 12-hex-digit value replaced by "#", and those values.
std::pair<std::string, std::vector<std::string>> shape_of(const std::string& text) {
  std::string shape;
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < text.size(); ++i) {
    shape += text[i];
    if (text[i] == '"' && i + 13 < text.size() && text[i + 13] == '"' && is_fresh_id(std::string_view(text).substr(i + 1, 12))) {
      ids.push_back(text.substr(i + 1, 12));
      shape += '#';
      i += 12;
    }
  }
  return {shape, ids};
}

TEST(JsxSanitize, RepairsDuplicates) {
  struct {
    std::string_view source;
    PidSet others;
    std::string want;  // "#" stands for a fresh id
  } cases[] = {
      {"<p>plain</p>", {}, "<p>plain</p>"},
      {R"(<a data-pid="hero"/><b data-pid="hero"/>)", {}, R"(<a data-pid="hero"/><b data-pid="#"/>)"},
      {R"(<a data-pid="hero"/><b data-pid="x"/>)", {"hero"}, R"(<a data-pid="#"/><b data-pid="x"/>)"},
      {"<a data-transition=\"t1\">x</a><b\n   data-transition='t1' id=\"b\">",
       {},
       "<a data-transition=\"t1\">x</a><b id=\"b\">"},
      {R"(<a data-pid="p" data-transition="t" data-transition="t" data-pid="p"/>)",
       {},
       R"(<a data-pid="p" data-transition="t" data-pid="#"/>)"},
      {R"(<a DATA-PID="p"/><b data-pid={"p"}/><c data-pid="p"/>)", {"q"},
       R"(<a DATA-PID="p"/><b data-pid={"p"}/><c data-pid="p"/>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto [shape, ids] = shape_of(sanitize_state_jsx(c.source, c.others));
    EXPECT_EQ(shape, c.want);
    for (const auto& id : ids)
      EXPECT_FALSE(c.others.contains(id));
  }
}

// A removal must not join its neighbours into a new attribute: one pass
// reaches the fixed point, broken attribute text included.
TEST(JsxSanitize, OnePassReachesTheFixedPoint) {
  struct {
    std::string_view source;
    std::string want;
  } cases[] = {
      // Runs into more text: not an attribute, so nothing is removed.
      {R"(<a data-transition="x" data-tra data-transition="x"nsition="x">)",
       R"(<a data-transition="x" data-tra data-transition="x"nsition="x">)"},
      // Followed by a bare value: the same.
      {R"(<a data-transition="x" data-pid data-transition="x" ="o">)",
       R"(<a data-transition="x" data-pid data-transition="x" ="o">)"},
      {R"(<a data-transition="x" data-pid= data-transition="x" 'o'>)",
       R"(<a data-transition="x" data-pid= data-transition="x" 'o'>)"},
      // Well-formed neighbours still lose the repeat.
      {R"(<a data-transition="x" data-transition="x"/><b data-transition="x"  data-pid = "o">)",
       R"(<a data-transition="x"/><b  data-pid = "#">)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string once = sanitize_state_jsx(c.source, {"o"});
    EXPECT_EQ(shape_of(once).first, c.want);
    EXPECT_EQ(sanitize_state_jsx(once, {"o"}), once);
  }
}

TEST(JsxSanitize, FreshIdsAreUniqueWithinASource) {
  std::string source;
  for (int i = 0; i < 200; ++i)
    source += R"(<i data-pid="same"/>)";
  PidSet pids = pids_of(sanitize_state_jsx(source, {}));
  EXPECT_EQ(pids.size(), 200u);
  EXPECT_TRUE(pids.contains("same"));
}

}  // namespace
}  // namespace vellumtide::jsx_sanitize
