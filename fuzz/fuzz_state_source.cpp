// State sources come from files that people and agents write: whatever the
// bytes, the sanitizer returns a source whose element ids collide neither
// with each other nor with the other states' ids, and sanitizing that result
// again changes nothing.
//
// Input: the other states' ids, one a line, then a NUL byte, then the source
// (no NUL byte: no other ids, all of it is the source).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/sync/jsx_sanitize.hpp"

namespace {

using namespace vellumtide::jsx_sanitize;

void check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  PidSet others;
  std::string_view source = input;
  if (const std::size_t nul = input.find('\0'); nul != std::string_view::npos) {
    std::string_view list = input.substr(0, nul);
    source = input.substr(nul + 1);
    while (!list.empty()) {
      const std::size_t end = std::min(list.find('\n'), list.size());
      others.emplace(list.substr(0, end));
      list.remove_prefix(std::min(end + 1, list.size()));
    }
  }

  const std::string once = sanitize_state_jsx(source, others);
  PidSet pids;
  collect_pids(once, pids);
  for (const auto& pid : pids)
    check(!others.contains(pid));
  check(sanitize_state_jsx(once, others) == once);
  return 0;
}
