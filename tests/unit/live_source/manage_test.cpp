/*
 * Calls unregister_live on a temporary home and repository, then reads the registry and the
 * repository's sidecar record back from disk. The registry entry decides whether there is anything
 * to do: without it the call throws. Trouble with the sidecar does not undo the registry removal
 * and comes back in the outcome instead of as an exception.
 */
#include "core/live_source/manage.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/live_source/sidecar.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::live_source::manage {
namespace {
namespace fs = std::filesystem;

struct UnregisterTest : ::testing::Test {
  testing::TempHome home;
  testing::TempDir repo;

  // The record also holds `other`, which has no registry entry, so a test can tell stripping one
  // entry from dropping the whole record.
  void register_kit() {
    registry::upsert({"ws", "kit", repo.path()});
    sidecar::upsert_entry(repo.path(), "ws", {.slug = "kit", .manifest_path = "vellumtide.yaml", .created_at = 1});
    sidecar::upsert_entry(repo.path(), "ws", {.slug = "other", .manifest_path = "o.yaml", .created_at = 2});
  }
};

TEST_F(UnregisterTest, RemovesTheRegistryEntryAndTheRecordsEntry) {
  register_kit();
  const UnregisterLocalOutcome outcome = unregister_live("ws", "kit", false);
  EXPECT_EQ(outcome.entry, (registry::RegistryEntry{"ws", "kit", repo.path()}));
  EXPECT_EQ(outcome.sidecar_path, repo.path() / ".vellumtide/live.json");
  EXPECT_TRUE(outcome.registry_removed);
  EXPECT_TRUE(outcome.sidecar_stripped);
  EXPECT_EQ(outcome.sidecar_error, std::nullopt);
  EXPECT_TRUE(registry::read().empty());
  // The size is asserted, not just expected, because indexing an empty vector on the next line
  // would be undefined.
  ASSERT_EQ(sidecar::read(repo.path())->design_systems.size(), 1u);
  EXPECT_EQ(sidecar::read(repo.path())->design_systems[0].slug, "other");
}

TEST_F(UnregisterTest, AnUnknownPairChangesNothing) {
  register_kit();
  // Comparing raw text also catches a rewrite that keeps the entries but changes the formatting.
  const std::string before = testing::read_text(registry::registry_path());
  try {
    unregister_live("ws", "nope", false);
    // Without this line the test would pass when nothing is thrown.
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e), "No registry entry for slug `nope` in workspace `ws`.");
  }
  EXPECT_EQ(testing::read_text(registry::registry_path()), before);
}

TEST_F(UnregisterTest, KeepSidecarLeavesTheRecordByteIdentical) {
  register_kit();
  const std::string before = testing::read_text(sidecar::sidecar_path(repo.path()));
  const UnregisterLocalOutcome outcome = unregister_live("ws", "kit", true);
  EXPECT_TRUE(outcome.registry_removed);
  EXPECT_FALSE(outcome.sidecar_stripped);
  EXPECT_EQ(outcome.sidecar_error, std::nullopt);
  EXPECT_EQ(testing::read_text(sidecar::sidecar_path(repo.path())), before);
}

TEST_F(UnregisterTest, AVanishedRepositoryIsNotAnError) {
  // The folder is never created, so the entry points at nothing; the last check makes sure that
  // unregistering doesn't create it.
  registry::upsert({"ws", "kit", repo.path() / "gone"});
  const UnregisterLocalOutcome outcome = unregister_live("ws", "kit", false);
  EXPECT_TRUE(outcome.registry_removed);
  EXPECT_FALSE(outcome.sidecar_stripped);
  EXPECT_EQ(outcome.sidecar_error, std::nullopt);
  EXPECT_FALSE(fs::exists(repo.path() / "gone"));
}

TEST_F(UnregisterTest, AMalformedRecordIsReportedAndTheRegistryRemovalStands) {
  register_kit();
  // A lone brace is unfinished JSON, so parsing the record fails.
  testing::write_text(sidecar::sidecar_path(repo.path()), "{");
  const UnregisterLocalOutcome outcome = unregister_live("ws", "kit", false);
  EXPECT_TRUE(outcome.registry_removed);
  EXPECT_FALSE(outcome.sidecar_stripped);
  ASSERT_TRUE(outcome.sidecar_error);
  EXPECT_TRUE(outcome.sidecar_error->starts_with("reading sidecar at " + outcome.sidecar_path.string() + ": parsing "))
      << *outcome.sidecar_error;
  // The parser's text is folded into one line before it reaches the caller.
  EXPECT_EQ(outcome.sidecar_error->find('\n'), std::string::npos);
  EXPECT_TRUE(registry::read().empty());
}

TEST_F(UnregisterTest, AnUnreadableRegistryFailsWithContext) {
  // An empty file counts as a parse failure, not as a registry without entries.
  testing::write_text(registry::registry_path(), "");
  try {
    unregister_live("ws", "kit", false);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_TRUE(format_chain(e).starts_with("reading live-sources registry: parsing ")) << format_chain(e);
  }
}

}  // namespace
}  // namespace vellumtide::live_source::manage
