/*
 * Checks, on small pieces of bundled JavaScript text, which component names the export scanner
 * returns. The last closed export block decides, and its names come back in source order after
 * filtering.
 */
#include "core/live_source/scope_detect.hpp"

#include <gtest/gtest.h>

namespace vellumtide::live_source::scope_detect {
namespace {

using Names = std::vector<std::string>;

// For `a as Button` the outer name counts. `default`, `installFrame` and `frameComponent` are left
// out, as are non-identifiers, and a repeated `Button` is listed once. No usable block gives an
// empty list, not an error.
TEST(ScopeDetect, ExtractNamedExports) {
  struct {
    std::string_view why, text;
    Names names;
  } cases[] = {
      {"renames and repeats",
       "var a,b,c;\nexport {\n  a as Button,\n  b as default,\n  c as installFrame,\n  Button\n};\n", {"Button"}},
      {"only the last complete block", "export { A, B };\nexport{C,\tD as E}", {"C", "E"}},
      {"an unclosed later block falls back to the earlier one", "export { A }\nexport { B, C", {"A"}},
      {"a preceding identifier character", "xexport { A }", {}},
      {"$ counts as an identifier character", "$export { A } _export { B }", {}},
      {"a non-brace after export", "export const x = 1; export default y", {}},
      {"line breaks and other spaces before the brace", "export\n\u00a0 { A }", {"A"}},
      {"nested braces are counted", "export { A, B /* {x} */ }", {"A"}},
      {"not identifiers", "export { 1a, , a-b, frameComponent, $ok, _ok }", {"$ok", "_ok"}},
      {"the last \" as \" decides", "export { a as b as C }", {"C"}},
      {"no export at all", "const x = {};", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(extract_named_exports(c.text), c.names);
  }
}

}  // namespace
}  // namespace vellumtide::live_source::scope_detect
