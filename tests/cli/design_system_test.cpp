// `design-system create`'s flag matrix: which template each --from takes,
// which flags it needs and refuses, in which order the faults are found, and
// that blank values count as absent.

#include <gtest/gtest.h>

#include "cli/commands/design_system.hpp"
#include "core/base/error.hpp"
#include "core/checks/design_system_templates.hpp"

namespace vellumtide::cli {
namespace {

namespace templates = design_system_templates;

// Each row goes through starter_yaml once, and the YAML or the error text lands in the same string
// for comparison. Where a row breaks several rules at once, the expected text pins down which
// fault is reported first.
TEST(StarterYaml, FlagMatrixInOrder) {
  const std::optional<std::string> none;
  const std::optional<std::string> blank = " \t";
  // Space plus tab shows that blankness is judged after trimming: a blank stylesheet passes for
  // npm, while a blank package there still counts as missing.
  struct Case {
    const char* why;
    DsCreate args;
    // Because both outcomes share one field, a row expecting YAML fails with the error message
    // shown if the call throws, and the reverse.
    std::string result;  // the YAML, or the error text
  };
  // Only the options under test vary. Workspace and name stay fixed, and components default to an
  // empty list so that most rows can leave them out.
  auto with = [](DsTemplateArg from, std::optional<std::string> package, std::optional<std::string> version,
                 std::optional<std::string> stylesheet, std::vector<std::string> components = {}) {
    DsCreate args{.workspace = "w", .name = "Kit"};
    args.from = from;
    args.package = std::move(package);
    args.version = std::move(version);
    args.stylesheet = std::move(stylesheet);
    args.components = std::move(components);
    return args;
  };
  using enum DsTemplateArg;
  const Case cases[] = {
      {"none: the stub", with(None, none, none, none), templates::none_template("Kit", "vue")},
      {"none: blanks count as absent", with(None, blank, blank, blank), templates::none_template("Kit", "vue")},
      {"none: package first", with(None, "p", "1", "s", {"Button"}),
       "--package is not valid for the chosen --from template"},
      {"none: then version", with(None, none, "1", "s", {"Button"}),
       "--version is not valid for the chosen --from template"},
      {"none: then stylesheet", with(None, none, none, "s", {"Button"}),
       "--stylesheet is not valid for the chosen --from template"},
      {"none: then components", with(None, none, none, none, {"Button"}),
       "--component is only valid with --from css"},
      {"npm: trimmed values", with(Npm, " react-bootstrap ", " 2.10.0 ", blank),
       templates::npm_template("react-bootstrap", "2.10.0", "Kit", "vue")},
      {"npm: package required", with(Npm, blank, none, "s"), "--package is required for --from npm"},
      {"npm: version required", with(Npm, "p", none, "s"), "--version is required for --from npm"},
      {"npm: stylesheet refused", with(Npm, "p", "1", "s", {"Button"}),
       "--stylesheet is not valid for the chosen --from template"},
      {"npm: components refused", with(Npm, "p", "1", none, {"Button"}), "--component is only valid with --from css"},
      {"css: components unchanged, in order", with(Css, blank, none, " https://x/kit.css ", {"Card", " bad", "Alert"}),
       templates::css_template("https://x/kit.css", {"Card", " bad", "Alert"}, "Kit", "vue")},
      {"css: stylesheet required first", with(Css, "p", "1", blank), "--stylesheet is required for --from css"},
      {"css: then package", with(Css, "p", "1", "s"), "--package is not valid for the chosen --from template"},
      {"css: then version", with(Css, none, "1", "s"), "--version is not valid for the chosen --from template"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::string got;
    try {
      got = starter_yaml(c.args, "Kit", "vue");
    } catch (const Error& e) {
      // An Error is a normal outcome here, so its text becomes the result instead of ending the
      // test.
      got = e.what();
    }
    EXPECT_EQ(got, c.result);
  }
}

}  // namespace
}  // namespace vellumtide::cli
