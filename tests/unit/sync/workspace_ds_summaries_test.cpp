// The desktop app's views of a workspace engine's design systems: the
// summaries of the workspace document and the rows of the window's list.

#include <gtest/gtest.h>

#include "core/sync/workspace_sync_engine.hpp"
#include "tests/unit/sync/workspace_engine_fixture.hpp"

namespace vellumtide::workspace_sync_engine {
namespace {

TEST(ParseDsDisplayName, TheStringValueOfTheTopLevelName) {
  // Only a string at the top level of a single mapping document counts as a name. Quotes decide
  // between string and number: "123" is a name, 123 is not. Broken YAML gives no value rather than
  // an exception.
  struct {
    const char* yaml;
    std::optional<std::string> name;
  } cases[] = {
      {"name: Acme Kit\nsource:\n  kind: live\n", "Acme Kit"},
      {"name: '  padded  '\n", "  padded  "},  // unchanged, not trimmed
      {"name: ''\n", ""},                      // empty is a name
      {"name: !custom Tagged\n", "Tagged"},    // tags looked through
      {"name: \"123\"\n", "123"},
      {"name: 123\n", std::nullopt},  // a number
      {"name: true\n", std::nullopt},
      {"name:\n", std::nullopt},  // null
      {"name: [a]\n", std::nullopt},
      {"name: {a: b}\n", std::nullopt},
      {"title: Kit\n", std::nullopt},
      {"- name: Kit\n", std::nullopt},  // not a mapping
      {"Kit\n", std::nullopt},
      {"", std::nullopt},
      {"name: [unclosed\n", std::nullopt},  // not YAML
      {"name: A\n---\nname: B\n", std::nullopt},  // two documents
      {"other:\n  name: Nested\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    // Compares optionals, so an empty name and a missing name remain different results.
    EXPECT_EQ(parse_ds_display_name(c.yaml), c.name);
  }
}

TEST_F(WorkspaceEngineTest, SummariesAndPublicRowsAreSortedBytewiseAndCopied) {
  make_engine();
  // Before the first pull no row is known, and both views are simply empty.
  EXPECT_TRUE(engine->ds_summaries().empty());
  EXPECT_TRUE(engine->ds_snapshot_public().empty());

  // Rows go in as b, abc, ab and must come out as ab, abc, b: a slug sorts before a longer one
  // that it begins. The builtinKey is added by hand because ds_row does not set one.
  json::Json builtin = ds_row("d1", "b", 30, "name: Core UI\nsource:\n  npm:\n    package: core-ui\n");
  builtin["builtinKey"] = "core";
  put_row(builtin);
  // Has neither a name nor a source, so the display name falls back to the slug and the source
  // kind reads unknown.
  put_row(ds_row("d2", "abc", 20, "title: no name\n"));
  put_row(ds_row("d3", "ab", 10, kLiveYaml));
  ASSERT_TRUE(pull());
  // This call and the next two touch ab alone, so the other rows show what a row looks like with
  // no status or build phase recorded.
  engine->record_status("ab", DesignSystemStatus{.ok = true, .phase = "bundle", .checked_at = 5, .source = "daemon-watcher"});
  engine->record_local_publish("ab", PublishedBundle{.js_hash = "js1", .published_at = 7, .published_by = "me"});
  engine->mark_build_phase("ab", "bundling");

  const std::vector<agent_docs::DsSummary> summaries = engine->ds_summaries();
  ASSERT_EQ(summaries.size(), 3u);
  EXPECT_EQ(summaries[0].slug, "ab");
  EXPECT_EQ(summaries[0].display_name, "Kit");
  EXPECT_FALSE(summaries[0].builtin);
  EXPECT_EQ(summaries[1].slug, "abc");
  EXPECT_EQ(summaries[1].display_name, "abc");  // no name: the slug
  EXPECT_EQ(summaries[2].slug, "b");
  EXPECT_EQ(summaries[2].display_name, "Core UI");
  EXPECT_TRUE(summaries[2].builtin);

  const std::vector<DsRowSnapshot> rows = engine->ds_snapshot_public();
  ASSERT_EQ(rows.size(), 3u);
  // Refers into rows, which is kept unchanged to the end of the test; the copy check at the bottom
  // relies on that.
  const DsRowSnapshot& live = rows[0];
  EXPECT_EQ(live.design_system_id, "d3");
  EXPECT_EQ(live.slug, "ab");
  EXPECT_EQ(live.display_name, "Kit");
  EXPECT_EQ(live.source_kind, "live");
  EXPECT_TRUE(live.is_live);
  EXPECT_FALSE(live.builtin_key);
  ASSERT_TRUE(live.status);
  EXPECT_EQ(live.status->phase, "bundle");
  EXPECT_EQ(live.status->source, "daemon-watcher");
  ASSERT_TRUE(live.published_bundle);
  EXPECT_EQ(live.published_bundle->js_hash, "js1");
  ASSERT_TRUE(live.build_phase);
  EXPECT_EQ(live.build_phase->phase, "bundling");
  // Compared with the engine's current value and not with the seeded 10, so the check does not
  // depend on whether the calls above move the time.
  EXPECT_EQ(live.updated_at, engine->known_for_slug("ab")->updated_at);
  // A publish recorded through record_local_publish does not count as a foreign one.
  EXPECT_FALSE(live.foreign_publish_observed_at);

  EXPECT_EQ(rows[1].slug, "abc");
  EXPECT_EQ(rows[1].display_name, "abc");
  EXPECT_EQ(rows[1].source_kind, "unknown");
  EXPECT_FALSE(rows[1].is_live);
  EXPECT_FALSE(rows[1].build_phase);
  EXPECT_EQ(rows[1].updated_at, 20);

  EXPECT_EQ(rows[2].slug, "b");
  EXPECT_EQ(rows[2].builtin_key, "core");
  EXPECT_EQ(rows[2].source_kind, "npm");
  EXPECT_FALSE(rows[2].status);

  // Copies: a later change to the engine leaves the rows taken as they were.
  engine->clear_build_phase("ab");
  EXPECT_EQ(live.build_phase->phase, "bundling");
  // A fresh snapshot does show the change. Index 0 is still ab, because clearing a phase does not
  // alter the slug order.
  EXPECT_FALSE(engine->ds_snapshot_public()[0].build_phase);
}

}  // namespace
}  // namespace vellumtide::workspace_sync_engine
