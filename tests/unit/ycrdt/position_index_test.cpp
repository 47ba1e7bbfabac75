// The position index of texts and arrays against plain models: random local
// edits, concurrent edits exchanged as updates in random order, and formats
// arriving from another client. After every step the index must agree with a
// walk of the item list.

#include <algorithm>
#include <atomic>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ycrdt/doc.hpp"
#include "core/ycrdt/structs/struct_codec.hpp"
#include "core/ycrdt/utils/doc_state.hpp"
#include "core/ycrdt/value.hpp"

namespace vellumtide::ycrdt {
namespace {

// Every visible unit found through the index is the one a walk of the list
// reaches, and nothing lies past the end.
void expect_index_matches_list(Branch* b) {
  const PositionIndex& index = b->positions();
  std::uint64_t pos = 0;
  for (Item* it = b->start; it != nullptr; it = it->right) {
    if (!it->counted())
      continue;
    for (std::uint64_t k = 0; k < it->length; ++k, ++pos) {
      const auto [found, offset] = index.find(pos);
      ASSERT_EQ(found, it) << "at " << pos;
      ASSERT_EQ(offset, k) << "at " << pos;
    }
  }
  EXPECT_EQ(pos, b->length);
  EXPECT_EQ(index.total(), b->length);
  EXPECT_EQ(index.find(pos).first, nullptr);
  Item* last = b->start;
  while (last != nullptr && last->right != nullptr)
    last = last->right;
  EXPECT_EQ(index.last(), last);
}

std::u16string utf16(std::string_view s) { return utf8_to_utf16(s); }

std::string random_text(std::mt19937& rng) {
  static const char* const pieces[] = {"a", "bc", "def", "\xF0\x9F\x98\x80", "\xC3\xA9", "xyz\n"};
  std::string s;
  for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n)
    s += pieces[rng() % 6];
  return s;
}

// Moves `pos` off the middle of a surrogate pair (cutting one yields U+FFFD,
// which the plain model does not follow).
std::uint64_t boundary(const std::u16string& model, std::uint64_t pos) {
  return pos > 0 && pos < model.size() && model[pos] >= 0xDC00 && model[pos] <= 0xDFFF ? pos + 1 : pos;
}

// Random inserts and removals, several to a transaction so that cleanup
// merges runs between them.
void edit_text_randomly(Doc& doc, TextRef text, std::u16string& model, std::mt19937& rng, int transactions) {
  for (int t = 0; t < transactions; ++t) {
    auto txn = doc.write();
    for (int n = 1 + static_cast<int>(rng() % 4); n > 0; --n) {
      if (!model.empty() && rng() % 3 == 0) {
        const std::uint64_t pos = boundary(model, rng() % model.size());
        if (pos == model.size())
          continue;
        const std::uint64_t len = boundary(model, pos + 1 + rng() % std::min<std::uint64_t>(5, model.size() - pos)) - pos;
        text.remove_range(txn, pos, len);
        model.erase(pos, len);
      } else {
        const std::string s = random_text(rng);
        const std::uint64_t pos = boundary(model, rng() % (model.size() + 1));
        text.insert(txn, pos, s);
        model.insert(pos, utf16(s));
      }
    }
  }
}

std::u16string text_of(Doc& doc, TextRef text) {
  auto txn = doc.read();
  return utf16(text.get_string(txn));
}

TEST(YcrdtPositionIndex, LocalTextEditsMatchAPlainString) {
  for (const bool gc : {true, false}) {
    SCOPED_TRACE(gc ? "gc" : "no gc");
    std::mt19937 rng(1);
    Doc doc(DocOptions{.client_id = 1, .gc = gc});
    TextRef text = doc.get_or_create_text("t");
    std::u16string model;
    for (int round = 0; round < 40; ++round) {
      edit_text_randomly(doc, text, model, rng, 50);
      ASSERT_EQ(text_of(doc, text), model);
      auto txn = doc.read();
      expect_index_matches_list(text.branch());
    }
  }
}

TEST(YcrdtPositionIndex, LocalArrayEditsMatchAPlainVector) {
  std::mt19937 rng(2);
  Doc doc(DocOptions{.client_id = 1});
  ArrayRef array = doc.get_or_create_array("a");
  std::vector<int> model;
  int next = 0;
  for (int round = 0; round < 40; ++round) {
    for (int t = 0; t < 50; ++t) {
      auto txn = doc.write();
      const unsigned op = rng() % 4;
      if (op == 0 && !model.empty()) {
        const std::uint64_t pos = rng() % model.size();
        const std::uint64_t len = 1 + rng() % std::min<std::uint64_t>(4, model.size() - pos);
        array.remove_range(txn, pos, len);
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos),
                    model.begin() + static_cast<std::ptrdiff_t>(pos + len));
      } else {
        std::vector<Prelim> values;
        std::vector<int> plain;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
          values.emplace_back(next);
          plain.push_back(next++);
        }
        if (op == 1) {
          array.push_back(txn, std::move(values));
          model.insert(model.end(), plain.begin(), plain.end());
        } else {
          const std::uint64_t pos = rng() % (model.size() + 1);
          array.insert(txn, pos, std::move(values));
          model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), plain.begin(), plain.end());
        }
      }
    }
    auto txn = doc.read();
    ASSERT_EQ(array.len(txn), model.size());
    for (int probe = 0; probe < 20 && !model.empty(); ++probe) {
      const std::uint64_t i = rng() % model.size();
      const auto v = array.get(txn, i);
      ASSERT_TRUE(v.has_value());
      ASSERT_EQ(v->as<Any>().as<double>(), model[i]) << "at " << i;
    }
    EXPECT_FALSE(array.get(txn, model.size()).has_value());
    expect_index_matches_list(array.branch());
  }
}

