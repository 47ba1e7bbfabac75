// The document against the npm yjs package: applying Node's updates in any
// order, exporting state, local edits giving Node's bytes, and convergence
// of concurrent editing.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/updates.hpp"
#include "core/ycrdt/value.hpp"
#include "tests/interop/support/oracle.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::ycrdt {
namespace {

using testing::from_b64;
using testing::Oracle;
using testing::to_b64;

// JSON of the named roots, each read as the given kind.
nlohmann::json roots_json(Doc& doc, const nlohmann::json& roots) {
  std::vector<std::pair<std::string, std::string>> kinds;
  for (const auto& [name, kind] : roots.items())
    kinds.emplace_back(name, kind.get<std::string>());
  std::vector<std::pair<std::string, std::string>> parts;
  {
    // A write transaction, because get_or_create may have to add a root that the updates never
    // touched.
    auto txn = doc.write();
    // Maps and arrays already give JSON text; a text's plain string is wrapped and dumped so that
    // all parts can be parsed alike below. A root of any other kind gets no entry in the result.
    for (const auto& [name, kind] : kinds) {
      if (kind == "map")
        parts.emplace_back(name, txn.get_or_create_map(name).to_json(txn));
      else if (kind == "array")
        parts.emplace_back(name, txn.get_or_create_array(name).to_json(txn));
      else if (kind == "text")
        parts.emplace_back(name, nlohmann::json(txn.get_or_create_text(name).get_string(txn)).dump());
    }
  }
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [name, text] : parts)
    out[name] = nlohmann::json::parse(text);
  return out;
}

// Lists only roots that roots_json can read. Node is given the same list, so both results carry
// the same keys.
const nlohmann::json doc_corpus_roots = {{"m", "map"}, {"a", "array"}, {"t", "text"}, {"subs", "map"}, {"legacy", "array"}};

TEST(YcrdtDocInterop, CorpusUpdatesApplyAndExportAsNodeDoes) {
  Oracle oracle;
  const auto corpus = oracle.call({{"cmd", "corpus"}});
  for (const auto& entry : corpus["updates"]) {
    const std::string name = entry["name"];
    SCOPED_TRACE(name);
    const Bytes update = from_b64(entry["update"]);
    const auto node = oracle.call({{"cmd", "apply"}, {"updates", {entry["update"]}}, {"roots", doc_corpus_roots}});
    // This document only applies updates, so its own client id adds nothing to the exported state.
    Doc doc(DocOptions{.client_id = 1});
    {
      auto txn = doc.write();
      txn.apply_update(update);
    }
    // XML kinds and sub-documents are opaque here; Node prints them its own way.
    if (name != "xml" && name != "subdocs") {
      EXPECT_EQ(roots_json(doc, doc_corpus_roots), node["json"]);
    }
    auto txn = doc.read();
    // Compared for the XML and sub-document entries as well: content that is opaque here must
    // still be exported byte for byte.
    EXPECT_EQ(to_b64(encode_state_vector(txn)), node["sv"]);
    EXPECT_EQ(to_b64(encode_state_as_update(txn)), node["state"]);
  }
}

