#include "core/checks/agent_docs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "core/backend/convex_client.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::agent_docs {
namespace {

TEST(AgentDocs, VersionGate) {
  struct Case {
    std::string minimum;
    std::optional<std::string> reason;  // none: the remote text may be used
  };
  const Case cases[] = {
      {"3.7.4", std::nullopt},
      {"3.6.0", std::nullopt},
      {"3.7.4-beta.1", std::nullopt},
      {"0.0.0", std::nullopt},
      {"3.7.5", "binary 3.7.4 is older than required 3.7.5"},
      {"4.0.0", "binary 3.7.4 is older than required 4.0.0"},
      {"3.10.0", "binary 3.7.4 is older than required 3.10.0"},
      // Build metadata ranks the minimum above the plain version.
      {"3.7.4+build.5", "binary 3.7.4 is older than required 3.7.4+build.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minimum);
    EXPECT_EQ(gate_by_version(c.minimum, "3.7.4"), c.reason);
  }
  for (const char* bad : {"3.7", "v3.7.4", " 3.7.4", "3.07.4", "3.7.4-", "3.7.4-beta..1", "", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    std::optional<std::string> reason = gate_by_version(bad, "3.7.4");
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->rfind("unparseable minBinaryVersion \"" + std::string(bad) + "\": ", 0), 0u) << *reason;
  }
  EXPECT_EQ(gate_by_version("3.7.4", "3.7").value_or("").rfind("unparseable binary version \"3.7\": ", 0), 0u);
  // Pre-releases compare by identifiers, numeric ones as numbers and below words.
  EXPECT_EQ(gate_by_version("1.0.0-alpha.10", "1.0.0-alpha.9"), "binary 1.0.0-alpha.9 is older than required 1.0.0-alpha.10");
  EXPECT_EQ(gate_by_version("1.0.0-alpha.1", "1.0.0-alpha.beta"), std::nullopt);
  EXPECT_EQ(gate_by_version("1.0.0-alpha.1", "1.0.0-alpha"), "binary 1.0.0-alpha is older than required 1.0.0-alpha.1");
}

TEST(AgentDocs, BuiltInTexts) {
  const std::string agents = sync_root_agents_md();
  EXPECT_EQ(kGeneratedHeader.size(), 65u);
  EXPECT_EQ(agents.rfind(std::string(kGeneratedHeader) + "# Vellumtide sync folder\n", 0), 0u);
  EXPECT_EQ(claude_md_pointer(), "See AGENTS.md.\n");
  EXPECT_EQ(claude_md_pointer().size(), 15u);
}

// The built-in guide keeps its outline: headings, their order and levels,
// outside fenced blocks (a `#` there is code, not a heading).
TEST(AgentDocs, BuiltInGuideOutline) {
  const std::vector<std::string> expected = {
      "# Vellumtide sync folder",
      "## Layout",
      "## Projects — scope and creation",
      "### New projects: create them on the server, not by adding folders",
      "## State source rules",
      "### React projects — `states/<slug>.jsx`",
      "### Vue projects — `states/<slug>.vue`",
      "### Rules for both",
      "## Reserved attributes — do not strip",
      "## Adding a new state",
      "## Deleting a state",
      "## Sketches & drafts — just unwired states",
      "## Transitions",
      "## Design systems",
      "### Checking if a design system is usable",
      "## CLI — `vellumtide`",
      "## Sync semantics",
      "## What not to edit",
      "## When you're stuck",
  };
  const std::string document = sync_root_agents_md();
  ASSERT_TRUE(document.starts_with(std::string(kGeneratedHeader) + "# "));
  std::vector<std::string> headings;
  bool fenced = false;
  for (std::string_view line : text::lines(std::string_view(document).substr(kGeneratedHeader.size()))) {
    if (line.starts_with("```"))
      fenced = !fenced;
    else if (!fenced && line.starts_with("#"))
      headings.emplace_back(line);
  }
  EXPECT_FALSE(fenced) << "a fence is left open";
  EXPECT_EQ(headings, expected);
  // Commands, paths and figures readers act on.
  for (const char* fact :
       {"vellumtide project create --workspace <ws-slug> --name \"<name>\" --design-system <ds-slug>", "data-element-id",
        "data-pid", "data-transition", "fromElementPid", "_trash/", "_reference.md", "about 3 seconds", "vellumtide live build",
        "vellumtide design-system connect", "vellumtide component edit", "--clear-pending-edits", "VELLUMTIDE_PASSWORD",
        "scope_empty", "WARNING — palette empty (components still render)", "_component.json"}) {
    EXPECT_NE(document.find(fact), std::string::npos) << fact;
  }
}

// Every way the remote document can fail ends in the built-in one, with one
// info line that says why; a usable one is returned byte for byte.
TEST(AgentDocs, FetchFallsBackToTheBuiltInGuide) {
  testing::FakeBackend backend;
  runtime::Runtime rt{2};
  const convex_client::ConvexHttpClient client(backend.url());
  const std::string url = backend.url() + std::string(kSyncRootPath);
  const std::string fetch_failed = "[agent-docs] remote fetch failed, using embedded AGENTS.md: ";
  struct Case {
    const char* why;
    json::Json served;        // the document, or null
    json::Json script;        // a scripted reply, or null
    std::string expected_log;  // the start of the info line; empty: the remote text is used
  };
  const Case cases[] = {
      {"usable, extra keys ignored", {{"content", "# Remote\r\nno header\n"}, {"minBinaryVersion", "3.7.4"}, {"x", 1}},
       nullptr, ""},
      {"a pre-release minimum", {{"content", "# Remote\r\nno header\n"}, {"minBinaryVersion", "3.7.4-beta.1"}}, nullptr,
       ""},
      {"newer minimum", {{"content", "# Remote\n"}, {"minBinaryVersion", "3.7.5"}}, nullptr,
       "[agent-docs] falling back to embedded AGENTS.md: binary 3.7.4 is older than required 3.7.5"},
      {"not found", nullptr, {{"status", 404}, {"body", "nope"}}, fetch_failed + "HTTP 404 from GET " + url + ": nope"},
      {"not JSON", nullptr, {{"body", "{"}}, fetch_failed + "parsing JSON from " + url},
      {"a field missing", nullptr, {{"json", {{"content", "# Remote\n"}}}}, fetch_failed + "parsing JSON from " + url},
      {"slower than 5 s", {{"content", "# Remote\n"}, {"minBinaryVersion", "3.7.4"}}, {{"delayMs", 6000}},
       fetch_failed + "GET " + url},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    backend.control("POST", "/_control/reset");
    if (!c.served.is_null())
      backend.control("POST", "/_control/sync-root", c.served);
    if (!c.script.is_null()) {
      json::Json script = c.script;
      script["match"] = std::string(kSyncRootPath);
      backend.script(script);
    }
    logging::ScopedCapture capture;
    const std::string text = rt.block_on(fetch_sync_root_agents_md(client));
    if (c.expected_log.empty()) {
      EXPECT_EQ(text, "# Remote\r\nno header\n");
      continue;
    }
    EXPECT_EQ(text, sync_root_agents_md());
    const std::vector<std::string> lines = capture.messages();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(c.expected_log) != std::string::npos; }))
        << ::testing::PrintToString(lines);
  }
}

