// The per-user state files are read by one program after the other program
// (or an older or newer version of it, or a crash) wrote them: whatever the
// bytes, each reader either returns a record or throws Error, and what it
// returns is written back to text that reads as the same record.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/state/auth.hpp"
#include "core/state/daemon_status.hpp"
#include "core/base/error.hpp"
#include "core/state/folder_sources.hpp"

namespace {

using namespace vellumtide;

// JSON numbers too large for a double read as infinity and are written back
// as null, so those records are exempt from the round trip.
bool finite(const std::optional<double>& value) { return !value || std::isfinite(*value); }

void check(bool ok) {
  if (!ok)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto record = auth::parse_stored_auth(text);
    if (finite(record.expired_at_ms))
      check(auth::parse_stored_auth(auth::serialize(record)) == record);
  } catch (const Error&) {
  }
  try {
    auto status = daemon_status::parse(text);
    if (finite(status.last_sync_at_ms))
      check(daemon_status::parse(daemon_status::serialize(status)) == status);
  } catch (const Error&) {
  }
  try {
    auto entries = folder_sources::parse(text);
    check(folder_sources::parse(folder_sources::serialize(entries)) == entries);
  } catch (const Error&) {
  }
  return 0;
}
