/*
 * Checks how the daemon's status record goes to disk as JSON and comes back. write() fills a
 * temporary file next to the target and renames it into place; read() gives back a record, or none
 * when the file is missing or malformed. The fixture tests share one path under a temporary home,
 * so what one call writes is what the next reads, replaces or clears. Two further tests need no
 * status file: the wording of the start-up phases and the comparison of sync roots.
 */
#include "core/state/daemon_status.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "tests/support/limits.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::daemon_status {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

struct DaemonStatusTest : ::testing::Test {
  TempHome home;
  fs::path dir = home.path() / ".vellumtide";
  fs::path file = dir / "daemon-status.json";

  // Stores raw text where read() looks, for records that write() would not produce.
  void put(const std::string& text) {
    fs::create_directories(dir);
    write_text(file, text);
  }
};

// Sets all but three flags and troubles, so a field lost on the way to disk or back breaks the
// comparison with read(). The half millisecond in last_sync_at_ms shows that fractions survive.
DaemonStatus full_record() {
  DaemonStatus s;
  s.pid = 4242;
  s.version = "3.7.4";
  s.variant = "production";
  s.sync_root = "/home/u/Vellumtide";
  s.signed_in = true;
  s.watcher_running = true;
  s.watcher_root = "/home/u/Vellumtide";
  s.last_event_age_ms = 1500;
  s.watcher_restarts = 2;
  s.watcher_panics = 1;
  s.projects = 12;
  s.workspaces = 3;
  s.last_sync_at_ms = 1700000000123.5;
  s.updated_at_ms = 1700000001000;
  s.startup = StartupPhase::watching(3, 10);
  return s;
}

TEST_F(DaemonStatusTest, WritesTheExactFile) {
  write(full_record());
  // Compared as a whole, this pins key order, two-space indentation and the lack of a final line
  // break, as well as the values.
  EXPECT_EQ(read_text(file), R"({
  "pid": 4242,
  "version": "3.7.4",
  "variant": "production",
  "syncRoot": "/home/u/Vellumtide",
  "signedIn": true,
  "authExpired": false,
  "watcherRunning": true,
  "watcherDegraded": false,
  "syncRootMissing": false,
  "watcherRoot": "/home/u/Vellumtide",
  "lastEventAgeMs": 1500,
  "watcherRestarts": 2,
  "watcherPanics": 1,
  "projects": 12,
  "workspaces": 3,
  "lastSyncAtMs": 1700000000123.5,
  "updatedAtMs": 1700000001000,
  "startup": {
    "phase": "watching",
    "done": 3,
    "total": 10
  }
})");
  EXPECT_EQ(read(), full_record());

  FixedClock clock;
  // The start-up record carries the process's own pid and the clock's time, with counters at zero
  // and what is not known yet as null. The doubled braces in the expected text are fmt escapes for
  // single ones.
  write_starting(std::nullopt, clock);
  EXPECT_EQ(read_text(file), fmt::format(R"({{
  "pid": {},
  "version": "3.7.4",
  "variant": "production",
  "syncRoot": null,
  "signedIn": false,
  "authExpired": false,
  "watcherRunning": false,
  "watcherDegraded": false,
  "syncRootMissing": false,
  "watcherRoot": null,
  "lastEventAgeMs": null,
  "watcherRestarts": 0,
  "watcherPanics": 0,
  "projects": 0,
  "workspaces": 0,
  "lastSyncAtMs": null,
  "updatedAtMs": 1700000000000,
  "startup": {{
    "phase": "starting"
  }}
}})",
                                         ::getpid()));
  write_starting("/srv/sync", clock);
  EXPECT_EQ(read()->sync_root, fs::path("/srv/sync"));

  // JSON has no spelling for NaN or infinity, so both are written as null and read back as none.
  // An absent startup is treated differently: its key is left out altogether.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    auto s = full_record();
    s.last_sync_at_ms = odd;
    s.startup.reset();
    write(s);
    std::string text = read_text(file);
    EXPECT_NE(text.find("\"lastSyncAtMs\": null,"), std::string::npos);
    EXPECT_EQ(text.find("startup"), std::string::npos);
    EXPECT_EQ(read()->last_sync_at_ms, std::nullopt);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// A command-line sync adds what holds its edits back; a record without it
