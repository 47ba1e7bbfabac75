/*
 * Feeds texts to the two strict readers, parse_strict and parse_strict_ordered, and checks which
 * they refuse, with what words and at which position. Further tests bound the time, the memory and
 * the reaction to a stop request. The field helpers then take values out of a parsed object and
 * name the field when its type or range is wrong. Many checks compare the complete output of
 * format_chain, so a change of wording breaks them.
 */
#include "core/base/json.hpp"

#include <chrono>
#include <functional>
#include <stop_token>

#include <gtest/gtest.h>

#include "tests/support/budget.hpp"

namespace vellumtide::json {
namespace {

// Returns the error text, or "<parsed>" if the text was accepted. Just Error is caught: an
// exception of another type, such as one of the library's own, leaves the helper and fails the
// test.
std::string parse_error(std::string_view text) {
  try {
    parse_strict(text);
  } catch (const Error& e) {
    return format_chain(e);
  }
  return "<parsed>";
}

// Gives depth opening and depth closing brackets, so the text has 2 * depth bytes and column n is
// where level n opens.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(StrictJson, RefusesWhatNlohmannWouldAccept) {
  // In the second row the inner object has an "a" of its own, which is allowed; the clash is with
  // the later "a" beside "b". The reader must therefore go back to the outer object's keys when an
  // inner one ends. The first NUL row counts 7 + 1 + 7 = 15 bytes, and its NUL is at column 8.
  struct {
    std::string text;
    std::string error_contains;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\""},
      {R"({"x":{"a":1,"b":{"a":2},"a":3}})", "duplicate key \"a\""},
      {R"({"a":1} {"b":2})", "parse error"},
      {R"({"a":1} x)", "parse error"},
      {"", "parse error"},
      {nested(129), "nesting deeper than 128"},
      {R"({"a":1,})", "parse error"},
      // nlohmann stops at a NUL byte and skips a byte-order mark.
      {std::string(R"({"a":1})" "\0" R"({"b":2})", 15), "parse error at line 1, column 8: a raw NUL byte"},
      {std::string("{\"a\":\n\"x\0\"}", 10), "parse error at line 2, column 3: a raw NUL byte"},
      {"\xEF\xBB\xBF{}", "parse error at line 1, column 1: a byte-order mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto error = parse_error(c.text);
    EXPECT_NE(error.find(c.error_contains), std::string::npos) << error;
    // The library's own exception prefix must not reach the message, whatever the cause.
    EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
  }
}

TEST(StrictJson, ErrorsSayWhere) {
  struct {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\" at line 1, column 10"},
      {"{\n  \"list\": [],\n  \"x\": {\"\\u0062\": 1, \"b\": 2}\n}", "duplicate key \"b\" at line 3, column 24"},
      {nested(129), "nesting deeper than 128 at line 1, column 129"},
      {R"({"a":1} x)", "parse error at line 1, column 9: syntax error while parsing value - invalid literal; last read: "
                       "'1} x'; expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_error(c.text), c.error);
  }
  // The ordered reader checks keys the same way, past its linear scan too.
  std::string many = "{";
  // Leaves a trailing comma on purpose, so that the member appended below completes the object: 40
  // keys and "end" make 41.
  for (int i = 0; i < 40; ++i)
    many += fmt::format("\"k{}\":{},", i, i);
  EXPECT_EQ(parse_strict_ordered(many + "\"end\":0}").size(), 41u);
  try {
    parse_strict_ordered(many + "\"k3\":0}");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    // rfind with position 0 tests for a prefix; the exact column is left open.
    EXPECT_EQ(format_chain(e).rfind("duplicate key \"k3\" at line 1, column ", 0), 0u) << format_chain(e);
  }
}

// Reading must stay linear: nlohmann's callback parser rescans the parent
// after every object, which made this input take seconds.
TEST(StrictJson, ManySmallObjectsReadInLinearTime) {
  const auto empty_objects = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i)
      text += i == 0 ? "{}" : ",{}";
    return text + "]";
  };
  const auto sources = [](std::size_t n) {
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i)
      text += fmt::format(R"({}{{"id":"d{}","recordedAt":{}}})", i == 0 ? "" : ",", i, i);
    return text + "]";
  };
  EXPECT_EQ(parse_strict(empty_objects(100'000)).size(), 100'000u);
  EXPECT_EQ(parse_strict_ordered(sources(100'000)).size(), 100'000u);
  // The text is built inside the measured call, so the helper that builds it has to be linear too.
  // Keep its appends cheap, or the test would blame the parser.
  EXPECT_LT(testing::growth_of([&](std::size_t n) { parse_strict(empty_objects(n)); }, 25'000),
            testing::kLinearGrowth);
  EXPECT_LT(testing::growth_of([&](std::size_t n) { parse_strict_ordered(sources(n)); }, 25'000),
            testing::kLinearGrowth);
}

// Text caps bound the text, not what it becomes: 3 bytes of `{},` take 64
// once built. The budget refuses a text whose value would pass it, however
// small the text.
TEST(StrictJson, ValueBudgetBoundsTheParsedMemory) {
  std::string empties = "[{}";
  // Starts with 3 bytes and adds 3 per round, so it stops at 300,000 bytes with 100,000 objects.
  // At 64 bytes each they need 6.4 MB, far above the 1 MiB budget below.
  while (empties.size() < 300'000)
    empties += ",{}";
  empties += "]";
  const StrictOptions tight{.max_value_bytes = 1 << 20};
  try {
    parse_strict(empties, tight);
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e).rfind("value budget of 1048576 bytes exceeded at line 1, column ", 0), 0u)
        << format_chain(e);
  }
  EXPECT_THROW(parse_strict_ordered(empties, tight), Error);
  // Long strings are charged their length.
  EXPECT_THROW(parse_strict(fmt::format(R"(["{}"])", std::string(2 << 20, 'x')), tight), Error);
  // The same budget holds a text of records of that size.
  std::string records = "[";
  // A record takes about 49 bytes of text, so 300,000 bytes hold some 6,000 records, enough for
  // the check of more than 5,000.
  for (int i = 0; records.size() < 300'000; ++i)
    records += fmt::format(R"({}{{"id":"document-{}","updatedAt":{}}})", i == 0 ? "" : ",", i, 1700000000000 + i);
  records += "]";
  EXPECT_GT(parse_strict(records, {.max_value_bytes = 16 << 20}).size(), 5'000u);
  // By default a text may take 48 times its length: the densest JSON fits.
  EXPECT_EQ(parse_strict(empties).size(), 100'000u);
}

// The budget counts what the heap holds: the fullest value each shape can
// build, a vector's two buffers while it grows, map nodes, key indices.
// Each text would build about twice the ceiling; the peak stays under it.
TEST(StrictJson, ValueBudgetBoundsThePeak) {
  constexpr std::size_t kCeiling = 8 << 20;
  // Repeats one element, with commas between. A million zeros are a text of 2 MB, but at 16 bytes
  // a slot they become 16 MB, about twice the ceiling of 8 MiB.
  auto array_of = [](std::string_view element, std::size_t count) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i)
      (text += i == 0 ? "" : ",") += element;
    return text + "]";
  };
  auto object_of = [](std::string_view key_prefix, std::size_t count) {
    std::string text = "{";
    for (std::size_t i = 0; i < count; ++i)
      text += fmt::format(R"({}"{}{}":0)", i == 0 ? "" : ",", key_prefix, i);
    return text + "}";
  };
  // The element in the row of longer strings has 16 characters, one more than libstdc++ keeps
  // inside the string object, so each one needs a heap block of its own.
  struct {
    std::string why, text;
  } cases[] = {
      {"numbers: slots in one growing vector", array_of("0", 1'000'000)},
      {"empty objects", array_of("{}", 200'000)},
      {"empty arrays", array_of("[]", 300'000)},
      {"one-element arrays", array_of("[0]", 250'000)},
      {"short strings", array_of(R"("")", 300'000)},
      {"strings just past the short size", array_of(R"("0123456789abcdef")", 150'000)},
      {"one object of many members", object_of("k", 200'000)},
      {"members with long keys", object_of("a-key-longer-than-sixteen-", 125'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The two readers build objects in different containers, so both have to keep to the budget
    // for each shape.
    for (bool ordered : {false, true}) {
      SCOPED_TRACE(ordered ? "ordered" : "sorted");
      // Created after the input text exists and stopped right after the parse, so the measurement
      // spans the parse itself.
      testing::MemoryPeak peak;
      if (ordered)
        EXPECT_THROW(parse_strict_ordered(c.text, {.max_value_bytes = kCeiling}), Error);
      else
        EXPECT_THROW(parse_strict(c.text, {.max_value_bytes = kCeiling}), Error);
      const std::size_t bytes = peak.stop();
      // The 1 MiB on top leaves room for allocations that are not part of the value.
      EXPECT_LT(bytes, kCeiling + (1u << 20)) << bytes / 1024 << " KiB";
    }
  }
}

// A stop request ends a parse within 64 KiB of text, even inside a string.
TEST(StrictJson, AStopRequestEndsALongParse) {
  std::stop_source source;
  // The stop is requested before any parse begins, so the outcome does not depend on timing
  // between threads.
  source.request_stop();
  const StrictOptions stopped{.stop = source.get_token()};
  EXPECT_EQ(parse_strict("[1]", stopped).size(), 1u) << "short texts end before the first look";
  // Neither text completes an element within its first 64 KiB: one is blank space, the other a
  // single long string. A check made just when a value ends would come too late for both.
  const std::string texts[] = {"[" + std::string(1 << 20, ' ') + "]",
                               "[\"" + std::string(1 << 20, 'x') + "\"]"};
  for (const auto& text : texts) {
    try {
      parse_strict(text, stopped);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), "parse cancelled");
    }
  }
}

// Outside text quoted in errors is cut and escaped; a text that may carry
// credentials is not quoted at all.
TEST(StrictJson, ErrorsQuoteBoundedInput) {
  const std::string huge(1 << 20, 'x');
  std::string error = parse_error("[\"" + huge + "\x01\"]");
  EXPECT_LT(error.size(), 1024u) << error.substr(0, 200);
  EXPECT_NE(error.find("last read: '\"xxxx"), std::string::npos) << error.substr(0, 200);
  // The count is that of the token as the library renders it: the opening quote, 1048576 letters,
  // and the control character written as the 8 characters <U+0001>, which makes 1048585.
  EXPECT_NE(error.find("... (1048585 bytes)'"), std::string::npos) << error.substr(0, 200);

  try {
    as<bool>(Json(huge + "\n"));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    std::string text = format_chain(e);
    // The quote is cut after 65536 characters, while the length given is the full one: 1048576
    // letters and the newline.
    EXPECT_EQ(text, "invalid type: string \"" + huge.substr(0, 65536) + "... (1048577 bytes)\", expected a boolean");
  }
  // The newline is escaped, so quoted text cannot start a line of its own in a log.
  EXPECT_EQ(describe(Json("line\nforged")), "string \"line\\nforged\"");

  // With quote_input off the position and the reason remain, but the "last read" part and the name
  // of a duplicate key are dropped. In the first row the control character follows 10 bytes of
  // syntax and 9 of token, hence column 20.
  struct {
    std::string text;
    std::string error;
  } secret[] = {
      {"{\"token\":\"rt_SECRET\x01\"}",
       "parse error at line 1, column 20: syntax error while parsing value - invalid string: control character U+0001 "
       "(SOH) must be escaped to \\u0001"},
      {"{\"token\":\"rt_SECRET\xFF\"}",
       "parse error at line 1, column 20: syntax error while parsing value - invalid string: ill-formed UTF-8 byte"},
      {R"({"rt_SECRET":1,"rt_SECRET":2})", "duplicate key at line 1, column 26"},
      {R"({"token":"rt_SECRET"} rt_SECRET)",
       "parse error at line 1, column 23: syntax error while parsing value - invalid literal; expected end of input"},
  };
  for (const auto& c : secret) {
    SCOPED_TRACE(c.error);
    try {
      parse_strict(c.text, {.quote_input = false});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), c.error);
    }
  }
}

// strict_integer goes by how the number was written: 7.0 and 1e3 are whole but count as floats and
// are refused. A wrong kind, including a negative number for an unsigned type, is an "invalid
// type"; a number of the right kind that does not fit is an "invalid value" with the limit named.
// 4294967296 is one more than a 32-bit unsigned integer can hold.
TEST(StrictJson, StrictIntegers) {
  auto value = parse_strict(
      R"({"pid":7,"zero":0,"float":7.0,"half":7.5,"exp":1e3,"neg":-1,"big":4294967296,"max":18446744073709551615})");
  EXPECT_EQ(required(value, "pid", strict_integer<std::uint32_t>), 7u);
  EXPECT_EQ(required(value, "big", strict_integer<std::uint64_t>), 4294967296u);
  EXPECT_EQ(required(value, "max", strict_integer<std::uint64_t>), 18446744073709551615u);
  EXPECT_EQ(required(value, "neg", strict_integer<std::int64_t>), -1);
  struct {
    // Kept as a function so that it throws inside the loop's try block, not while the table is
    // being built.
    std::function<void()> read;
    std::string error;
  } failures[] = {
      {[&] { required(value, "float", strict_integer<std::uint64_t>); },
       "field `float`: invalid type: number 7.0, expected a non-negative integer"},
      {[&] { required(value, "half", strict_integer<std::int64_t>); },
       "field `half`: invalid type: number 7.5, expected an integer"},
      {[&] { required(value, "exp", strict_integer<std::uint64_t>); },
       "field `exp`: invalid type: number 1000.0, expected a non-negative integer"},
      {[&] { required(value, "neg", strict_integer<std::uint32_t>); },
       "field `neg`: invalid type: number -1, expected a non-negative integer"},
      {[&] { required(value, "big", strict_integer<std::uint32_t>); },
       "field `big`: invalid value: number 4294967296, expected a non-negative integer up to 4294967295"},
      {[&] { required(value, "max", strict_integer<std::int64_t>); },
       "field `max`: invalid value: number 18446744073709551615, expected an integer up to 9223372036854775807"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    try {
      f.read();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), f.error);
    }
  }
}

TEST(StrictJson, AcceptsValidInput) {
  // 128 levels are the deepest allowed, and they write back as 128 + 128 = 256 brackets.
  EXPECT_EQ(parse_strict(nested(128)).dump().size(), 256u);
  // Equal keys in sibling objects are not duplicates.
  auto value = parse_strict(R"([{"a":1},{"a":2}] )" "\n");
  EXPECT_EQ(value[1]["a"], 2);
  auto ordered = parse_strict_ordered(R"({"z":1,"a":2})");
  // The ordered reader keeps "z" before "a" as in the text; sorted keys would turn them round.
  EXPECT_EQ(ordered.dump(), R"({"z":1,"a":2})");
  EXPECT_EQ(to_pretty(ordered), "{\n  \"z\": 1,\n  \"a\": 2\n}");
}

// A null and a missing field are the same to optional. To defaulted they are not: the default
// stands in for a missing field, while an explicit null is an error, as it is for required.
TEST(StrictJson, FieldHelpersFollowNullRules) {
  auto object = parse_strict(R"({"s":"x","n":null,"i":3.0,"f":2.5,"b":true,"big":1e30})");

  EXPECT_EQ(required<std::string>(object, "s"), "x");
  // Unlike strict_integer, the plain integer read takes 3.0 because it is whole. It refuses 2.5,
  // and also 1e30, which is whole but far beyond the 64-bit range.
  EXPECT_EQ(required<std::int64_t>(object, "i"), 3);
  EXPECT_EQ(optional<std::string>(object, "n"), std::nullopt);
  EXPECT_EQ(optional<std::string>(object, "missing"), std::nullopt);
  EXPECT_EQ(defaulted<std::string>(object, "missing", "react"), "react");
  EXPECT_TRUE(defaulted<bool>(object, "b", false));

  struct {
    std::function<void()> read;
    std::string error;
  } failures[] = {
      {[&] { required<std::string>(object, "missing"); }, "missing field `missing`"},
      {[&] { required<std::string>(object, "n"); }, "field `n`: invalid type: null, expected a string"},
      {[&] { defaulted<std::string>(object, "n", "react"); }, "field `n`: invalid type: null, expected a string"},
      {[&] { optional<std::string>(object, "i"); }, "field `i`: invalid type: number 3.0, expected a string"},
      {[&] { required<std::int64_t>(object, "f"); }, "field `f`: invalid type: number 2.5, expected an integer"},
      {[&] { required<std::int64_t>(object, "big"); }, "field `big`: invalid type: number 1e+30, expected an integer"},
      {[&] { required<std::uint64_t>(parse_strict(R"({"u":-1})"), "u"); },
       "field `u`: invalid type: number -1, expected a non-negative integer"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.error);
    try {
      f.read();
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), f.error);
    }
  }
}

// Every ASCII byte escapes as nlohmann writes it, so our own layouts read
// back with any JSON reader; bytes past ASCII (UTF-8) pass through.
TEST(JsonEscape, MatchesTheLibraryWriter) {
  for (int byte = 0; byte < 0x80; ++byte) {
    SCOPED_TRACE(byte);
    // The count of 1 keeps byte 0 as a string of one character; built from a C string it would
    // come out empty.
    const std::string text(1, static_cast<char>(byte));
    std::string out = "\"";
    append_escaped(out, text[0]);
    out += '"';
    EXPECT_EQ(out, Json(text).dump());
    // Reading the text back shows that the escape is valid for the strict reader too, besides
    // matching the library's.
    EXPECT_EQ(parse_strict(out).get<std::string>(), text);
  }
  std::string out;
  // Bytes are passed one at a time, so each must go through without knowledge of its neighbours.
  // Where char is signed they are negative, and a bare test for "below 0x20" would take them for
  // control characters.
  for (char c : std::string("\xc3\xa9\xc2\x85"))
    append_escaped(out, c);
  EXPECT_EQ(out, "\xc3\xa9\xc2\x85");
}

}  // namespace
}  // namespace vellumtide::json
