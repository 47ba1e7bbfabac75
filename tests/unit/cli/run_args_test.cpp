// The argument checks of the commands that start agent runs: repository
// forms, the brief, folders, and the ordered checks of `propose` and
// `export` (first failure wins, all before any backend call).

#include "cli/run_args.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::cli {
namespace {

namespace fs = std::filesystem;

// The error text, or "" when the call passed.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    // Whatever the call returns is dropped; only a throw counts, and its whole chain of messages
    // becomes the text compared.
    fn();
  } catch (const std::exception& e) {
    return format_chain(e);
  }
  return "";
}

TEST(RepoSpec, FormsWithAndWithoutHost) {
  // A format template whose placeholder takes the rejected repo. It is not a compile-time
  // constant, so it goes through fmt::runtime below.
  const std::string owner_name =
      "Repo must be in `owner/name` form (got: {}). Example: `vercel/next.js`. For a repo on another host, pass "
      "--host (e.g. --host gitlab.com) and a path on that host.";
  // A host changes the rule. Without one exactly two segments are allowed, so "shop/widgets/extra"
  // fails; with one, two or more pass, as "group/subgroup/project" does. Empty segments are
  // refused either way, whether at the end or in the middle.
  struct {
    std::string repo;
    std::optional<std::string> host;
    bool ok;
  } cases[] = {
      {"shop/widgets", {}, true},
      {"a/b", {}, true},
      {"a.b/c-d_e", {}, true},
      {"A1/x", {}, true},
      {"shop", {}, false},
      {"shop/widgets/extra", {}, false},
      {"shop/", {}, false},
      {"/widgets", {}, false},
      {"shop//widgets", {}, false},
      {" shop/widgets", {}, false},
      {"shop/-widgets", {}, false},
      {"shop/widgets.", {}, false},
      {"shop/wid gets", {}, false},
      {"https://github.com/shop/widgets", {}, false},
      {"group/subgroup/project", "gitlab.com", true},
      {"a/b", "gitlab.com", true},
      {"project", "gitlab.com", false},
      {"group//project", "gitlab.com", false},
      {"group/project/", "gitlab.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    std::string expected;
    // The failure text depends on the host as well, so it is derived from the row; for a row that
    // should pass it stays empty, which is what failure() gives when nothing threw.
    if (!c.ok && c.host)
      expected = "Repo must be a path on gitlab.com with at least two segments (got: " + c.repo +
                 "). Example: `group/subgroup/project`.";
    else if (!c.ok)
      expected = fmt::format(fmt::runtime(owner_name), c.repo);
    EXPECT_EQ(failure([&] { validate_repo_spec(c.repo, c.host); }), expected);
  }
}

TEST(Brief, TrimmedBlankIsAbsentAndCountedInCharacters) {
  // Each é takes two bytes in UTF-8, so this is 4000 characters but 8000 bytes, and a limit
  // counted in bytes would refuse it.
  std::string four_thousand_e_acute;
  for (int i = 0; i < 4000; ++i)
    four_thousand_e_acute += "é";
  EXPECT_EQ(brief_from_message(std::nullopt), std::nullopt);
  // U+3000 is the ideographic space, so trimming has to know Unicode spaces and not just the ASCII
  // ones.
  EXPECT_EQ(brief_from_message(" \t\n\u3000"), std::nullopt);
  // The leading U+00A0, a no-break space, is trimmed as well, while the double space inside the
  // text is kept.
  EXPECT_EQ(brief_from_message("\u00a0 keep  this \n"), "keep  this");
  // With its padding this is 4004 characters, and it passes because trimming comes before
  // counting.
  EXPECT_EQ(brief_from_message("  " + four_thousand_e_acute + "  "), four_thousand_e_acute);
  // One character more makes 4001, the first length that is refused.
  EXPECT_EQ(failure([&] { brief_from_message(four_thousand_e_acute + "x"); }),
            "--message must be 4000 characters or fewer");
}

TEST(ProposeChecks, FirstFailureInOrderWins) {
  // Builds arguments that pass all the checks, so the error a row reports comes from that row's
  // own edit.
  auto base = [] {
    Propose p;
    p.project = "site";
    p.workspace = "team";
    p.repo = "acme/shop";
    p.unit = "project";
    p.destination = "github-issue";
    return p;
  };
  // Rows that break two rules at once pin the order: host, repo, message, unit, then destination.
  // Among the destination options, a missing required one is reported before a superfluous one:
  // linear with a parent but no team asks for the team. With markdown, where neither applies,
  // --team is named first.
  struct {
    std::string why;
    std::function<void(Propose&)> edit;
    std::string error;  // "" passes
  } cases[] = {
      {"defaults pass", [](Propose&) {}, ""},
      {"host before repo", [](Propose& p) { p.host = "https://x"; p.repo = "bad"; },
       "--host must be just a hostname (got: https://x). Example: `gitlab.com` or `git.example.com`."},
      {"repo before message", [](Propose& p) { p.repo = "bad"; p.message = std::string(4001, 'x'); },
       "Repo must be in `owner/name` form (got: bad). Example: `vercel/next.js`. For a repo on another host, pass "
       "--host (e.g. --host gitlab.com) and a path on that host."},
      {"message before unit", [](Propose& p) { p.message = std::string(4001, 'x'); p.unit = "x"; },
       "--message must be 4000 characters or fewer"},
      {"state unit needs a state", [](Propose& p) { p.unit = "state"; }, "--state is required when --unit state"},
      {"state unit with a state", [](Propose& p) { p.unit = "state"; p.state = "s1"; }, ""},
      {"project unit ignores a state", [](Propose& p) { p.state = "s1"; }, ""},
      {"unknown unit before destination", [](Propose& p) { p.unit = "State"; p.destination = "x"; },
       "--unit must be 'project' or 'state'"},
      {"destination is case-sensitive", [](Propose& p) { p.destination = "Linear"; },
       "--destination must be one of: github-issue, markdown, linear, notion"},
      {"markdown with both", [](Propose& p) { p.destination = "markdown"; p.team = "t"; p.parent = "p"; },
       "--team only applies to --destination linear"},
      {"issue with a parent", [](Propose& p) { p.parent = "p"; }, "--parent only applies to --destination notion"},
      {"linear without team", [](Propose& p) { p.destination = "linear"; p.parent = "p"; },
       "--destination linear requires --team <teamId>"},
      {"linear with both", [](Propose& p) { p.destination = "linear"; p.team = "t"; p.parent = "p"; },
       "--parent only applies to --destination notion"},
      {"notion without parent", [](Propose& p) { p.destination = "notion"; p.team = "t"; },
       "--destination notion requires --parent <parentId>"},
      {"notion with both", [](Propose& p) { p.destination = "notion"; p.team = "t"; p.parent = "p"; },
       "--team only applies to --destination linear"},
      {"out without wait", [](Propose& p) { p.out = "plan.md"; },
       "--out requires --wait (the plan isn't ready until the run finishes)"},
      {"out with wait", [](Propose& p) { p.out = "plan.md"; p.wait = true; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A fresh copy for each row, since the edit changes it in place and must not leak into the
    // next row.
    Propose args = base();
    c.edit(args);
    EXPECT_EQ(failure([&] { check_propose(args); }), c.error);
  }
}

TEST(ExportChecks, FirstFailureInOrderWins) {
  // The order here is repo before unit and message before unit. With a host the three-segment path
  // "g/s/app" passes; without one the same path fails, even though the unit is wrong too.
  struct {
    std::string why;
    std::function<void(Export&)> edit;
    std::string error;
  } cases[] = {
      {"defaults pass", [](Export&) {}, ""},
      {"nested path with host", [](Export& e) { e.host = "gitlab.com"; e.repo = "g/s/app"; }, ""},
      {"nested path without host", [](Export& e) { e.repo = "g/s/app"; e.unit = "x"; },
       "Repo must be in `owner/name` form (got: g/s/app). Example: `vercel/next.js`. For a repo on another host, "
       "pass --host (e.g. --host gitlab.com) and a path on that host."},
      {"message before unit", [](Export& e) { e.message = std::string(4001, 'x'); e.unit = "x"; },
       "--message must be 4000 characters or fewer"},
      {"single needs a state", [](Export& e) { e.unit = "single"; }, "--state is required when --unit single"},
      {"single with a state", [](Export& e) { e.unit = "single"; e.state = "s1"; }, ""},
      {"unknown unit", [](Export& e) { e.unit = "Feature"; }, "--unit must be 'single' or 'feature'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The fields not named here keep their defaults, so host, message and state take a value only
    // from a row's edit.
    Export args{.project = "site", .workspace = "team", .repo = "acme/shop", .base = "main", .unit = "feature"};
    c.edit(args);
    EXPECT_EQ(failure([&] { check_export(args); }), c.error);
  }
}

TEST(ImportFolderArg, CanonicalDirectoryAndLabel) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "kit");
  fs::create_symlink(dir.path() / "kit", dir.path() / "link");
  std::ofstream(dir.path() / "file.txt") << "x";
  // Compared in canonical form because the temporary directory may itself sit behind a symlink, as
  // /tmp does on macOS.
  const fs::path canonical_kit = fs::canonical(dir.path() / "kit");

  ImportFolder linked = resolve_import_folder(dir.path() / "link");
  EXPECT_EQ(linked.path, canonical_kit);
  // The label comes from the folder the link points to, not from the name "link" that was passed
  // in.
  EXPECT_EQ(linked.label, "kit");
  ImportFolder root = resolve_import_folder("/");
  EXPECT_EQ(root.path, "/");
  // The root path has no last component to take a label from, so a fixed word stands in.
  EXPECT_EQ(root.label, "folder");

  // The file exists, so its path can be made canonical before it is refused, and the text ends
  // with that path.
  EXPECT_EQ(failure([&] { resolve_import_folder(dir.path() / "file.txt"); }),
            "Not a folder: " + fs::canonical(dir.path() / "file.txt").string());
  std::string missing = failure([&] { resolve_import_folder(dir.path() / "gone"); });
  // A path that does not exist cannot be made canonical, so it is quoted as given with a reason
  // after the colon. Only the prefix is compared, because the wording of the reason comes from
  // elsewhere.
  EXPECT_EQ(missing.rfind("Not a folder: " + (dir.path() / "gone").string() + ": ", 0), 0u) << missing;
}

}  // namespace
}  // namespace vellumtide::cli
