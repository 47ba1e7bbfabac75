#pragma once
// Helpers shared by the workspace engine's own translation units; nothing
// outside the engine includes this.

#include <exception>
#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/base/logging.hpp"
#include "core/runtime/race.hpp"

#include "core/sync/workspace_sync_engine.hpp"

namespace vellumtide::workspace_sync_engine::detail {

logging::Logger& log();

// The awaiting task was cancelled (its wait threw operation_aborted).
bool is_cancelled(const std::exception& error);

// Runs the work unless the cell's stop request comes first; then the work is
// cancelled at its current wait and nothing is returned.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_cancelled(boost::asio::awaitable<T> work, CancelCell& cancel) {
  if (cancel.requested())
    co_return std::nullopt;
  auto result = co_await runtime::race(std::move(work), cancel.wait());
  if (result.index() == 1)
    co_return std::nullopt;
  co_return std::move(std::get<0>(result));
}

// The same for work without a result: true when it ran to its end.
inline boost::asio::awaitable<bool> unless_cancelled(boost::asio::awaitable<void> work, CancelCell& cancel) {
  if (cancel.requested())
    co_return false;
  auto result = co_await runtime::race(std::move(work), cancel.wait());
  co_return result.index() == 0;
}

}  // namespace vellumtide::workspace_sync_engine::detail

namespace vellumtide::workspace_sync_engine {

// One validation's or build's cell from `enlist_work`, given back when the
// work ends however it ends.
class WorkLease {
 public:
  explicit WorkLease(WorkspaceSyncEngine& engine) : engine_(engine), cell_(engine.enlist_work()) {}
  ~WorkLease() { engine_.discharge(cell_); }
  WorkLease(const WorkLease&) = delete;
  WorkLease& operator=(const WorkLease&) = delete;
  CancelCell& cell() const { return *cell_; }

 private:
  WorkspaceSyncEngine& engine_;
  std::shared_ptr<CancelCell> cell_;
};

}  // namespace vellumtide::workspace_sync_engine