// ycrdt_json reads Node's update files and prints what Node's toJSON gives.
TEST(YcrdtDocInterop, JsonToolPrintsNodesRoots) {
  if (!std::filesystem::exists(VELLUMTIDE_YCRDT_JSON))
    GTEST_SKIP() << "ycrdt_json is not built";
  Oracle oracle;
  const auto reply = oracle.call({{"cmd", "corpus"}});
  std::map<std::string, std::string> corpus;
  for (const auto& u : reply["updates"])
    corpus[u["name"]] = u["update"];
  const nlohmann::json kinds = {{"m", "map"}, {"a", "array"}, {"t", "text"}, {"legacy", "array"}};
  // The incremental updates are passed as 3, 1, 0, 2, so the tool has to hold back edits until the
  // ones they build on have been read.
  const std::vector<std::vector<std::string>> cases = {
      {"map_values"}, {"array_ops"}, {"text_rich"}, {"gc_deleted"}, {"json_content"}, {"surrogate_split"},
      {"incremental_3", "incremental_1", "incremental_0", "incremental_2"}, {"merged_all"},
  };
  testing::TempDir dir;
  for (const auto& names : cases) {
    SCOPED_TRACE(names.front());
    std::string command = VELLUMTIDE_YCRDT_JSON;
    nlohmann::json updates = nlohmann::json::array();
    for (const auto& name : names) {
      const Bytes bytes = from_b64(corpus.at(name));
      const auto path = dir / name;
      // The stream is a temporary, closed at the end of this statement, so the file is complete
      // before the tool opens it.
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
      command += " " + path.string();
      updates.push_back(corpus.at(name));
    }
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    // The output is read to its end before pclose, as a tool blocked on a full pipe would never
    // exit.
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
      output.append(buf, n);
    ASSERT_EQ(::pclose(pipe), 0);
    const auto cpp = nlohmann::json::parse(output);
    // Node is asked for the roots the tool printed, each with its kind from the table; a root name
    // the table lacks throws.
    nlohmann::json roots = nlohmann::json::object();
    for (const auto& [name, value] : cpp.items())
      roots[name] = kinds.at(name);
    const auto node = oracle.call({{"cmd", "apply"}, {"updates", updates}, {"roots", roots}});
    EXPECT_EQ(cpp, node["json"]);
  }
}

// The updates in the order they were made, with the content and state vector Node reaches after
// applying all of them. A document given the same updates in another order has to end with the
// same two values.
struct Concurrent {
  std::vector<Bytes> updates;
  nlohmann::json json;
  std::string sv;
};

// Three Node documents edit at once, exchanging some of their updates.
Concurrent three_node_documents(Oracle& oracle, std::uint32_t seed) {
  Concurrent out;
  const char* ids[] = {"A", "B", "C"};
  // Each document needs a client id of its own, since a struct is identified by client and clock.
  // Seed 1 gives 1010, 1011 and 1012, seed 2 gives 1020 to 1022, so ids do not repeat between
  // seeds.
  for (int i = 0; i < 3; ++i)
    oracle.call({{"cmd", "doc_new"}, {"id", ids[i]}, {"client", 1000 + i + seed * 10}});
  std::mt19937 rng(seed);
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 3; ++i) {
      auto reply = oracle.call({{"cmd", "doc_edit"}, {"id", ids[i]}, {"seed", rng() % 100000}, {"count", 5}});
      for (const auto& u : reply["updates"]) {
        out.updates.push_back(from_b64(u));
        // Deliver to one other document now; the rest learn at the end.
        oracle.call({{"cmd", "doc_apply"}, {"id", ids[(i + 1 + rng() % 2) % 3]}, {"update", u}});
      }
    }
  }
  const nlohmann::json roots = {{"m", "map"}, {"a", "array"}, {"t", "text"}};
  // The expected result comes from a separate application of all updates, since A, B and C have
  // each seen only some of them.
  auto all = oracle.call({{"cmd", "apply"}, {"updates", to_b64(out.updates)}, {"roots", roots}});
  out.json = all["json"];
  out.sv = all["sv"];
  return out;
}

TEST(YcrdtDocInterop, ConcurrentNodeUpdatesInShuffledOrders) {
  Oracle oracle;
  const nlohmann::json roots = {{"m", "map"}, {"a", "array"}, {"t", "text"}};
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    const Concurrent c = three_node_documents(oracle, seed);
    std::mt19937 rng(seed);
    for (int order = 0; order < 4; ++order) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " order " + std::to_string(order));
      std::vector<Bytes> updates = c.updates;
      // Order 0 keeps the order of creation as the plain case. In a shuffled order an update can
      // arrive before one it depends on, and has to wait inside the document until that one comes.
      if (order > 0)
        std::shuffle(updates.begin(), updates.end(), rng);
      Doc doc;
      for (const auto& u : updates) {
        auto txn = doc.write(std::string("remote"));
        txn.apply_update(u);
      }
      EXPECT_EQ(roots_json(doc, roots), c.json);
      Bytes export_bytes;
      {
        auto txn = doc.read();
        EXPECT_EQ(to_b64(encode_state_vector(txn)), c.sv);
        export_bytes = encode_state_as_update(txn);
      }
      // The export loads into a fresh Node document with the same content.
      auto node = oracle.call({{"cmd", "apply"}, {"updates", {to_b64(export_bytes)}}, {"roots", roots}});
      EXPECT_EQ(node["json"], c.json);
      // Nothing may be left waiting in Node: the export has to contain each struct that its other
      // structs refer to.
      EXPECT_FALSE(node["pending"].get<bool>());
    }
  }
}

