// Cost of the script-file fast path: the digest of a 15 MB script
// (`bundle_tmp_path`) and `ensure_embedded_bundle` when the file exists.
// Prints JSON.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/node/embedded_node.hpp"
#include "core/runtime/runtime.hpp"

namespace {

template <class Fn>
double mean_ms(int rounds, Fn&& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main() {
  using namespace vellumtide;
  std::string text(15u << 20, 'x');
  for (std::size_t i = 0; i < text.size(); i += 61)
    text[i] = static_cast<char>('a' + i % 26);
  runtime::Runtime rt(2);
  auto path = rt.block_on(embedded_node::ensure_embedded_bundle("bench", text));  // first write
  const int rounds = 20;
  double digest = mean_ms(rounds, [&] { (void)embedded_node::bundle_tmp_path("bench", text); });
  double fast = mean_ms(rounds, [&] { (void)rt.block_on(embedded_node::ensure_embedded_bundle("bench", text)); });
  std::printf("{\"script_bytes\": %zu, \"bundle_tmp_path_ms\": %.3f, \"ensure_embedded_bundle_fast_path_ms\": %.3f}\n",
              text.size(), digest, fast);
  std::filesystem::remove(path);
  return 0;
}