// A writer's lookups start from the leaf of its last one. Typing as people
// do (runs at a cursor, backspaces, short moves, selections deleted, a jump
// now and then) while a peer's edits land elsewhere in the tree: the text
// must stay the model's, through three levels and leaves that empty.
TEST(YcrdtPositionIndex, EditsNearTheLastOneMatchAPlainString) {
  std::mt19937 rng(7);
  Doc doc(DocOptions{.client_id = 1});
  Doc peer(DocOptions{.client_id = 2});
  std::vector<Bytes> from_peer;
  peer.observe_update_v1([&](const Origin&, const Bytes& u) { from_peer.push_back(u); });
  TextRef text = doc.get_or_create_text("t");
  TextRef peer_text = peer.get_or_create_text("t");
  std::u16string model;
  std::uint64_t cursor = 0;
  for (int step = 0; step < 20000; ++step) {
    if (step % 500 == 499) {
      // The peer, knowing the document as it is now, edits at random places.
      {
        auto txn = peer.write();
        txn.apply_update(encode_state_as_update(doc.read()));
      }
      std::u16string peer_model = text_of(peer, peer_text);
      edit_text_randomly(peer, peer_text, peer_model, rng, 30);
      for (const Bytes& u : from_peer) {
        auto txn = doc.write();
        txn.apply_update(u);
      }
      from_peer.clear();
      model = text_of(doc, text);
      cursor = std::min<std::uint64_t>(cursor, model.size());
    }
    auto txn = doc.write();
    const unsigned op = rng() % 40;
    if (op < 24) {
      const std::string s(1 + rng() % 3, static_cast<char>('a' + rng() % 26));
      text.insert(txn, cursor, s);
      model.insert(cursor, utf16(s));
      cursor += s.size();
    } else if (op < 30) {
      if (cursor > 0) {
        text.remove_range(txn, cursor - 1, 1);
        model.erase(--cursor, 1);
      }
    } else if (op < 37) {
      const std::uint64_t by = rng() % 40;
      cursor = rng() % 2 == 0 ? cursor - std::min(cursor, by) : std::min<std::uint64_t>(model.size(), cursor + by);
    } else if (op < 38) {
      const std::uint64_t len = std::min<std::uint64_t>(model.size() - cursor, rng() % 60);
      if (len > 0) {
        text.remove_range(txn, cursor, len);
        model.erase(cursor, len);
      }
    } else {
      cursor = rng() % (model.size() + 1);
    }
    if (step % 2000 == 1999) {
      txn.commit();
      ASSERT_EQ(text_of(doc, text), model) << "at step " << step;
      auto read = doc.read();
      expect_index_matches_list(text.branch());
    }
  }
  EXPECT_EQ(text_of(doc, text), model);
}

