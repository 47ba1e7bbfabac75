// The resolvers against scripted listings: what each matches, in which
// order, and the exact failure texts.

#include <sstream>

#include <gtest/gtest.h>

#include "cli/resolve.hpp"
#include "core/base/error.hpp"
#include "core/runtime/runtime.hpp"

namespace vellumtide::cli {
namespace {

namespace asio = boost::asio;

// Listings from vectors; a listing named in `failing` throws.
struct ScriptedListings : Listings {
  // Order matters in these vectors: it decides which entry a resolver meets first and how the
  // "Available:" lists read.
  std::vector<WorkspaceSummary> ws;
  std::vector<ProjectSummary> ps;
  std::vector<DesignSystemRow> ds;
  // Holds the same strings that maybe_fail receives, argument included, so "get d404" fails one
  // lookup and leaves the others working.
  std::set<std::string> failing;
  std::vector<std::string> calls;

  // Called from inside coroutine bodies, which start only when awaited, so the error surfaces
  // while the resolver awaits the listing and not at the plain call.
  void maybe_fail(const std::string& what) {
    calls.push_back(what);
    if (failing.count(what))
      throw Error(what + " failed");
  }
  asio::awaitable<std::vector<WorkspaceSummary>> workspaces() override {
    maybe_fail("workspaces");
    co_return ws;
  }
  asio::awaitable<std::vector<ProjectSummary>> projects() override {
    maybe_fail("projects");
    co_return ps;
  }
  asio::awaitable<std::vector<DesignSystemRow>> design_systems(std::string workspace_id) override {
    maybe_fail("design_systems " + workspace_id);
    std::vector<DesignSystemRow> out;
    // Filters by workspace, so a row whose workspace nobody asks for, such as d9 in w404, can be
    // reached only through design_system by its id.
    for (const auto& d : ds) {
      if (d.workspace_id == workspace_id)
        out.push_back(d);
    }
    co_return out;
  }
  asio::awaitable<std::optional<DesignSystemRow>> design_system(std::string id) override {
    maybe_fail("get " + id);
    for (const auto& d : ds) {
      if (d.id == id)
        co_return d;
    }
    // An unknown id is an empty result and not an exception; the resolver has to turn it into its
    // own "not found" text.
    co_return std::nullopt;
  }
};

WorkspaceSummary workspace(std::string id, std::string slug, std::string name) {
  return {.id = std::move(id), .name = std::move(name), .slug = std::move(slug), .role = "owner"};
}

// All parameters are strings and their order differs from the fields', so a swapped argument would
// compile; the named initialisers keep the mapping visible.
ProjectSummary project(std::string id, std::string ws_id, std::string ws_slug, std::string slug, std::string name) {
  return {.id = std::move(id), .slug = std::move(slug), .name = std::move(name), .workspace_id = std::move(ws_id),
          .workspace_slug = std::move(ws_slug)};
}

DesignSystemRow design_system(std::string id, std::string ws_id, std::string slug) {
  // Braced initialisers run in order, so the name is built from slug before the last initialiser
  // moves it away.
  return {.id = std::move(id), .workspace_id = std::move(ws_id), .name = slug + " name", .slug = std::move(slug)};
}

struct ResolveTest : ::testing::Test {
  runtime::Runtime rt{1};
  ScriptedListings listings;

  ResolveTest() {
    // The values collide on purpose: "team" is the slug of w1 and the name of w2, and "w1" is the
    // id of the first workspace and the slug of the third. A resolver that matched names, or took
    // the slug before the id, would return another row.
    listings.ws = {workspace("w1", "team", "Design Team"), workspace("w2", "lab", "team"),
                   workspace("w3", "w1", "Shadow")};
    // p1 and p4 share the slug "app" in different workspaces, p2 has a slash in its slug, and p2's
    // name equals the id of p3.
    listings.ps = {project("p1", "w1", "team", "app", "Billing"), project("p2", "w1", "team", "app/x", "p3"),
                   project("p3", "w1", "team", "site", "Site"), project("p4", "w2", "lab", "app", "Lab App")};
    // The slug of d2 is the id of d1, and d9 belongs to a workspace that is not in the list above.
    listings.ds = {design_system("d1", "w1", "core"), design_system("d2", "w1", "d1"),
                   design_system("d9", "w404", "orphan")};
  }

