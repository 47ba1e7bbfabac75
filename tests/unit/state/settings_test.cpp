/*
 * Checks the setting that names the sync folder, stored under the key folder in a small JSON file.
 * Loading turns a missing or malformed file into none, saving replaces the whole file, and
 * clearing takes out that one key and keeps the others.
 */
#include "core/state/settings.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::settings {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

struct SettingsTest : ::testing::Test {
  TempHome home;
  fs::path dir = home.path() / ".vellumtide";
  fs::path file = dir / "settings.json";

  void put(const std::string& text) {
    fs::create_directories(dir);
    write_text(file, text);
  }
};

TEST_F(SettingsTest, LoadGivesNoneForEveryFault) {
  EXPECT_EQ(load_sync_folder(), std::nullopt) << "no file";
  // An empty string is a stored value and reads as an empty path, not as none.
  struct {
    const char* text;
    std::optional<fs::path> expected;
  } cases[] = {
      {R"({"folder": "/home/u/Vellumtide", "other": 1})", fs::path("/home/u/Vellumtide")},
      {R"({"folder": ""})", fs::path("")},
      {R"({"folder": 3})", std::nullopt},
      {R"({"folder": null})", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {"not json", std::nullopt},
      {R"({"folder": "/a", "folder": "/b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(c.text);
    EXPECT_EQ(load_sync_folder(), c.expected);
  }
}

TEST_F(SettingsTest, SaveWritesOnlyTheFolder) {
  save_sync_folder("/home/u/Design \"Sync\"");
  EXPECT_EQ(read_text(file), "{\n  \"folder\": \"/home/u/Design \\\"Sync\\\"\"\n}");
  // The theme key is lost on saving, since the old content is not merged.
  put(R"({"theme": "dark", "folder": "/old"})");
  save_sync_folder("/new");
  EXPECT_EQ(read_text(file), "{\n  \"folder\": \"/new\"\n}");
  EXPECT_EQ(load_sync_folder(), fs::path("/new"));
  save_sync_folder(std::string("/bad\xff"));
  EXPECT_EQ(load_sync_folder(), fs::path("/bad\xEF\xBF\xBD")) << "bytes that are not UTF-8 become U+FFFD";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1)
      << "written through a temporary file that is gone";
}

TEST_F(SettingsTest, ClearFollowsTheFileItFinds) {
  clear_sync_folder();
  EXPECT_FALSE(fs::exists(dir)) << "no file: nothing is created";

  // Text that does not parse is left alone, while valid JSON other than an object becomes {}. An
  // object without the key keeps its compact form, which shows that it is not rewritten; one with
  // the key is written out anew, indented and with its keys sorted at each level.
  struct {
    const char* before;
    const char* after;
  } cases[] = {
      {"not json {", "not json {"},
      {R"(["a"])", "{}"},
      {"42", "{}"},
      {R"({"theme": "dark"})", R"({"theme": "dark"})"},
      {R"({"folder": "/x"})", "{}"},
      {R"({"zeta": [1, {"b": 2, "a": 1}], "folder": "/x", "alpha": null})",
       "{\n  \"alpha\": null,\n  \"zeta\": [\n    1,\n    {\n      \"a\": 1,\n      \"b\": 2\n    }\n  ]\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    put(c.before);
    clear_sync_folder();
    EXPECT_EQ(read_text(file), c.after);
  }
}

}  // namespace
}  // namespace vellumtide::settings