// Runs the edits, one transaction each, with client 77 here and in Node, and
// expects every update and the final state byte for byte as Node writes them.
void expect_script_gives_nodes_bytes(Oracle& oracle, const nlohmann::json& edits) {
  const auto node = oracle.call({{"cmd", "script"}, {"client", 77}, {"edits", edits}});
  Doc doc(DocOptions{.client_id = 77});
  std::vector<Bytes> updates;
  // Registered before the first edit, so that updates[i] is the outcome of edits[i].
  doc.observe_update_v1([&](const Origin&, const Bytes& u) { updates.push_back(u); });
  for (const auto& e : edits) {
    // The transaction ends with each pass of the loop, which gives one update per edit. A
    // transaction around the whole loop would give a single update and nothing to compare with
    // Node's list.
    auto txn = doc.write();
    const std::string op = e["op"];
    if (e["root_kind"] == "text") {
      auto t = txn.get_or_create_text(e["root"].get<std::string>());
      if (op == "insert")
        t.insert(txn, e["index"], e["text"].get<std::string>());
      else
        t.remove_range(txn, e["index"], e["length"]);
    } else if (e["root_kind"] == "map") {
      auto m = txn.get_or_create_map(e["root"].get<std::string>());
      // Numbers are passed as double even when the JSON holds an integer, as JavaScript has one
      // number type: 390 goes in as 390.0, and choosing its compact form is left to the encoder.
      if (e["value"].is_string())
        m.insert(txn, e["key"].get<std::string>(), e["value"].get<std::string>());
      else
        m.insert(txn, e["key"].get<std::string>(), e["value"].get<double>());
    } else {
      auto a = txn.get_or_create_array(e["root"].get<std::string>());
      if (op == "push") {
        std::vector<Prelim> values;
        for (const auto& v : e["values"])
          values.push_back(v.is_string() ? Prelim(v.get<std::string>()) : Prelim(v.get<double>()));
        // The values go in with one call, as one insertion; pushing them one at a time could give
        // different structs and so different bytes.
        a.push_back(txn, std::move(values));
      } else {
        a.remove_range(txn, e["index"], e["length"]);
      }
    }
  }
  // The loop below indexes both lists, so a different count has to stop the test here.
  ASSERT_EQ(updates.size(), node["updates"].size());
  for (std::size_t i = 0; i < updates.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(to_b64(updates[i]), node["updates"][i]);
  }
  // The updates show each edit alone. The full state also shows how the document joins
  // neighbouring structs and what it keeps of deleted content.
  auto txn = doc.read();
  EXPECT_EQ(to_b64(encode_state_as_update(txn)), node["state"]);
}