// Three replicas edit the same text and array concurrently; their updates
// arrive late and out of order. After each delivery the receiver edits at
// positions it finds through its index, checked against its own content.
TEST(YcrdtPositionIndex, RemoteUpdatesKeepTheIndexInStep) {
  std::mt19937 rng(3);
  struct Replica {
    std::unique_ptr<Doc> doc;
    std::vector<Bytes> outbox;
  };
  std::vector<Replica> replicas(3);
  for (std::uint64_t client = 1; client <= 3; ++client) {
    Replica& r = replicas[client - 1];
    r.doc = std::make_unique<Doc>(DocOptions{.client_id = client});
    r.doc->observe_update_v1([out = &r.outbox](const Origin&, const Bytes& u) { out->push_back(u); });
  }
  std::vector<std::vector<Bytes>> inbox(3);
  for (int round = 0; round < 300; ++round) {
    const std::size_t who = rng() % 3;
    Doc& doc = *replicas[who].doc;
    // Deliver some pending updates, in a random order.
    auto& in = inbox[who];
    std::shuffle(in.begin(), in.end(), rng);
    const std::size_t take = in.empty() ? 0 : rng() % (in.size() + 1);
    for (std::size_t i = 0; i < take; ++i) {
      auto txn = doc.write();
      txn.apply_update(in.back());
      in.pop_back();
    }
    // Edit where the index says, against the text as the list holds it.
    TextRef text = doc.get_or_create_text("t");
    ArrayRef array = doc.get_or_create_array("a");
    std::u16string model = text_of(doc, text);
    edit_text_randomly(doc, text, model, rng, 2);
    ASSERT_EQ(text_of(doc, text), model);
    {
      auto txn = doc.write();
      const std::uint64_t len = array.len(txn);
      if (len > 0 && rng() % 3 == 0)
        array.remove_range(txn, rng() % len, 1);
      else
        array.insert(txn, rng() % (len + 1), {Prelim(round)});
    }
    {
      auto txn = doc.read();
      expect_index_matches_list(text.branch());
      expect_index_matches_list(array.branch());
    }
    for (std::size_t other = 0; other < 3; ++other)
      if (other != who)
        inbox[other].insert(inbox[other].end(), replicas[who].outbox.begin(), replicas[who].outbox.end());
    replicas[who].outbox.clear();
  }
  // Everything delivered: the replicas agree.
  for (std::size_t who = 0; who < 3; ++who) {
    for (const Bytes& u : inbox[who]) {
      auto txn = replicas[who].doc->write();
      txn.apply_update(u);
    }
  }
  std::vector<std::string> json;
  for (auto& r : replicas) {
    auto txn = r.doc->read();
    json.push_back(roots_to_json(txn));
    expect_index_matches_list(txn.state().roots.at("t"));
    expect_index_matches_list(txn.state().roots.at("a"));
  }
  EXPECT_EQ(json[0], json[1]);
  EXPECT_EQ(json[0], json[2]);
}

// A document that only takes updates builds no index; the first lookup
// builds it from the list, here in several readers at once, deep enough for
// three levels, and later edits, local and remote, keep it in step.
TEST(YcrdtPositionIndex, BuiltOnFirstUseAfterUpdatesOnly) {
  std::mt19937 rng(5);
  Doc writer(DocOptions{.client_id = 1});
  std::vector<Bytes> updates;
  writer.observe_update_v1([&](const Origin&, const Bytes& u) { updates.push_back(u); });
  ArrayRef written = writer.get_or_create_array("a");
  std::vector<int> model;
  for (int i = 0; i < 6000; ++i) {
    auto txn = writer.write();
    if (model.size() > 10 && rng() % 5 == 0) {
      const std::uint64_t pos = rng() % model.size();
      written.remove_range(txn, pos, 1);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
    } else {
      const std::uint64_t pos = rng() % (model.size() + 1);
      written.insert(txn, pos, {Prelim(i)});
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), i);
    }
  }

  Doc reader(DocOptions{.client_id = 2});
  {
    auto txn = reader.write();
    auto from = writer.read();
    txn.apply_update(encode_state_as_update(from));
  }
  ArrayRef array = reader.get_or_create_array("a");
  EXPECT_FALSE(array.branch()->index.built());

  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      std::mt19937 mine(static_cast<unsigned>(t));
      auto txn = reader.read();
      for (int probe = 0; probe < 200; ++probe) {
        const std::uint64_t i = mine() % model.size();
        const auto v = array.get(txn, i);
        if (!v || v->as<Any>().as<double>() != model[i])
          ++wrong;
      }
    });
  for (auto& r : readers)
    r.join();
  EXPECT_EQ(wrong.load(), 0);
  {
    auto txn = reader.read();
    expect_index_matches_list(array.branch());
  }

  // Edits both ways: the writer's inserts through its index, the reader's
  // removals through the one it built.
  std::vector<Bytes> back;
  reader.observe_update_v1([&](const Origin&, const Bytes& u) { back.push_back(u); });
  for (int round = 0; round < 200; ++round) {
    {
      auto txn = writer.write();
      const std::uint64_t pos = rng() % (model.size() + 1);
      written.insert(txn, pos, {Prelim(10000 + round)});
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(pos), 10000 + round);
    }
    {
      auto txn = reader.write();
      txn.apply_update(updates.back());
    }
    {
      auto txn = reader.write();
      const std::uint64_t pos = rng() % model.size();
      array.remove_range(txn, pos, 1);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    auto txn = writer.write();
    txn.apply_update(back.back());
  }
  {
    auto txn = writer.read();
    ASSERT_EQ(written.len(txn), model.size());
  }
  auto txn = reader.read();
  ASSERT_EQ(array.len(txn), model.size());
  for (std::uint64_t i = 0; i < model.size(); i += 97)
    ASSERT_EQ(array.get(txn, i)->as<Any>().as<double>(), model[i]) << "at " << i;
  expect_index_matches_list(array.branch());
}

