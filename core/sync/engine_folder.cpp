// The engine's folder side: the folder write, the catch-all rescan, the
// disk writer and rescan loops, and the parse-status task.

#include "core/sync/sync_engine.hpp"

namespace vellumtide::sync_engine {

namespace asio = boost::asio;

void SyncEngine::write_to_disk() {}

void SyncEngine::rescan_disk_inner(bool /*warn_if_changed*/) {}

asio::awaitable<void> SyncEngine::disk_writer(std::shared_ptr<SyncEngine> /*engine*/) { co_return; }

asio::awaitable<void> SyncEngine::rescan_loop(std::shared_ptr<SyncEngine> /*engine*/) { co_return; }

asio::awaitable<void> SyncEngine::parse_status_task(std::shared_ptr<SyncEngine> /*engine*/) { co_return; }

asio::awaitable<void> push_parse_results_to_convex(const convex_client::ConvexHttpClient& /*client*/,
                                                   const std::string& /*project_id*/,
                                                   const std::vector<state_status::StateValidationResult>& /*results*/,
                                                   ReportedParse& /*reported*/) {
  co_return;
}

}  // namespace vellumtide::sync_engine
