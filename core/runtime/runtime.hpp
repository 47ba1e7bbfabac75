#pragma once
// The runtime: one io_context per process, run by a small thread pool.
// Every engine loop, command and background task is a coroutine spawned on
// it. Blocking work goes to the separate blocking pool (blocking.hpp).

#include <cstddef>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

namespace vellumtide::runtime {

namespace asio = boost::asio;

class Runtime {
 public:
  // threads == 0: one per CPU, at least two.
  explicit Runtime(std::size_t threads = 0);
  // Stops the io_context and joins its threads; tasks still running are
  // abandoned, so hosts stop their engines first.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::io_context& io_context() { return io_; }

  // Runs a coroutine on its own strand and waits for it from a thread that
  // is not one of the runtime's. Rethrows what the coroutine throws.
  template <class T>
  T block_on(asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vellumtide::runtime
