// Readers and writers on one document from several threads at once, with an
// update observer feeding a second document. Built with ThreadSanitizer; any
// race report fails the test.

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/value.hpp"

using namespace vellumtide::ycrdt;

// Two writers and three readers share one document. The observer copies each committed update into
// a queue, and once every thread has ended the queue is replayed into a second document whose JSON
// must match the first.
int main() {
  Doc doc;
  std::mutex queue_mutex;
  std::vector<Bytes> queue;
  std::atomic<int> notified{0};
  // Both writers' commits end up here, so the queue has a mutex of its own. The queue's order is
  // also the replay order below.
  doc.observe_update_v1([&](const Origin&, const Bytes& update) {
    std::lock_guard lock(queue_mutex);
    queue.push_back(update);
    ++notified;
  });
  // The roots are made after the observer is attached, and the final count leaves no room for
  // them: creating a root must not be reported as an update.
  auto text = doc.get_or_create_text("code");
  auto array = doc.get_or_create_array("states");
  auto meta = doc.get_or_create_map("meta");

  constexpr int writes_per_thread = 300;
  std::atomic<bool> writers_done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < writes_per_thread; ++i) {
        auto txn = doc.write(std::string("vt-local"));
        // The length is read in the transaction that inserts, so the index cannot go stale between
        // the two calls.
        text.insert(txn, text.len(txn) / 2, w == 0 ? "ab" : "😀");
        if (i % 10 == 0) {
          PrelimMap state;
          state.entries.emplace_back("id", std::to_string(i));
          state.entries.emplace_back("code", PrelimText{"x"});
          array.push_back(txn, Prelim(std::move(state)));
        }
        // Removing two units at index 1 needs at least three; the guard skips it while the text is
        // still short.
        if (i % 7 == 0 && text.len(txn) > 4)
          text.remove_range(txn, 1, 2);
        meta.insert(txn, "w" + std::to_string(w), static_cast<double>(i));
      }
    });
  }
  std::atomic<long> reads{0};
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (!writers_done) {
        auto txn = doc.read();
        (void)text.get_string(txn);
        (void)array.len(txn);
        (void)meta.get(txn, "w0");
        (void)encode_state_vector(txn);
        ++reads;
      }
    });
  }
  // The writers were started first and sit at indexes 0 and 1. They must be joined before the flag
  // is set; a reader joined earlier would loop for ever.
  threads[0].join();
  threads[1].join();
  writers_done = true;
  for (std::size_t i = 2; i < threads.size(); ++i)
    threads[i].join();

  // Every committed update, replayed into a second document, rebuilds it.
  Doc copy;
  {
    auto txn = copy.write(std::string("vt-remote"));
    // No lock is needed here: the writers have ended, so nothing appends to the queue any more.
    for (const auto& u : queue)
      txn.apply_update(u);
  }
  std::string a, b;
  {
    auto txn = doc.read();
    a = roots_to_json(txn);
  }
  {
    auto txn = copy.read();
    b = roots_to_json(txn);
  }
  // One update per write transaction is expected: 2 writers times 300 rounds makes 600, however
  // many edits each transaction held.
  if (a != b || notified != 2 * writes_per_thread) {
    std::fprintf(stderr, "replica differs or missed updates (%d notified)\n", notified.load());
    return 1;
  }
  std::printf("ok: %d updates, %ld reads\n", notified.load(), reads.load());
  return 0;
}
