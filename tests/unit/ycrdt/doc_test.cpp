// The document on its own: observers, failed and pending applies, reading
// values, garbage collection.

#include <gtest/gtest.h>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/value.hpp"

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
  b.content = ContentString{u"x"};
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

}  // namespace
}  // namespace vellumtide::ycrdt