// Indexes count UTF-16 units. After the first three edits the text is "llo, world"; "😀x" goes in
// at 2, so the emoji takes units 2 and 3, and "S" at 3 lands between its halves. In root "u" the
// emoji inserted at 5 is deleted whole with length 2, and "!" is then typed at the same place,
// next to deleted content.
TEST(YcrdtDocInterop, LocalEditsGiveNodesBytes) {
  Oracle oracle;
  // The same edits with the same client id on both sides.
  const nlohmann::json edits = nlohmann::json::parse(R"([
    {"root":"t","root_kind":"text","op":"insert","index":0,"text":"hello world"},
    {"root":"t","root_kind":"text","op":"insert","index":5,"text":","},
    {"root":"t","root_kind":"text","op":"delete","index":0,"length":2},
    {"root":"t","root_kind":"text","op":"insert","index":2,"text":"😀x"},
    {"root":"t","root_kind":"text","op":"insert","index":3,"text":"S"},
    {"root":"t","root_kind":"text","op":"delete","index":1,"length":6},
    {"root":"t","root_kind":"text","op":"insert","index":1,"text":"after deleted"},
    {"root":"m","root_kind":"map","op":"set","key":"n","value":390},
    {"root":"m","root_kind":"map","op":"set","key":"f","value":0.5},
    {"root":"m","root_kind":"map","op":"set","key":"d","value":0.1},
    {"root":"m","root_kind":"map","op":"set","key":"big","value":4294967296},
    {"root":"m","root_kind":"map","op":"set","key":"n","value":"now text"},
    {"root":"a","root_kind":"array","op":"push","values":[1,"two",3.25]},
    {"root":"a","root_kind":"array","op":"delete","index":1,"length":1},
    {"root":"a","root_kind":"array","op":"push","values":[4]},
    {"root":"a","root_kind":"array","op":"push","values":[5,"six"]},
    {"root":"u","root_kind":"text","op":"insert","index":0,"text":"type"},
    {"root":"u","root_kind":"text","op":"insert","index":4,"text":"d on"},
    {"root":"u","root_kind":"text","op":"insert","index":2,"text":"XY"},
    {"root":"u","root_kind":"text","op":"insert","index":4,"text":"Z"},
    {"root":"u","root_kind":"text","op":"insert","index":5,"text":"😀"},
    {"root":"u","root_kind":"text","op":"delete","index":5,"length":2},
    {"root":"u","root_kind":"text","op":"insert","index":5,"text":"!"},
    {"root":"u","root_kind":"text","op":"insert","index":6,"text":"?"},
    {"root":"u","root_kind":"text","op":"insert","index":0,"text":">"}
  ])");
  expect_script_gives_nodes_bytes(oracle, edits);
}

// A writer's session: mostly typing on at the cursor, some backspacing, now
// and then a jump or a selection deleted, and values pushed onto a list.
TEST(YcrdtDocInterop, TypingGivesNodesBytes) {
  // A new seed for each run; the trace prints it on failure, so the same edits can be produced
  // again by putting it here.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Oracle oracle;
  // The number is the piece's length in UTF-16 units, not bytes: "ü" counts 1 and "😀" counts 2.
  // `cursor` and `length` are kept in the same units, because the edit indexes use them.
  const std::pair<const char*, std::uint64_t> pieces[] = {{"a", 1}, {"bc", 2}, {"ü", 1}, {"😀", 2}, {"\n", 1}};
  nlohmann::json edits = nlohmann::json::array();
  std::uint64_t length = 0;
  std::uint64_t cursor = 0;
  auto text_edit = [&](const char* op, std::uint64_t index) {
    return nlohmann::json{{"root", "t"}, {"root_kind", "text"}, {"op", op}, {"index", index}};
  };
  for (int i = 0; i < 400; ++i) {
    // Of the 20 values, 0 to 12 type (12 after a jump), 13 to 16 delete backwards, 17 and 18
    // delete a range, and 19 pushes onto the list. An empty text makes every value type, so the
    // range branch never divides by a zero length. At cursor 0 there is nothing to delete
    // backwards, and 13 to 16 fall through to the range.
    const std::uint32_t r = rng() % 20;
    if (r < 13 || length == 0) {
      if (r == 12)
        cursor = rng() % (length + 1);  // a jump, then typing there
      const auto& [text, units] = pieces[rng() % 5];
      auto e = text_edit("insert", cursor);
      e["text"] = text;
      edits.push_back(e);
      cursor += units;
      length += units;
    } else if (r < 17 && cursor > 0) {
      // Removes one unit, so right after "😀" it deletes only the second half of the pair, and both
      // sides have to treat the half that is left in the same way.
      auto e = text_edit("delete", cursor - 1);
      e["length"] = 1;
      edits.push_back(e);
      --cursor;
      --length;
    } else if (r < 19) {
      const std::uint64_t at = rng() % length;
      // Between 1 and 5 units, limited to what follows `at`: on the last unit the remainder is
      // taken by 1, which gives n = 1.
      const std::uint64_t n = 1 + rng() % std::min<std::uint64_t>(5, length - at);
      auto e = text_edit("delete", at);
      e["length"] = n;
      edits.push_back(e);
      // at + n is at most the old length, so the cursor still lies within the shortened text.
      cursor = at;
      length -= n;
    } else {
      edits.push_back({{"root", "a"}, {"root_kind", "array"}, {"op", "push"}, {"values", {rng() % 100, "v"}}});
    }
  }
  expect_script_gives_nodes_bytes(oracle, edits);
}

