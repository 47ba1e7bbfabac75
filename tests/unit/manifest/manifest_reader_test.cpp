/*
 * Checks how YAML text becomes a ManifestRaw, with the exact error text, line and column for each
 * refusal. The helper read wraps read_manifest so that the result, the error and the unknown paths
 * are plain data, and check runs table rows whose get turns a field into text through the show
 * overloads. A second group of tests is about cost: deep nesting, aliases and large scalars must
 * end in an error or in work that follows the size of the text. The rest cover input edges, the
 * plain re-read, the pieces of an error and a whole manifest.
 */
#include "core/manifest/manifest_reader.hpp"

#include <gtest/gtest.h>

#include "tests/support/budget.hpp"

#include <chrono>
#include <functional>

namespace vellumtide::live_source::manifest {
namespace {

using Show = std::function<std::string(const ManifestRaw&)>;

// Either raw or error is filled, since a throw leaves raw empty. The paths reported before a throw
// stay in unknown, so it can be filled next to an error.
struct Read {
  std::optional<ManifestRaw> raw;
  std::string error;  // the full user text when reading failed
  std::vector<std::string> unknown;
};

Read read(std::string_view yaml) {
  Read out;
  try {
    // Paths stay in tracked form here, with the ? segments that dotted_path would remove, so that
    // they can be checked as well.
    out.raw = read_manifest(yaml, [&](const std::string& path) { out.unknown.push_back(path); });
  } catch (const YamlReadError& e) {
    // Another type of exception isn't turned into data: it leaves the function and fails the test.
    out.error = e.what();
  }
  return out;
}

// The quotes tell an empty text from a missing one: `name: ''` shows as "" and `name: ~` as
// absent.
std::string show(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "absent"; }

// Items are not quoted, so an empty last item shows as a comma with nothing behind it: [a.css, 1,
// ~, ''] gives [a.css, 1, ~, ].
std::string show(const std::vector<std::string>& v) {
  std::string out = "[";
  for (const auto& item : v)
    out += (out.size() > 1 ? ", " : "") + item;
  return out + "]";
}

std::string show(const std::optional<std::vector<std::string>>& v) { return v ? show(*v) : "absent"; }

std::string show(const TextMap& map) {
  std::string out = "{";
  for (const auto& [k, v] : map)
    out += (out.size() > 1 ? ", " : "") + k + ": " + v;
  return out + "}";
}

// The two forms are kept apart, so `a.scss` shows as "one a.scss" and a list as "many [...]", even
// a list with no items. When neither is held the field was left out or null.
std::string show(const StringOrVec& v) {
  if (const auto* one = std::get_if<std::string>(&v.form))
    return "one " + *one;
  if (const auto* many = std::get_if<std::vector<std::string>>(&v.form))
    return "many " + show(*many);
  return "absent";
}

// Free-form values: strings in quotes, floats with an "f", tags with "!".
std::string show(const YamlValue& v) {
  struct Visit {
    std::string operator()(std::monostate) const { return "null"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    // Without the suffix 1e3 would print as 1000, the same as the integer.
    std::string operator()(double d) const { return fmt::format("{}f", d); }
    std::string operator()(const std::string& s) const { return "\"" + s + "\""; }
    std::string operator()(const YamlValue::Sequence& seq) const {
      // Items are reached through pointers because an alias shares its target's subtree. Printing
      // walks that subtree again at every use, so a value with many nested aliases should be read
      // with kOk rather than shown.
      std::string out = "[";
      for (const auto& item : seq)
        out += (out.size() > 1 ? ", " : "") + show(*item);
      return out + "]";
    }
    std::string operator()(const YamlValue::Mapping& map) const {
      std::string out = "{";
      for (const auto& [k, val] : map)
        out += (out.size() > 1 ? ", " : "") + show(*k) + ": " + show(*val);
      return out + "}";
    }
    // The stored tag lacks its leading mark, so the mark is put back: `!custom 42` shows
    // unchanged. A bare ! is stored as "!" and therefore shows as "!! 42".
    std::string operator()(const YamlTagged& t) const { return "!" + t.tag + " " + show(*t.value); }
  };
  return std::visit(Visit{}, v.data());
}

std::string show(const std::optional<YamlValue>& v) { return v ? show(*v) : "absent"; }

// A row that expects an error still has to name a get, though it isn't called then.
struct Case {
  std::string yaml;
  Show get;
  std::string expected;  // the shown value, or the exact error text
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Read r = read(c.yaml);
    // Value and error land in the same string, so a row that expects an error fails when the read
    // succeeds, and a row that expects a value prints the error text when it fails.
    EXPECT_EQ(r.raw ? c.get(*r.raw) : r.error, c.expected);
  }
}

const Show kName = [](const ManifestRaw& m) { return show(m.name); };
// The field framework is required and held as a plain string. A `framework:` with no value is
// therefore an empty text, shown as "", and not absent.
const Show kFramework = [](const ManifestRaw& m) { return m.build ? "\"" + m.build->framework + "\"" : "no build"; };
const Show kReplace = [](const ManifestRaw& m) {
  return std::string(m.css_engine_imports_replace_defaults ? "true" : "false");
};
// A list with no value at all reads as empty, while an explicit ~ in its place is refused, so
// `stylesheets:` and `stylesheets: ~` are not interchangeable.
const Show kStylesheets = [](const ManifestRaw& m) { return show(m.stylesheets); };
const Show kScope = [](const ManifestRaw& m) { return show(m.scope); };
// A string-or-list field looks at the type of the scalar, which a text field doesn't. A plain 12
// is an integer and fits neither form, while '12' and `!!str 12` are strings and are taken. In
// contrast `name: 123` simply reads as "123".
const Show kScssShared = [](const ManifestRaw& m) { return show(m.scss_shared); };
// Shows the types along with the values, which matters for mapping keys: they are compared after
// conversion. 1 and 0x1 are the same key and clash, whereas "1" and 1 are a string and an integer
// and both stay.
const Show kSource = [](const ManifestRaw& m) { return show(m.source); };
const Show kRegistry = [](const ManifestRaw& m) { return m.install ? show(m.install->registry) : "no install"; };
// Leaves the value alone, for rows where success is the whole answer and for values too deep or
// too widely shared to print.
const Show kOk = [](const ManifestRaw&) { return std::string("ok"); };

// The type of the field decides how a scalar is read, so a plain ~ has three outcomes: the text
// "~" for framework, absent for name and an error for stylesheets.
TEST(ManifestReader, ScalarKinds) {
  // Positions count from 1 and point at the value, or at its tag when it has one: in `name: !!null
  // x` column 7 is the first mark of the tag. When there is no value the position is right after
  // the colon, which gives column 33 for the 31 letters of cssEngineImportsReplaceDefaults and the
  // colon. A failure inside a list names the item, as in stylesheets[1].
  check({
      // text: any scalar's text, unconverted
      {"build:\n  framework: 3\n", kFramework, "\"3\""},
      {"build:\n  framework: ~\n", kFramework, "\"~\""},
      {"build:\n  framework:\n", kFramework, "\"\""},
      {"build:\n  framework: !!null null\n", kFramework, "\"null\""},
      {"build:\n  framework: |\n    react\n", kFramework, "\"react\n\""},
      {"build:\n  framework: [react]\n", kFramework,
       "build.framework: invalid type: sequence, expected a string at line 2 column 14"},
      // optional text: the null forms are absent, only when plain and untagged
      {"name:\n", kName, "absent"},
      {"name: ~\n", kName, "absent"},
      {"name: NULL\n", kName, "absent"},
      {"name: Null\n", kName, "absent"},
      {"name: nUll\n", kName, "\"nUll\""},
      {"name: '~'\n", kName, "\"~\""},
      {"name: ''\n", kName, "\"\""},
      {"name: 123\n", kName, "\"123\""},
      {"name: !!str null\n", kName, "\"null\""},
      {"name: !!null Null\n", kName, "absent"},
      {"name: !!null x\n", kName, "name: invalid value: string \"x\", expected null at line 1 column 7"},
      {"name: !!null\n", kName, "name: invalid value: string \"\", expected null at line 1 column 7"},
      {"name: {a: 1}\n", kName, "name: invalid type: map, expected a string at line 1 column 7"},
      // boolean: six unquoted words only
      {"cssEngineImportsReplaceDefaults: TRUE\n", kReplace, "true"},
      {"cssEngineImportsReplaceDefaults: False\n", kReplace, "false"},
      {"cssEngineImportsReplaceDefaults: yes\n", kReplace,
       "cssEngineImportsReplaceDefaults: invalid type: string \"yes\", expected a boolean at line 1 column 34"},
      {"cssEngineImportsReplaceDefaults: \"true\"\n", kReplace,
       "cssEngineImportsReplaceDefaults: invalid type: string \"true\", expected a boolean at line 1 column 34"},
      {"cssEngineImportsReplaceDefaults: 1\n", kReplace,
       "cssEngineImportsReplaceDefaults: invalid type: integer `1`, expected a boolean at line 1 column 34"},
      {"cssEngineImportsReplaceDefaults: 1e3\n", kReplace,
       "cssEngineImportsReplaceDefaults: invalid type: floating point `1000.0`, expected a boolean at line 1 column 34"},
      {"cssEngineImportsReplaceDefaults:\n", kReplace,
       "cssEngineImportsReplaceDefaults: invalid type: unit value, expected a boolean at line 1 column 33"},
      // list of texts
      {"stylesheets:\n", kStylesheets, "[]"},
      {"stylesheets: []\n", kStylesheets, "[]"},
      {"stylesheets: [a.css, 1, ~, '']\n", kStylesheets, "[a.css, 1, ~, ]"},
      {"stylesheets: ~\n", kStylesheets,
       "stylesheets: invalid type: unit value, expected a sequence at line 1 column 14"},
      {"stylesheets: a.css\n", kStylesheets,
       "stylesheets: invalid type: string \"a.css\", expected a sequence at line 1 column 14"},
      {"stylesheets: ''\n", kStylesheets,
       "stylesheets: invalid type: string \"\", expected a sequence at line 1 column 14"},
      {"stylesheets: [a, [b]]\n", kStylesheets,
       "stylesheets[1]: invalid type: sequence, expected a string at line 1 column 18"},
      // optional list: [] is present and empty
      {"name: x\n", kScope, "absent"},
      {"scope:\n", kScope, "absent"},
      {"scope: ~\n", kScope, "absent"},
      {"scope: []\n", kScope, "[]"},
      {"scope: [Button]\n", kScope, "[Button]"},
      // mapping of text to text: later duplicates win
      {"install:\n  registry:\n    '@a': one\n    '@b': 2\n    '@a': three\n", kRegistry, "{@a: three, @b: 2}"},
      {"install:\n  registry:\n", kRegistry, "{}"},
      {"install:\n  registry: ~\n", kRegistry,
       "install.registry: invalid type: unit value, expected a map at line 2 column 13"},
      {"install:\n  registry:\n    '@a': {url: x}\n", kRegistry,
       "install.registry.@a: invalid type: map, expected a string at line 3 column 11"},
      {"install:\n  registry:\n    [a]: x\n", kRegistry,
       "install.registry: invalid type: sequence, expected a string at line 3 column 5"},
      // StringOrVec
      {"scssShared: a.scss\n", kScssShared, "one a.scss"},
      {"scssShared: [a.scss, b.scss]\n", kScssShared, "many [a.scss, b.scss]"},
      {"scssShared: []\n", kScssShared, "many []"},
      {"scssShared: ~\n", kScssShared, "absent"},
      {"scssShared:\n", kScssShared, "absent"},
      {"scssShared: '12'\n", kScssShared, "one 12"},
      {"scssShared: !!str 12\n", kScssShared, "one 12"},
      {"scssShared: 12\n", kScssShared,
       "scssShared: data did not match any variant of untagged enum StringOrVec at line 1 column 13"},
      {"scssShared: [a, 1]\n", kScssShared,
       "scssShared: data did not match any variant of untagged enum StringOrVec at line 1 column 13"},
      {"scssShared: [a, ~]\n", kScssShared,
       "scssShared: data did not match any variant of untagged enum StringOrVec at line 1 column 13"},
      {"scssShared: {a: b}\n", kScssShared,
       "scssShared: data did not match any variant of untagged enum StringOrVec at line 1 column 13"},
      {"scssShared: !local a.scss\n", kScssShared,
       "scssShared: untagged and internally tagged enums do not support enum input at line 1 column 13"},
      {"scssShared: [a, !local b]\n", kScssShared,
       "scssShared[1]: untagged and internally tagged enums do not support enum input at line 1 column 17"},
      {"scssShared: 18446744073709551616\n", kScssShared,
       "scssShared: invalid type: integer `18446744073709551616` as u128, expected any value at line 1 column 13"},
      {"scssShared: {a: 1, a: 2}\n", kScssShared,  // repeats are no error here
       "scssShared: data did not match any variant of untagged enum StringOrVec at line 1 column 13"},
      {"scssShared: {1.5: a}\n", kScssShared, "scssShared: non-string key at line 1 column 13"},
  });
}

// Integers have three ranges. From -9223372036854775808 to 18446744073709551615 they are stored.
// Outside that but within 128 bits they are refused, as 18446744073709551616 is. The 40-digit
// number doesn't fit 128 bits either, so it is no longer taken as an integer and becomes a float.
TEST(ManifestReader, FreeFormNumbersAndTags) {
  // A plain scalar that fits no number stays text: 007 has a leading zero, 0X1F an upper-case
  // prefix, 1e400 is too large for a double. Too small is no failure, so 1e-400 is 0. A tag
  // changes this in two ways. It can widen what is accepted, as `!!float 007` is 7, and it turns a
  // misfit into an error, as `!!int 007` fails where the untagged form is text.
  check({
      {"source: 007\n", kSource, "\"007\""},
      {"source: -01\n", kSource, "\"-01\""},
      {"source: 0\n", kSource, "0"},
      {"source: -0\n", kSource, "0"},
      {"source: 0x1F\n", kSource, "31"},
      {"source: +0x1f\n", kSource, "31"},
      {"source: 0X1F\n", kSource, "\"0X1F\""},
      {"source: 0x-1\n", kSource, "\"0x-1\""},
      {"source: -0x1F\n", kSource, "-31"},
      {"source: 0o17\n", kSource, "15"},
      {"source: 0b101\n", kSource, "5"},
      {"source: +5\n", kSource, "5"},
      {"source: +-5\n", kSource, "\"+-5\""},
      {"source: 1_000\n", kSource, "\"1_000\""},
      {"source: 18446744073709551615\n", kSource, "18446744073709551615"},
      {"source: -9223372036854775808\n", kSource, "-9223372036854775808"},
      {"source: 18446744073709551616\n", kSource,
       "source: invalid type: integer `18446744073709551616` as u128, expected any YAML value at line 1 column 9"},
      {"source: -9223372036854775809\n", kSource,
       "source: invalid type: integer `-9223372036854775809` as i128, expected any YAML value at line 1 column 9"},
      {"source: 0x100000000000000000\n", kSource,
       "source: invalid type: integer `295147905179352825856` as u128, expected any YAML value at line 1 column 9"},
      {"source: 1234567890123456789012345678901234567890\n", kSource, "1.2345678901234568e+39f"},
      {"source: 1e3\n", kSource, "1000f"},
      {"source: 1.\n", kSource, "1f"},
      {"source: -.5\n", kSource, "-0.5f"},
      {"source: 1e400\n", kSource, "\"1e400\""},
      {"source: 1e-400\n", kSource, "0f"},
      {"source: .inf\n", kSource, "inff"},
      {"source: +.INF\n", kSource, "inff"},
      {"source: -.Inf\n", kSource, "-inff"},
      {"source: .NaN\n", kSource, "nanf"},
      {"source: +.nan\n", kSource, "\"+.nan\""},
      {"source: inf\n", kSource, "\"inf\""},
      {"source: nan\n", kSource, "\"nan\""},
      {"source: infinity\n", kSource, "\"infinity\""},
      {"source: True\n", kSource, "true"},
      {"source: yes\n", kSource, "\"yes\""},
      {"source: '42'\n", kSource, "\"42\""},
      {"source: [~, '', null]\n", kSource, "[null, \"\", null]"},
      // tags
      {"source: !!int '12'\n", kSource, "12"},
      {"source: !!int 007\n", kSource, "source: invalid value: string \"007\", expected an integer at line 1 column 9"},
      {"source: !!int 18446744073709551616\n", kSource,
       "source: invalid type: integer `18446744073709551616` as u128, expected any YAML value at line 1 column 9"},
      {"source: !!float 007\n", kSource, "7f"},
      {"source: !!float x\n", kSource, "source: invalid value: string \"x\", expected a float at line 1 column 9"},
      {"source: !!bool yes\n", kSource, "source: invalid value: string \"yes\", expected a boolean at line 1 column 9"},
      {"source: !!bool FALSE\n", kSource, "false"},
      {"source: [!!null ~]\n", kSource, "[null]"},
      {"source: [!!null '']\n", kSource,
       "source[0]: invalid value: string \"\", expected null at line 1 column 10"},
      {"source: !!null x\n", kSource, "source: invalid value: string \"x\", expected null at line 1 column 9"},
      {"source: !!null ~\n", kSource, "absent"},
      {"source: !!str 12\n", kSource, "\"12\""},
      {"source: !!binary aGk=\n", kSource, "\"aGk=\""},
      {"source: !!seq [1]\n", kSource, "[1]"},
      {"source: !custom\n  live: true\n", kSource, "!custom {\"live\": true}"},
      {"source: !custom 42\n", kSource, "!custom 42"},
      {"source: !custom '42'\n", kSource, "!custom \"42\""},
      {"source: ! 42\n", kSource, "!! 42"},
      {"%TAG !e! tag:example.com,2000:\n---\nsource: !e!x 1\n", kSource, "\"1\""},
      // keys
      {"source: {a: 1, a: 2}\n", kSource, "source: duplicate entry with key \"a\" at line 1 column 9"},
      {"source: {1: a, 0x1: b}\n", kSource, "source: duplicate entry with key 1 at line 1 column 9"},
      {"source: {-1: a, -0x1: b}\n", kSource, "source: duplicate entry with key -1 at line 1 column 9"},
      {"source: {true: a, True: b}\n", kSource, "source: duplicate entry with key `true` at line 1 column 9"},
      {"source: {!t a: 1, !t a: 2}\n", kSource, "source: duplicate entry in YAML map at line 1 column 9"},
      {"source: {!t a: 1, !u a: 2}\n", kSource, "{!t \"a\": 1, !u \"a\": 2}"},
      {"source: {\"1\": a, 1: b}\n", kSource, "{\"1\": \"a\", 1: \"b\"}"},
      {"source: {1.5: x}\n", kSource, "source: non-string key at line 1 column 9"},
      {"source: {~: x}\n", kSource, "source: non-string key at line 1 column 9"},
      {"source: {? [a]: x}\n", kSource, "source: non-string key at line 1 column 9"},
      {"source: {<<: {a: 1}, b: 2}\n", kSource, "{\"<<\": {\"a\": 1}, \"b\": 2}"},
      {"source:\n  a:\n    - {b: 1, b: 2}\n", kSource, "source.a[0]: duplicate entry with key \"b\" at line 3 column 7"},
      {"source: [a, {x: \"q\\\"\\t\", x: 1}]\n", kSource,
       "source[1]: duplicate entry with key \"x\" at line 1 column 13"},
      {"source: {\"q\\\"\\\\\\n\\u0001\": 1, \"q\\\"\\\\\\n\\u0001\": 2}\n", kSource,
       "source: duplicate entry with key \"q\\\"\\\\\\n\\u{1}\" at line 1 column 9"},
  });
}

TEST(ManifestReader, RecordsDuplicatesAndMissingFields) {
  // An absent block must look different from an incomplete one: `build:` and `build: ~` leave it
  // out, while `build: {}` opens a record that then lacks framework.
  const Show build = [](const ManifestRaw& m) {
    if (!m.build)
      return std::string("absent");
    return fmt::format("entry={} framework={}", show(m.build->entry), m.build->framework);
  };
  // Shows three blocks in one string, with - for an absent one, so a row also proves that the
  // other two stayed unset.
  const Show blocks = [](const ManifestRaw& m) {
    std::string out;
    out += m.tailwind ? (m.tailwind->build ? "tailwind.build " + m.tailwind->build->mode : "tailwind") : "-";
    out += m.unocss ? (m.unocss->build ? " unocss.build" : " unocss") : " -";
    out += m.install ? fmt::format(" install skip={} cwd={}", m.install->skip_install, show(m.install->install_cwd))
                     : " -";
    return out;
  };
  // A field counts as seen even when its value was null, so `name: ~` followed by another name is
  // a repeat. A tag makes an empty value count as a record: `build: !x` complains about framework,
  // although `build:` alone is absent.
  check({
      {"build:\n", build, "absent"},
      {"build: ~\n", build, "absent"},
      {"build: null\n", build, "absent"},
      {"build: {framework: react}\n", build, "entry=absent framework=react"},
      {"build: {}\n", build, "build: missing field `framework` at line 1 column 8"},
      {"name: a\nslug: b\nbuild:\n  entry: src/index.ts\n", build,
       "build: missing field `framework` at line 4 column 3"},
      {"build: !x\n", build, "build: missing field `framework` at line 1 column 8"},
      {"build: react\n", build, "build: invalid type: string \"react\", expected struct BuildRaw at line 1 column 8"},
      {"build: 42\n", build, "build: invalid type: integer `42`, expected struct BuildRaw at line 1 column 8"},
      {"build: !!null react\n", build, "build: invalid value: string \"react\", expected null at line 1 column 8"},
      {"build:\n  framework: a\n  entry: b\n  framework: a\n", build,
       "build: duplicate field `framework` at line 2 column 3"},
      // the repeat fails before its value is looked at
      {"build:\n  framework: a\n  framework: [x]\n", build, "build: duplicate field `framework` at line 2 column 3"},
      {"name: a\nname: b\n", kName, "duplicate field `name`"},
      {"name: ~\nname: [x]\n", kName, "duplicate field `name`"},
      {"---\nname: a\nname: b\n", kName, "duplicate field `name` at line 2 column 1"},
      {"'name': a\n\"name\": b\n", kName, "duplicate field `name`"},
      {"? [a]\n: b\n", kOk, "invalid type: sequence, expected field identifier at line 1 column 3"},
      {"build:\n  {a: 1}: x\n", build, "build: invalid type: map, expected field identifier at line 2 column 3"},
      // the top level
      {"", kName, "absent"},
      {"# only a comment\n\n", kName, "absent"},
      {"---\n", kName, "absent"},
      {"---\nname: a\n", kName, "\"a\""},
      {"- a\n- b\n", kOk, "invalid type: sequence, expected struct ManifestRaw"},
      {"hello\n", kOk, "invalid type: string \"hello\", expected struct ManifestRaw"},
      {"~\n", kOk, "invalid type: unit value, expected struct ManifestRaw"},
      // install, tailwind, unocss
      {"install:\n", blocks, "- - -"},
      {"install: {}\n", blocks, "- - install skip=false cwd=absent"},
      {"install:\n  skipInstall: True\n  installCwd: 123\n", blocks, "- - install skip=true cwd=\"123\""},
      {"install:\n  installCwd: '~'\n", blocks, "- - install skip=false cwd=\"~\""},
      {"install:\n  skipInstall: 'true'\n", blocks,
       "install.skipInstall: invalid type: string \"true\", expected a boolean at line 2 column 16"},
      {"install:\n  skipInstall:\n", blocks,
       "install.skipInstall: invalid type: unit value, expected a boolean at line 2 column 15"},
      {"install:\n  installCwd: a\n  installCwd: b\n", blocks, "install: duplicate field `installCwd` at line 2 column 3"},
      {"tailwind: v4\n", blocks, "tailwind: invalid type: string \"v4\", expected struct TailwindRaw at line 1 column 11"},
      {"unocss: [a]\n", blocks, "unocss: invalid type: sequence, expected struct UnocssRaw at line 1 column 9"},
      {"install: x\n", blocks, "install: invalid type: string \"x\", expected struct InstallRaw at line 1 column 10"},
      {"tailwind:\n  build:\n    globalsCss: [a.css]\n", blocks,
       "tailwind.build: missing field `mode` at line 3 column 5"},
      {"tailwind:\n  build:\n    mode: ~\n", blocks, "tailwind.build ~ - -"},
      {"tailwind:\n  build:\n    mode: v4\n    globalsCss: a.css\n", blocks,
       "tailwind.build.globalsCss: invalid type: string \"a.css\", expected a sequence at line 4 column 17"},
      {"tailwind:\n  build: [x]\n", blocks,
       "tailwind.build: invalid type: sequence, expected struct TailwindBuildRaw at line 2 column 10"},
      {"tailwind:\n  render: {a: {b: [1, 2]}}\n", blocks, "tailwind - -"},
      {"tailwind:\n  render: {a: 1, a: 2}\n", blocks, "tailwind.render: duplicate entry with key \"a\" at line 2 column 11"},
      {"unocss:\n  build: {}\n", blocks, "- unocss.build -"},
      {"unocss: {}\n", blocks, "- unocss -"},
      {"unocss:\n  build: 1\n", blocks,
       "unocss.build: invalid type: integer `1`, expected struct UnocssBuildRaw at line 2 column 10"},
      // an alias of a mapping reads as that mapping
      {"defaults: &d {framework: vue, entry: a.ts}\nbuild: *d\n", build, "entry=\"a.ts\" framework=vue"},
  });
}

TEST(ManifestReader, ListsAndEntries) {
  const Show peers = [](const ManifestRaw& m) {
    std::string out;
    for (const auto& p : m.peers)
      out += fmt::format("({} {})", p.specifier, p.url);
    return out.empty() ? "none" : out;
  };
  const Show fonts = [](const ManifestRaw& m) {
    std::string out;
    for (const auto& f : m.fonts)
      out += "(" + show(f.family) + ")";
    return out;
  };
  // Both path and source are optional texts, so a plain ~ is absent, while a quoted '~' is a path
  // of one character.
  const Show aliases = [](const ManifestRaw& m) {
    std::string out;
    for (const auto& a : m.aliases)
      out += fmt::format("({} {} {})", a.name, show(a.path), show(a.source));
    return out;
  };
  // A define's value is a text field, so 42, true and ~ come out as they were written, with no
  // type.
  const Show defines = [](const ManifestRaw& m) {
    std::string out;
    for (const auto& d : m.defines)
      out += fmt::format("({}={})", d.key, d.value);
    return out;
  };
  const Show components = [](const ManifestRaw& m) { return std::to_string(m.components.size()); };
  // An item left empty after its dash is read as a record without fields. That is fine for fonts,
  // where family is optional, and an error for peers, which needs specifier. A written value of
  // the wrong kind, such as ~ or '', is refused instead.
  check({
      {"name: x\n", peers, "none"},
      {"peers:\n", peers, "none"},
      {"peers: ~\n", peers, "peers: invalid type: unit value, expected a sequence at line 1 column 8"},
      {"peers: null\n", peers, "peers: invalid type: unit value, expected a sequence at line 1 column 8"},
      {"peers: {specifier: a}\n", peers, "peers: invalid type: map, expected a sequence at line 1 column 8"},
      {"peers:\n  - specifier: a\n    url: b\n  - {specifier: a, url: b}\n", peers, "(a b)(a b)"},
      {"peers:\n  - specifier: ~\n    url: 42\n", peers, "(~ 42)"},
      {"peers: [react]\n", peers, "peers[0]: invalid type: string \"react\", expected struct PeerRaw at line 1 column 9"},
      {"fonts: [react]\n", fonts, "fonts[0]: invalid type: string \"react\", expected struct FontRaw at line 1 column 9"},
      {"peers: [~]\n", peers, "peers[0]: invalid type: unit value, expected struct PeerRaw at line 1 column 9"},
      {"peers: [[a]]\n", peers, "peers[0]: invalid type: sequence, expected struct PeerRaw at line 1 column 9"},
      {"peers:\n  - url: u\n", peers, "peers[0]: missing field `specifier` at line 2 column 5"},
      {"peers:\n  - specifier: s\n", peers, "peers[0]: missing field `url` at line 2 column 5"},
      {"peers:\n  - {}\n", peers, "peers[0]: missing field `specifier` at line 2 column 5"},
      {"peers:\n  - specifier: a\n    url: b\n  - specifier: a\n    specifier: a\n", peers,
       "peers[1]: duplicate field `specifier` at line 4 column 5"},
      {"peers:\n  -\n", peers, "peers[0]: missing field `specifier` at line 2 column 4"},
      {"fonts:\n  -\n  - family: Inter\n", fonts, "(absent)(\"Inter\")"},
      {"fonts: ['']\n", fonts, "fonts[0]: invalid type: string \"\", expected struct FontRaw at line 1 column 9"},
      {"components:\n  -\n  - snippet: <A/>\n    props: {a: 1}\n", components, "2"},
      {"base: &p {specifier: s, url: u}\npeers: [*p, *p]\n", peers, "(s u)(s u)"},
      {"list: &l [{specifier: s, url: u}]\npeers: *l\n", peers, "(s u)"},
      {"defines:\n  - key: A\n    value: 42\n  - key: B\n    value: true\n  - key: C\n    value: ~\n", defines,
       "(A=42)(B=true)(C=~)"},
      {"defines:\n  - key: A\n", defines, "defines[0]: missing field `value` at line 2 column 5"},
      {"defines:\n  - value: A\n", defines, "defines[0]: missing field `key` at line 2 column 5"},
      {"defines:\n  - key: A\n    value: {a: 1}\n", defines,
       "defines[0].value: invalid type: map, expected a string at line 3 column 12"},
      {"aliases:\n  - name: a\n    path: ~\n  - name: b\n    path: null\n  - name: c\n    path:\n", aliases,
       "(a absent absent)(b absent absent)(c absent absent)"},
      {"aliases:\n  - name: a\n    path: '~'\n    source: \"\"\n", aliases, "(a \"~\" \"\")"},
      {"aliases:\n  - name: a\n  - path: b\n", aliases, "aliases[1]: missing field `name` at line 3 column 5"},
      {"aliases:\n  - name: a\n  - name: [x]\n", aliases,
       "aliases[1].name: invalid type: sequence, expected a string at line 3 column 11"},
  });
}

// A tracked path has a ? after the name of an optional block and a number for a list item:
// build.?.entryy, peers.0.URL. Two optional blocks give two marks, as in tailwind.?.build.?.bogus.
// These are the paths dotted_path takes as input.
TEST(ManifestReader, TrackedPathsOfSkippedKeys) {
  // Names are matched with their case, so Name and URL are unknown. A repeated unknown key is no
  // error and is reported each time, unlike a repeated field. The merge key << is an unknown key
  // like others: nothing is merged, so `framework: z` is not a repeat of the one inside it.
  struct {
    std::string yaml;
    std::vector<std::string> unknown;
  } cases[] = {
      {"colour: red\nbuild:\n  framework: react\n  entryy: a\npeers:\n  - specifier: a\n    url: b\n    URL: c\n",
       {"colour", "build.?.entryy", "peers.0.URL"}},
      {"tailwind:\n  build:\n    mode: v4\n    bogus: 1\n  extra: 2\nunocss:\n  build:\n    x: 1\n",
       {"tailwind.?.build.?.bogus", "tailwind.?.extra", "unocss.?.build.?.x"}},
      {"install:\n  InstallCwd: a\n", {"install.?.InstallCwd"}},
      {"Name: a\n123: b\n~: c\nName: d\ndocs: {a: 1, a: 2}\n", {"Name", "123", "~", "Name", "docs"}},
      {"<<: {name: x}\nbuild:\n  <<: {framework: y}\n  framework: z\n", {"<<", "build.?.<<"}},
      {"fonts:\n  - family: a\n  - weight: 4\naliases:\n  - name: a\n    kind: x\n",
       {"fonts.1.weight", "aliases.0.kind"}},
      // values passed over are never looked at, even when they would fail
      {"extra: {a: 1, a: 2, b: [!!int x]}\n", {"extra"}},
      // keys inside free-form, text-map and one-or-many values are never reported
      {"source: {x: {y: 1}}\nadditionalModules: [{z: 1}]\nautoImport: {w: 1}\ntailwind:\n  render: {v: 1}\n"
       "build:\n  framework: a\n  extraPackages: {u: '1'}\nscssShared: [a]\n",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    Read r = read(c.yaml);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.unknown, c.unknown);
  }
}

// The depth counts lists: nested(3) is [[[]]].
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Nine levels of ten aliases each: a billion strings if copied.
std::string laughs() {
  std::string yaml = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    yaml += fmt::format("l{}: &l{} [", i, i);
    for (int j = 0; j < 10; ++j)
      yaml += fmt::format("{}*l{}", j ? ", " : "", i - 1);
    yaml += "]\n";
  }
  return yaml;
}

// A --- after the content opens a second document even with nothing behind it, and so is refused;
// the ... line just closes the first one.
TEST(ManifestReader, Limits) {
  // The column of a depth error is that of the bracket that went too far. `source: ` takes 8
  // columns, so the 128th bracket is at 8 + 128 = 136. In the autoImport row the brace uses up a
  // level, so the 127th bracket fails, at 16 + 127 = 143. For the skipped key the parser gives up
  // at the 256th bracket, at 7 + 256 = 263.
  check({
      // the top-level mapping is the first level: 127 more are read, not 128
      {"source: " + nested(127) + "\n", kOk, "ok"},
      {"source: " + nested(128) + "\n", kOk, "recursion limit exceeded at line 1 column 136"},
      {"autoImport: {a: " + nested(127) + "}\n", kOk, "recursion limit exceeded at line 1 column 143"},
      {"scssShared: " + nested(128) + "\n", kOk, "recursion limit exceeded at line 1 column 140"},
      // skipped values take no levels of the budget, but the parser's own
      // ceiling holds for them too
      {"other: " + nested(200) + "\n", kOk, "ok"},
      {"other: " + nested(300) + "\n", kOk, "recursion limit exceeded at line 1 column 263"},
      // an alias of an enclosing node is a cycle the budget ends
      {"source: &a [*a]\n", kOk, "recursion limit exceeded at line 1 column 9"},
      {"a: &a [1, 2]\nsource: [*a, *a, {k: *a}]\n", kSource, "[[1, 2], [1, 2], {\"k\": [1, 2]}]"},
      {laughs() + "source: [*l2, *l2]\n", kOk, "ok"},
      {laughs() + "source: *l8\n", kOk, "repetition limit exceeded"},
      {laughs() + "unused: *l8\n", kOk, "ok"},  // skipped, never followed
      {"build: *nope\n", kOk, "unknown anchor at line 1 column 8"},
      {"a: &x 1\nb: &x [c]\nstylesheets: *x\n", kStylesheets, "[c]"},  // the later anchor wins
      // documents
      {"name: a\n---\n", kName, "deserializing from YAML containing more than one document is not supported"},
      {"name: a\n---\nname: b\n", kName,
       "deserializing from YAML containing more than one document is not supported"},
      {"name: a\n...\n", kName, "\"a\""},
      {"name: [a, a\n", kOk,
       "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 7"},
      {"name: \"a\n", kOk,
       "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 7"},
  });
}

TEST(ManifestReader, HostileNestingFailsFast) {
  // Column 264 is 8 + 256: here the parser's ceiling ends the read, not the reader's budget, which
  // reports column 136 for 128 brackets.
  EXPECT_EQ(read("source: " + nested(100000) + "\n").error, "recursion limit exceeded at line 1 column 264");
  // The message alone would be the same if the whole text were walked first, so the growth of the
  // cost with the depth is bounded too.
  EXPECT_LT(testing::growth_of([](std::size_t n) { read("source: " + nested(n) + "\n"); }, 25000),
            testing::kLinearGrowth);
}

TEST(ManifestReader, ExponentialAliasesFailFast) {
  // Levels of doubling aliases: 4n levels hold 2^(3n) times the leaves of n
  // levels, yet the reader's work follows the text.
  const auto yaml = [](std::size_t levels) {
    std::string yaml = laughs() + "pad: [0";
    // The number of alias uses allowed follows the number of parse events, so this padding lets
    // the reader do more work before it refuses. It also outweighs the alias lines, so the text
    // hardly grows with levels.
    for (int i = 0; i < 20000; ++i)
      yaml += ", 0";
    yaml += "]\n";
    // The numbering goes on from the last line of laughs: l9 is [*l8, *l8], and 21 levels end at
    // l29.
    for (std::size_t i = 9; i < 9 + levels; ++i)
      yaml += fmt::format("l{}: &l{} [*l{}, *l{}]\n", i, i, i - 1, i - 1);
    return yaml + fmt::format("source: [*l{0}]\nscssLoadPaths: *l{0}\n", 8 + levels);
  };
  EXPECT_EQ(read(yaml(21)).error, "repetition limit exceeded");
  EXPECT_LT(testing::growth_of([&](std::size_t n) { read(yaml(n)); }, 6), testing::kLinearGrowth);
}

// A shared value counts its inner aliases at every use, as walking it again
// would: 3 uses of b, each 1 + 8 uses of a, are 27 uses for 23 parse events.
TEST(ManifestReader, SharedValuesCountTheirInnerAliasesAtEveryUse) {
  const std::string yaml = "a: &a [x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a]\nsource: [*b, *b";
  ReadLimits one_per_event;
  // One use per event brings the limit within reach of a handful of aliases.
  one_per_event.alias_uses_per_event = 1;
  // Two uses of b cost 2 * 9 = 18 against 22 events and pass. The third makes it 27 against 23: 2
  // events for the top-level mapping, 4 for a, 11 for b and 6 for source.
  struct {
    std::string yaml;
    std::string error;
  } cases[] = {
      {yaml + "]\n", ""},
      {yaml + ", *b]\n", "repetition limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    std::string error;
    try {
      // The keys a and b are unknown to the reader, so this also shows that an empty callback is
      // accepted.
      read_manifest(c.yaml, {}, one_per_event);
    } catch (const YamlReadError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
  }
}

// Each use of an aliased entry reports its unknown keys again; the work is
// bounded all the same.
TEST(ManifestReader, AliasedEntriesCannotMultiplyTheWork) {
  std::string yaml = "p: &p {specifier: s, url: u";
  for (int i = 0; i < 400; ++i)
    yaml += fmt::format(", k{}: 0", i);
  yaml += "}\npeers: [*p";
  for (int i = 1; i < 400; ++i)
    yaml += ", *p";
  yaml += "]\n";
  Read r = read(yaml);
  EXPECT_EQ(r.error, "repetition limit exceeded");
  // An entry with 400 unknown keys used 400 times would report 160,000 paths. Fewer than 130,000
  // means that the read stopped on the way.
  EXPECT_LT(r.unknown.size(), 100u * 1300u);
}

// One large scalar or key reached through many aliases would be copied on
// every use: the copies are charged to a budget of the input's size.
TEST(ManifestReader, AliasesCannotMultiplyCopiedBytes) {
  // One MiB used 40 times would be 40 MiB of copies from an input of little more than 1 MiB.
  const std::string big(1 << 20, 'x');
  std::string uses;
  for (int i = 0; i < 40; ++i)
    uses += i ? ", *b" : "*b";
  struct {
    std::string why, yaml;
  } cases[] = {
      {"a scalar read as text", "big: &b " + big + "\nstylesheets: [" + uses + "]\n"},
      {"a scalar read as a define's text", "big: &b " + big + "\ndefines: [" + [&] {
         std::string defines;
         for (int i = 0; i < 40; ++i)
           defines += fmt::format("{}{{key: k, value: *b}}", i ? ", " : "");
         return defines;
       }() + "]\n"},
      {"an unknown key's recorded path",  // an explicit key: an implicit one stops at 1024 characters
       "p: &b\n  specifier: s\n  url: u\n  ? " + big + "\n  : 1\npeers: [" + uses + "]\n"},
      {"a scalar copied into a string-or-list field", "big: &b " + big + "\nscssShared: [" + uses + "]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Adds up the lengths of the reported paths, which is where the copies of the large unknown
    // key would go.
    std::uint64_t recorded = 0;
    std::string error;
    try {
      read_manifest(c.yaml, [&](const std::string& path) { recorded += path.size(); });
    } catch (const YamlReadError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "repetition limit exceeded");
    // The error must also come early: 40 recorded copies would be near 40 times the input, so a
    // bound of 16 shows that the copying was cut short.
    EXPECT_LT(recorded, 16u * c.yaml.size());
  }
  // Free-form values share an alias's subtree rather than copy it.
  EXPECT_EQ(read("big: &b " + big + "\nsource: [" + uses + ", " + uses + "]\n").error, "");
}

// Tagged keys are compared by value; the comparison is one hash per distinct
// node, not a walk per pair of keys.
TEST(ManifestReader, TaggedKeysAreComparedInLinearTime) {
  std::string many = "source:\n";
  for (int i = 0; i < 50000; ++i)
    many += fmt::format("  !t k{}: 0\n", i);
  // Two chains of equal shape under different anchors, 2^19 leaves each; the
  // padding's parse events make room for their alias uses.
  std::string chains = "pad: [";
  for (int i = 0; i < 40000; ++i)
    chains += "0, ";
  chains += "0]\n";
  for (std::string_view chain : {"c", "d"}) {
    chains += fmt::format("{}0: &{}0 [x]\n", chain, chain);
    for (int i = 1; i <= 19; ++i)
      chains += fmt::format("{0}{1}: &{0}{1} [*{0}{2}, *{0}{2}]\n", chain, i, i - 1);
  }
  // The tag is what allows a list as a key here, as an untagged one is refused as a non-string
  // key. The lists behind *c19 and *d19 have different anchors but equal contents, so under one
  // tag they clash and under two tags they don't. The last row needs care in both halves of a
  // hashed comparison: a plain == would keep the two NaN keys apart, and a hash of the raw bits
  // would separate 0.0 from -0.0.
  struct {
    std::string why, yaml, error;
  } cases[] = {
      {"50,000 distinct tagged keys", many, ""},
      {"a repeated one at the end", many + "  !t k7: 1\n", "source: duplicate entry in YAML map at line 2 column 3"},
      {"equal alias chains", chains + "source: {!t [*c19]: 1, !t [*d19]: 2}\n",
       "source: duplicate entry in YAML map at line 42 column 9"},
      {"different tags", chains + "source: {!t [*c19]: 1, !u [*d19]: 2}\n", ""},
      {"NaN equals NaN, 0.0 equals -0.0", "source: {!t [.nan, 0.0]: 1, !t [.NaN, -0.0]: 2}\n",
       "source: duplicate entry in YAML map at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(read(c.yaml).error, c.error);
  }
  const auto distinct_keys = [](std::size_t n) {
    std::string many = "source:\n";
    for (std::size_t i = 0; i < n; ++i)
      many += fmt::format("  !t k{}: 0\n", i);
    return many;
  };
  // Comparing each key with every earlier one would take about 78 million comparisons for 12,500
  // keys and grow with the square of the count.
  EXPECT_LT(testing::growth_of([&](std::size_t n) { read(distinct_keys(n)); }, 12500), testing::kLinearGrowth);
  // Chains of 2^n and 2^(4n) leaves: a walk per pair of keys would follow the leaves.
  const auto equal_chains = [](std::size_t levels) {
    std::string chains = "pad: [";
    for (int i = 0; i < 4000; ++i)
      chains += "0, ";
    chains += "0]\n";
    for (std::string_view chain : {"c", "d"}) {
      chains += fmt::format("{}0: &{}0 [x]\n", chain, chain);
      for (std::size_t i = 1; i <= levels; ++i)
        chains += fmt::format("{0}{1}: &{0}{1} [*{0}{2}, *{0}{2}]\n", chain, i, i - 1);
    }
    return chains + fmt::format("source: {{!t [*c{0}]: 1, !t [*d{0}]: 2}}\n", levels);
  };
  EXPECT_LT(testing::growth_of([&](std::size_t n) { read(equal_chains(n)); }, 4), testing::kLinearGrowth);
}

TEST(ManifestReader, InputEdges) {
  const std::string bom = "\xEF\xBB\xBF";
  ReadLimits small;
  // The text below has 17 bytes, one more than this, so the limit is tested right at its edge.
  small.max_input_bytes = 16;
  std::string error;
  try {
    read_manifest("name: seventeen..", {}, small);
  } catch (const YamlReadError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "manifest is larger than 16 bytes (17 bytes)");
  // In the alias-key row the space before the colon is needed, because a colon can be part of an
  // alias name. Its column 15 is the start of the !!int tag. Floats in error texts are written
  // without an exponent and with at least one decimal, so 1e23 is spelled out in full and -1.5e-7
  // becomes -0.00000015.
  check({
      // a byte-order mark is skipped, and columns count from after it
      {bom + "name: a\nslug: b\n", kName, "\"a\""},
      {bom + "build: {}\n", kOk, "build: missing field `framework` at line 1 column 8"},
      // the error path under an alias key names the key it stands for
      {"k: &k name\nsource: {*k : !!int x}\n", kOk,
       "source.name: invalid value: string \"x\", expected an integer at line 2 column 15"},
      // floats show their shortest digits
      {"build: 1e23\n", kOk,
       "build: invalid type: floating point `100000000000000000000000.0`, expected struct BuildRaw at line 1 column 8"},
      {"build: 0.1\n", kOk, "build: invalid type: floating point `0.1`, expected struct BuildRaw at line 1 column 8"},
      {"build: -1.5e-7\n", kOk,
       "build: invalid type: floating point `-0.00000015`, expected struct BuildRaw at line 1 column 8"},
  });
  try {
    read_manifest("name: [a, a\n", {});
    // Ends the test when nothing is thrown; otherwise a missing error would pass unnoticed.
    FAIL() << "read";
  } catch (const YamlReadError& e) {
    EXPECT_EQ(e.line(), 2u);
    EXPECT_EQ(e.column(), 1u);
  }
}

// Unreadable text gives an empty optional here, where read_manifest throws, and an empty document
// gives a null value. The two show as absent and null. A repeated key or a second document also
// counts as unreadable.
TEST(ManifestReader, PlainValue) {
  EXPECT_EQ(show(read_plain_value("a: [1, {b: ~}]\n")), "{\"a\": [1, {\"b\": null}]}");
  EXPECT_EQ(show(read_plain_value("")), "null");
  EXPECT_EQ(show(read_plain_value("a: 1\na: 2\n")), "absent");  // a repeated key
  EXPECT_EQ(show(read_plain_value("a: 1\n---\nb: 2\n")), "absent");
  EXPECT_EQ(show(read_plain_value("a: [\n")), "absent");
}

TEST(ManifestReader, ErrorCarriesItsPieces) {
  try {
    read_manifest("build:\n  framework: react\n  extraPackages:\n    a: [1]\n", {});
    FAIL() << "read";
  } catch (const YamlReadError& e) {
    // The message has neither path nor position in it; what() joins the pieces as path, message,
    // line and column.
    EXPECT_EQ(e.message(), "invalid type: sequence, expected a string");
    EXPECT_EQ(e.path(), "build.extraPackages.a");
    EXPECT_EQ(e.line(), 4u);
    EXPECT_EQ(e.column(), 8u);
    EXPECT_STREQ(e.what(), "build.extraPackages.a: invalid type: sequence, expected a string at line 4 column 8");
  }
}

TEST(ManifestReader, ReadsAWholeManifest) {
  const std::string yaml = R"(name: Acme
slug: acme
build:
  entry: ./src/index.tsx
  framework: react
  frame: ./src/frame.tsx
  frameLanguage: tsx
  plugins: ./plugins.mjs
  extraPackages:
    clsx: ^2.0.0
    zod: 3
vueVersion: 3.5.13
peers:
  - specifier: lodash
    url: https://cdn.example/lodash
scope: [Button, Card]
scopeNamespace: UI
cssEngine: panda
pandaConfig: panda.config.ts
cssEngineImports: [./styled-system/styles.css]
cssEngineImportsReplaceDefaults: true
tailwind:
  build:
    mode: v4
    globalsCss: [./src/globals.css]
    config: tailwind.config.js
    content: ["./src/**/*.tsx"]
unocss:
  build:
    presets: [wind]
    safelist: [p-1]
install:
  installCwd: packages/ui
  installCommand: pnpm install
  packageManager: pnpm
  skipInstall: false
  runInstallScripts: true
  workspaceBuildCommand: pnpm build
  registry:
    "@acme": https://npm.example/
aliases:
  - name: "@"
    path: ./src
  - name: virtual
    source: export default 1
resolveConditions: [source]
scssShared: ./src/vars.scss
scssLoadPaths: [./src, ./node_modules]
defines:
  - key: process.env.X
    value: '"1"'
source:
  live: true
additionalModules: [{name: icons}]
fonts:
  - family: Inter
stylesheets: [./a.css]
components:
  - snippet: <Button />
)";
  Read r = read(yaml);
  // Has to be an ASSERT, since raw is dereferenced on the next line; on failure it prints the read
  // error.
  ASSERT_TRUE(r.raw) << r.error;
  const ManifestRaw& m = *r.raw;
  // An empty list means that the reader knew every key it looked at in the text above, so a field
  // renamed in the reader shows up here.
  EXPECT_EQ(r.unknown, std::vector<std::string>{});

  // The expected value is built by hand and compared as a whole, so a field that is left unset or
  // lands in the wrong member makes the test fail.
  ManifestRaw want;
  want.name = "Acme";
  want.slug = "acme";
  want.build = BuildRaw{};
  want.build->entry = "./src/index.tsx";
  want.build->framework = "react";
  want.build->frame = "./src/frame.tsx";
  want.build->frame_language = "tsx";
  want.build->plugins = "./plugins.mjs";
  want.build->extra_packages = {{"clsx", "^2.0.0"}, {"zod", "3"}};
  want.vue_version = "3.5.13";
  want.peers = {{"lodash", "https://cdn.example/lodash"}};
  want.scope = std::vector<std::string>{"Button", "Card"};
  want.scope_namespace = "UI";
  want.css_engine = "panda";
  want.panda_config = "panda.config.ts";
  want.css_engine_imports = {"./styled-system/styles.css"};
  want.css_engine_imports_replace_defaults = true;
  // Filled by position, in the order mode, globalsCss, config, content, so reordering the struct's
  // members breaks this line or changes its meaning.
  want.tailwind = TailwindRaw{TailwindBuildRaw{"v4", {"./src/globals.css"}, "tailwind.config.js", {"./src/**/*.tsx"}}};
  want.unocss = UnocssRaw{UnocssBuildRaw{std::nullopt, {}, {"wind"}, {"p-1"}}};
  want.install = InstallRaw{"packages/ui", "pnpm install", "pnpm", false, true, "pnpm build",
                            {{"@acme", "https://npm.example/"}}};
  want.aliases = {{"@", "./src", std::nullopt}, {"virtual", std::nullopt, "export default 1"}};
  want.resolve_conditions = {"source"};
  want.scss_shared = StringOrVec{"./src/vars.scss"};
  want.scss_load_paths = StringOrVec{std::vector<std::string>{"./src", "./node_modules"}};
  want.defines = {{"process.env.X", "\"1\""}};
  // These two free-form values are copied from the result, so the comparison of the whole says
  // nothing about them. The show checks at the end test them instead.
  want.source = m.source;
  want.additional_modules = m.additional_modules;
  want.fonts = {{"Inter"}};
  want.stylesheets = {"./a.css"};
  want.components = {{"<Button />"}};
  EXPECT_EQ(m, want);
  EXPECT_EQ(show(m.source), "{\"live\": true}");
  EXPECT_EQ(show(m.additional_modules), "[{\"name\": \"icons\"}]");
  // The text has no autoImport key, so the field must stay empty.
  EXPECT_EQ(show(m.auto_import), "absent");
}

}  // namespace
}  // namespace vellumtide::live_source::manifest
