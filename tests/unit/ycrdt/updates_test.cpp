// Primitive encoding and update decoding without a document.

#include <cmath>

#include <gtest/gtest.h>

#include "core/ycrdt/any.hpp"
#include "core/ycrdt/updates.hpp"

namespace vellumtide::ycrdt {
namespace {

TEST(YcrdtEncoding, VarIntsRoundTrip) {
  for (std::uint64_t v : std::vector<std::uint64_t>{0, 1, 127, 128, 16383, 16384, 4294967295, max_safe_integer}) {
    SCOPED_TRACE(v);
    Encoder e;
    e.write_var_uint(v);
    Decoder d(e.bytes());
    EXPECT_EQ(d.read_var_uint(), v);
    EXPECT_TRUE(d.at_end());
  }
  for (double v : {0.0, -0.0, 63.0, 64.0, -64.0, 2147483647.0, -2147483647.0, 9007199254740991.0}) {
    SCOPED_TRACE(v);
    Encoder e;
    e.write_var_int(v);
    Decoder d(e.bytes());
    const double back = d.read_var_int();
    EXPECT_EQ(back, v);
    EXPECT_EQ(std::signbit(back), std::signbit(v));
  }
}

TEST(YcrdtEncoding, StringsFollowTheWhatwgCodecs) {
  struct {
    std::string in;
    std::u16string utf16;
    const char* why;
  } cases[] = {
      {"abc", u"abc", "ascii"},
      {"\xc3\xbc\xf0\x9f\x98\x80", u"\u00fc\U0001F600", "two and four byte sequences"},
      {"a\xff" "b", u"a\ufffdb", "invalid byte"},
      {"\xe2\x82", u"\ufffd", "truncated sequence is one replacement"},
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd", "encoded surrogate"},
      {"\xf0\x9f\x98", u"\ufffd", "truncated four byte sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(utf8_to_utf16(c.in), c.utf16);
  }
  EXPECT_EQ(utf16_to_utf8(u"a\xd83d" "b"), "a\xef\xbf\xbd" "b");  // lone surrogate
  EXPECT_EQ(utf16_length("a\xf0\x9f\x98\x80\xc3\xbc"), 4u);
}

TEST(YcrdtUpdates, MalformedInputIsADecodeError) {
  struct {
    Bytes bytes;
    const char* why;
  } cases[] = {
      {{}, "empty"},
      {{1}, "client count without clients"},
      {{1, 1, 5, 0, 0x77}, "unknown content reference"},
      {{1, 1, 5, 0, 4, 1, 1, 't', 10, 'a'}, "string longer than the data"},
      {{1, 0xff, 0xff, 0xff, 0x7f}, "absurd struct count"},
      {{0, 1, 5, 0xff, 0xff, 0xff, 0xff, 0x0f}, "absurd delete count"},
      {{1, 1, 5, 0, 0, 0, 0}, "GC of length 0"},
      {{1, 1, 5, 0, 8, 1, 1, 't', 1, 0x70}, "unknown value tag"},
      {{1, 1, 5, 0, 7, 1, 1, 't', 9}, "unknown type reference"},
      {{1, 1, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, "clock past 2^53"},
      {{1, 1, 5, 0, 2, 1, 1, 'a', 1, 1, '{'}, "bad JSON content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_THROW((void)decode_update(c.bytes), DecodeError);
  }
}

TEST(YcrdtUpdates, DeeplyNestedValuesAreRefused) {
  Bytes bytes = {1, 1, 5, 0, 8, 1, 1, 't', 1};
  for (int i = 0; i < 100000; ++i) {
    bytes.push_back(117);
    bytes.push_back(1);
  }
  EXPECT_THROW((void)decode_update(bytes), DecodeError);
}

TEST(YcrdtUpdates, StateVectorIsWrittenHighestClientFirst) {
  const StateVector sv = {{1, 5}, {300, 2}, {7, 1}};
  const Bytes bytes = encode_state_vector(sv);
  EXPECT_EQ(bytes, (Bytes{3, 0xac, 0x02, 2, 7, 1, 1, 5}));
  EXPECT_EQ(decode_state_vector(bytes), sv);
}

TEST(YcrdtAny, JavaScriptKeyOrder) {
  AnyMap m;
  m.set("b", 1);
  m.set("10", 2);
  m.set("a", 3);
  m.set("2", 4);
  m.set("b", 5);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.entries)
    keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "10", "b", "a"}));
  EXPECT_EQ(*m.find("b"), Any(5));
}

TEST(YcrdtAny, JsonTextLikeJavaScript) {
  EXPECT_EQ(to_json(parse_json(R"({"a":[1,2.5,"x\u00fc\n"],"b":null,"c":true})")),
            R"({"a":[1,2.5,"xü\n"],"b":null,"c":true})");
  EXPECT_EQ(to_json(AnyArray{Undefined{}, -0.0, std::nan("")}), "[null,0,null]");
  EXPECT_THROW((void)parse_json("{\"a\":}"), DecodeError);
}

}  // namespace
}  // namespace vellumtide::ycrdt
