// The update codec against the npm yjs package: plain values, every update of
// a corpus the oracle builds, state vectors and merging.

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core/ycrdt/any.hpp"
#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/updates.hpp"
#include "tests/interop/support/oracle.hpp"

namespace vellumtide::ycrdt {
namespace {

using testing::from_b64;
using testing::Oracle;
using testing::to_b64;

// The tests of this file share one Node process, started by the first call and ended when the
// program's static objects are destroyed.
Oracle& oracle() {
  static Oracle instance;
  return instance;
}

// Mirrors anyTable() of oracle.mjs.
std::vector<std::pair<std::string, Any>> any_table() {
  // The keys are set out of order, and two look like array indexes, which a JavaScript object
  // lists first and ascending. The byte comparison therefore checks the order in which write_any
  // emits keys as well as their values.
  AnyMap nested_inner;
  nested_inner.set("nested", AnyArray{1, 2, AnyMap{{{"deep", "x"}}}});
  AnyMap map;
  map.set("b", 1);
  map.set("a", nested_inner);
  map.set("2", "two");
  map.set("1", "one");
  // The numbers sit on both sides of the encoding's limits: 2147483647 is the largest 32-bit
  // integer and 2147483648 is one past it; 0.5 survives conversion to a 32-bit float while 0.1
  // does not. Rows are matched with the oracle's by position, so a new row has to go in at the
  // same place on both sides.
  return {
      {"zero", 0.0}, {"neg_zero", -0.0}, {"one", 1.0}, {"minus_one", -1.0},
      {"int31_max", 2147483647.0}, {"int31_min", -2147483647.0}, {"two_pow_31", 2147483648.0},
      {"minus_two_pow_31", -2147483648.0}, {"big_int_number", 1099511627779.0}, {"float32_exact", 0.5},
      {"float32_exact2", -1234.25}, {"not_float32", 0.1}, {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"inf", std::numeric_limits<double>::infinity()}, {"neg_inf", -std::numeric_limits<double>::infinity()},
      {"max_double", std::numeric_limits<double>::max()}, {"bigint", BigInt{9007199254740992}},
      {"neg_bigint", BigInt{-1099511627776}}, {"true", true}, {"false", false}, {"null", Null{}},
      {"undefined", Undefined{}}, {"empty_string", ""}, {"ascii", "hello"}, {"bmp", "grüße ✓"},
      {"non_bmp", "a😀b𝄞"}, {"buffer", Bytes{0, 1, 2, 255}}, {"empty_buffer", Bytes{}},
      {"array", AnyArray{1, "two", AnyArray{3, AnyArray{4.5}}, Null{}, true}}, {"map", map},
      {"empty_map", AnyMap{}}, {"empty_array", AnyArray{}},
  };
}

TEST(YcrdtCodecInterop, AnyValuesMatchNodeBytes) {
  const auto reply = oracle().call({{"cmd", "any_table"}});
  const auto table = any_table();
  ASSERT_EQ(reply["values"].size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [name, value] = table[i];
    SCOPED_TRACE(name);
    // Stops at the first row where the two tables have drifted apart, before unrelated values are
    // compared.
    ASSERT_EQ(reply["values"][i]["name"], name);
    const Bytes node = from_b64(reply["values"][i]["bytes"]);
    Encoder e;
    write_any(e, value);
    EXPECT_EQ(e.take(), node);
    // Decoding starts from Node's bytes, not from the ones just written, so an error made alike in
    // writing and reading cannot cancel out. at_end() catches a value that decodes correctly but
    // leaves bytes behind. The "nan" row passes only because Any's equality holds two NaN values
    // equal.
    Decoder d(node);
    const Any decoded = read_any(d);
    EXPECT_TRUE(d.at_end());
    EXPECT_EQ(decoded, value);
  }
}

struct Corpus {
  std::vector<std::pair<std::string, Bytes>> updates;
  // The reference points into `updates` and lives as long as the corpus. An unknown name throws,
  // so a renamed corpus entry fails the test instead of passing with empty bytes.
  const Bytes& get(const std::string& name) const {
    for (const auto& [n, u] : updates)
      if (n == name)
        return u;
    throw std::runtime_error("no corpus update " + name);
  }
};

// Fetched from Node once, by the first test that needs it, and then kept for the whole run.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus out;
    const auto reply = oracle().call({{"cmd", "corpus"}});
    for (const auto& u : reply["updates"])
      out.updates.emplace_back(u["name"], from_b64(u["update"]));
    return out;
  }();
  return c;
}

