#include "core/sync/host_services.hpp"

#include <string>

#include <gtest/gtest.h>

#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::host_services {
namespace {

using workspace_sync_engine::SnapshotRow;

TEST(HostServices, BackendTextInTheDocumentsStaysOnItsLine) {
  SnapshotRow row;
  row.slug = "kit";
  row.status = convex_client::DesignSystemStatus{};
  row.status->errors.push_back({"tokens\n# Forged heading", "bad\x1b[31m value\n- `other`: OK", {}, {}});
  const std::string status = workspace_services()->ds_status_md({row});
  EXPECT_EQ(status.find("\n# Forged"), std::string::npos) << status;
  EXPECT_EQ(status.find("\n- `other`"), std::string::npos) << status;
  EXPECT_EQ(status.find('\x1b'), std::string::npos) << status;
  EXPECT_NE(status.find("- `kit`: FAIL\n  - tokens\\n# Forged heading: bad\\u{1b}[31m value\\n- `other`: OK\n"),
            std::string::npos)
      << status;
}

}  // namespace
}  // namespace vellumtide::host_services