  // The result's id, or "error: <chain>".
  template <class T, class Id>
  std::string outcome(asio::awaitable<T> task, Id id) {
    try {
      // The task runs to its end within this call, so temporaries that the caller built for the
      // resolver's arguments are still alive while it uses them.
      return id(rt.block_on(std::move(task)));
    } catch (const std::exception& e) {
      return "error: " + format_chain(e);
    }
  }
};

struct Case {
  std::string reference;
  std::string expected;
};

TEST_F(ResolveTest, WorkspaceSummaryByIdOrSlugOnly) {
  auto id = [](const WorkspaceSummary& w) { return w.id; };
  // Names are not matched and case counts. The "Available:" text lists slugs, which is why the
  // third workspace appears there as w1.
  for (const Case& c : std::vector<Case>{
           {"w2", "w2"},
           {"team", "w1"},
           {"w1", "w1"},  // an id listed before a slug that equals it
           {"Design Team", "error: Workspace 'Design Team' not found. Available: team, lab, w1"},
           {"TEAM", "error: Workspace 'TEAM' not found. Available: team, lab, w1"},
       }) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(outcome(resolve_workspace_summary(listings, c.reference), id), c.expected);
  }
  listings.ws.clear();
  EXPECT_EQ(outcome(resolve_workspace_summary(listings, "team"), id),
            "error: Workspace 'team' not found. You don't belong to any workspaces yet — create one with "
            "`vellumtide workspace create --name <name>`.");
  // The list is still empty at this point, so the result shows that a failed listing passes
  // through as its own error and is not mistaken for having no workspaces.
  listings.failing = {"workspaces"};
  EXPECT_EQ(outcome(resolve_workspace_summary(listings, "team"), id), "error: workspaces failed");
}

TEST_F(ResolveTest, ProjectSummaryByIdOrQualifiedSlug) {
  auto id = [](const ProjectSummary& p) { return p.id; };
  const std::string not_found =
      "not found. Use `<workspace-slug>/<project-slug>` or a project id. Run `vellumtide project list` to see "
      "available projects.";
  // "team/app/x" splits into "team" and "app/x", which is p2's slug. A reference without a slash
  // can match only an id, and an empty project part matches nothing.
  for (const Case& c : std::vector<Case>{
           {"p3", "p3"},
           {"team/app", "p1"},
           {"lab/app", "p4"},
           {"team/app/x", "p2"},  // split at the first slash only
           {"site", "error: Project 'site' " + not_found},  // a unique bare slug is still refused
           {"Billing", "error: Project 'Billing' " + not_found},
           {"w1/app", "error: Project 'w1/app' " + not_found},  // the workspace part is a slug, not an id
           {"team/", "error: Project 'team/' " + not_found},
       }) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(outcome(resolve_project_summary(listings, c.reference), id), c.expected);
  }
}

TEST_F(ResolveTest, ProjectInWorkspaceTestsIdSlugAndNameProjectByProject) {
  auto id = [](const ProjectSummary& p) { return p.id; };
  struct WsCase {
    std::string workspace;
    std::string reference;
    std::string expected;
  };
  // Each project is tried on all three fields before the next one. For "p3" in w1, p1 matches
  // nothing, then p2 matches by name, so the project whose id is p3 is never reached. Three
  // separate searches, ids first, would give p3 instead.
  for (const WsCase& c : std::vector<WsCase>{
           {"w1", "Billing", "p1"},
           {"w1", "site", "p3"},
           {"w1", "p3", "p2"},  // p2's name is "p3" and p2 is listed first
           {"w2", "app", "p4"},  // never the other workspace's "app"
           {"w2", "site", "error: Project 'site' not found in this workspace. Available: app"},
           {"w3", "app", "error: Project 'app' not found in this workspace (it has no projects yet)."},
       }) {
    SCOPED_TRACE(c.workspace + " " + c.reference);
    EXPECT_EQ(outcome(resolve_project_in_workspace(listings, c.workspace, c.reference), id), c.expected);
  }
}

TEST_F(ResolveTest, DesignSystemRowByIdOrSlug) {
  auto id = [](const DesignSystemRow& d) { return d.id; };
  struct WsCase {
    std::string workspace;
    std::string reference;
    std::string expected;
  };
  // A design system's name is not accepted, unlike a project's name inside a workspace. An empty
  // workspace gets its own text with the commands that fill it, since there is nothing to list as
  // available.
  for (const WsCase& c : std::vector<WsCase>{
           {"w1", "core", "d1"},
           {"w1", "d2", "d2"},
           {"w1", "d1", "d1"},  // d1 by id comes before the row whose slug is "d1"
           {"w1", "core name", "error: Design system 'core name' not found in this workspace. Available: core, d1"},
           {"w2", "core",
            "error: Design system 'core' not found — this workspace has no design systems yet. Run `vellumtide "
            "design-system import …` or `vellumtide live register …` first."},
       }) {
    SCOPED_TRACE(c.workspace + " " + c.reference);
    EXPECT_EQ(outcome(resolve_design_system_row(listings, c.workspace, c.reference), id), c.expected);
  }
}

