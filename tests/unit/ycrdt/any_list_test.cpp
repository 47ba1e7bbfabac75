/*
 * Checks AnyList against a plain vector of the same values, the mirror, which serves as the model
 * of right behaviour. After each operation the two must agree in size, in every value and in the
 * bytes written from every starting offset. The first test takes each kind of value alone and
 * beside another, the second compares reading a list with reading an Any, and the last drives six
 * lists through thousands of random operations.
 */
#include "core/ycrdt/structs/any_list.hpp"

#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vellumtide::ycrdt {
namespace {

// What a vector of the same values writes: the count, then each value.
Bytes written(const std::vector<Any>& values, std::size_t offset) {
  Encoder e;
  // The offset must not exceed the size, or this unsigned subtraction wraps round.
  e.write_var_uint(values.size() - offset);
  for (std::size_t i = offset; i < values.size(); ++i)
    write_any(e, values[i]);
  return e.take();
}

Bytes written(const AnyList& list, std::size_t offset) {
  Encoder e;
  list.write(e, offset);
  return e.take();
}

void expect_same(const AnyList& list, const std::vector<Any>& mirror) {
  // Must come first, as the loops index both sides by the mirror's size. It only leaves this
  // helper, so a caller that has to stop needs ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(list.size(), mirror.size());
  for (std::size_t i = 0; i < mirror.size(); ++i)
    EXPECT_EQ(list[i], mirror[i]) << "value " << i;
  for (std::size_t offset = 0; offset < mirror.size(); ++offset)
    EXPECT_EQ(written(list, offset), written(mirror, offset)) << "from " << offset;
}

// Every kind kept inline, the longest string kept inline and the shortest
// that is not, and values that never fit.
std::vector<Any> sample_values() {
  return {Any(Undefined{}),
          Any(Null{}),
          Any(true),
          Any(false),
          Any(42),
          Any(-0.5),
          Any(1e300),
          Any(BigInt{-(std::int64_t{1} << 62)}),
          Any(std::string()),
          Any(std::string("id-\xc3\xa9\0x", 7)),
          Any(std::string(15, 'a')),
          Any(std::string(16, 'b')),
          Any(Bytes{1, 2, 3}),
          Any(AnyArray{Any(1), Any("two")}),
          Any(AnyMap::from_entries({{"k", Any(Null{})}}))};
}

TEST(YcrdtAnyList, HoldsEachKindOfValueAloneAndAmongOthers) {
  for (const Any& value : sample_values()) {
    SCOPED_TRACE(::testing::PrintToString(written(std::vector<Any>{value}, 0)));
    const AnyList one(value);
    expect_same(one, {value});
    const AnyList copy = one;
    expect_same(copy, {value});
    // Grown from a copy, so a push takes the list from one value to two and the split below brings
    // it back to one.
    AnyList grown = one;
    grown.push_back(Any(7));
    expect_same(grown, {value, Any(7)});
    AnyList right = grown.split_off(1);
    expect_same(grown, {value});
    expect_same(right, {Any(7)});
  }
}

// Read straight into a list, a value is what reading an Any gives, and the
// same bytes are left; a value cut short is refused alike.
TEST(YcrdtAnyList, ReadsOneValueAsAnAnyIsRead) {
  std::vector<Bytes> inputs;
  std::vector<Any> values = sample_values();
  values.insert(values.end(), {Any(-0.0), Any(0.1), Any(9007199254740991.0), Any(-64)});
  for (const Any& value : values) {
    Encoder e;
    write_any(e, value);
    // A byte that belongs to no value: a reader that goes too far shows up in the position check.
    e.write_u8(0x42);
    inputs.push_back(e.take());
  }
  inputs.push_back({124, 0x3f, 0xc0, 0, 0, 0x42});  // a float32, which writeAny never writes
  for (const Bytes& cut : std::vector<Bytes>{{}, {125}, {125, 0x80}, {123, 1, 2}, {119, 5, 'a'}, {0x55}})
    inputs.push_back(cut);
  for (const Bytes& bytes : inputs) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    Decoder any_reader(bytes);
    Decoder list_reader(bytes);
    std::optional<Any> expected;
    // read_any sets the expectation: where it throws, the list reader must throw the same error,
    // and otherwise both must give the same value.
    try {
      expected = read_any(any_reader);
    } catch (const DecodeError&) {
      EXPECT_THROW(AnyList::read_one(list_reader), DecodeError);
      continue;
    }
    const AnyList list = AnyList::read_one(list_reader);
    expect_same(list, {*expected});
    // -0 compares equal to 0: its sign is checked apart.
    const auto negative = [](const Any& a) {
      const double* d = std::get_if<double>(&a.value);
      return d != nullptr && std::signbit(*d);
    };
    EXPECT_EQ(negative(list[0]), negative(*expected));
    EXPECT_EQ(list_reader.position(), any_reader.position());
  }
}

TEST(YcrdtAnyList, FollowsAVectorThroughPushesSplitsAppendsCopiesAndMoves) {
  const std::vector<Any> samples = sample_values();
  std::mt19937 rng(5);
  // Needs n of at least 1, since n - 1 would wrap at 0.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  std::vector<AnyList> lists(6);
  std::vector<std::vector<Any>> mirrors(6);
  for (int step = 0; step < 4000; ++step) {
    const std::size_t i = below(lists.size());
    // May equal i, so splits, appends, copies and moves of a list onto itself are covered too.
    const std::size_t j = below(lists.size());
    switch (below(5)) {
      case 0: {
        const Any& value = samples[below(samples.size())];
        lists[i].push_back(value);
        mirrors[i].push_back(value);
        break;
      }
      case 1: {
        // The extra 1 allows a split at the very end, which leaves the right side empty.
        const std::size_t at = below(mirrors[i].size() + 1);
        AnyList right = lists[i].split_off(at);
        std::vector<Any> mirror_right(mirrors[i].begin() + static_cast<std::ptrdiff_t>(at), mirrors[i].end());
        mirrors[i].resize(at);
        lists[j] = std::move(right);
        mirrors[j] = std::move(mirror_right);
        break;
      }
      case 2: {
        lists[i].append(lists[j]);
        // Copied first, because a vector may not insert a range of its own elements when i equals
        // j.
        const std::vector<Any> more = mirrors[j];
        mirrors[i].insert(mirrors[i].end(), more.begin(), more.end());
        break;
      }
      case 3:
        lists[i] = lists[j];
        mirrors[i] = mirrors[j];
        break;
      default: {
        AnyList moved = std::move(lists[j]);
        // Built from the mirror before the swap below, so list j takes i's values while i takes
        // over j's old storage.
        lists[j] = AnyList(mirrors[i]);
        lists[i] = std::move(moved);
        std::swap(mirrors[i], mirrors[j]);
        break;
      }
    }
    // Checked for i alone, as only list i can grow past the limit in a step; a split or swap hands
    // j no more than a list already held.
    if (mirrors[i].size() > 12) {  // keep the lists short enough to come back to one value
      lists[i] = AnyList();
      mirrors[i].clear();
    }
    ASSERT_NO_FATAL_FAILURE(expect_same(lists[i], mirrors[i])) << "step " << step;
    ASSERT_NO_FATAL_FAILURE(expect_same(lists[j], mirrors[j])) << "step " << step;
  }
}

}  // namespace
}  // namespace vellumtide::ycrdt
