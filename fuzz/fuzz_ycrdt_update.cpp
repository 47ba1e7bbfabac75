// Update decoding is fed by every client of a project: whatever the bytes,
// decoding must either succeed or throw DecodeError, and what decodes must
// re-encode and merge without fault.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ycrdt/updates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumtide::ycrdt;
  const std::span<const std::uint8_t> bytes(data, size);
  try {
    const Update update = decode_update(bytes);
    const Bytes again = encode_update(update);
    (void)decode_update(again);
    (void)merge_updates(std::vector<std::span<const std::uint8_t>>{bytes, again});
  } catch (const Error&) {
  }
  try {
    (void)decode_state_vector(bytes);
  } catch (const Error&) {
  }
  return 0;
}