// Structs still waiting for their dependencies are diffed against the state
// vector asked for, as yjs does.
TEST(YcrdtDocInterop, StateSinceAVectorIncludesPendingStructsPastIt) {
  Oracle oracle;
  const auto corpus = oracle.call({{"cmd", "corpus"}});
  std::map<std::string, std::string> by_name;
  for (const auto& u : corpus["updates"])
    by_name[u["name"]] = u["update"];
  // Client 11's ' three' waits for ' two'; the merged update brings 'one'
  // and client 12's second edit, which waits for its first.
  const std::vector<std::string> names = {"incremental_2", "merged_with_skip"};
  // An entry {11, 9} says that the asker already holds client 11's clocks 0 to 8. The list cuts
  // that client at several points, and the empty vector asks for everything. A client left out of
  // a vector counts as wholly unknown to the asker.
  const std::vector<StateVector> svs = {
      {}, {{11, 1}}, {{11, 3}}, {{11, 9}}, {{11, 13}}, {{11, 20}}, {{11, 9}, {12, 1}}, {{12, 2}}, {{7, 1}},
  };
  nlohmann::json updates = nlohmann::json::array();
  nlohmann::json encoded_svs = nlohmann::json::array();
  for (const auto& name : names)
    updates.push_back(by_name.at(name));
  for (const auto& sv : svs)
    encoded_svs.push_back(to_b64(encode_state_vector(sv)));
  const auto node = oracle.call({{"cmd", "apply"}, {"updates", updates}, {"svs", encoded_svs}});
  // Guards the premise: with nothing pending, the comparisons below would test only ordinary
  // exports.
  ASSERT_TRUE(node["pending"].get<bool>());
  Doc doc;
  for (const auto& name : names) {
    auto txn = doc.write();
    txn.apply_update(from_b64(by_name.at(name)));
  }
  auto txn = doc.read();
  for (std::size_t i = 0; i < svs.size(); ++i) {
    SCOPED_TRACE(encoded_svs[i].get<std::string>());
    // A pending struct lying wholly before the requested clock has to be left out, and one that
    // spans it has to be cut there, just as for structs already in the document.
    EXPECT_EQ(to_b64(encode_state_as_update(txn, svs[i])), node["states_since"][i]);
  }
}

