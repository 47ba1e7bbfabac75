#pragma once
// A counting semaphore with FIFO fairness: a waiter is never overtaken by a
// later one, even one asking for fewer permits. Permits are RAII values.
// Safe from any thread.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace vellumtide::runtime {

namespace detail {
struct Waiter;
}

class Semaphore {
 public:
  // Returns its permits to the semaphore when destroyed; a move empties the
  // source. The semaphore must outlive its permits.
  class Permit {
   public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    std::size_t count() const { return count_; }
    void release();

   private:
    friend class Semaphore;
    Permit(Semaphore* owner, std::size_t count) : owner_(owner), count_(count) {}
    Semaphore* owner_ = nullptr;
    std::size_t count_ = 0;
  };

  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in line for `count` permits; throws operation_aborted when the
  // waiting task is cancelled (and then holds nothing).
  boost::asio::awaitable<Permit> acquire(std::size_t count = 1);
  std::optional<Permit> try_acquire(std::size_t count = 1);

  std::size_t available() const;
  void add_permits(std::size_t count);

 private:
  void release(std::size_t count);

  mutable std::mutex mutex_;
  std::size_t available_;
  std::list<std::shared_ptr<detail::Waiter>> waiters_;
};

}  // namespace vellumtide::runtime
