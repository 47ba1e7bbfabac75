// Primitive encoding and update decoding without a document.

#include <chrono>
#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "tests/support/budget.hpp"

#include "core/ycrdt/any.hpp"
#include "core/ycrdt/any_json.hpp"
#include "core/ycrdt/updates.hpp"

namespace vellumtide::ycrdt {
namespace {

TEST(YcrdtEncoding, VarIntsRoundTrip) {
  // Each number alone, and followed by more bytes (read without checking
  // each byte's bound).
  std::vector<std::uint64_t> values{0, 1, 4294967295, 300000001};
  for (unsigned bits = 7; bits < 53; bits += 7) {
    values.push_back((std::uint64_t{1} << bits) - 1);  // the most in a length
    values.push_back(std::uint64_t{1} << bits);        // the least in the next
  }
  values.push_back(max_safe_integer);
  for (std::uint64_t v : values) {
    for (std::size_t after : {0, 8}) {
      SCOPED_TRACE(::testing::Message() << v << " with " << after << " bytes after");
      Encoder e;
      e.write_var_uint(v);
      for (std::size_t i = 0; i < after; ++i)
        e.write_u8(0xff);
      Decoder d(e.bytes());
      EXPECT_EQ(d.read_var_uint(), v);
      EXPECT_EQ(d.remaining(), after);
    }
  }
  // Out of range alone and followed by more bytes; cut short at the end.
  const struct {
    Bytes bytes;
    std::size_t after;
    const char* why;
  } bad[] = {
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}, 0, "2^53"},
      {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x10}, 8, "2^53, more after"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 0, "nine bytes"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, 8, "nine bytes, more after"},
      {{0xff, 0xff, 0xff}, 0, "cut short"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    Bytes bytes = c.bytes;
    bytes.insert(bytes.end(), c.after, 0x01);
    Decoder d(bytes);
    EXPECT_THROW(d.read_var_uint(), DecodeError);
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

// A client id read where the last one's bytes are kept reads as any number
// does: the same id again, one differing in any byte or length, a clock in
// between, and ids near the end of the data.
TEST(YcrdtEncoding, ClientIdsReadAsNumbers) {
  // 300000000 + 2^28 differs from 300000000 in its last byte only.
  const std::vector<std::uint64_t> clients{300000000, 300000000, 300000001, 300000000 + (1u << 28), 5, 5, 133,
                                           300000000, 0, max_safe_integer, max_safe_integer, 4294967295, 300000000};
  for (std::size_t tail = 0; tail <= clients.size(); ++tail) {
    Encoder e;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      e.write_var_uint(clients[i]);
      if (i + tail < clients.size())
        e.write_var_uint(i * 1000);  // a clock between
    }
    Decoder d(e.bytes());
    for (std::size_t i = 0; i < clients.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "client " << i << " with " << tail << " last ones together");
      EXPECT_EQ(d.read_client(), clients[i]);
      if (i + tail < clients.size()) {
        EXPECT_EQ(d.read_var_uint(), i * 1000);
      }
    }
    EXPECT_TRUE(d.at_end());
  }
}

// Local text takes the lenient conversion of TextEncoder and TextDecoder.
TEST(YcrdtEncoding, LocalStringsFollowTheWhatwgCodecs) {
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

// A text is written as TextEncoder writes it whatever its length: short ones
// are converted before their length is known, long ones are counted first.
TEST(YcrdtEncoding, TextIsWrittenAsUtf8AtEveryLength) {
  const struct {
    std::u16string_view utf16;
    std::string_view utf8;
  } pieces[] = {
      {u"a", "a"},
      {u"\u00e9", "\xc3\xa9"},
      {u"\u2713", "\xe2\x9c\x93"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {u"\xd83d", "\xef\xbf\xbd"},  // a lone high surrogate
      {u"\xde00", "\xef\xbf\xbd"},  // a lone low one
  };
  for (std::size_t units : {1, 42, 43, 64, 5000, 5461, 5462, 20000}) {
    for (std::size_t first = 0; first < std::size(pieces); ++first) {
      std::u16string utf16;
      std::string utf8;
      for (std::size_t k = first; utf16.size() < units; ++k) {
        const auto& piece = pieces[k % std::size(pieces)];
        // A high surrogate before a low one would make a pair.
        if (piece.utf16 == u"\xde00" && !utf16.empty() && utf16.back() == 0xd83d)
          continue;
        utf16 += piece.utf16;
        utf8 += piece.utf8;
      }
      SCOPED_TRACE(::testing::Message() << utf16.size() << " units from piece " << first);
      Encoder e;
      e.write_var_string(std::u16string_view(utf16));
      e.write_u8(0x7e);
      Decoder d(e.bytes());
      EXPECT_EQ(d.read_var_uint(), utf8.size());
      const auto bytes = d.read_raw(utf8.size());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), utf8);
      EXPECT_EQ(d.read_u8(), 0x7e);
      EXPECT_EQ(utf16_to_utf8(utf16), utf8);
    }
  }
}

