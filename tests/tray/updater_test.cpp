// The update check against the stand-in product site on loopback: what is
// offered, what clears an offer, and the failures that change nothing.

#include "tray/updater.hpp"

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_backend.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray {
namespace {

using namespace std::chrono_literals;
using updater::UpdateInfo;

// Each check runs against one scripted reply of the loopback site, and the tests compare what it
// returns with what the state keeps. publish builds a complete manifest and passes it to serve,
// which ties the reply to the manifest's path; this has to happen before check sends its request.
// store plants an earlier offer first, so that a replaced, a cleared and an untouched offer can be
// told apart. A readable manifest replaces or clears that offer, while a failed check leaves it
// alone. Every helper blocks until its coroutine ends, so no polling is needed.
struct UpdateCheckTest : ::testing::Test {
  runtime::Runtime rt{2};
  testing::FakeBackend site;
  // Declared after the site because it takes the site's address. The limit of 500 ms is what the
  // reply delayed by 2000 ms runs into.
  AppState state{{.updater = {.product_site = site.url(), .running_version = "3.7.4", .timeout = 500ms}}};

  // The next request for the manifest answers with `reply` (a script).
  void serve(json::Json reply) {
    reply["match"] = "/tray-version.json";
    site.script(reply);
  }
  void publish(std::string_view version, json::Json extra = json::Json::object()) {
    json::Json manifest = {{"version", version}, {"downloadUrl", "https://vellumtide.com/download/tray"}};
    // Keys in extra win over the two defaults, so a test can add a key or replace one.
    manifest.update(extra);
    serve({{"json", manifest}});
  }
  std::optional<UpdateInfo> check() { return rt.block_on(state.check_for_updates()); }
  std::optional<UpdateInfo> stored() { return rt.block_on(state.update_available()); }
  void store(std::optional<UpdateInfo> info) { rt.block_on(state.set_update_available(std::move(info))); }
};

// Its version, 3.7.9, is above some of the versions offered later, such as 3.7.5. Those must still
// replace it, because a manifest is measured against the running 3.7.4 and not against the stored
// offer.
const UpdateInfo kEarlierOffer{"3.7.4", "3.7.9", "https://vellumtide.com/download/tray", "old"};

TEST_F(UpdateCheckTest, OffersOnlyAStrictlyNewerVersion) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {
      {"3.7.5", true},
      {"3.8.0-beta.1", true},    // a pre-release of a later release
      {"3.7.4+build.7", true},   // build metadata breaks the tie
      {"3.7.4", false},          // equal: the stored offer goes
      {"3.7.4-rc.1", false},     // a pre-release of the running release
      {"3.7.3", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    store(kEarlierOffer);
    // The unknown key must be ignored, not refused.
    publish(c.version, {{"extra", {1, 2}}});
    const std::optional<UpdateInfo> offered = check();
    if (c.offered) {
      // Notes are empty although the earlier offer had some: a new offer replaces the old one
      // whole.
      EXPECT_EQ(offered, (UpdateInfo{"3.7.4", c.version, "https://vellumtide.com/download/tray", std::nullopt}));
    } else {
      EXPECT_EQ(offered, std::nullopt);
    }
    EXPECT_EQ(stored(), offered);
  }
  const json::Json request = site.log().back();
  EXPECT_EQ(request.at("url"), "/tray-version.json");
  EXPECT_EQ(request.at("method"), "GET");
  const auto& headers = request.at("headers");
  // Headers are logged as pairs of name and value, and the pair must match exactly, including the
  // running version.
  EXPECT_NE(std::find(headers.begin(), headers.end(), json::Json::array({"User-Agent", "vellumtide-tray/3.7.4"})),
            headers.end())
      << headers.dump();
}

TEST_F(UpdateCheckTest, NotesAreKeptAndCutOnACharacterBoundary) {
  publish("3.7.5", {{"notes", "Faster sync."}});
  EXPECT_EQ(check()->notes, "Faster sync.");
  // A null counts as no notes, the same as a missing key.
  publish("3.7.5", {{"notes", nullptr}});
  EXPECT_EQ(check()->notes, std::nullopt);
  // 8 KiB less one byte of ASCII, then a two-byte character that would end past the cap.
  std::string long_notes(updater::kMaxNotesBytes - 1, 'n');
  // The character fills the last byte under the cap and the first one beyond it. A cut exactly at
  // the cap would keep half of it, so the result stops one byte short.
  long_notes += "é and more";
  publish("3.7.5", {{"notes", long_notes}});
  EXPECT_EQ(check()->notes, std::string(updater::kMaxNotesBytes - 1, 'n'));
}

TEST_F(UpdateCheckTest, AVersionThatIsNotSemverClearsTheOfferWithAWarning) {
  // One has a prefix and the other lacks its third number. A lenient reader would take the first
  // as newer than 3.7.4 and offer it.
  for (const char* version : {"v3.7.5", "3.7"}) {
    SCOPED_TRACE(version);
    store(kEarlierOffer);
    publish(version);
    logging::ScopedCapture capture;
    EXPECT_EQ(check(), std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
    bool warned = false;
    for (const auto& line : capture.sink().lines()) {
      // The text is compared up to the opening bracket, which leaves the wording of the reason
      // free.
      warned |= line.level == spdlog::level::warn &&
                line.message.starts_with(fmt::format("tray-version.json version field is not valid semver: {} (", version));
    }
    EXPECT_TRUE(warned);
  }
}

// Nothing changes in the state, and only a debug line says why: the default
// log level shows nothing.
TEST_F(UpdateCheckTest, AFailedCheckChangesNothingAndLogsAtDebugLevel) {
  struct Case {
    const char* why;
    json::Json reply;  // a script; null: nothing scripted (the site's own 404)
    // Only the start of the line, since the parser's or the network's own words may follow.
    std::string context;
  } cases[] = {
      {"not published", nullptr, "update check failed: version endpoint returned non-success: HTTP status 404"},
      {"server error", {{"status", 503}, {"body", "down"}}, "update check failed: version endpoint returned non-success"},
      {"not JSON", {{"body", "<html>"}}, "update check failed: parsing version manifest: "},
      {"a key missing", {{"json", {{"version", "3.7.5"}}}}, "update check failed: parsing version manifest: "},
      {"a key of another type", {{"json", {{"version", 375}, {"downloadUrl", "u"}}}},
       "update check failed: parsing version manifest: "},
      {"over 64 KiB", {{"size", updater::kMaxManifestBytes + 1}}, "update check failed: parsing version manifest: "},
      {"slower than the limit", {{"delayMs", 2000}, {"json", {{"version", "3.7.5"}, {"downloadUrl", "u"}}}},
       "update check failed: requesting version endpoint: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    store(kEarlierOffer);
    // The case without a script runs first, before any reply has been queued that could answer in
    // its place.
    if (!c.reply.is_null())
      serve(c.reply);
    logging::ScopedCapture capture;
    EXPECT_EQ(check(), std::nullopt);
    // The check returns nothing both for a failure and for no newer version, so only the kept
    // offer tells the two apart.
    EXPECT_EQ(stored(), kEarlierOffer);
    std::vector<std::string> debug_lines;
    for (const auto& line : capture.sink().lines()) {
      EXPECT_LT(line.level, spdlog::level::info) << line.message;
      if (line.message.starts_with("update check failed: "))
        debug_lines.push_back(line.message);
    }
    // Asserted because the next line reads the first element. It also rules out a second report of
    // the same failure.
    ASSERT_EQ(debug_lines.size(), 1u) << ::testing::PrintToString(capture.messages());
    EXPECT_TRUE(debug_lines[0].starts_with(c.context)) << debug_lines[0];
  }
}

TEST(UpdateManifest, StrictReading) {
  EXPECT_EQ(updater::parse_manifest(R"({"version":"1.0.0","downloadUrl":"u","notes":"n","x":[1]})").notes, "n");
  // In turn: a repeated key, a missing address, text after the object, an array in place of an
  // object, and notes that are a number.
  for (const char* bad : {R"({"version":"1.0.0","version":"2.0.0","downloadUrl":"u"})", R"({"version":"1.0.0"})",
                          R"({"version":"1.0.0","downloadUrl":"u"} x)", R"(["1.0.0","u"])",
                          R"({"version":"1.0.0","downloadUrl":"u","notes":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(updater::parse_manifest(bad), Error);
  }
}

TEST(UpdateInfoJson, KeysInOrderWithNotesNull) {
  // Comparing the dumped text fixes the order of the keys, and shows that absent notes are written
  // as null instead of being left out.
  EXPECT_EQ(updater::to_json(UpdateInfo{"3.7.4", "3.7.5", "https://x/d", std::nullopt}).dump(),
            R"({"current":"3.7.4","latest":"3.7.5","download_url":"https://x/d","notes":null})");
}

}  // namespace
}  // namespace vellumtide::tray