TEST(AgentDocs, RemoteRecord) {
  RemoteSyncRootAgentsMd read = read_remote_sync_root(
      json::parse_strict(R"({"content": "# Remote\n", "minBinaryVersion": "3.7.4", "extra": 1})"));
  EXPECT_EQ(read.content, "# Remote\n");
  EXPECT_EQ(read.min_binary_version, "3.7.4");
  for (const char* bad : {R"({"content": "x"})", R"({"minBinaryVersion": "3.7.4"})",
                          R"({"content": 1, "minBinaryVersion": "3.7.4"})", R"(["x"])"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(read_remote_sync_root(json::parse_strict(bad)), Error);
  }
  EXPECT_THROW(read_remote_sync_root(json::parse_strict(R"({"content": "a", "content": "b", "minBinaryVersion": "3.7.4"})")),
               Error);
}

// The demo's states are what a new user copies: they follow the rules the
// sync folder's AGENTS.md gives a React state (one JSX expression, no module
// wrapper).
TEST(AgentDocs, DemoStatesFollowTheReactStateRules) {
  ASSERT_NE(sync_root_agents_md().find("no `import`, no module\nwrapper, no `export`; one root element"),
            std::string::npos);
  std::size_t checked = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(std::filesystem::path(VELLUMTIDE_SOURCE_DIR) / "scripts/demo")) {
    if (entry.path().extension() != ".jsx")
      continue;
    SCOPED_TRACE(entry.path().string());
    const std::string source = testing::read_text(entry.path());
    EXPECT_TRUE(source.starts_with("<")) << "not one JSX element";
    for (std::string_view line : text::lines(source)) {
      std::string_view word = text::trim(line);
      for (std::string_view banned : {"import ", "export ", "function ", "return ", "async ", "await "})
        EXPECT_FALSE(word.starts_with(banned)) << line;
    }
    ++checked;
  }
  EXPECT_GE(checked, 7u);
}

TEST(AgentDocs, Iso8601Stamps) {
  struct Case {
    double ms;
    std::string_view stamp;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999.9, "1970-01-01T00:00:00Z"},  // milliseconds are dropped, not rounded
      {-1, "1970-01-01T00:00:00Z"},
      {std::nan(""), "1970-01-01T00:00:00Z"},
      {-std::numeric_limits<double>::infinity(), "1970-01-01T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},  // a leap day of a century year
      {1714564800000, "2024-05-01T12:00:00Z"},
      {1709251199999, "2024-02-29T23:59:59Z"},
      {253402300799000, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(format_iso8601_utc(c.ms), c.stamp);
  }
  // Past every calendar library's range the stamp still has its shape.
  for (double huge : {9.3e21, 1e300}) {
    const std::string stamp = format_iso8601_utc(huge);
    EXPECT_TRUE(stamp.ends_with("Z")) << stamp;
    EXPECT_NE(stamp.find('T'), std::string::npos) << stamp;
  }
}

TEST(AgentDocs, WriteIfChangedLeavesAnIdenticalFileAlone) {
  testing::TempDir dir;
  const std::filesystem::path target = dir / "_status.md";
  EXPECT_TRUE(write_if_changed(target, "one\n"));
  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  std::filesystem::last_write_time(target, old_time);

  EXPECT_FALSE(write_if_changed(target, "one\n"));
  EXPECT_EQ(std::filesystem::last_write_time(target), old_time);

  EXPECT_TRUE(write_if_changed(target, "two\n"));
  EXPECT_EQ(testing::read_text(target), "two\n");
  EXPECT_NE(std::filesystem::last_write_time(target), old_time);

  // A folder where the file should be: the write fails and says where.
  std::filesystem::create_directory(dir / "blocked");
  try {
    write_if_changed(dir / "blocked", "x");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e).rfind("writing " + (dir / "blocked").string() + ": ", 0), 0u) << format_chain(e);
  }
}

}  // namespace
}  // namespace vellumtide::agent_docs