// (the desktop app's) reads as none.
TEST_F(DaemonStatusTest, SyncTroublesRoundTrip) {
  DaemonStatus s = full_record();
  s.startup.reset();
  s.troubles = SyncTroubles{.bad_rows = 2, .refused_appends = 1, .push_stopped = {"team/site", "team/\x1b[2Jx"}};
  write(s);
  std::string text = read_text(file);
  EXPECT_TRUE(text.ends_with(R"("updatedAtMs": 1700000001000,
  "syncTroubles": {
    "badRows": 2,
    "refusedAppends": 1,
    "pushStopped": [
      "team/site",
      "team/\u001b[2Jx"
    ]
  }
})")) << text;
  EXPECT_EQ(read(), s);

  s.troubles.reset();
  write(s);
  EXPECT_EQ(read_text(file).find("syncTroubles"), std::string::npos);
  EXPECT_EQ(read(), s);

  put(R"({"pid": 7, "version": "v", "variant": "cli", "signedIn": true, "authExpired": false,
          "watcherRunning": true, "watcherDegraded": false, "syncRootMissing": false, "watcherRestarts": 0,
          "watcherPanics": 0, "projects": 1, "workspaces": 1, "updatedAtMs": 1,
          "syncTroubles": {"badRows": 1, "refusedAppends": -1, "pushStopped": []}})");
  EXPECT_EQ(read(), std::nullopt) << "a malformed part makes the record unreadable, as any other field";
}

TEST_F(DaemonStatusTest, ReaderIsTolerant) {
  // The required keys, without braces. pid has to stay first: the pid cases drop everything up to
  // the first comma and put their own pid in front. With another key ahead of it, pid would be in
  // twice and the case would be refused as a duplicate key instead.
  const std::string head = R"("pid": 7, "version": "3.7.4", "variant": "production", "signedIn": true,
    "authExpired": false, "watcherRunning": true, "watcherDegraded": false, "syncRootMissing": false,
    "watcherRestarts": 0, "watcherPanics": 0, "projects": 1, "workspaces": 1, "updatedAtMs": 5)";
  auto with = [&](const std::string& extra) { return "{" + head + extra + "}"; };
  struct {
    const char* why;
    // A std::string, since the NUL case would end at that byte as a C string; the case passes its
    // length, 8, for the same reason.
    std::string text;
    bool reads;
    std::optional<StartupPhase> phase = std::nullopt;
  } cases[] = {
      {"empty file", "", false},
      {"white space only", " \n\n ", false},
      {"null", "null", false},
      {"array", "[]", false},
      {"empty object", "{}", false},
      {"minimal record", with(""), true},
      {"null startup", with(R"(, "startup": null)"), true},
      {"unknown keys, phase after its numbers", with(R"(, "newer": {"x": [1]}, "startup": {"done": 2, "total": 0, "phase": "watching"})"),
       true, StartupPhase::watching(2, 0)},
      {"ready ignores numbers", with(R"(, "startup": {"phase": "ready", "done": 1})"), true, StartupPhase::ready()},
      {"trailing blank lines", with("") + "\n\n \r\n", true},
      {"integer lastSyncAtMs", with(R"(, "lastSyncAtMs": 1700000000000)"), true},
      {"duplicate key", with(R"(, "pid": 8)"), false},
      {"unknown phase", with(R"(, "startup": {"phase": "stopping"})"), false},
      {"watching without total", with(R"(, "startup": {"phase": "watching", "done": 1})"), false},
      {"bare string phase", with(R"(, "startup": "ready")"), false},
      {"fractional pid", R"({"pid": 7.5,)" + head.substr(head.find(',') + 1) + "}", false},
      {"pid beyond 32 bits", R"({"pid": 4294967296,)" + head.substr(head.find(',') + 1) + "}", false},
      {"negative counter", with(R"(, "lastEventAgeMs": -1)"), false},
      {"missing required key", R"({"pid": 7})", false},
      {"second value", with("") + " {}", false},
      {"stray characters", with("") + " x", false},
      {"not UTF-8", with(R"(, "syncRoot": "/a)" "\xff" R"(")"), false},
      // kill(0, 0) would report our own process group as alive.
      {"pid 0", R"({"pid": 0,)" + head.substr(head.find(',') + 1) + "}", false},
      // kill(-1, 0) and kill(INT32_MIN, 0) would test every process we may signal.
      {"pid 4294967295", R"({"pid": 4294967295,)" + head.substr(head.find(',') + 1) + "}", false},
      {"pid 2147483648", R"({"pid": 2147483648,)" + head.substr(head.find(',') + 1) + "}", false},
      {"pid 2147483647", R"({"pid": 2147483647,)" + head.substr(head.find(',') + 1) + "}", true},
      {"NUL then junk", with("") + std::string("\0garbage", 8), false},
      {"byte-order mark", "\xEF\xBB\xBF" + with(""), false},
      {"float counter", with(R"(, "lastEventAgeMs": 10.0)"), false},
  };
  // The pid cases sit on the edges of a signed 32-bit value: cut to 32 bits, 4294967296 would turn
  // into 0 and 4294967295 into -1, so both are refused, while 2147483647 still reads.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    put(c.text);
    auto status = read();
    EXPECT_EQ(status.has_value(), c.reads);
    if (status && c.reads) {
      EXPECT_EQ(status->startup, c.phase);
    }
  }
  // An integer is accepted where a double is stored, but not the reverse: 10.0 for a counter is
  // refused above.
  put(with(R"(, "lastSyncAtMs": 1700000000000)"));
  EXPECT_EQ(read()->last_sync_at_ms, 1700000000000.0);
  fs::remove(file);
  EXPECT_EQ(read(), std::nullopt);
}

