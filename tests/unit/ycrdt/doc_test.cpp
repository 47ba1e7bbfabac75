// The document on its own: observers, failed and pending applies, reading
// values, garbage collection.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/utils/doc_state.hpp"
#include "core/ycrdt/value.hpp"
#include "tests/support/budget.hpp"

namespace vellumtide::ycrdt {
namespace {

struct Recorder {
  std::vector<std::pair<Origin, Bytes>> updates;
  explicit Recorder(Doc& doc) {
    doc.observe_update_v1([this](const Origin& origin, const Bytes& u) { updates.emplace_back(origin, u); });
  }
};

// Updates of a document made by `edit`, one per transaction.
template <class Edit>
std::vector<Bytes> updates_of(std::uint64_t client, Edit edit) {
  Doc doc(DocOptions{.client_id = client});
  Recorder rec(doc);
  edit(doc);
  std::vector<Bytes> out;
  for (auto& [origin, u] : rec.updates)
    out.push_back(u);
  return out;
}

std::string json_of(Doc& doc) {
  auto txn = doc.read();
  return roots_to_json(txn);
}

TEST(YcrdtDoc, ObserverSeesOnlyChangingTransactionsWithTheirOrigin) {
  const auto remote = updates_of(9, [](Doc& d) {
    auto txn = d.write();
    txn.get_or_create_map("meta").insert(txn, "name", "x");
  });
  Doc doc(DocOptions{.client_id = 1});
  Recorder rec(doc);
  doc.get_or_create_map("meta");  // root creation
  { auto txn = doc.read(); }
  { auto txn = doc.write(std::string("vt-local")); }  // nothing done
  {
    auto txn = doc.write(std::string("vt-local"));
    txn.get_or_create_text("t").insert(txn, 0, "hi");
  }
  {
    auto txn = doc.write(std::string("vt-remote"));
    txn.apply_update(remote[0]);
  }
  {
    auto txn = doc.write(std::string("vt-remote"));
    txn.apply_update(remote[0]);  // already known: no change
  }
  {
    auto txn = doc.write();
    txn.get_or_create_map("meta").remove(txn, "name");
  }
  ASSERT_EQ(rec.updates.size(), 3u);
  EXPECT_EQ(rec.updates[0].first, Origin("vt-local"));
  EXPECT_EQ(rec.updates[1].first, Origin("vt-remote"));
  EXPECT_EQ(rec.updates[1].second, remote[0]);
  EXPECT_EQ(rec.updates[2].first, std::nullopt);
  EXPECT_EQ(json_of(doc), R"({"meta":{},"t":"hi"})");
}

TEST(YcrdtDoc, FailedApplyChangesNothing) {
  Doc doc(DocOptions{.client_id = 1});
  {
    auto txn = doc.write();
    txn.get_or_create_text("t").insert(txn, 0, "keep");
  }
  Recorder rec(doc);
  // An item of client 5 whose origin is a later clock of client 5.
  Update bad;
  Block b;
  b.id = ID{5, 0};
  b.origin = ID{5, 3};
  b.content = ContentString{TextRun(u"x")};
  b.length = 1;
  bad.clients.push_back(ClientBlocks{5, {b}});
  const Bytes before = [&] {
    auto txn = doc.read();
    return encode_state_as_update(txn);
  }();
  {
    auto txn = doc.write(std::string("vt-remote"));
    EXPECT_THROW(txn.apply_update(encode_update(bad)), UpdateError);
    EXPECT_THROW(txn.apply_update(Bytes{1, 2, 3}), DecodeError);
    // The same behind a sound struct, and the refusal says what is wrong.
    Block first;
    first.id = ID{5, 0};
    first.set_parent(std::string("t"));
    first.content = ContentString{TextRun(u"y")};
    first.length = 1;
    b.id = ID{5, 1};
    b.right_origin = ID{5, 4};
    b.origin.reset();
    Update behind;
    behind.clients.push_back(ClientBlocks{5, {first, b}});
    try {
      txn.apply_update(encode_update(behind));
      ADD_FAILURE() << "applied";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "item 5:1 names a later clock of its own client as its right origin");
    }
  }
  auto txn = doc.read();
  EXPECT_EQ(encode_state_as_update(txn), before);
  EXPECT_TRUE(rec.updates.empty());
}

TEST(YcrdtDoc, OutOfOrderUpdatesWaitForTheirDependencies) {
  const auto updates = updates_of(7, [](Doc& d) {
    for (const char* piece : {"a", "b", "c"}) {
      auto txn = d.write();
      auto t = txn.get_or_create_text("t");
      t.insert(txn, t.len(txn), piece);
    }
    auto txn = d.write();
    txn.get_or_create_text("t").remove_range(txn, 0, 1);
  });
  ASSERT_EQ(updates.size(), 4u);
  Doc doc;
  for (int i : {3, 2, 1}) {
    auto txn = doc.write();
    txn.apply_update(updates[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(json_of(doc), "{}");
  {
    auto txn = doc.read();
    EXPECT_TRUE(state_vector(txn).empty());
  }
  {
    auto txn = doc.write();
    txn.apply_update(updates[0]);
  }
  EXPECT_EQ(json_of(doc), R"({"t":"bc"})");
  auto txn = doc.read();
  EXPECT_EQ(state_vector(txn), (StateVector{{7, 3}}));
}

// Structs that wait are kept as copies: every content kind, a named type and
// a map entry among them, comes through the wait as it would have arrived.
TEST(YcrdtDoc, WaitingStructsKeepTheirContent) {
  Update first;
  {
    Block b;
    b.id = ID{5, 0};
    b.length = 2;
    b.set_parent(std::string("t"));
    b.content = ContentString{TextRun(u"ab")};
    first.clients.push_back(ClientBlocks{5, {std::move(b)}});
  }
  Update second;
  {
    std::vector<Block> blocks;
    std::uint64_t clock = 0;
    auto add = [&](Content content) {
      Block& b = blocks.emplace_back();
      b.id = ID{6, clock};
      b.content = std::move(content);
      b.length = content_length(b.content);
      if (clock > 0)
        b.origin = ID{6, clock - 1};
      clock += b.length;
      return &b;
    };
    add(ContentString{TextRun(u"x")})->origin = ID{5, 1};  // waits for client 5
    add(ContentType(TypeRef::XmlElement, std::make_unique<const std::string>("para")));
    add(ContentJson({"1.5", R"("s")"}));
    Block* entry = add(ContentAny{AnyList(Any(std::string("a value longer than inline")))});
    entry->origin.reset();
    entry->set_parent(std::string("m"));
    entry->set_parent_sub("key");
    second.clients.push_back(ClientBlocks{6, std::move(blocks)});
  }
  const Bytes a = encode_update(first);
  const Bytes b = encode_update(second);
  Doc in_order;
  Doc waited;
  for (const auto& [doc, updates] : {std::pair{&in_order, std::vector{a, b}}, std::pair{&waited, std::vector{b, a}}})
    for (const Bytes& u : updates) {
      auto txn = doc->write();
      txn.apply_update(u);
    }
  EXPECT_EQ(json_of(waited), json_of(in_order));
  auto t1 = in_order.read();
  auto t2 = waited.read();
  EXPECT_EQ(encode_state_as_update(t2), encode_state_as_update(t1));
  EXPECT_EQ(state_vector(t2), (StateVector{{5, 2}, {6, 5}}));
}

// Clients in any order and one listed twice: the highest goes first and the
// last list of a client counts, as yjs reads an update.
TEST(YcrdtDoc, ClientsInAnyOrderAndListedTwice) {
  auto root_item = [](std::uint64_t client, const char16_t* text) {
    Block b;
    b.id = ID{client, 0};
    b.length = std::char_traits<char16_t>::length(text);
    b.set_parent(std::string("t"));
    b.content = ContentString{TextRun(text)};
    return ClientBlocks{client, {std::move(b)}};
  };
  Update u;
  u.clients.push_back(root_item(3, u"c"));
  u.clients.push_back(root_item(9, u"first"));
  u.clients.push_back(root_item(5, u"e"));
  u.clients.push_back(root_item(9, u"n"));
  Doc doc;
  {
    auto txn = doc.write();
    txn.apply_update(encode_update(u));
  }
  // Three inserts at the head, each after none: the lower client goes left.
  EXPECT_EQ(json_of(doc), R"({"t":"cen"})");
  auto txn = doc.read();
  EXPECT_EQ(state_vector(txn), (StateVector{{3, 1}, {5, 1}, {9, 1}}));
}

// Clients arriving out of id order, some in one transaction together: each
// transaction's update carries exactly the clients it moved, and the updates
// rebuild the document elsewhere.
TEST(YcrdtDoc, EachTransactionOfManyClientsEmitsTheClientsItMoved) {
  const std::vector<std::uint64_t> clients = {40, 7, 93, 12, 500, 3, 61, 8, 77, 2, 150, 33};
  Doc doc(DocOptions{.client_id = 1});
  Recorder rec(doc);
  std::vector<std::vector<std::uint64_t>> moved;  // per transaction
  for (std::size_t i = 0; i < clients.size();) {
    const std::size_t n = i % 3 == 0 ? 1 : 2;  // some transactions take two clients
    std::vector<std::uint64_t> batch;
    auto txn = doc.write();
    for (std::size_t k = 0; k < n && i < clients.size(); ++k, ++i) {
      Doc peer(DocOptions{.client_id = clients[i]});
      {
        auto ptxn = peer.write();
        ptxn.get_or_create_text("t").insert(ptxn, 0, std::to_string(clients[i]) + ";");
      }
      auto ptxn = peer.read();
      txn.apply_update(encode_state_as_update(ptxn));
      batch.push_back(clients[i]);
    }
    std::sort(batch.rbegin(), batch.rend());
    moved.push_back(batch);
  }
  ASSERT_EQ(rec.updates.size(), moved.size());
  Doc copy(DocOptions{.client_id = 2});
  for (std::size_t t = 0; t < moved.size(); ++t) {
    SCOPED_TRACE(t);
    std::vector<std::uint64_t> written;
    for (const auto& c : decode_update(rec.updates[t].second).clients)
      written.push_back(c.client);
    EXPECT_EQ(written, moved[t]);  // highest client first, as yjs writes them
    auto txn = copy.write();
    txn.apply_update(rec.updates[t].second);
  }
  EXPECT_EQ(json_of(copy), json_of(doc));
  auto txn = doc.read();
  auto copy_txn = copy.read();
  EXPECT_EQ(state_vector(copy_txn), state_vector(txn));
  EXPECT_EQ(state_vector(txn).size(), clients.size());
}

// Typing on after one's own text, where a peer's text now follows it: the
// new text names the peer's as its right neighbour, so the peer (with the
// lower client id, which wins ties) puts it in the same place.
TEST(YcrdtDoc, TypingBeforeAPeersTextStaysBeforeIt) {
  Doc mine(DocOptions{.client_id = 2});
  Doc peer(DocOptions{.client_id = 1});
  auto send = [](Doc& from, Doc& to) {
    Bytes state;
    {
      auto txn = from.read();
      state = encode_state_as_update(txn);
    }
    auto txn = to.write();
    txn.apply_update(state);
  };
  {
    auto txn = mine.write();
    txn.get_or_create_text("t").insert(txn, 0, "ab");
  }
  send(mine, peer);
  {
    auto txn = peer.write();
    txn.get_or_create_text("t").insert(txn, 2, "Y");
  }
  send(peer, mine);
  {
    auto txn = mine.write();
    txn.get_or_create_text("t").insert(txn, 2, "c");
  }
  send(mine, peer);
  EXPECT_EQ(json_of(mine), R"({"t":"abcY"})");
  EXPECT_EQ(json_of(peer), R"({"t":"abcY"})");
}

TEST(YcrdtDoc, ReadsEveryValueKind) {
  Doc doc;
  auto txn = doc.write();
  auto m = txn.get_or_create_map("m");
  m.insert(txn, "s", "text");
  m.insert(txn, "d", 390.0);
  m.insert(txn, "b", Any(true));
  m.insert(txn, "n", Any(Null{}));
  m.insert(txn, "u", Any(Undefined{}));
  m.insert(txn, "i", Any(BigInt{-5}));
  m.insert(txn, "buf", Any(Bytes{1, 2}));
  m.insert(txn, "arr", Any(AnyArray{1, "x"}));
  PrelimMap pm;
  pm.entries.emplace_back("code", PrelimText{"a😀"});
  m.insert(txn, "map", Prelim(std::move(pm)));
  m.insert(txn, "text", PrelimText{"t"});
  m.insert(txn, "list", PrelimArray{{1, 2}});

  EXPECT_EQ(m.get(txn, "s")->as<Any>(), Any("text"));
  EXPECT_EQ(m.get(txn, "d")->as<Any>(), Any(390.0));
  EXPECT_EQ(m.get(txn, "i")->as<Any>(), Any(BigInt{-5}));
  EXPECT_EQ(m.get(txn, "buf")->as<Any>(), Any(Bytes{1, 2}));
  EXPECT_TRUE(m.get(txn, "u")->as<Any>().is<Undefined>());
  EXPECT_FALSE(m.get(txn, "missing").has_value());
  const MapRef inner = m.get(txn, "map")->as<MapRef>();
  const TextRef code = inner.get(txn, "code")->as<TextRef>();
  EXPECT_EQ(code.get_string(txn), "a😀");
  EXPECT_EQ(code.len(txn), 3u);  // UTF-16 code units
  EXPECT_EQ(m.get(txn, "list")->as<ArrayRef>().len(txn), 2u);
  EXPECT_EQ(m.len(txn), 11u);
  EXPECT_EQ(m.to_json(txn),
            R"({"arr":[1,"x"],"b":true,"buf":{"0":1,"1":2},"d":390,"i":-5,"list":[1,2],"map":{"code":"a😀"},"n":null,"s":"text","text":"t"})");
}

TEST(YcrdtDoc, InsertInsideSurrogatePairReplacesBothHalves) {
  Doc doc;
  auto txn = doc.write();
  auto t = txn.get_or_create_text("t");
  t.insert(txn, 0, "a😀b");
  Doc other;
  auto t2 = other.write();
  t2.apply_update(encode_state_as_update(txn));
  auto tt = t2.get_or_create_text("t");
  tt.insert(t2, 2, "X");
  EXPECT_EQ(tt.get_string(t2), "a\xef\xbf\xbdX\xef\xbf\xbd" "b");
}

TEST(YcrdtDoc, DeletedTypesAreCollected) {
  Doc doc(DocOptions{.client_id = 3});
  {
    auto txn = doc.write();
    auto a = txn.get_or_create_array("states");
    PrelimMap state;
    state.entries.emplace_back("id", "s1");
    state.entries.emplace_back("code", PrelimText{"long source text"});
    a.push_back(txn, Prelim(std::move(state)));
  }
  {
    auto txn = doc.write();
    txn.get_or_create_array("states").remove_range(txn, 0, 1);
  }
  auto txn = doc.read();
  const Update u = decode_update(encode_state_as_update(txn));
  ASSERT_EQ(u.clients.size(), 1u);
  // The map item stays as deleted content, everything inside is one GC run.
  const auto& blocks = u.clients[0].blocks;
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ContentDeleted>(blocks[0].content));
  EXPECT_EQ(blocks[1].kind, BlockKind::Gc);
  EXPECT_EQ(blocks[1].length, 18u);
  EXPECT_EQ(roots_to_json(txn), R"({"states":[]})");
}

TEST(YcrdtDoc, OutOfRangeEditsThrowAndChangeNothing) {
  Doc doc;
  Recorder rec(doc);
  auto txn = doc.write();
  auto t = txn.get_or_create_text("t");
  EXPECT_THROW(t.insert(txn, 1, "x"), Error);
  EXPECT_THROW(t.remove_range(txn, 0, 1), Error);
  EXPECT_THROW(txn.get_or_create_array("a").remove_range(txn, 0, 1), Error);
  txn.commit();
  EXPECT_TRUE(rec.updates.empty());
}

// An update of `depth` arrays, each inside the one before (7 bytes a level).
Bytes deep_chain(std::uint64_t depth) {
  Update u;
  ClientBlocks cb{5, {}};
  for (std::uint64_t k = 0; k < depth; ++k) {
    Block b;
    b.id = ID{5, k};
    b.length = 1;
    b.set_parent(k == 0 ? ParentRef(std::string("r")) : ParentRef(ID{5, k - 1}));
    b.content = ContentType(TypeRef::Array);
    cb.blocks.push_back(std::move(b));
  }
  u.clients.push_back(std::move(cb));
  return encode_update(u);
}

TEST(YcrdtDoc, DeeplyNestedTypesLoadPrintDeleteAndCollect) {
  constexpr std::size_t depth = 100000;
  const Bytes chain = deep_chain(depth);
  EXPECT_LT(chain.size(), 8 * depth);
  Doc doc(DocOptions{.client_id = 1});
  Recorder rec(doc);
  {
    auto txn = doc.write();
    txn.apply_update(chain);
  }
  // (Compared as a condition: a failure would print a 200 kB text.)
  EXPECT_TRUE(json_of(doc) == R"({"r":)" + std::string(depth + 1, '[') + std::string(depth + 1, ']') + "}");
  Doc other(DocOptions{.client_id = 2});
  {
    auto txn = other.write();
    auto r = doc.read();
    txn.apply_update(encode_state_as_update(r));
  }
  {
    auto txn = doc.write();
    txn.get_or_create_array("r").remove_range(txn, 0, 1);
  }
  ASSERT_EQ(rec.updates.size(), 2u);
  {
    auto txn = other.write();
    txn.apply_update(rec.updates[1].second);
  }
  for (Doc* d : {&doc, &other}) {
    EXPECT_EQ(json_of(*d), R"({"r":[]})");
    auto txn = d->read();
    // The outer array stays as deleted content, all inside it is one GC run.
    EXPECT_EQ(txn.state().items.live(), 2u);
    const Update u = decode_update(encode_state_as_update(txn));
    ASSERT_EQ(u.clients.size(), 1u);
    ASSERT_EQ(u.clients[0].blocks.size(), 2u);
    EXPECT_EQ(u.clients[0].blocks[1].kind, BlockKind::Gc);
    EXPECT_EQ(u.clients[0].blocks[1].length, depth - 1);
  }
}

TEST(YcrdtDoc, NestedTransactionsThrowInsteadOfWaitingForThemselves) {
  Doc doc;
  {
    auto txn = doc.write();
    EXPECT_THROW((void)doc.read(), Error);
    EXPECT_THROW((void)doc.write(), Error);
    EXPECT_THROW((void)doc.get_or_create_map("m"), Error);
    EXPECT_THROW((void)doc.observe_update_v1([](const Origin&, const Bytes&) {}), Error);
    EXPECT_THROW(doc.unobserve_update_v1(1), Error);
  }
  {
    auto txn = doc.read();
    // A writer waiting in between would leave a second read waiting for ever.
    EXPECT_THROW((void)doc.read(), Error);
  }
  std::vector<std::string> seen;
  doc.observe_update_v1([&](const Origin&, const Bytes&) {
    seen.push_back("calls back");
    (void)doc.read();
  });
  doc.observe_update_v1([&](const Origin&, const Bytes&) { seen.push_back("second"); });
  {
    auto txn = doc.write();
    txn.get_or_create_text("t").insert(txn, 0, "x");
    try {
      txn.commit();
      ADD_FAILURE() << "the observer's error was not reported";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("observer must not call back"), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"calls back", "second"}));
  EXPECT_EQ(json_of(doc), R"({"t":"x"})");  // committed, and the lock is free again
}

// Threads sharing a document: readers never see a write half done, every
// write lands, and a steady stream of readers does not keep the writers
// waiting (each of these waits on a wake-up the lock must not miss).
TEST(YcrdtDoc, ReadersAndWritersOnManyThreadsAllGetTheirTurn) {
  Doc doc;
  const ArrayRef a = doc.get_or_create_array("a");
  constexpr int writers = 3;
  constexpr int writes = 400;
  std::atomic<bool> writing_done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&] {
      while (!writing_done.load()) {
        auto txn = doc.read();
        // Each write pushes two equal values: an odd length is a torn read.
        if (a.len(txn) % 2 != 0)
          ++torn;
      }
    });
  auto all_written = std::async(std::launch::async, [&] {
    std::vector<std::thread> ws;
    for (int w = 0; w < writers; ++w)
      ws.emplace_back([&, w] {
        for (int i = 0; i < writes; ++i) {
          auto txn = doc.write();
          a.push_back(txn, {Prelim(w), Prelim(w)});
        }
      });
    for (auto& t : ws)
      t.join();
  });
  const bool finished = all_written.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  writing_done = true;
  for (auto& t : threads)
    t.join();
  ASSERT_TRUE(finished) << "the writers were kept waiting";
  EXPECT_EQ(torn.load(), 0);
  auto txn = doc.read();
  EXPECT_EQ(a.len(txn), 2u * writers * writes);
}