// Text mixing every kind of unit, in any order (a surrogate pair split by
// where blocks of units fall, lone surrogates next to pairs), is written as
// a converter taking one code point at a time writes it.
TEST(YcrdtEncoding, MixedTextIsWrittenAsUtf8) {
  const auto one_by_one = [](std::u16string_view s) {
    std::string out;
    const auto put = [&out](std::uint32_t byte) { out += static_cast<char>(byte); };
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::uint32_t c = s[i];
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.size() && s[i + 1] >= 0xdc00 && s[i + 1] <= 0xdfff)
        c = 0x10000 + ((c - 0xd800) << 10) + (s[++i] - 0xdc00);
      else if (c >= 0xd800 && c <= 0xdfff)
        c = 0xfffd;
      if (c < 0x80) {
        put(c);
      } else if (c < 0x800) {
        put(0xc0 | c >> 6), put(0x80 | (c & 0x3f));
      } else if (c < 0x10000) {
        put(0xe0 | c >> 12), put(0x80 | (c >> 6 & 0x3f)), put(0x80 | (c & 0x3f));
      } else {
        put(0xf0 | c >> 18), put(0x80 | (c >> 12 & 0x3f)), put(0x80 | (c >> 6 & 0x3f)), put(0x80 | (c & 0x3f));
      }
    }
    return out;
  };
  const char16_t units[] = {u'a',      u'\x7f',   u'\x80',   u'\x7ff',  u'\x800',  u'\xd7ff', u'\xd800',
                            u'\xdbff', u'\xdc00', u'\xdfff', u'\xe000', u'\xffff', u'\xd83d', u'\xde00'};
  std::mt19937 rng(7);
  for (int round = 0; round < 20000; ++round) {
    std::u16string text(1 + rng() % 80, u'a');
    const bool mostly_ascii = round % 2 == 0;
    for (char16_t& c : text)
      c = mostly_ascii && rng() % 4 != 0 ? u'x' : units[rng() % std::size(units)];
    const std::string utf8 = one_by_one(text);
    Encoder e;
    e.write_var_string(std::u16string_view(text));
    Decoder d(e.bytes());
    ASSERT_EQ(d.read_var_uint(), utf8.size()) << round;
    const auto bytes = d.read_raw(utf8.size());
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), utf8) << round;
    ASSERT_EQ(utf16_to_utf8(text), utf8) << round;
  }
}

// Strings in updates are read as lib0 reads them, with a fatal TextDecoder.
TEST(YcrdtEncoding, InvalidUtf8InAnUpdateIsADecodeError) {
  struct {
    std::string bytes;
    const char* why;
  } invalid[] = {
      {"a\xff" "b", "invalid byte"},
      {"\xe2\x82", "truncated sequence"},
      {"\xed\xa0\x80", "encoded surrogate"},
      {"\xc0\xaf", "overlong form"},
      {"\xf4\x90\x80\x80", "past U+10FFFF"},
      {"\x80", "lone continuation byte"},
  };
  auto string_bytes = [](std::string_view text) {
    Encoder e;
    e.write_var_string(text);
    return e.take();
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.why);
    const Bytes bytes = string_bytes(c.bytes);
    Decoder d1(bytes);
    EXPECT_THROW((void)d1.read_var_string(), DecodeError);
    Decoder d2(bytes);
    EXPECT_THROW((void)d2.read_var_string_utf16(), DecodeError);
    // A text item of client 5 under the root "t", then the same as a map key.
    Bytes update = {1, 1, 5, 0, 4, 1, 1, 't'};
    update.insert(update.end(), bytes.begin(), bytes.end());
    update.push_back(0);
    EXPECT_THROW((void)decode_update(update), DecodeError);
    Bytes key_update = {1, 1, 5, 0, 0x28, 1, 1, 'm'};
    key_update.insert(key_update.end(), bytes.begin(), bytes.end());
    key_update.insert(key_update.end(), {1, 0x7e, 0});
    EXPECT_THROW((void)decode_update(key_update), DecodeError);
  }
  // What TextEncoder writes, a spelled-out U+FFFD and a byte order mark included.
  for (std::string_view valid : {"", "a\xc3\xbc\xe2\x9c\x93\xf0\x9f\x98\x80", "\xef\xbf\xbd", "\xef\xbb\xbfx"}) {
    const Bytes bytes = string_bytes(valid);
    Decoder d(bytes);
    EXPECT_EQ(d.read_var_string(), valid);
  }
}