// An update of client 9 holding one format item between the units `at - 1`
// and `at` of a text typed by client 1 in one run.
Bytes format_update(std::uint64_t clock, std::uint64_t at, const std::string& key, const std::string& json) {
  const std::optional<ID> origin = ID{1, at - 1};
  const std::optional<ID> right_origin = ID{1, at};
  const Content content = ContentFormat{std::make_shared<const ContentFormat::Data>(ContentFormat::Data{key, json})};
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(1);
  e.write_var_uint(9);
  e.write_var_uint(clock);
  StructFields fields;
  fields.id = ID{9, clock};
  fields.length = 1;
  fields.origin = origin;
  fields.right_origin = right_origin;
  fields.content = &content;
  write_struct(e, fields, 0);
  DeleteSet().write(e);
  return e.take();
}

TEST(YcrdtPositionIndex, FormatsTakeNoPositions) {
  std::mt19937 rng(4);
  Doc doc(DocOptions{.client_id = 1});
  TextRef text = doc.get_or_create_text("t");
  std::u16string model(400, u'x');
  {
    auto txn = doc.write();
    text.insert(txn, 0, std::string(400, 'x'));
  }
  for (std::uint64_t clock = 0; clock < 60; ++clock) {
    {
      auto txn = doc.write();
      txn.apply_update(format_update(clock, 1 + rng() % 399, clock % 2 == 0 ? "bold" : "italic",
                                     clock % 4 < 2 ? "true" : "null"));
    }
    edit_text_randomly(doc, text, model, rng, 3);
    ASSERT_EQ(text_of(doc, text), model);
    auto txn = doc.read();
    expect_index_matches_list(text.branch());
  }
}

// The tree itself, without a document: grown by inserts after random items
// until every level splits, then emptied by removals in random order, so
// leaves and inner nodes empty out and the root collapses level by level.
// Every few steps each item must be found at the offset a plain list gives.
// Through every level, with a writer's lookups between the changes: what
// find_near answers, from whichever leaf it last used, find answers too, also
// as the leaf it last used empties and goes.
TEST(YcrdtPositionIndex, GrowsAndEmptiesThroughEveryLevel) {
  std::mt19937 rng(7);
  std::deque<Item> items;
  std::vector<Item*> order;  // the model: the index's items in list order
  PositionIndex index;
  index.build_once(nullptr);
  std::uint64_t walks = 0;
  auto expect_model = [&] {
    std::uint64_t pos = 0;
    for (Item* it : order) {
      if (!it->counted())
        continue;
      ASSERT_EQ(index.find(pos).first, it) << "at " << pos;
      ASSERT_EQ(index.find(pos + it->length - 1), std::make_pair(it, it->length - 1)) << "at " << pos;
      pos += it->length;
    }
    ASSERT_EQ(index.total(), pos);
    ASSERT_EQ(index.find(pos).first, nullptr);
    ASSERT_EQ(index.last(), order.empty() ? nullptr : order.back());
  };
  for (int step = 0; step < 20000; ++step) {
    Item& it = items.emplace_back();
    it.length = 1 + rng() % 3;
    it.countable = rng() % 8 != 0;  // some take no positions, as formats
    if (order.empty() || rng() % 16 == 0) {
      index.push_front(&it);
      order.insert(order.begin(), &it);
    } else {
      const std::size_t after = rng() % order.size();
      PositionIndex::insert_after(order[after], &it);
      order.insert(order.begin() + static_cast<std::ptrdiff_t>(after) + 1, &it);
    }
    if (step % 4 == 0) {
      Item* grown = order[rng() % order.size()];
      grown->length = 1 + rng() % 3;
      PositionIndex::update(grown);
    }
    const std::uint64_t probe = rng() % (index.total() + 1);
    ASSERT_EQ(index.find_near(probe, walks), index.find(probe)) << "at " << probe;
    if (step % 2000 == 0)
      expect_model();
  }
  expect_model();
  for (int step = 0; !order.empty(); ++step) {
    const std::size_t at = rng() % order.size();
    const std::uint64_t probe = rng() % (index.total() + 1);
    ASSERT_EQ(index.find_near(probe, walks), index.find(probe)) << "at " << probe;
    PositionIndex::remove(order[at]);
    order.erase(order.begin() + static_cast<std::ptrdiff_t>(at));
    if (step % 2000 == 0 || order.size() < 100)
      expect_model();
  }
  EXPECT_EQ(index.total(), 0u);
}

}  // namespace
}  // namespace vellumtide::ycrdt
