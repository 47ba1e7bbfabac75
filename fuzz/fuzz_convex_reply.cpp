// The backend client's readers of reply data: JWT expiry, error data,
// `$bytes` values and sign-in replies. Refusals are Error exceptions;
// anything else (a crash, a sanitizer report, another exception) is a bug.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/backend/convex_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cc = vellumtide::convex_client;
  using vellumtide::json::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  cc::jwt_exp_seconds(text);

  Json value;
  try {
    value = vellumtide::json::parse_strict(text);
  } catch (const vellumtide::Error&) {
    return 0;
  }
  // An empty code or message legitimately maps to an empty text, so only
  // crash-freedom is checked here.
  cc::app_error_message(value);
  try {
    std::string bytes = cc::ConvexHttpClient::decode_bytes(value);
    // Canonical base64: what decodes re-encodes to the same text.
    if (cc::ConvexHttpClient::encode_bytes(bytes)["$bytes"] != value["$bytes"])
      __builtin_trap();
  } catch (const vellumtide::Error&) {
  }
  try {
    cc::read_sign_in_result(value);
  } catch (const vellumtide::Error&) {
  }
  return 0;
}