// The strict reader takes ASCII eight bytes at a time: a sequence anywhere
// around such a word, valid or not, must read as it does alone.
TEST(YcrdtEncoding, StrictReadingDoesNotDependOnWhereASequenceFalls) {
  const std::string_view sequences[] = {"\xc3\xbc", "\xe2\x9c\x93", "\xf0\x9f\x98\x80", "\xe2\x82",
                                        "\xed\xa0\x80", "\xff", "\x80", "\xf0\x9f\x98"};
  for (std::string_view seq : sequences) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (std::size_t after : {0, 1, 9, 30}) {
        std::string text = std::string(at, 'a') + std::string(seq) + std::string(after, 'b');
        SCOPED_TRACE(::testing::Message() << "sequence of " << seq.size() << " bytes at " << at << ", " << after
                                          << " after");
        Encoder e;
        e.write_var_string(std::string_view(text));
        Decoder d(e.bytes());
        if (is_valid_utf8(seq)) {
          EXPECT_TRUE(is_valid_utf8(text));
          EXPECT_EQ(d.read_var_string_utf16(), utf8_to_utf16(text));
        } else {
          EXPECT_FALSE(is_valid_utf8(text));
          EXPECT_THROW((void)d.read_var_string_utf16(), DecodeError);
        }
      }
    }
  }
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