TEST(YcrdtDoc, CommittedWriteTransactionRefusesUse) {
  Doc doc;
  auto txn = doc.write();
  auto t = txn.get_or_create_text("t");
  txn.commit();
  EXPECT_THROW(t.insert(txn, 0, "x"), Error);
  EXPECT_THROW(txn.apply_update(Bytes{0, 0}), Error);
  EXPECT_THROW((void)txn.get_or_create_map("m"), Error);
  txn.commit();  // a second commit does nothing
  WriteTxn moved = doc.write();
  WriteTxn into(std::move(moved));
  EXPECT_THROW(t.insert(moved, 0, "x"), Error);
  t.insert(into, 0, "x");
}

TEST(YcrdtDoc, RootOfAnotherKindThrows) {
  Doc doc;
  {
    auto txn = doc.write();
    txn.apply_update(updates_of(9, [](Doc& d) {
      auto w = d.write();
      w.get_or_create_map("remote").insert(w, "k", 1);
    })[0]);
  }
  doc.get_or_create_text("t");
  EXPECT_NO_THROW(doc.get_or_create_text("t"));
  EXPECT_THROW(doc.get_or_create_map("t"), Error);
  EXPECT_THROW(doc.get_or_create_array("t"), Error);
  // A root known only from an update takes the kind first asked for.
  EXPECT_NO_THROW(doc.get_or_create_map("remote"));
  EXPECT_THROW(doc.get_or_create_text("remote"), Error);
  EXPECT_EQ(json_of(doc), R"({"remote":{"k":1},"t":""})");
}

