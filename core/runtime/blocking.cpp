#include "core/runtime/blocking.hpp"

#include <boost/asio/thread_pool.hpp>

namespace vellumtide::runtime {

asio::any_io_executor blocking_executor() {
  // Sized for waits, not for CPU work: lock-file and child-process waits
  // park a thread each. Never destroyed, so work finishing during exit is safe.
  static auto* pool = new asio::thread_pool(32);
  return pool->get_executor();
}

}  // namespace vellumtide::runtime
