/*
 * Checks the size and count limits put on a built bundle. `run` calls one check and gathers the
 * error it throws and the messages it logs, so that a case can tell apart silence, a warning and a
 * refusal.
 */
#include "core/importer/uploader.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "core/backend/build_records.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::importer::uploader {
namespace {

struct Outcome {
  std::optional<ImportError> error;
  std::vector<std::string> logs;
};

// An `ImportError` is turned into a value; any other exception escapes and fails the test. The
// logs are read while the capture is still alive.
template <class Check>
Outcome run(Check check) {
  logging::ScopedCapture capture;
  Outcome out;
  try {
    check();
  } catch (const ImportError& e) {
    out.error = e;
  }
  out.logs = capture.messages();
  return out;
}

TEST(Uploader, SizeChecksAtTheirBoundaries) {
  const std::string js_line = "JS bundle is 30.0 MB; the per-bundle cap is 30 MB.\n";
  const std::string css_line = "CSS bundle is 16.0 MB; the per-bundle cap is 16 MB.\n";
  // The caps are 30 and 16 times 1,048,576 bytes: 31,457,280 for JS and 16,777,216 for CSS. A
  // bundle exactly at its cap passes with a warning, and one byte more fails although it prints as
  // the same size. Warnings start above 80%: for JS past 25,165,824, and for CSS past
  // 13,421,772.8, so 13,421,773 is the first size to warn.
  struct {
    std::uint64_t js, css;
    std::optional<std::string> detail;
    std::vector<std::string> log_starts;
  } cases[] = {
      {31'457'280, 0, std::nullopt, {"[uploader] JS bundle is 30.0 MB (>100% of 30 MB cap)"}},
      {31'457'281, 0, js_line, {}},
      {31'457'281, 16'777'217, js_line + css_line, {}},
      {0, 16'777'217, css_line, {}},
      {31'457'281, 13'421'773, js_line, {}},  // an error logs no warning
      {25'165'824, 13'421'772, std::nullopt, {}},
      {25'165'825, 0, std::nullopt, {"[uploader] JS bundle is 24.0 MB (>80% of 30 MB cap)"}},
      {25'165'825, 13'421'773, std::nullopt,
       {"[uploader] JS bundle is 24.0 MB (>80% of 30 MB cap)", "[uploader] CSS bundle is 12.8 MB (>80% of 16 MB cap)"}},
      {0, 16'777'216, std::nullopt, {"[uploader] CSS bundle is 16.0 MB (>100% of 16 MB cap)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.js << " / " << c.css);
    const Outcome out = run([&] { check_bundle_size(c.js, c.css); });
    // Must stop here on a mismatch, as `*c.detail` below needs a value.
    ASSERT_EQ(out.error.has_value(), c.detail.has_value());
    if (out.error) {
      EXPECT_EQ(out.error->title(), "Bundle too large");
      EXPECT_EQ(out.error->detail(), *c.detail);
      EXPECT_TRUE(out.error->hint()->starts_with("Mark heavy deps external"));
      EXPECT_EQ(out.error->log_path(), std::nullopt);
    }
    // Guards the index into `log_starts`.
    ASSERT_EQ(out.logs.size(), c.log_starts.size());
    for (std::size_t i = 0; i < out.logs.size(); ++i) {
      EXPECT_TRUE(out.logs[i].starts_with(c.log_starts[i])) << out.logs[i];
      EXPECT_TRUE(out.logs[i].ends_with("; next size bump may exceed the limit")) << out.logs[i];
    }
  }
}

TEST(Uploader, MultiAssetChecks) {
  // The cap is 41,943,040 bytes and 80% of it is 33,554,432; a total passes at the first and is
  // silent at the second.
  EXPECT_FALSE(run([] { check_bundle_total_size(41'943'040); }).error);
  EXPECT_TRUE(run([] { check_bundle_total_size(33'554'432); }).logs.empty());
  EXPECT_EQ(run([] { check_bundle_total_size(33'554'433); }).logs,
            std::vector<std::string>{
                "[uploader] multi-asset bundle is 32.0 MB (>80% of 40 MB cap); next size bump may exceed the limit"});
  const Outcome total = run([] { check_bundle_total_size(41'943'041); });
  ASSERT_TRUE(total.error);
  EXPECT_EQ(total.error->title(), "Bundle too large");
  EXPECT_EQ(total.error->detail(), "The code-split bundle totals 40.0 MB across all chunks; the cap is 40 MB.\n");
  EXPECT_TRUE(total.error->hint()->starts_with("Look at `<scratch>/dist/` and see which half is big."));

  // The file count has no warning band: 600 is silent and 601 fails.
  const Outcome at_cap = run([] { check_bundle_asset_count(600); });
  EXPECT_FALSE(at_cap.error);
  EXPECT_TRUE(at_cap.logs.empty());
  const Outcome over = run([] { check_bundle_asset_count(601); });
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->title(), "Too many bundle assets");
  EXPECT_EQ(over.error->detail(), "The build emitted 601 files; the cap is 600.\n");
  EXPECT_EQ(over.error->hint(), total.error->hint());
}

}  // namespace
}  // namespace vellumtide::importer::uploader