// All the work a document's writers counted (see WorkCounts).
std::uint64_t work_of(const Txn& txn) {
  const WorkCounts& w = txn.state().work;
  return w.struct_visits + w.splits + w.index_walks + w.delete_ranges + w.merges;
}

// How many times more work `run(4 * n)` counts than `run(n)`: about 4 for
// linear work, 16 for quadratic. Counts, unlike times, are the same on every
// run however loaded the machine is.
template <class Run>
double work_growth_of(Run&& run, std::size_t n) {
  return static_cast<double>(run(4 * n)) / static_cast<double>(std::max<std::uint64_t>(run(n), 1));
}

// Hostile but valid updates must cost work linear in their size.
TEST(YcrdtDoc, OverlappingDeletesAndManyWaitingClientsApplyInLinearTime) {
  // n one-character items of client 5, then a delete set of n ranges that
  // all overlap: [k, n) for every k.
  auto overlapping_deletes = [](std::size_t n) -> std::uint64_t {
    Update items;
    ClientBlocks cb{5, {}};
    for (std::uint64_t k = 0; k < n; ++k) {
      Block b;
      b.id = ID{5, k};
      b.length = 1;
      if (k == 0)
        b.set_parent(std::string("t"));
      else
        b.origin = ID{5, k - 1};
      b.content = ContentString{TextRun(u"x")};
      cb.blocks.push_back(std::move(b));
    }
    items.clients.push_back(std::move(cb));
    Update deletes;
    for (std::uint64_t k = 0; k < n; ++k)
      deletes.delete_set.add(5, k, n - k);
    deletes.delete_set.add(5, 2 * n, 1);  // not known yet: waits, and is tried again below
    Doc doc;
    auto txn = doc.write();
    txn.apply_update(encode_update(items));
    const std::uint64_t before = work_of(txn);
    txn.apply_update(encode_update(deletes));
    txn.apply_update(encode_update(deletes));
    const std::uint64_t work = work_of(txn) - before;
    EXPECT_EQ(txn.get_or_create_text("t").len(txn), 0u);
    EXPECT_GE(work, n) << "every item is deleted";
    return work;
  };
  EXPECT_LT(work_growth_of(overlapping_deletes, 2500), 8.0) << "quadratic in the ranges";

  // n clients whose first struct starts past what the document knows: all
  // of them wait.
  auto waiting_clients = [](std::size_t n) -> std::uint64_t {
    Update u;
    for (std::uint64_t client = 1; client <= n; ++client) {
      Block b;
      b.id = ID{client, 3};
      b.length = 1;
      b.set_parent(std::string("t"));
      b.content = ContentString{TextRun(u"y")};
      u.clients.push_back(ClientBlocks{client, {std::move(b)}});
    }
    const Bytes bytes = encode_update(u);
    Doc doc;
    auto txn = doc.write();
    const std::uint64_t before = work_of(txn);
    txn.apply_update(bytes);
    const std::uint64_t work = work_of(txn) - before;
    EXPECT_EQ(txn.get_or_create_text("t").len(txn), 0u);
    EXPECT_GE(work, n) << "every client's struct is looked at";
    return work;
  };
  EXPECT_LT(work_growth_of(waiting_clients, 20000), 8.0) << "quadratic in the clients";
}

