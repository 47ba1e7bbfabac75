#pragma once
// Waiting for something another thread does, without sleeping a fixed time.

#include <chrono>
#include <thread>

namespace vellumtide::testing {

// Polls `done` every millisecond until it holds or `limit` has passed;
// returns its last answer. The default is long: it only costs a test that
// fails, and a machine busy with the rest of the suite can take seconds to
// deliver a file event.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vellumtide::testing
