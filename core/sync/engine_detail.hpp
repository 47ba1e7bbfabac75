#pragma once
// Helpers shared by the engine's own translation units (sync_engine.cpp and
// the engine_*.cpp files); nothing outside the engine includes this.

#include <cstdint>
#include <exception>

#include <boost/asio/awaitable.hpp>

#include "core/base/clock.hpp"
#include "core/base/logging.hpp"
#include "core/sync/sync_engine.hpp"

namespace vellumtide::sync_engine::detail {

logging::Logger& log();

// The task is being stopped: its wait, or a call it made, was cancelled.
// Callers wrap errors in context, so the whole chain is looked at.
bool is_cancelled(const std::exception& error);

// Runs a task's body; the engine's stop (a cancellation) ends it quietly.
boost::asio::awaitable<void> until_stopped(boost::asio::awaitable<void> body);

// Wall-clock epoch ms; 0 when the clock reads before the epoch.
std::uint64_t epoch_ms(const Clock& clock);

// Waits for a wake-up. A cancelled receive throws operation_aborted like
// every other cancelled wait; a closed channel throws its own error.
boost::asio::awaitable<void> receive_wake(WakeChannel& channel);

// Takes every wake-up already waiting, without waiting for more.
void drain(WakeChannel& channel);

}  // namespace vellumtide::sync_engine::detail
