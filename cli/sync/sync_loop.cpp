/*
 * Turns operating-system signals into something a coroutine can await, and repeats a pass until
 * such a signal ends the loop. A background task in the listener's TaskGroup waits on the signal
 * set and puts a token into a one-slot channel; `interrupted` drains that channel and then waits
 * for a fresh token, and the loop races this wait against the timer. The task holds the state by
 * shared_ptr, so the state outlives whichever side goes first.
 */
#include "cli/sync/sync_loop.hpp"

#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/sleep.hpp"
#include "core/runtime/task_group.hpp"
#include "cli/sync/sync_log.hpp"

namespace vellumtide::cli {

namespace asio = boost::asio;

struct InterruptListener::State {
  State(asio::any_io_executor executor) : signals(executor), heard(executor, 1) {}
  asio::signal_set signals;
  // Holds at most one signal heard while nobody waited; cleared before each
  // wait.
  runtime::Channel<std::monostate> heard;
  std::atomic<std::size_t> received{0};
  bool installed = false;
};

namespace {

asio::awaitable<void> listen(std::shared_ptr<InterruptListener::State> state) {
  for (;;) {
    auto [error, number] = co_await state->signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)number;
    if (error)
      co_return;  // cancelled: the listener goes
    // try_send does not wait. With nobody receiving, two quick signals leave one token in the
    // slot, while the count below rises by two.
    state->heard.try_send(boost::system::error_code{}, std::monostate{});
    ++state->received;
  }
}

}  // namespace

InterruptListener::InterruptListener(asio::any_io_executor executor, std::span<const int> signals)
    : state_(std::make_shared<State>(executor)), listener_(std::make_unique<runtime::TaskGroup>(executor)) {
  boost::system::error_code error;
  for (int signal : signals) {
    state_->signals.add(signal, error);
    if (error) {
      sync_log()->error("listening for Ctrl-C failed: {} — shutting down", error.message());
      // Leaving `installed` false makes `interrupted` return at once, which a loop racing on it
      // takes as a request to stop.
      return;
    }
  }
  state_->installed = true;
  listener_->spawn(listen(state_));
}

InterruptListener::~InterruptListener() = default;

bool InterruptListener::installed() const { return state_->installed; }

std::size_t InterruptListener::received() const { return state_->received; }

asio::awaitable<void> InterruptListener::interrupted() {
  if (!state_->installed)
    co_return;
  // A press while nobody listened is not kept.
  while (state_->heard.try_receive([](boost::system::error_code, std::monostate) {})) {
  }
  co_await state_->heard.async_receive(asio::use_awaitable);
}

asio::awaitable<void> run_until_interrupted(InterruptListener& interrupts, GridTimer& timer,
                                            std::function<asio::awaitable<void>()> pass) {
  for (;;) {
    auto woke = co_await runtime::race(interrupts.interrupted(), timer.tick());
    // Index 0 is the interrupt, following the argument order of the race.
    if (woke.index() == 0)
      co_return;
    try {
      co_await pass();
    } catch (const std::exception& e) {
      sync_log()->error("reconcile pass failed: {}", format_chain(e));
    }
  }
}

}  // namespace vellumtide::cli
