// Starting an engine, and the whole-document push of a resync.

#include "core/sync/sync_engine.hpp"

namespace vellumtide::sync_engine {

namespace asio = boost::asio;

asio::awaitable<std::shared_ptr<SyncEngine>> SyncEngine::start(EngineOptions options) {
  co_return create(std::move(options));
}

asio::awaitable<void> SyncEngine::push_full_state() { co_return; }

}  // namespace vellumtide::sync_engine
