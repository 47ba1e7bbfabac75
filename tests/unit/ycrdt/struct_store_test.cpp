// Looking up a client's struct by clock, against a linear scan: runs of
// even and of wildly uneven lengths, after inserts and erases in the middle,
// and clocks outside the range.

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
      // Split as the store does: the left part keeps its start.
      Item* right = &items[used++];
      const std::uint64_t keep = 1 + rng() % (s->length - 1);
      right->id = ID{5, s->id.clock + keep};
      right->length = s->length - keep;
      s->length = keep;
      structs.insert(index + 1, right);
    } else if (index + 1 < structs.size()) {
      // Merge the next struct into this one.
      s->length += structs[index + 1]->length;
      structs.erase(index + 1, index + 2);
    }
    expect_finds_every_clock(structs);
  }
}

}  // namespace
}  // namespace vellumtide::ycrdt