// Client `client`'s one character of text "t", typed right after client
// `client - 1`'s: a chain of clients with no concurrent siblings to order.
Block typed_after_previous_client(std::uint64_t client) {
  Block b;
  b.id = ID{client, 0};
  b.length = 1;
  if (client == 1)
    b.set_parent(std::string("t"));
  else
    b.origin = ID{client - 1, 0};
  b.content = ContentString{TextRun(u"x")};
  return b;
}

// A project's log holds an update from every session that edited it, each
// applied in a transaction of its own: a transaction must not cost time in
// proportion to the clients the document already has.
TEST(YcrdtDoc, UpdatesOfManyClientsOneATransactionApplyInLinearTime) {
  using Clock = testing::ThreadCpuClock;
  auto one_client_each = [](std::size_t n) -> std::chrono::duration<double> {
    std::vector<Bytes> updates;
    updates.reserve(n);
    for (std::uint64_t client = 1; client <= n; ++client) {
      Update u;
      u.clients.push_back(ClientBlocks{client, {typed_after_previous_client(client)}});
      updates.push_back(encode_update(u));
    }
    Doc doc;
    const auto start = Clock::now();
    for (const Bytes& update : updates) {
      auto txn = doc.write(std::string("vt-remote"));
      txn.apply_update(update);
    }
    const auto elapsed = Clock::now() - start;
    auto txn = doc.read();
    EXPECT_EQ(state_vector(txn).size(), n);
    return elapsed;
  };
  EXPECT_LT(testing::growth_of(one_client_each, 2000), 8.0) << "quadratic in the clients";
}

