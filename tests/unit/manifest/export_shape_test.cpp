/*
 * Checks a text scan that tells whether JavaScript source has a default export, first on small
 * samples and then for running time on sources built to be costly. The scan works without a full
 * parser, so the first table also records where it is approximate.
 */
#include "core/manifest/export_shape.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/budget.hpp"

#include <chrono>
#include <string>

namespace vellumtide::live_source::export_shape {
namespace {

// What counts is the exported name, so `Frame as default` passes and `default as Frame` does not.
// Comments and string literals are skipped, and `export` must be a whole word.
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
  // No brace is ever closed, so a scan that ran from every `export` to the end of its statement
  // would take quadratic time.
  const auto nested_braces = [](std::size_t n) {
    std::string source;
    for (std::size_t i = 0; i < n; ++i)
      source += "export{";
    return source;
  };
  const auto commas = [](std::size_t n) {
    std::string source = "export {";
    for (std::size_t i = 0; i < n; ++i)
      source += " a, export {";
    return source;
  };
  // A long run of blanks before the keyword, costly if the scan looked back over it repeatedly.
  const auto spaces = [](std::size_t n) { return std::string(n, ' ') + "export"; };
  const std::function<std::string(std::size_t)> shapes[] = {nested_braces, commas, spaces};
  for (const auto& shape : shapes) {
    EXPECT_FALSE(has_default_export(shape(1000)));
    // Judges how the time grows with the size, not the time itself, so a slow machine does not
    // matter.
    EXPECT_LT(testing::growth_of(
                  [&](std::size_t n) {
                    const std::string source = shape(n);
                    has_default_export(source);
                  },
                  50000),
              testing::kLinearGrowth);
  }
  // The same costly shape with a real default at its very end: staying linear must not mean giving
  // up early.
  EXPECT_TRUE(has_default_export(commas(1000) + " default }"));
}

}  // namespace
}  // namespace vellumtide::live_source::export_shape