TEST_F(DaemonStatusTest, ReaderNeverWaitsOnAFifo) {
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // Opening a FIFO for reading blocks until a writer appears, unless the open is non-blocking.
  // Running read() on its own thread lets the test notice such a wait after five seconds.
  auto reading = std::async(std::launch::async, [] { return read(); });
  if (reading.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // The destructor of a future from std::async waits for its task, so returning from FAIL() with
    // the reader still blocked would hang the whole test run.
    fs_util::UniqueFd writer(::open(file.c_str(), O_WRONLY | O_CLOEXEC));  // lets the stuck open go
    FAIL() << "the reader waited for a writer";
  }
  EXPECT_EQ(reading.get(), std::nullopt);
}

TEST(StartupPhase, Describe) {
  EXPECT_EQ(StartupPhase::starting().describe(), "starting up");
  EXPECT_EQ(StartupPhase::watching(3, 10).describe(), "design systems ready, 3 of 10 projects loaded");
  // A total of 0 gives the wording without counts, so no "2 of 0" is shown.
  EXPECT_EQ(StartupPhase::watching(2, 0).describe(), "design systems ready, projects loading");
  EXPECT_EQ(StartupPhase::ready().describe(), "ready");
}

TEST(DaemonStatusRoots, RootMismatch) {
  testing::TempDir tmp;
  fs::create_directories(tmp / "sync");
  fs::create_directories(tmp / "other");
  fs::create_symlink(tmp / "sync", tmp / "link");
  std::string sync = (tmp / "sync").string();
  // An unset root on either side counts as no mismatch. Existing paths are compared by where they
  // lead, so the link matches its target; paths that do not exist are compared by their tidied
  // spelling, in which upper and lower case still differ.
  struct {
    std::optional<fs::path> stored, configured;
    bool mismatch;
  } cases[] = {
      {std::nullopt, sync, false},
      {sync, std::nullopt, false},
      {sync, sync, false},
      {sync + "/", sync, false},
      {tmp / "link", sync, false},
      {sync, tmp / "other", true},
      {"/does/not//exist/", "/does/./not/exist", false},
      {"/does/not/exist", "/does/not/Exist", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<none>").string() + " vs " + c.configured.value_or("<none>").string());
    DaemonStatus status;
    status.sync_root = c.stored;
    EXPECT_EQ(status.root_mismatch(c.configured), c.mismatch);
  }
}

TEST_F(DaemonStatusTest, FailuresKeepTheOldRecord) {
  auto old = full_record();
  write(old);
  auto newer = full_record();
  newer.updated_at_ms += 8000;
  {
    // 64 bytes are too few for the record, so filling the temporary file fails before any rename.
    // The block ends the limit before the later writes, which need more room.
    testing::ScopedFileSizeLimit limit(64);
    try {
      write(newer);
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), "writing " + (dir / "daemon-status.json.tmp").string() + ": File too large");
    }
  }
  EXPECT_EQ(read(), old);

  // A non-empty directory in the record's place makes the rename fail.
  fs::remove(file);
  fs::create_directories(file / "x");
  try {
    write(full_record());
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(format_chain(e).rfind("renaming into " + file.string() + ": ", 0), 0u) << format_chain(e);
  }
  EXPECT_TRUE(fs::exists(dir / "daemon-status.json.tmp")) << "the temporary file stays behind";
  fs::remove_all(file);
  // The leftover temporary file does not get in the way: this write reuses its name and renames it
  // away.
  write(full_record());
  EXPECT_EQ(read(), full_record());
  EXPECT_FALSE(fs::exists(dir / "daemon-status.json.tmp"));

  clear();
  EXPECT_FALSE(fs::exists(file));
  clear();  // nothing there: nothing reported

  // A state directory that cannot be created: only a debug line.
  fs::remove_all(dir);
  // A plain file in the directory's place makes creating the directory fail. write_starting()
  // reports that in the log and returns, where write() throws.
  write_text(dir, "");
  logging::ScopedCapture capture;
  write_starting(std::nullopt);
  auto lines = capture.sink().lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::debug);
  EXPECT_EQ(lines[0].message, "writing the start-up heartbeat failed: File exists");
}

}  // namespace
}  // namespace vellumtide::daemon_status
