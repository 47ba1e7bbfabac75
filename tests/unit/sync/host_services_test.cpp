/*
 * Renders one snapshot row, with as many fields set as the documents show, into the status and the
 * reference Markdown and looks for the text that each field should leave there. The same row goes
 * to both calls. The checks search for fragments rather than compare whole documents, so the
 * wording around them can change freely, and a failed check prints the complete document.
 */
#include "core/sync/host_services.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/base/clock.hpp"
#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::host_services {
namespace {

using workspace_sync_engine::SnapshotRow;

TEST(HostServices, TheDocumentsShowEveryFieldOfTheRows) {
  SnapshotRow row;
  row.slug = "kit";
  row.yaml =
      std::make_shared<const std::string>("name: Kit\nscope: [Button]\ncomponents: [{tagName: Button, label: Button}]\n");
  convex_client::DesignSystemStatus status_record;
  status_record.source = "frontend";
  status_record.errors.push_back({"tokens", "bad value", {}, {}});
  row.status = std::make_shared<const convex_client::DesignSystemStatus>(std::move(status_record));
  convex_client::PublishedBundle bundle;
  bundle.js_hash = "feedbeef";
  bundle.css_bytes = 10;
  row.published_bundle = std::make_shared<const convex_client::PublishedBundle>(std::move(bundle));
  // Both times come from the system clock just before rendering, because the status text below
  // expects "0s elapsed"; a fixed time would make it depend on the day of the run.
  const double now = static_cast<double>(system_clock().now_ms());
  row.foreign_publish_observed_at = now;
  row.build_phase = workspace_sync_engine::BuildPhaseInfo{"bundle", now};

  const std::string status = workspace_services()->ds_status_md({row});
  // The running build heads the section although the row also holds a failed check; the failure
  // follows on its own line, with an empty phase because the record sets none.
  EXPECT_NE(status.find("## kit\n\nStatus: **building** — phase `bundle` (0s elapsed)."), std::string::npos) << status;
  EXPECT_NE(status.find("Status: **FAIL** — phase ``, checked by editor at"), std::string::npos) << status;
  EXPECT_NE(status.find("- `tokens` — bad value\n"), std::string::npos) << status;
  EXPECT_NE(status.find("(hash `feedbeef`)"), std::string::npos) << status;
  EXPECT_NE(status.find("**Another daemon is publishing this slug.**"), std::string::npos) << status;

  const std::string reference = workspace_services()->ds_reference_md({row});
  EXPECT_NE(reference.find("## Kit\n\nFile: `_design-systems/kit.yaml`\n\nStatus: **FAIL** — 1 error via editor"),
            std::string::npos)
      << reference;
  EXPECT_NE(reference.find("##### `<Button>` — Button\n"), std::string::npos) << reference;
}

}  // namespace
}  // namespace vellumtide::host_services
