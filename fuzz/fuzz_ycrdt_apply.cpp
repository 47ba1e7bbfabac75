// Applying outside updates to a document: whatever decodes must either be
// integrated or be refused with an error, never crash or corrupt the
// document (its state must still encode and load again). A refused update
// must leave the document as it was and notify no observer.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellumtide::ycrdt;
  Doc doc(DocOptions{.client_id = 1});
  {
    // Some content of our own for the update to refer to.
    auto txn = doc.write();
    auto t = txn.get_or_create_text("t");
    t.insert(txn, 0, "hello 😀 world");
    t.remove_range(txn, 2, 3);
    PrelimMap state;
    state.entries.emplace_back("code", PrelimText{"abc"});
    txn.get_or_create_array("a").push_back(txn, Prelim(std::move(state)));
  }
  std::size_t notified = 0;
  doc.observe_update_v1([&](const Origin&, const Bytes&) { ++notified; });
  auto state_of = [&] {
    auto txn = doc.read();
    return encode_state_as_update(txn);
  };
  // The input may hold two updates: apply both halves too, in both orders.
  const std::span<const std::uint8_t> bytes(data, size);
  const std::size_t half = size / 2;
  for (auto part : {bytes, bytes.subspan(half), bytes.first(half), bytes}) {
    const Bytes before = state_of();
    const std::size_t notified_before = notified;
    try {
      auto txn = doc.write(std::string("remote"));
      txn.apply_update(part);
    } catch (const Error&) {
      if (state_of() != before || notified != notified_before)
        __builtin_trap();  // a refused update changed the document
    }
  }
  auto txn = doc.read();
  const Bytes state = encode_state_as_update(txn);
  (void)roots_to_json(txn);
  Doc copy;
  auto w = copy.write();
  w.apply_update(state);  // our own export must always load
  return 0;
}