// A document of many clients, each with one struct, holds memory in
// proportion to those structs (yjs: about 400 bytes a client), not a full
// chunk of the store per client.
TEST(YcrdtDoc, MemoryPerClientFollowsItsStructs) {
  constexpr std::uint64_t kClients = 20'000;
  Update u;
  for (std::uint64_t client = 1; client <= kClients; ++client) {
    u.clients.push_back(ClientBlocks{client, {typed_after_previous_client(client)}});
  }
  const Bytes bytes = encode_update(u);
  u = Update{};
  const std::size_t before = testing::memory_in_use();
  Doc doc;
  {
    auto txn = doc.write();
    txn.apply_update(bytes);
  }
  const std::size_t after = testing::memory_in_use();
  const std::size_t held = after > before ? after - before : 0;
  EXPECT_LT(held / kClients, 1024u) << held << " bytes for " << kClients << " clients";
  auto txn = doc.read();
  EXPECT_EQ(txn.state().store.clients.size(), kClients);
}

// Text units held by the document's items, collected or not.
std::size_t text_units(const Txn& txn) {
  std::size_t n = 0;
  for (const auto& [client, structs] : txn.state().store.clients)
    for (const Item* item : structs)
      if (const auto* s = std::get_if<ContentString>(&item->content))
        n += s->text.size();
  return n;
}

