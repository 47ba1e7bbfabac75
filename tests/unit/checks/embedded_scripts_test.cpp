/*
 * Checks that the scripts built into the program match the bundles the build wrote, and that one
 * of them really runs. The first test compares them with the files in the build directory. The
 * second unpacks the state validator to a temporary file, runs it through `node_checker` and
 * compares its report.
 */
#include "core/checks/embedded_scripts.hpp"

#include <gtest/gtest.h>

#include "core/checks/node_checker.hpp"
#include "core/checks/render_check_script.hpp"
#include "core/node/embedded_node.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::embedded_scripts {
namespace {

namespace fs = std::filesystem;

std::string built_file(std::string_view name) {
  return testing::read_text(fs::path(VELLUMTIDE_BINARY_DIR) / "scripts" / "dist" / fmt::format("{}.mjs", name));
}

TEST(EmbeddedScripts, EachIsExactlyTheBuiltBundle) {
  for (Script script : kAllScripts) {
    SCOPED_TRACE(script_name(script));
    const std::string expected = built_file(script_name(script));
    // Two empty texts would compare equal, so the built file must first be shown to have content.
    ASSERT_FALSE(expected.empty());
    EXPECT_TRUE(embedded_script(script) == expected);  // not EXPECT_EQ: a mismatch would print megabytes
  }
  EXPECT_TRUE(render_check_script() == built_file(kRenderCheckName));
}

TEST(EmbeddedScripts, TheStateValidatorRunsFromItsTemporaryFile) {
  runtime::Runtime rt{2};
  testing::TempDir tmp;
  // Has to be set before the bundle's path is worked out and the file written, or those calls
  // would not see it.
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const std::string_view text = embedded_script(Script::StateValidator);
  const fs::path path = rt.block_on(embedded_node::ensure_embedded_bundle("state-validator", text));
  EXPECT_EQ(path, embedded_node::bundle_tmp_path("state-validator", text));
  EXPECT_TRUE(testing::read_text(path) == text);

  node_checker::Invocation invocation;
  invocation.script = path;
  invocation.script_args = {"--stdin-json"};
  auto run = rt.block_on(node_checker::run(
      invocation, R"({"code":"<Buton />","framework":"react","scope":["Button"],"scopeNamespaces":[]})",
      {.deadline = std::chrono::seconds(30)}));
  ASSERT_TRUE(run);
  // Exit code 1 here is a finished check that found errors: `Buton` is missing from the scope,
  // which holds just `Button`.
  EXPECT_EQ(run->status.code, 1) << run->stderr_bytes;
  EXPECT_EQ(run->stdout_bytes,
            R"({"ok":false,"errors":[{"class":"unresolvedIdentifier","line":1,"column":9,)"
            R"("message":"<Buton> is not in scope","identifier":"Buton","hintTitle":"Did you mean `Button`?",)"
            R"("hintSuggestion":"`Button` is exported from this project's design system. Check spelling."}]})"
            "\n");
}

}  // namespace
}  // namespace vellumtide::embedded_scripts
