// Started by the live-source registry tests as one of several concurrent
// writers: `live_registry_helper registry WS COUNT` upserts the pairs
// (WS, s0) … (WS, s{COUNT-1}) into the registry of $HOME;
// `live_registry_helper sidecar ROOT WS COUNT` does the same into ROOT's
// record. Exits 0 when every upsert returned, 1 with the error otherwise.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "core/base/error.hpp"
#include "core/live_source/registry.hpp"
#include "core/live_source/sidecar.hpp"

namespace ls = vellumtide::live_source;

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "registry" && argc == 4) {
      for (int i = 0, n = std::atoi(argv[3]); i < n; ++i)
        ls::registry::upsert({argv[2], "s" + std::to_string(i), "/repo/" + std::to_string(i)});
      return 0;
    }
    if (mode == "sidecar" && argc == 5) {
      for (int i = 0, n = std::atoi(argv[4]); i < n; ++i)
        ls::sidecar::upsert_entry(argv[2], argv[3], {.slug = "s" + std::to_string(i), .manifest_path = "m.yaml"});
      return 0;
    }
    std::fprintf(stderr, "usage: live_registry_helper registry WS COUNT | sidecar ROOT WS COUNT\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", vellumtide::format_chain(e).c_str());
    return 1;
  }
}
