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
  // Waking is left out when nobody waits: most transactions meet no other,
  // and a notification costs as much as the rest of a small one's locking.
  // A waiter counts itself under the lock before it sleeps, so none is missed.
  void unlock() {
    bool wake_writer = false;
    bool wake_readers = false;
    {
      std::lock_guard l(m_);
      writer_active_ = false;
      wake_writer = writers_waiting_ > 0;
      wake_readers = readers_waiting_ > 0;
    }
    if (wake_writer)
      writer_cv_.notify_one();
    if (wake_readers)
      reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock l(m_);
    ++readers_waiting_;
    reader_cv_.wait(l, [&] { return !writer_active_ && writers_waiting_ == 0; });
    --readers_waiting_;
    ++readers_;
  }
  void unlock_shared() {
    bool wake_writer = false;
    {
      std::lock_guard l(m_);
      wake_writer = --readers_ == 0 && writers_waiting_ > 0;
    }
    if (wake_writer)
      writer_cv_.notify_one();
  }

 private:
  std::mutex m_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  int readers_ = 0;
  int readers_waiting_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace vellumtide::ycrdt