const nlohmann::json corpus_roots = {{"m", "map"}, {"a", "array"},   {"t", "text"},      {"x", "xml"},
                                     {"subs", "map"}, {"docs", "array"}, {"legacy", "array"}};

TEST(YcrdtCodecInterop, CorpusReencodesToIdenticalBytes) {
  // An empty or shrunken corpus would let the loop below pass without checking much.
  ASSERT_GE(corpus().updates.size(), 10u);
  for (const auto& [name, bytes] : corpus().updates) {
    SCOPED_TRACE(name);
    const Update u = decode_update(bytes);
    EXPECT_EQ(encode_update(u), bytes);
  }
}

TEST(YcrdtCodecInterop, CorpusCoversEveryStructAndContentKind) {
  std::set<int> kinds;
  std::set<int> type_refs;
  for (const auto& [name, bytes] : corpus().updates) {
    for (const auto& cb : decode_update(bytes).clients) {
      for (const auto& b : cb.blocks) {
        // Block kinds and content kinds share one set of numbers: Gc is entered as 0, the
        // remaining non-item kind as 10, and an item under its content's own number.
        if (b.kind != BlockKind::Item) {
          kinds.insert(b.kind == BlockKind::Gc ? 0 : 10);
          continue;
        }
        kinds.insert(content_ref(b.content));
        if (const auto* t = std::get_if<ContentType>(&b.content))
          type_refs.insert(static_cast<int>(t->ref()));
      }
    }
  }
  // The sets must match exactly, so a kind missing from the corpus fails here; without this check
  // the round trip above could quietly stop covering it.
  EXPECT_EQ(kinds, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(type_refs, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST(YcrdtCodecInterop, StateVectorsRoundTrip) {
  for (const auto& [name, bytes] : corpus().updates) {
    SCOPED_TRACE(name);
    const auto reply = oracle().call({{"cmd", "apply"}, {"updates", {to_b64(bytes)}}});
    const Bytes sv = from_b64(reply["sv"]);
    // Comparing bytes and not maps also requires the clients to be written in the order Node uses.
    EXPECT_EQ(encode_state_vector(decode_state_vector(sv)), sv);
  }
}

// The result of applying `updates` in order in Node.
nlohmann::json node_apply(const std::vector<Bytes>& updates) {
  // Keeps only the content and the state vector, so two results are equal when the documents
  // agree, even if their structs were stored in different pieces.
  auto reply = oracle().call({{"cmd", "apply"}, {"updates", to_b64(updates)}, {"roots", corpus_roots}});
  return {{"json", reply["json"]}, {"sv", reply["sv"]}};
}

TEST(YcrdtCodecInterop, MergedUpdatesMatchNode) {
  const Corpus& c = corpus();
  std::vector<Bytes> incremental;
  for (int i = 0; i < 4; ++i)
    incremental.push_back(c.get("incremental_" + std::to_string(i)));
  struct Case {
    std::string why;
    std::vector<Bytes> list;
  };
  // Each list is merged as it stands. "with a gap" leaves out incremental_1, so the merge has to
  // record the missing clocks between its neighbours rather than join them.
  std::vector<Case> cases = {
      {"in order", incremental},
      {"reversed", {incremental.rbegin(), incremental.rend()}},
      {"duplicated", {incremental[0], incremental[1], incremental[0], incremental[2], incremental[1], incremental[3]}},
      {"overlapping merged updates", {c.get("merged_with_skip"), c.get("merged_all"), incremental[1]}},
      {"with a gap", {incremental[0], incremental[2]}},
      {"different documents", {c.get("map_values"), c.get("text_rich"), c.get("gc_deleted"), c.get("xml")}},
      {"surrogate pair split", {c.get("surrogate_split"), c.get("map_values")}},
      {"empty list", {}},
  };
  // A string item of the full text cut inside its surrogate pair by a
  // struct of the split document that ends there.
  cases.push_back({"surrogate slice", {c.get("surrogate_split")}});
  {
    const Update split = decode_update(c.get("surrogate_split"));
    Update first_half;
    for (const auto& cb : split.clients) {
      if (cb.client == 21) {
        first_half.clients.push_back(ClientBlocks{21, {cb.blocks.front()}});
      }
    }
    Update tail;
    for (const auto& cb : split.clients) {
      if (cb.client == 21) {
        // The text has 4 UTF-16 units: "a", the two halves of the emoji, and "b". Splitting at 1
        // leaves "a" in `whole` and gives `right` the other three, starting one clock later. The
        // first half ends between the emoji's halves, so merging has to drop one unit from the
        // front of `right` and cut the pair.
        Block whole = cb.blocks.front();
        whole.length = 4;
        whole.content = ContentString{TextRun(u"a\U0001F600b")};
        Block right = split_block(whole, 1);
        // An item with an origin takes its parent from that neighbour. With the origin removed,
        // the parent has to be named for the item to stand alone in its update.
        right.origin.reset();
        right.set_parent(std::string("t"));
        tail.clients.push_back(ClientBlocks{21, {right}});
      }
    }
    cases.back().list = {encode_update(first_half), encode_update(tail)};
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const Bytes merged = merge_updates(tc.list);
    const auto node_merged = from_b64(oracle().call({{"cmd", "merge"}, {"updates", to_b64(tc.list)}})["update"]);
    // Byte equality checks the merge itself; the next comparison checks in Node that the merged
    // update has the same effect as the list applied one by one.
    EXPECT_EQ(merged, node_merged);
    EXPECT_EQ(node_apply({merged}), node_apply(tc.list));
  }
}

TEST(YcrdtCodecInterop, SliceInsideSurrogatePairGivesReplacementCharacters) {
  Block b;
  b.id = ID{7, 0};
  b.set_parent(std::string("t"));
  b.content = ContentString{TextRun(u"a\U0001F600b")};
  b.length = 4;
  // The cut at 2 falls between the emoji's halves, and each half becomes U+FFFD. Both sides stay 2
  // units long, so the clocks still add up to 4. The right part's origin is the last unit of the
  // left part, clock 1.
  Block right = split_block(b, 2);
  EXPECT_EQ(std::get<ContentString>(b.content).text.view(), u"a\ufffd");
  EXPECT_EQ(std::get<ContentString>(right.content).text.view(), u"\ufffdb");
  EXPECT_EQ(right.origin, (ID{7, 1}));
}

// JSON.parse keeps an escaped surrogate without its other half, and
// JSON.stringify writes it back as the escape: the state bytes keep it too.
TEST(YcrdtCodecInterop, JsonContentKeepsLoneSurrogateEscapes) {
  Block b;
  b.id = ID{7, 0};
  b.set_parent(std::string("legacy"));
  b.content = ContentJson{{R"("\ud800")", R"({"k":"a\uDC00b","pair":"\ud83d\ude00"})", R"(["\udbff", " \u00e9"])"}};
  // Each JSON value takes one clock, so three values give length 3.
  b.length = 3;
  Update u;
  u.clients.push_back(ClientBlocks{7, {b}});
  const Bytes update = encode_update(u);
  const auto reply = oracle().call({{"cmd", "apply"}, {"updates", {to_b64(update)}}});
  Doc doc;
  {
    auto txn = doc.write();
    txn.apply_update(update);
  }
  auto txn = doc.read();
  EXPECT_EQ(to_b64(encode_state_as_update(txn)), reply["state"]);
  const Update state = decode_update(from_b64(reply["state"]));
  ASSERT_EQ(state.clients.size(), 1u);
  EXPECT_EQ(*std::get<ContentJson>(state.clients[0].blocks[0].content).values,
            (std::vector<std::string>{R"("\ud800")", R"({"k":"a\udc00b","pair":"😀"})", R"(["\udbff"," é"])"}));
}

TEST(YcrdtCodecInterop, MalformedCorpusUpdatesFailCleanly) {
  // Every truncation and a sample of byte flips of every corpus update either
  // decodes or throws DecodeError; nothing else.
  std::mt19937 rng(1234);
  for (const auto& [name, bytes] : corpus().updates) {
    SCOPED_TRACE(name);
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      std::span<const std::uint8_t> cut(bytes.data(), len);
      // Each proper prefix has to throw, the empty one included; none may pass for a shorter valid
      // update.
      EXPECT_THROW((void)decode_update(cut), DecodeError) << "length " << len;
    }
    for (int k = 0; k < 200; ++k) {
      Bytes mutated = bytes;
      // The value XORed in lies between 1 and 255, so the chosen byte does change. An update that
      // still decodes is encoded again, which puts the encoder through odd but decodable input as
      // well.
      mutated[rng() % mutated.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      try {
        (void)encode_update(decode_update(mutated));
      } catch (const DecodeError&) {
      } catch (const UpdateError&) {
      }
    }
  }
}

}  // namespace
}  // namespace vellumtide::ycrdt
