#pragma once
// Every read of the time goes through a Clock, so tests can fix it. Engines
// take a `Clock&`; production code passes `system_clock()`.

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vellumtide {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime now() const = 0;
  virtual MonoTime monotonic() const = 0;

  // Milliseconds since the Unix epoch.
  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override { return std::chrono::system_clock::now(); }
  MonoTime monotonic() const override { return std::chrono::steady_clock::now(); }
};

// The process's real clock.
Clock& system_clock();

// A clock that moves only when told; safe to read and advance from any thread.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(WallTime wall = WallTime{std::chrono::milliseconds{1'700'000'000'000}}) : wall_(wall) {}

  WallTime now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  MonoTime monotonic() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void set(WallTime wall) {
    std::lock_guard lock(mutex_);
    wall_ = wall;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(by);
    mono_ += by;
  }

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  MonoTime mono_{};
};

}  // namespace vellumtide