TEST_F(ResolveTest, DesignSystemBySlashOrId) {
  // Joins the label and the row id, so one string shows both which row was found and whether its
  // workspace could be named.
  auto labelled = [](const ResolvedDesignSystem& r) { return r.workspace_label + " " + r.row.id; };
  // With a slash, the first part finds the workspace by slug or id, so "w1/d1" is labelled team.
  // Without one, the row is fetched by id and its workspace is looked up just for the label; d9
  // falls back to the plain word "workspace".
  for (const Case& c : std::vector<Case>{
           {"team/core", "team d1"},
           {"w1/d1", "team d1"},
           {"d2", "team d2"},
           {"d9", "workspace d9"},  // its workspace is not listed
           {"nope", "error: Design system 'nope' not found."},
           {"lab/core",
            "error: Design system 'core' not found — this workspace has no design systems yet. Run `vellumtide "
            "design-system import …` or `vellumtide live register …` first."},
           {"zzz/core", "error: Workspace 'zzz' not found. Available: team, lab, w1"},
       }) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(outcome(resolve_design_system(listings, c.reference), labelled), c.expected);
  }
  // By id, a failing workspace listing only costs the label; a failing get is the error.
  listings.failing = {"workspaces", "get d404"};
  EXPECT_EQ(outcome(resolve_design_system(listings, "d1"), labelled), "workspace d1");
  // A lookup that throws keeps its own text, whereas one that finds nothing, as for "nope" above,
  // becomes "not found".
  EXPECT_EQ(outcome(resolve_design_system(listings, "d404"), labelled), "error: get d404 failed");
}

TEST_F(ResolveTest, WorkspaceWithSlug) {
  auto ref = [](const WorkspaceRef& w) { return w.id + " " + w.slug; };
  std::ostringstream err;
  std::vector<std::string> shown;
  // A zero-based index into the entries shown, so 1 stands for the second workspace, w2.
  std::size_t pick = 1;
  WorkspacePicker prompts{.can_prompt = true,
                          .select =
                              [&](std::string_view title, const std::vector<std::string>& entries) {
                                shown = entries;
                                // The title goes in front of the entries, so one comparison covers
                                // everything the prompt received.
                                shown.insert(shown.begin(), std::string(title));
                                return pick;
                              },
                          .err = &err};
  // Shares the callback with `prompts`, so a prompt shown in spite of can_prompt being false would
  // fill `shown` and fail the emptiness check below.
  WorkspacePicker no_prompts{.can_prompt = false, .select = prompts.select, .err = &err};

  EXPECT_EQ(outcome(resolve_workspace_with_slug(listings, "lab", no_prompts), ref), "w2 lab");
  // Shadow is the name of w3; an explicit reference follows the id or slug rule here too.
  EXPECT_EQ(outcome(resolve_workspace_with_slug(listings, "Shadow", no_prompts), ref),
            "error: Workspace 'Shadow' not found. Available: team, lab, w1");
  EXPECT_EQ(outcome(resolve_workspace_with_slug(listings, std::nullopt, no_prompts), ref),
            "error: --workspace is required when you belong to multiple workspaces (off-TTY or --non-interactive). "
            "Available: team, lab, w1");
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(outcome(resolve_workspace_with_slug(listings, std::nullopt, prompts), ref), "w2 lab");
  EXPECT_EQ(shown, (std::vector<std::string>{"Pick a workspace", "Design Team (team)", "team (lab)", "Shadow (w1)"}));
  // Neither a named nor a picked workspace prints a notice, so the stream is still empty before
  // the single-workspace case writes to it.
  EXPECT_EQ(err.str(), "");

  // One workspace: taken without a prompt, said on standard error even when prompts are off.
  listings.ws.resize(1);
  // Taking the only workspace needs no answer from the user, so the ban on prompts does not turn
  // it into the "--workspace is required" error.
  EXPECT_EQ(outcome(resolve_workspace_with_slug(listings, std::nullopt, no_prompts), ref), "w1 team");
  EXPECT_EQ(err.str(), "→ using workspace `team` (only one)\n");

  listings.ws.clear();
  // With no workspaces at all, a given reference makes no difference: "team" gets this general
  // text and not the one that quotes the reference.
  for (const auto& reference : {std::optional<std::string>(), std::optional<std::string>("team")}) {
    EXPECT_EQ(outcome(resolve_workspace_with_slug(listings, reference, prompts), ref),
              "error: No workspaces found. Create one in the browser first, then rerun this command.");
  }
}

}  // namespace
}  // namespace vellumtide::cli
