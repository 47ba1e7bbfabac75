// Relay frames: the input is a sequence of text frames, one per line, fed
// to the pairing wait and, once paired, to the frame reader. Refusals are
// Error exceptions; anything else (a crash, a sanitizer report, another
// exception, a pairing step after a refusal) is a bug.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/sync/relay_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace relay = vellumtide::relay_client;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // The hello carries whatever run id and secret a grant held.
  std::string_view first = input.substr(0, input.find('\n'));
  std::string hello_text;
  try {
    hello_text = relay::hello_frame(first, input.substr(0, 16));
  } catch (const std::exception&) {
    // Not UTF-8: refused whole, nothing is sent.
  }
  if (!hello_text.empty()) {
    vellumtide::json::Json hello = vellumtide::json::parse_strict(hello_text);
    if (hello.size() != 4 || hello["type"] != "hello" || hello["role"] != "serve")
      std::abort();
  }

  bool paired = false;
  while (!input.empty()) {
    std::size_t end = input.find('\n');
    std::string_view frame = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    try {
      if (paired)
        relay::parse_frame(frame);
      else
        paired = relay::read_pairing_frame(frame) == relay::PairingStep::Paired;
    } catch (const vellumtide::Error& e) {
      if (!paired && std::string_view(e.what()).rfind("relay refused folder serve: ", 0) != 0)
        std::abort();
      if (!paired)
        return 0;  // a refusal ends the wait
    }
  }
  return 0;
}