// Replaces the array "states" with 50 new states of the given code, in one
// transaction, as the app rebuilds a project.
void rebuild_states(Doc& doc, const std::string& code) {
  auto txn = doc.write();
  auto states = txn.get_or_create_array("states");
  states.remove_range(txn, 0, states.len(txn));
  std::vector<Prelim> items;
  for (int s = 0; s < 50; ++s) {
    PrelimMap state;
    state.entries.emplace_back("id", "s" + std::to_string(s));
    state.entries.emplace_back("code", PrelimText{code});
    items.emplace_back(std::move(state));
  }
  states.push_back(txn, std::move(items));
}

TEST(YcrdtDoc, RebuildingStatesGivesMemoryBack) {
  Doc doc;
  const std::string code(20000, 'c');
  std::size_t live_after_first = 0;
  for (int round = 0; round < 50; ++round) {
    rebuild_states(doc, code);
    auto r = doc.read();
    if (round == 0)
      live_after_first = r.state().items.live();
    SCOPED_TRACE(round);
    // Each state removed stays as a deleted item and a GC run (its history,
    // as in yjs); its content goes.
    EXPECT_LE(r.state().items.live(), live_after_first + 100 * static_cast<std::size_t>(round));
    EXPECT_EQ(text_units(r), 50 * code.size());
  }
}

