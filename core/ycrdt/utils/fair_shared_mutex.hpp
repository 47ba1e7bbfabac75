#pragma once
// A reader/writer lock that lets a waiting writer in before new readers.
// glibc's rwlock prefers readers, so a steady stream of short read
// transactions could keep a write transaction waiting for ever.

#include <condition_variable>
#include <mutex>

namespace vellumtide::ycrdt {

class FairSharedMutex {
 public:
  void lock() {
    std::unique_lock l(m_);
    ++writers_waiting_;
    writer_cv_.wait(l, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  bool try_lock() {
    std::lock_guard l(m_);
    if (writer_active_ || readers_ > 0)
      return false;
    writer_active_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(m_);
      writer_active_ = false;
    }
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    reader_cv_.wait(l, [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard l(m_);
      last = --readers_ == 0;
    }
    if (last)
      writer_cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace vellumtide::ycrdt
