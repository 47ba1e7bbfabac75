/*
 * Tests has_default_export, which decides from source text alone whether a module has a default
 * export, first on a table of short sources and then on megabytes of repetitive text under a time
 * budget.
 */
#include "core/live_source/export_shape.hpp"

#include <gtest/gtest.h>

#include "tests/support/budget.hpp"

#include <chrono>
#include <string>

namespace vellumtide::live_source::export_shape {
namespace {

TEST(ExportShape, HasDefaultExport) {
  struct {
    std::string_view source;
    bool want;
  } cases[] = {
      {"export default function Frame() {}", true},
      {"export   default(x)", true},
      {"export { Frame as default }", true},
      {"export { default } from './x'", true},
      {"export * as default from 'x'", true},
      {"export { a, default }", true},
      {"export {a,\n  default\n}", true},
      {"export { theme as defaultTheme }", true},  // "as default" is a plain substring test
      {"export { default as Frame }", false},
      {"export * from './x'", false},
      {"export const x = { default: 1 }", false},
      {"module.exports = x", false},
      {"exports.default = x", false},
      {"/* export default x */ export const y = 1", false},
      {"const s = 'export default x'", false},
      {"export", false},
      {"exported default", false},
      {"_export default x", false},
      {"export defaults", false},
      {"export const a = 1; export default a", true},
      {"export { a; default }", false},  // the statement ends at ";"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(has_default_export(c.source), c.want);
  }
}

// Sources come from manifests of any origin: overlapping statements and long
// brace lists stay linear.
TEST(ExportShape, HostileSourcesAreLinear) {
  // 200,000 copies of seven characters make 1.4 million, with no brace ever closed. A scan that
  // ran to the end from each `export{` would take quadratic time.
  std::string nested_braces;
  for (int i = 0; i < 200000; ++i)
    nested_braces += "export{";
  std::string commas = "export {";
  for (int i = 0; i < 400000; ++i)
    commas += " a, export {";
  // The third source puts two million spaces before a bare `export`, so the cost of skipping
  // blanks is measured too.
  for (const std::string& source : {nested_braces, commas, std::string(2000000, ' ') + "export"}) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(has_default_export(source));
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::time_budget(std::chrono::seconds(1)));
  }
  // Appending ` default }` to the same long list turns the answer to true, so the quick false
  // above can't come from giving up on long input.
  EXPECT_TRUE(has_default_export(commas + " default }"));
}

}  // namespace
}  // namespace vellumtide::live_source::export_shape