// Delete sets as yjs reads and writes them: each client once, the highest
// first, a client listed twice holding its ranges in the order they came
// (encode_update on a decoded update); sorted and merged, ranges that touch
// or overlap are joined.
TEST(YcrdtUpdates, DeleteSetsAreWrittenEachClientOnceHighestFirst) {
  struct {
    Bytes in;   // a delete set (after a struct count of 0)
    Bytes out;  // as written back
    Bytes merged;
    const char* why;
  } cases[] = {
      {{0, 0}, {0, 0}, {0, 0}, "empty"},
      {{0, 1, 3, 0}, {0, 0}, {0, 0}, "a client without ranges"},
      {{0, 1, 3, 1, 4, 0}, {0, 0}, {0, 0}, "a range of length 0"},
      {{0, 2, 7, 1, 1, 1, 3, 2, 5, 1, 2, 2}, {0, 2, 7, 1, 1, 1, 3, 2, 5, 1, 2, 2}, {0, 2, 7, 1, 1, 1, 3, 2, 2, 2, 5, 1},
       "highest first, one client's ranges out of order"},
      {{0, 2, 3, 1, 5, 1, 7, 1, 1, 1}, {0, 2, 7, 1, 1, 1, 3, 1, 5, 1}, {0, 2, 7, 1, 1, 1, 3, 1, 5, 1},
       "lowest first"},
      {{0, 3, 3, 1, 5, 1, 7, 1, 1, 1, 3, 1, 2, 3}, {0, 2, 7, 1, 1, 1, 3, 2, 5, 1, 2, 3}, {0, 2, 7, 1, 1, 1, 3, 1, 2, 4},
       "a client listed twice; touching ranges join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Update u = decode_update(c.in);
    EXPECT_EQ(encode_update(u), c.out);
    u.delete_set.sort_and_merge();
    EXPECT_EQ(encode_update(u), c.merged);
  }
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

TEST(YcrdtAny, FromEntriesSetsAsJavaScriptDoes) {
  const std::vector<std::pair<std::string, Any>> entries = {
      {"b", 1}, {"10", 2}, {"a", 3}, {"2", 4}, {"b", 5}, {"4294967295", 6}, {"01", 7}, {"2", 8}, {"0", 9}, {"", 10},
  };
  AnyMap by_set;
  for (const auto& [k, v] : entries)
    by_set.set(k, v);
  const AnyMap built = AnyMap::from_entries(entries);
  ASSERT_EQ(built.entries.size(), by_set.entries.size());
  for (std::size_t i = 0; i < built.entries.size(); ++i) {
    EXPECT_EQ(built.entries[i].first, by_set.entries[i].first);
    EXPECT_EQ(built.entries[i].second, by_set.entries[i].second);
  }
}

// Reading a wide map once took time quadratic in its keys.
TEST(YcrdtAny, WideMapsDecodeInLinearTime) {
  constexpr int keys = 100000;
  Encoder e;
  e.write_u8(118);
  e.write_var_uint(keys + 1);
  for (int i = 0; i < keys; ++i) {
    e.write_var_string(std::string_view(i % 2 == 0 ? std::to_string(i) : "k" + std::to_string(i)));
    e.write_u8(120);
  }
  e.write_var_string(std::string_view("k1"));  // a repeated key keeps its place
  e.write_u8(121);
  const Bytes value = e.take();
  const std::string json = "{" + std::string("\"k1\":0,") + [&] {
    std::string body;
    for (int i = 0; i < keys; ++i)
      body += "\"" + std::to_string(i) + "\":1,";
    return body;
  }() + "\"k1\":2}";
  Decoder d(value);
  const Any decoded = read_any(d);
  const Any parsed = parse_json(json);
  const auto& map = decoded.as<AnyMap>();
  ASSERT_EQ(map.entries.size(), static_cast<std::size_t>(keys));
  EXPECT_EQ(map.entries[0].first, "0");
  EXPECT_EQ(map.entries[keys / 2].first, "k1");
  EXPECT_EQ(map.entries[keys / 2].second, Any(false));
  const auto& parsed_map = parsed.as<AnyMap>();
  ASSERT_EQ(parsed_map.entries.size(), static_cast<std::size_t>(keys + 1));
  EXPECT_EQ(parsed_map.entries.back().first, "k1");
  EXPECT_EQ(parsed_map.entries.back().second, Any(2));
  // Both readers at n and 4n keys: quadratic work would take 16 times as long.
  const auto wide = [](std::size_t n) {
    Encoder e;
    e.write_u8(118);
    e.write_var_uint(n);
    std::string json = "{";
    for (std::size_t i = 0; i < n; ++i) {
      e.write_var_string(std::string_view("k" + std::to_string(i)));
      e.write_u8(120);
      json += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    }
    return std::pair<Bytes, std::string>{e.take(), json + "}"};
  };
  EXPECT_LT(testing::growth_of(
                [&](std::size_t n) {
                  const auto [value, json] = wide(n);
                  Decoder d(value);
                  (void)read_any(d);
                  (void)parse_json(json);
                },
                10000),
            testing::kLinearGrowth);
}

TEST(YcrdtAny, JsonTextLikeJavaScript) {
  EXPECT_EQ(to_json(parse_json(R"({"a":[1,2.5,"x\u00fc\n"],"b":null,"c":true})")),
            R"({"a":[1,2.5,"xü\n"],"b":null,"c":true})");
  EXPECT_EQ(to_json(AnyArray{Undefined{}, -0.0, std::nan("")}), "[null,0,null]");
  EXPECT_THROW((void)parse_json("{\"a\":}"), DecodeError);
  struct {
    double in;
    const char* js;
  } numbers[] = {
      {100, "100"},           {0.1, "0.1"},         {-1.5, "-1.5"},
      {1e20, "100000000000000000000"},              {1e21, "1e+21"},
      {0.000001, "0.000001"}, {1e-7, "1e-7"},       {-1.5e-10, "-1.5e-10"},
      {5e-324, "5e-324"},     {12345678901234567890.0, "12345678901234567000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.js);
    EXPECT_EQ(to_json(c.in), c.js);  // Number::toString, as JSON.stringify writes numbers
  }
}

}  // namespace
}  // namespace vellumtide::ycrdt