// JSON text, embeds, formats and sub-document options come back as yjs
// writes them (JSON.stringify of what it read), however a peer spelled them.
TEST(YcrdtDocInterop, JsonLikeContentReencodesAsNodeWritesIt) {
  // The length is computed from the content, but the clock is the caller's to get right: it has to
  // follow on from the block before. The four JSON values starting at clock 3 take 3 to 6, which
  // is why the next item starts at 7.
  auto item = [](std::uint64_t clock, Content content) {
    Block b;
    b.id = ID{31, clock};
    b.content = std::move(content);
    b.length = content_length(b.content);
    return b;
  };
  std::vector<Block> blocks;
  // Reading and rewriting in JavaScript gives {"2":null,"b":1,"a":[1e+21,"A",1e-7]}: the
  // index-like key moves to the front, 1.0 loses its fraction, the escape becomes a letter, and
  // the numbers take JavaScript's own spelling.
  blocks.push_back(item(0, ContentEmbed{std::make_shared<const std::string>(
                               R"( { "b" : 1.0, "a" : [1e21, "\u0041", 0.0000001], "2": null } )")}));
  blocks.back().set_parent(std::string("t"));
  blocks.push_back(item(1, ContentFormat{std::make_shared<const ContentFormat::Data>(
                               ContentFormat::Data{"bold", " true "})}));
  blocks.back().origin = ID{31, 0};
  blocks.push_back(item(2, ContentString{TextRun(u"x")}));
  blocks.back().origin = ID{31, 1};
  // Here 1.50 becomes 1.5, the repeated key keeps its last value, 3, and -0 becomes 0. "undefined"
  // is not JSON, but yjs uses that word for an undefined value, so it has to stay as it is.
  blocks.push_back(item(3, ContentJson{{"1.50", R"( {"x" : 2, "x": 3} )", "undefined", "-0"}}));
  blocks.back().set_parent(std::string("legacy"));
  // yjs builds a sub-document from the options and writes back what that object holds. The 0 for
  // gc comes back as false, "yes" for autoLoad as true, "extra" disappears, and the order becomes
  // gc, autoLoad, meta, whatever order they were set in.
  AnyMap opts;
  opts.set("meta", AnyMap{{{"k", 1}}});
  opts.set("gc", 0);
  opts.set("extra", true);
  opts.set("autoLoad", "yes");
  blocks.push_back(item(7, ContentDoc{std::make_shared<const ContentDoc::Data>(ContentDoc::Data{"g", opts})}));
  blocks.back().set_parent(std::string("subs"));
  blocks.back().set_parent_sub("d");
  // A guid among the options replaces the item's own "h", so "other" is written back. A true gc
  // and a null meta are the defaults and are left out, which empties the options.
  AnyMap renamed;
  renamed.set("guid", "other");
  renamed.set("gc", true);
  renamed.set("meta", Null{});
  blocks.push_back(item(8, ContentDoc{std::make_shared<const ContentDoc::Data>(ContentDoc::Data{"h", renamed})}));
  blocks.back().set_parent(std::string("subs"));
  blocks.back().set_parent_sub("e");
  Update u;
  u.clients.push_back(ClientBlocks{31, std::move(blocks)});
  const Bytes update = encode_update(u);
  // An update with no clients and no deletions. It is merged in as a second input because yjs
  // returns a lone update unchanged, which would leave the content unread and unwritten.
  const Bytes empty = {0, 0};

  Oracle oracle;
  const auto node = oracle.call({{"cmd", "apply"}, {"updates", {to_b64(update)}}});
  Doc doc;
  {
    auto txn = doc.write();
    txn.apply_update(update);
  }
  auto txn = doc.read();
  EXPECT_EQ(to_b64(encode_state_as_update(txn)), node["state"]);
  const auto merged = oracle.call({{"cmd", "merge"}, {"updates", {to_b64(update), to_b64(empty)}}});
  EXPECT_EQ(to_b64(merge_updates(std::vector<Bytes>{update, empty})), merged["update"]);
}

