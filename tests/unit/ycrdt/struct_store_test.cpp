// Looking up a client's struct by clock, against a linear scan: runs of
// even and of wildly uneven lengths, after inserts and erases in the middle,
// and clocks outside the range; and the store's order against a plain vector
// through many chunks.

#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "core/ycrdt/utils/doc_state.hpp"

namespace vellumtide::ycrdt {
namespace {

std::size_t scan(const ClientStructs& structs, std::uint64_t clock) {
  for (std::size_t i = 0; i < structs.size(); ++i)
    if (structs[i]->id.clock <= clock && clock < structs[i]->end())
      return i;
  return ClientStructs::npos;
}

// Splits `s` as the store does, the left part keeping its start and `keep`
// units; the right part is `spare`, returned.
Item* split(Item* s, std::uint64_t keep, Item* spare) {
  spare->id = ID{s->id.client, s->id.clock + keep};
  spare->length = s->length - keep;
  s->length = keep;
  return spare;
}

void expect_finds_every_clock(const ClientStructs& structs) {
  if (structs.empty())
    return;
  const std::uint64_t first = structs.front()->id.clock;
  const std::uint64_t end = structs.back()->end();
  for (std::uint64_t clock = first; clock < end; ++clock)
    ASSERT_EQ(structs.find(clock), scan(structs, clock)) << "clock " << clock;
  EXPECT_EQ(structs.find(end), ClientStructs::npos);
  EXPECT_EQ(structs.find(end + 1000), ClientStructs::npos);
  if (first > 0) {
    EXPECT_EQ(structs.find(first - 1), ClientStructs::npos);
  }
}

TEST(YcrdtStructStore, FindsTheStructHoldingEachClock) {
  struct Case {
    const char* name;
    std::uint64_t first_clock;
    std::uint64_t (*length)(std::mt19937&, std::size_t);
  };
  const Case cases[] = {
      {"single units", 0, [](std::mt19937&, std::size_t) -> std::uint64_t { return 1; }},
      {"even runs", 0, [](std::mt19937& rng, std::size_t) -> std::uint64_t { return 3 + rng() % 3; }},
      {"a few huge runs among units", 0,
       [](std::mt19937& rng, std::size_t) -> std::uint64_t { return rng() % 50 == 0 ? 300 + rng() % 700 : 1; }},
      {"one huge run first", 7, [](std::mt19937&, std::size_t i) -> std::uint64_t { return i == 0 ? 5000 : 1; }},
      {"one huge run last", 0, [](std::mt19937&, std::size_t i) -> std::uint64_t { return i == 499 ? 5000 : 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(11);
    std::vector<Item> items(500);
    ClientStructs structs;
    std::uint64_t clock = c.first_clock;
    for (std::size_t i = 0; i < items.size(); ++i) {
      items[i].id = ID{5, clock};
      items[i].length = c.length(rng, i);
      clock += items[i].length;
      structs.push_back(&items[i]);
      if (i < 3 || i % 97 == 0)
        expect_finds_every_clock(structs);
    }
    expect_finds_every_clock(structs);
  }
}

TEST(YcrdtStructStore, FindsAfterSplitsAndMerges) {
  std::vector<Item> items(300);
  ClientStructs structs;
  std::uint64_t clock = 0;
  for (std::size_t i = 0; i < 100; ++i) {
    items[i].id = ID{5, clock};
    items[i].length = 10;
    clock += 10;
    structs.push_back(&items[i]);
  }
  std::mt19937 rng(3);
  std::size_t used = 100;
  for (int step = 0; step < 150; ++step) {
    const std::size_t index = rng() % structs.size();
    Item* s = structs[index];
    if (step % 3 != 2 && s->length > 1) {
      structs.insert(index + 1, split(s, 1 + rng() % (s->length - 1), &items[used++]));
    } else if (index + 1 < structs.size()) {
      // Merge the next struct into this one.
      s->length += structs[index + 1]->length;
      structs.erase(index + 1, index + 2);
    }
    expect_finds_every_clock(structs);
  }
}

// Splits and merges anywhere in a store of many chunks, as local editing
// does, mirrored on a plain vector: same structs at every index, in the same
// order when walked, and every lookup right.
TEST(YcrdtStructStore, KeepsOrderThroughManyChunks) {
  const std::size_t n = 6 * ClientStructs::chunk_capacity;
  std::vector<Item> items(4 * n);
  std::vector<Item*> model;
  ClientStructs structs;
  std::uint64_t clock = 0;
  for (std::size_t i = 0; i < n; ++i) {
    items[i].id = ID{5, clock};
    items[i].length = 4;
    clock += 4;
    structs.push_back(&items[i]);
    model.push_back(&items[i]);
  }
  std::mt19937 rng(9);
  std::size_t used = n;
  auto same_as_model = [&] {
    ASSERT_EQ(structs.size(), model.size());
    std::size_t i = 0;
    for (Item* s : structs)
      ASSERT_EQ(s, model[i++]);
    for (std::size_t k = 0; k < model.size(); k += 1 + rng() % 7) {
      ASSERT_EQ(structs[k], model[k]);
      ASSERT_EQ(structs.find(model[k]->id.clock + rng() % model[k]->length), k);
    }
    // A walk down by neighbours, across chunk bounds, finds the pair a scan
    // of the model finds; an empty range none.
    const auto pair = [](const Item& left, const Item& right) { return (left.id.clock * 31 + right.id.clock) % 23 == 0; };
    for (int t = 0; t < 40; ++t) {
      const std::size_t last = rng() % model.size();
      const std::size_t first = 1 + rng() % (last + 1);
      std::size_t expected = ClientStructs::npos;
      for (std::size_t i = last; i >= first && i > 0; --i)
        if (pair(*model[i - 1], *model[i])) {
          expected = i;
          break;
        }
      ASSERT_EQ(structs.last_pair_down(first, last, 4, pair), expected) << first << ".." << last;
    }
  };
  for (int step = 0; step < 6000; ++step) {
    // Edits gather in a few places, as a writer's do, and now and then jump.
    const std::size_t index = step % 500 < 480 ? (step / 500 * 997 + rng() % 40) % model.size() : rng() % model.size();
    Item* s = model[index];
    // Splits outweigh merges once the store shrinks below its first size.
    if ((step % 5 < 3 || model.size() < n) && s->length > 1 && used < items.size()) {
      Item* right = split(s, 1 + rng() % (s->length - 1), &items[used++]);
      structs.insert(index + 1, right);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(index) + 1, right);
      // Looked up at once, as a transaction does what it just split.
      ASSERT_EQ(structs.find(right->id.clock), index + 1);
      ASSERT_EQ(structs.find(right->id.clock - 1), index);
    } else if (index + 3 < model.size()) {
      // Merge up to three right neighbours into this one.
      const std::size_t count = 1 + rng() % 3;
      for (std::size_t k = 1; k <= count; ++k)
        s->length += model[index + k]->length;
      structs.erase(index + 1, index + 1 + count);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                  model.begin() + static_cast<std::ptrdiff_t>(index + 1 + count));
      ASSERT_EQ(structs.find(s->end() - 1), index);
      ASSERT_EQ(structs.find(s->end()), index + 1 < model.size() ? index + 1 : ClientStructs::npos);
    }
    if (step % 250 == 0)
      same_as_model();
  }
  same_as_model();
  expect_finds_every_clock(structs);
  // A full chunk hands a struct to a neighbour with room before it splits:
  // split alone, the chunks of a store edited all over end half empty.
  EXPECT_GE(structs.size() * 5, structs.chunk_count() * ClientStructs::chunk_capacity * 3);
  // Merged down to one struct in eight, it holds few chunks.
  std::vector<Item*> kept;
  for (std::size_t i = 0; i < model.size(); i += 8) {
    ASSERT_EQ(structs[kept.size()], model[i]);
    const std::size_t last = std::min(i + 8, model.size());
    for (std::size_t k = i + 1; k < last; ++k)
      model[i]->length += model[k]->length;
    structs.erase(kept.size() + 1, kept.size() + (last - i));
    kept.push_back(model[i]);
  }
  model = kept;
  same_as_model();
  EXPECT_LE(structs.chunk_count(), 2 + structs.size() / (ClientStructs::chunk_capacity / 4));
  expect_finds_every_clock(structs);
  // Emptied from the front.
  structs.erase(0, structs.size() - 1);
  ASSERT_EQ(structs.size(), 1u);
  EXPECT_EQ(structs.front(), model.back());
  EXPECT_EQ(structs.find(model.back()->id.clock), 0u);
}

}  // namespace
}  // namespace vellumtide::ycrdt
