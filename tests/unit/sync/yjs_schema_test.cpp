// Reading a project document: defaults, value kinds and their text forms,
// conversion to JSON, and the printer of every project file.

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/sync/serializer.hpp"
#include "core/sync/yjs_schema.hpp"

namespace vellumtide::yjs_schema {
namespace {

using ycrdt::Any;
using ycrdt::Prelim;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Takes the characters as raw bytes, so "ab" becomes 0x61 0x62.
ycrdt::Bytes bytes_of(std::string_view s) { return ycrdt::Bytes(s.begin(), s.end()); }

TEST(YjsSchema, EmptyDocumentReadsAsDefaults) {
  ycrdt::Doc doc;
  ycrdt::MapRef meta = get_meta(doc);
  // Counted before the read transaction opens, because the function takes the document itself and
  // a document refuses a second transaction inside an open one.
  EXPECT_EQ(doc_counts(doc), (DocCounts{0, 0}));
  auto txn = doc.read();
  EXPECT_EQ(meta.len(txn), 0u);
  EXPECT_EQ(meta_framework(meta, txn), "react");
  EXPECT_EQ(meta_version(meta, txn), 1.0);
  EXPECT_EQ(map_string(meta, txn, "name"), "");
  EXPECT_EQ(map_string_opt(meta, txn, "description"), std::nullopt);
}

// Puts one value of each kind under its own key and reads it with both readers: map_string gives a
// text form for plain values, while map_string_opt answers only for a plain string.
TEST(YjsSchema, MapReadersFollowTheValueKinds) {
  ycrdt::Doc doc;
  ycrdt::MapRef map = get_meta(doc);
  {
    // The inner scope ends the write transaction; still open, it would make the read further down
    // throw.
    auto txn = doc.write();
    ycrdt::AnyMap nested;
    nested.set("k", Any("v"));
    nested.set("n", Any(ycrdt::Null{}));
    map.insert(txn, "double", 390.0);
    map.insert(txn, "half", 0.5);
    map.insert(txn, "big", 1e20);
    map.insert(txn, "tiny", 1e-7);
    map.insert(txn, "nan", kNaN);
    map.insert(txn, "neg_inf", -kInf);
    map.insert(txn, "true", true);
    map.insert(txn, "null", Any(ycrdt::Null{}));
    map.insert(txn, "undefined", Any(ycrdt::Undefined{}));
    map.insert(txn, "bigint", Any(ycrdt::BigInt{-42}));
    map.insert(txn, "bytes", Any(bytes_of("ab")));
    map.insert(txn, "array", Any(ycrdt::AnyArray{Any(1), Any("a"), Any(ycrdt::Undefined{})}));
    map.insert(txn, "map", Any(std::move(nested)));
    map.insert(txn, "string", "text");
    map.insert(txn, "text", ycrdt::PrelimText{"shared"});
  }
  struct {
    std::string_view key;
    // Numbers are written without an exponent here, even 1e20 and 1e-7, unlike in the JSON printer
    // tested at the end. Null, undefined and a missing key all give the empty string.
    std::string text;                       // map_string
    std::optional<std::string> only_string; // map_string_opt
  } cases[] = {
      {"double", "390", {}},
      {"half", "0.5", {}},
      {"big", "100000000000000000000", {}},
      {"tiny", "0.0000001", {}},
      {"nan", "NaN", {}},
      {"neg_inf", "-inf", {}},
      {"true", "true", {}},
      {"null", "", {}},
      {"undefined", "", {}},
      {"missing", "", {}},
      {"bigint", "-42", {}},
      {"bytes", "0x6162", {}},
      {"array", "[1, a, undefined]", {}},
      {"map", "{k: v, n: null}", {}},
      {"string", "text", "text"},
      {"text", "", {}},  // shared types read as empty
  };
  auto txn = doc.read();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(map_string(map, txn, c.key), c.text);
    EXPECT_EQ(map_string_opt(map, txn, c.key), c.only_string);
  }
}

// The elements differ in how their keys are stored, and the one at index 3 is no map at all, which
// is why the table leaves that index out.
TEST(YjsSchema, StateKeysReadAsTheirKinds) {
  ycrdt::Doc doc;
  Roots roots = get_roots(doc);
  {
    auto txn = doc.write();
    roots.states.push_back(txn, ycrdt::PrelimMap{{{"id", "a"}, {"code", ycrdt::PrelimText{"<A/>"}},
                                                  {"width", "auto"}, {"height", "auto"}}});
    roots.states.push_back(txn, ycrdt::PrelimMap{{{"id", "b"}, {"code", "plain"}, {"width", kNaN},
                                                  {"height", Any(ycrdt::BigInt{300})}}});
    roots.states.push_back(txn, ycrdt::PrelimMap{{{"width", 390.0}, {"height", true}}});
    roots.states.push_back(txn, Prelim("not a map"));
    roots.states.push_back(txn, ycrdt::PrelimMap{{{"width", Any(ycrdt::BigInt{12})}, {"height", 12.5}}});
  }
  EXPECT_EQ(doc_counts(doc), (DocCounts{5, 0}));  // the plain element counts here
  // Opened only after doc_counts has returned, for the same reason as in the first test.
  auto txn = doc.read();
  EXPECT_FALSE(map_at(roots.states, txn, 3).has_value());  // and is skipped by readers
  struct {
    std::uint64_t index;
    std::string code;
    // An empty optional would mean no width at all. A NaN width is present and reads as JSON null,
    // so the two cases stay distinct.
    std::optional<OrderedJson> width;
    // Doubles and big integers both count as numbers; "auto" and true give nothing.
    std::optional<double> height;
  } cases[] = {
      {0, "<A/>", OrderedJson("auto"), std::nullopt},
      {1, "", OrderedJson(nullptr), 300.0},  // plain string code is no code; NaN width is null
      {2, "", OrderedJson(390.0), std::nullopt},
      {4, "", OrderedJson(12), 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    auto state = map_at(roots.states, txn, c.index);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state_code_string(*state, txn), c.code);
    // JSON equality takes 390 and 390.0 as the same, so whether a number is an integer or a float
    // is checked apart after the loop.
    EXPECT_EQ(map_width(*state, txn), c.width);
    EXPECT_EQ(serializer::map_opt_number(*state, txn, "height"), c.height);
  }
  // A float width stays a float in JSON, an integer stays an integer.
  EXPECT_TRUE(map_width(*map_at(roots.states, txn, 2), txn)->is_number_float());
  EXPECT_TRUE(map_width(*map_at(roots.states, txn, 4), txn)->is_number_integer());
}

// A string framework comes back unchanged, even "Vue"; another kind gives "react". The version
// must be a number: 2.0 and the big integer 3 are read, while the string "2" falls back to 1.0.
TEST(YjsSchema, MetaFrameworkAndVersion) {
  struct {
    Prelim framework;
    Prelim version;
    std::string want_framework;
    double want_version;
  } cases[] = {
      {"vue", 2.0, "vue", 2.0},
      {"Vue", Any(ycrdt::BigInt{3}), "Vue", 3.0},
      {1.0, "2", "react", 1.0},
      {Any(ycrdt::Null{}), true, "react", 1.0},
  };
  for (auto& c : cases) {
    // A new document for each row, so no value from the row before can stand in for a default.
    ycrdt::Doc doc;
    ycrdt::MapRef meta = get_meta(doc);
    {
      auto txn = doc.write();
      meta.insert(txn, "framework", c.framework);
      meta.insert(txn, "version", c.version);
    }
    auto txn = doc.read();
    SCOPED_TRACE(c.want_framework);
    EXPECT_EQ(meta_framework(meta, txn), c.want_framework);
    EXPECT_EQ(meta_version(meta, txn), c.want_version);
  }
  EXPECT_TRUE(framework_is_vue("vue"));
  // meta_framework passes "Vue" through as it is, so a document with that spelling is not treated
  // as Vue.
  EXPECT_FALSE(framework_is_vue("Vue"));
  EXPECT_FALSE(framework_is_vue("react"));
}

TEST(YjsSchema, RemoteOriginsAreExactTexts) {
  EXPECT_TRUE(is_remote_origin(std::string("vt-remote")));
  EXPECT_TRUE(is_remote_origin(std::string("vt-seed")));
  EXPECT_FALSE(is_remote_origin(std::string("vt-local")));
  EXPECT_FALSE(is_remote_origin(std::string("VT-REMOTE")));
  // A transaction without an origin counts as local.
  EXPECT_FALSE(is_remote_origin(std::nullopt));
}

// Covers plain values and shared types in one document, since both end up in the same JSON.
TEST(SerializerJson, DocumentValuesConvert) {
  ycrdt::Doc doc;
  ycrdt::MapRef meta = get_meta(doc);
  {
    auto txn = doc.write();
    ycrdt::AnyMap keys;
    keys.set("b", Any(1));
    keys.set("a", Any(ycrdt::Undefined{}));
    keys.set("B", Any(ycrdt::AnyArray{Any(kInf), Any(ycrdt::BigInt{-7}), Any(bytes_of("abc"))}));
    meta.insert(txn, "plain", Any(std::move(keys)));
    meta.insert(txn, "shared", ycrdt::PrelimMap{{{"z", ycrdt::PrelimText{"t"}},
                                                 {"y", ycrdt::PrelimArray{{Prelim(1.5), ycrdt::PrelimMap{}}}}}});
  }
  auto txn = doc.read();
  OrderedJson json = serializer::map_to_json(meta, txn);
  // Keys come out in byte order, not insertion order: b, a, B are written as B, a, b. Infinity and
  // undefined become null, bytes become base64, and the plain number 1 is a double, so it prints
  // as 1.0 while the big integer -7 has no fraction.
  EXPECT_EQ(json.dump(), R"({"plain":{"B":[null,-7,"YWJj"],"a":null,"b":1.0},"shared":{"y":[1.5,{}],"z":"t"}})");
  EXPECT_EQ(serializer::any_to_json(Any(bytes_of("abc"))), OrderedJson("YWJj"));
}

TEST(SerializerJson, DeeplyNestedSharedTypesDoNotExhaustTheStack) {
  ycrdt::Doc doc;
  ycrdt::ArrayRef root = doc.get_or_create_array("deep");
  {
    auto txn = doc.write();
    ycrdt::PrelimArray prelim;
    // Each turn moves the array so far into a new outer one, so the nesting grows from the inside
    // without copying.
    for (int i = 0; i < 2000; ++i)
      prelim = ycrdt::PrelimArray{{Prelim(std::move(prelim))}};
    root.push_back(txn, Prelim(std::move(prelim)));
  }
  auto txn = doc.read();
  OrderedJson json = serializer::out_to_json(ycrdt::Value{root}, txn);
  int depth = 0;
  // Steps into the first element until it meets an empty array or something that is not an array,
  // counting the levels that were kept.
  for (const OrderedJson* j = &json; j->is_array() && !j->empty(); j = &(*j)[0])
    ++depth;
  // Far below the 2000 levels put in only if the conversion stops at its limit; this checks an
  // upper bound, not the exact depth.
  EXPECT_LE(depth, serializer::kMaxJsonDepth + 1);
}

// Whole floats keep a ".0", so they read back as floats. Large and small values switch to an
// exponent: 9999999999999998.0 is written out while 1e16 is not, and 0.00001 is written out while
// 1.5e-7 is not. NaN and infinity, which JSON lacks, become null.
TEST(SerializerPrinter, PrintsLikeTwoSpaceStringifyWithShortestFloats) {
  struct {
    OrderedJson value;
    // Each text ends in a newline. Object keys keep the order they were given, so "z" stays before
    // "a", and the largest unsigned 64-bit integer keeps all its digits.
    std::string text;
  } cases[] = {
      {OrderedJson(0.0), "0.0\n"},
      {OrderedJson(-0.0), "-0.0\n"},
      {OrderedJson(1.0), "1.0\n"},
      {OrderedJson(390.0), "390.0\n"},
      {OrderedJson(12.5), "12.5\n"},
      {OrderedJson(0.00001), "0.00001\n"},
      {OrderedJson(0.1), "0.1\n"},
      {OrderedJson(9.999999999999998e15), "9999999999999998.0\n"},
      {OrderedJson(1e16), "1e16\n"},
      {OrderedJson(1.5e-7), "1.5e-7\n"},
      {OrderedJson(-2.5e300), "-2.5e300\n"},
      {OrderedJson(kNaN), "null\n"},
      {OrderedJson(-kInf), "null\n"},
      {OrderedJson(std::int64_t{-7}), "-7\n"},
      {OrderedJson(std::uint64_t{18446744073709551615u}), "18446744073709551615\n"},
      {OrderedJson("q\"b\\\b\t\n\f\r\x01\x1f\x7f é"), "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é\"\n"},
      {OrderedJson::array(), "[]\n"},
      {OrderedJson::object(), "{}\n"},
      {OrderedJson{{"z", 1}, {"a", OrderedJson::array({true, nullptr, OrderedJson::object()})}},
       "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null,\n    {}\n  ]\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(serializer::print_json(c.value), c.text);
  }
}

}  // namespace
}  // namespace vellumtide::yjs_schema