// One C++ document and two Node documents edit at random and exchange their
// updates in random order, some as merged batches.
TEST(YcrdtDocInterop, RandomEditsConverge) {
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Oracle oracle;
  oracle.call({{"cmd", "doc_new"}, {"id", "N1"}, {"client", 501}});
  oracle.call({{"cmd", "doc_new"}, {"id", "N2"}, {"client", 502}});
  Doc doc(DocOptions{.client_id = 503});
  std::vector<Bytes> from_cpp;
  // Local edits run without an origin and deliveries with "remote", so only this document's own
  // edits are queued for the others; without the test, received updates would be sent round again.
  doc.observe_update_v1([&](const Origin& origin, const Bytes& u) {
    if (!origin)
      from_cpp.push_back(u);
  });
  // Updates not yet delivered, per receiver: 0 = C++, 1 = N1, 2 = N2.
  std::vector<Bytes> inbox[3];
  const std::string pieces[] = {"a", "bc", "ü", "😀", "x😀y", "\n"};
  // Gives 0 to n - 1, and 0 for n = 0 instead of dividing by zero.
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int round = 0; round < 40; ++round) {
    // C++ edits.
    {
      // The three edits share one transaction and leave as one update. The surrounding block ends
      // it, so that from_cpp is filled before the queues are loaded below.
      auto txn = doc.write();
      auto m = txn.get_or_create_map("m");
      auto a = txn.get_or_create_array("a");
      auto t = txn.get_or_create_text("t");
      for (int k = 0; k < 3; ++k) {
        switch (pick(6)) {
          case 0: m.insert(txn, "k" + std::to_string(pick(5)), static_cast<double>(pick(1000))); break;
          case 1: m.insert(txn, "k" + std::to_string(pick(5)), pieces[pick(6)]); break;
          case 2: {
            // A map holding a text, so that shared types nested in an array have to converge as
            // well as plain values.
            PrelimMap pm;
            pm.entries.emplace_back("v", static_cast<double>(pick(10)));
            pm.entries.emplace_back("code", PrelimText{pieces[pick(6)]});
            a.push_back(txn, Prelim(std::move(pm)));
            break;
          }
          case 3:
            if (a.len(txn) > 0) {
              const auto at = pick(a.len(txn));
              // Removes one or two elements, limited to those from `at` to the end. `at` is below
              // the length, so at least one remains to be removed.
              a.remove_range(txn, at, std::min<std::uint64_t>(1 + pick(2), a.len(txn) - at));
            }
            break;
          case 4: t.insert(txn, pick(t.len(txn) + 1), pieces[pick(6)]); break;
          default:
            if (t.len(txn) > 0) {
              const auto at = pick(t.len(txn));
              t.remove_range(txn, at, std::min<std::uint64_t>(1 + pick(3), t.len(txn) - at));
            }
        }
      }
    }
    for (auto& u : from_cpp) {
      inbox[1].push_back(u);
      inbox[2].push_back(u);
    }
    from_cpp.clear();
    // Node edits.
    for (int n = 1; n <= 2; ++n) {
      auto reply = oracle.call({{"cmd", "doc_edit"}, {"id", n == 1 ? "N1" : "N2"}, {"seed", pick(1000000)}, {"count", 3}});
      for (const auto& u : reply["updates"]) {
        inbox[0].push_back(from_b64(u));
        // Each update goes to the two documents that did not make it: N1's to C++ and N2, N2's to
        // C++ and N1.
        inbox[n == 1 ? 2 : 1].push_back(from_b64(u));
      }
    }
    // Deliver part of each inbox, in random order, sometimes merged.
    for (int r = 0; r < 3; ++r) {
      auto& box = inbox[r];
      // The whole queue is shuffled and a random part taken from the front. What stays behind can
      // be overtaken by updates of later rounds, so edits often arrive before those they depend
      // on.
      std::shuffle(box.begin(), box.end(), rng);
      // The last of the 40 rounds takes everything; an update left in a queue would keep the
      // documents from ever agreeing.
      const std::size_t take = round == 39 ? box.size() : pick(box.size() + 1);
      std::vector<Bytes> batch(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(take));
      box.erase(box.begin(), box.begin() + static_cast<std::ptrdiff_t>(take));
      std::vector<Bytes> deliveries;
      // About half of the batches with more than one update are merged first, in their shuffled
      // order. The merge is done here in C++, so Node also has to accept updates that
      // merge_updates wrote.
      if (batch.size() > 1 && pick(2) == 0)
        deliveries.push_back(merge_updates(batch));
      else
        deliveries = batch;
      for (const auto& u : deliveries) {
        if (r == 0) {
          auto txn = doc.write(std::string("remote"));
          txn.apply_update(u);
        } else {
          oracle.call({{"cmd", "doc_apply"}, {"id", r == 1 ? "N1" : "N2"}, {"update", to_b64(u)}});
        }
      }
    }
  }
  // Nothing is queued now; the C++ edits of the last round went out too.
  for (auto& u : from_cpp)
    for (int n = 1; n <= 2; ++n)
      oracle.call({{"cmd", "doc_apply"}, {"id", n == 1 ? "N1" : "N2"}, {"update", to_b64(u)}});
  const nlohmann::json roots = {{"m", "map"}, {"a", "array"}, {"t", "text"}};
  const auto n1 = oracle.call({{"cmd", "doc_state"}, {"id", "N1"}, {"roots", roots}});
  const auto n2 = oracle.call({{"cmd", "doc_state"}, {"id", "N2"}, {"roots", roots}});
  // The two Node documents have to agree with each other first; N1 then serves as the reference
  // for the C++ document.
  EXPECT_EQ(n1["json"], n2["json"]);
  EXPECT_EQ(n1["sv"], n2["sv"]);
  EXPECT_EQ(roots_json(doc, roots), n1["json"]);
  auto txn = doc.read();
  EXPECT_EQ(to_b64(encode_state_vector(txn)), n1["sv"]);
}

}  // namespace
}  // namespace vellumtide::ycrdt
