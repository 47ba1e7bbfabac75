// Writes one embedded script file from its own process and prints the path:
// the cross-process side of the script-file race test.
//   embedded_script_helper <name> <size>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/node/embedded_node.hpp"
#include "core/runtime/runtime.hpp"

int main(int argc, char** argv) {
  if (argc != 3)
    return 2;
  std::string text(std::strtoul(argv[2], nullptr, 10), 'x');
  for (std::size_t i = 0; i < text.size(); i += 97)
    text[i] = static_cast<char>('a' + i % 26);
  vellumtide::runtime::Runtime rt(2);
  try {
    auto path = rt.block_on(vellumtide::embedded_node::ensure_embedded_bundle(argv[1], text));
    std::printf("%s\n", path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