// Collected types are given back once nothing names them: the branch count
// stays flat over many rebuilds. One held by a handle stays until the
// handle goes; one written through such a handle stays for good.
TEST(YcrdtDoc, RebuildingStatesGivesBranchesBack) {
  Doc doc;
  auto rebuild = [&](int round) { rebuild_states(doc, "<p>" + std::to_string(round) + "</p>"); };
  auto branches = [&] {
    auto txn = doc.read();
    return txn.state().branches.live();
  };
  rebuild(0);
  const std::size_t first = branches();
  EXPECT_EQ(first, 1u + 50 * 2);  // the root, each state's map and text
  for (int round = 1; round < 1000; ++round) {
    rebuild(round);
    ASSERT_EQ(branches(), first) << "round " << round;
  }

  std::optional<MapRef> held;
  auto hold_first_state = [&] {
    auto txn = doc.write();
    held = txn.get_or_create_array("states").get(txn, 0)->as<MapRef>();
  };
  hold_first_state();
  rebuild(1000);
  EXPECT_EQ(branches(), first + 1) << "the held map stays";
  {
    auto txn = doc.write();
    EXPECT_TRUE(held->branch()->deleted());
    EXPECT_EQ(held->len(txn), 0u);
  }
  held.reset();
  rebuild(1001);
  EXPECT_EQ(branches(), first) << "given back once the handle went";

  hold_first_state();
  rebuild(1002);
  {
    auto txn = doc.write();
    held->insert(txn, "late", Prelim(Any(1.0)));  // deleted at once, as in yjs
  }
  held.reset();
  rebuild(1003);
  EXPECT_EQ(branches(), first + 1) << "its late item names it";
  Doc copy;
  {
    auto r = doc.read();
    auto w = copy.write();
    w.apply_update(encode_state_as_update(r));
  }
  EXPECT_EQ(json_of(copy), json_of(doc));
}

