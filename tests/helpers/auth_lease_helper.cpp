// Started by the token-lease tests as a second process. Modes:
//   acquire-tray | acquire-cli   take that store's lease, write the time it
//                                was granted to OUT, then drop it
//   hold-tray                    take the Tray lease, write the time to OUT
//                                and keep the lease until killed
//   mark-expired                 mark the current (never selected) store's
//                                session expired, then write the time to OUT
// Before it starts, it writes OUT.started. Times are CLOCK_MONOTONIC
// nanoseconds, comparable across processes.

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include "core/state/auth.hpp"
#include "core/state/auth_lock.hpp"
#include "core/base/error.hpp"

namespace {

long long monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

bool report(const char* path, long long value) {
  std::ofstream out(std::string(path) + ".part");
  out << value;
  out.close();
  // Renamed into place so the test never reads a half-written number.
  return out && std::rename((std::string(path) + ".part").c_str(), path) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vellumtide;
  if (argc != 3) {
    std::fprintf(stderr, "usage: auth_lease_helper acquire-tray|acquire-cli|hold-tray|mark-expired OUT\n");
    return 2;
  }
  std::string mode = argv[1];
  if (!report((std::string(argv[2]) + ".started").c_str(), monotonic_ns()))
    return 4;
  try {
    if (mode == "acquire-tray" || mode == "acquire-cli") {
      auto lease = auth_lock::acquire(mode == "acquire-cli" ? auth::Store::Cli : auth::Store::Tray);
      if (!lease)
        return 3;
      return report(argv[2], monotonic_ns()) ? 0 : 4;
    }
    if (mode == "hold-tray") {
      auto lease = auth_lock::acquire(auth::Store::Tray);
      if (!lease || !report(argv[2], monotonic_ns()))
        return 3;
      for (;;)
        ::pause();
    }
    if (mode == "mark-expired") {
      auth::mark_expired();
      return report(argv[2], monotonic_ns()) ? 0 : 4;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "auth_lease_helper: %s\n", format_chain(e).c_str());
    return 5;
  }
  return 2;
}
