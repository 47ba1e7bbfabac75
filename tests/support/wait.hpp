#pragma once
// Waiting for something another thread does, without sleeping a fixed time.

#include <chrono>
#include <thread>

namespace vellumtide::testing {

// Polls `done` every millisecond until it holds or `limit` has passed;
// returns its last answer.
template <class Pred>
bool eventually(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vellumtide::testing