TEST(YcrdtDoc, ReapplyingKnownContentGivesMemoryBack) {
  Doc source(DocOptions{.client_id = 4});
  {
    auto txn = source.write();
    auto states = txn.get_or_create_array("states");
    for (int s = 0; s < 100; ++s) {
      PrelimMap state;
      state.entries.emplace_back("id", "s" + std::to_string(s));
      state.entries.emplace_back("code", PrelimText{std::string(10000, 'x')});
      states.push_back(txn, Prelim(std::move(state)));
      states.get(txn, states.len(txn) - 1)->as<MapRef>().get(txn, "code")->as<TextRef>().insert(txn, 5000, "y");
    }
  }
  const Bytes state = [&] {
    auto txn = source.read();
    return encode_state_as_update(txn);
  }();
  ASSERT_GT(state.size(), 1000000u);
  Doc doc;
  std::size_t live = 0;
  for (int i = 0; i < 50; ++i) {
    {
      auto txn = doc.write(std::string("remote"));
      txn.apply_update(state);
    }
    auto txn = doc.read();
    if (i == 0)
      live = txn.state().items.live();
    SCOPED_TRACE(i);
    ASSERT_EQ(txn.state().items.live(), live);
    ASSERT_EQ(text_units(txn), 100u * 10001);
  }
}

// A large update's texts share slab chunks. Loaded, then cut, typed after
// (which moves a text to the heap), deleted and collected, and sent back:
// both sides keep the text a plain string follows, and (under the
// sanitizers) every chunk goes back once, with the documents.
TEST(YcrdtDoc, ALargeUpdatesTextsLiveThroughEditsAndCollection) {
  std::mt19937 rng(9);
  Doc source(DocOptions{.client_id = 1});
  std::u16string units;
  {
    TextRef text = source.get_or_create_text("t");
    for (int line = 0; line < 3000; ++line) {
      std::string s(10 + rng() % 50, static_cast<char>('a' + line % 26));
      s += line % 7 == 0 ? "\xC3\xA9\xF0\x9F\x98\x80\n" : "\n";  // some non-ASCII, a surrogate pair
      // At a line start, never inside a pair.
      const std::size_t at = units.empty() ? 0 : rng() % units.size();
      const std::size_t newline = units.rfind(u'\n', at);
      const std::size_t pos = newline == std::u16string::npos ? 0 : newline + 1;
      auto txn = source.write();
      text.insert(txn, pos, s);
      units.insert(pos, utf8_to_utf16(s));
    }
  }
  const Bytes state = [&] {
    auto txn = source.read();
    return encode_state_as_update(txn);
  }();
  ASSERT_GT(state.size(), 2 * 65536u);

  Doc doc(DocOptions{.client_id = 2});
  std::vector<Bytes> back;
  doc.observe_update_v1([&](const Origin&, const Bytes& u) { back.push_back(u); });
  {
    auto txn = doc.write();
    txn.apply_update(state);
  }
  TextRef text = doc.get_or_create_text("t");
  for (int edit = 0; edit < 600; ++edit) {
    auto txn = doc.write();
    std::uint64_t at = rng() % units.size();
    while (at > 0 && at < units.size() && units[at] >= 0xDC00 && units[at] <= 0xDFFF)
      --at;  // off the middle of a pair
    if (edit % 3 == 0) {
      std::uint64_t n = std::min<std::uint64_t>(1 + rng() % 40, units.size() - at);
      while (at + n < units.size() && units[at + n] >= 0xDC00 && units[at + n] <= 0xDFFF)
        ++n;
      text.remove_range(txn, at, n);
      units.erase(at, n);
    } else {
      text.insert(txn, at, "xy");
      units.insert(at, u"xy");
    }
  }
  {
    auto txn = doc.read();
    ASSERT_EQ(utf8_to_utf16(text.get_string(txn)), units);
  }
  for (const Bytes& u : back) {
    auto txn = source.write();
    txn.apply_update(u);
  }
  EXPECT_EQ(json_of(source), json_of(doc));
}

}  // namespace
}  // namespace vellumtide::ycrdt
