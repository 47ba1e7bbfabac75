/*
 * Turns a DaemonStatus into JSON text and back, and keeps it as one file in the state directory.
 * Writing runs from serialize through write_bytes into a temporary file and then a rename; reading
 * runs from the file through parse, whose exceptions read turns into none. parse and serialize are
 * a pair: a key renamed or retyped in one must change in the other, or read quietly reports no
 * record.
 */
#include "core/state/daemon_status.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/state/auth.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"

namespace vellumtide::daemon_status {
namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "daemon-status.json";
constexpr const char* kTempName = "daemon-status.json.tmp";
constexpr const char* kVariant = "production";

using json::Json;
using json::OrderedJson;

// Integer fields take JSON integers only: 12.0 and 12.5 are not a pid.
constexpr auto kUnsigned = &json::strict_integer<std::uint64_t>;

// A missing key and null both mean no phase, but a phase that is present must be right: an unknown
// tag, or {"phase": "watching", "done": 3} without a total, throws and so fails the whole record
// rather than dropping just the phase.
std::optional<StartupPhase> read_phase(const Json& object) {
  auto it = object.find("startup");
  if (it == object.end() || it->is_null())
    return std::nullopt;
  const Json& startup = json::expect_object(*it, "a start-up phase object");
  std::string tag = json::required<std::string>(startup, "phase");
  if (tag == "starting")
    return StartupPhase::starting();
  if (tag == "ready")
    return StartupPhase::ready();
  if (tag == "watching") {
    return StartupPhase::watching(json::required(startup, "done", kUnsigned), json::required(startup, "total", kUnsigned));
  }
  throw Error(fmt::format("unknown start-up phase \"{}\"", tag));
}

// As in read_phase, a missing key or null is none. Once the object is there all three keys are
// needed, so {"badRows": 2} alone makes parse throw.
std::optional<SyncTroubles> read_troubles(const Json& object) {
  auto it = object.find("syncTroubles");
  if (it == object.end() || it->is_null())
    return std::nullopt;
  const Json& troubles = json::expect_object(*it, "a sync troubles object");
  return SyncTroubles{
      .bad_rows = json::required(troubles, "badRows", kUnsigned),
      .refused_appends = json::required(troubles, "refusedAppends", kUnsigned),
      .push_stopped = json::required(troubles, "pushStopped", json::array_of(json::as<std::string>)),
  };
}

}  // namespace

DaemonStatus parse(std::string_view text) {
  Json value = json::parse_strict(text);
  const Json& object = json::expect_object(value, "a daemon status object");
  DaemonStatus status;
  // With a 32-bit pid_t the upper bound tested below is 2147483647, so 4294967295 fits the field's
  // type but throws instead of turning into -1 in a cast.
  status.pid = json::required(object, "pid", json::strict_integer<std::uint32_t>);
  // kill(0, 0) would test our own process group and a pid past pid_t's
  // range would wrap to a negative one (-1: every process we may signal);
  // both always succeed.
  if (status.pid == 0 || status.pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max()))
    throw Error(fmt::format("field `pid`: {} is not a process id", status.pid));
  status.version = json::required<std::string>(object, "version");
  status.variant = json::required<std::string>(object, "variant");
  if (auto root = json::optional<std::string>(object, "syncRoot"))
    status.sync_root = fs::path(*root);
  status.signed_in = json::required<bool>(object, "signedIn");
  status.auth_expired = json::required<bool>(object, "authExpired");
  status.watcher_running = json::required<bool>(object, "watcherRunning");
  status.watcher_degraded = json::required<bool>(object, "watcherDegraded");
  status.sync_root_missing = json::required<bool>(object, "syncRootMissing");
  if (auto root = json::optional<std::string>(object, "watcherRoot"))
    status.watcher_root = fs::path(*root);
  status.last_event_age_ms = json::optional(object, "lastEventAgeMs", kUnsigned);
  status.watcher_restarts = json::required(object, "watcherRestarts", kUnsigned);
  status.watcher_panics = json::required(object, "watcherPanics", kUnsigned);
  status.projects = json::required(object, "projects", kUnsigned);
  status.workspaces = json::required(object, "workspaces", kUnsigned);
  status.last_sync_at_ms = json::optional<double>(object, "lastSyncAtMs");
  status.updated_at_ms = json::required(object, "updatedAtMs", kUnsigned);
  status.startup = read_phase(object);
  status.troubles = read_troubles(object);
  return status;
}

namespace {

OrderedJson path_or_null(const std::optional<fs::path>& path) {
  return path ? OrderedJson(path->string()) : OrderedJson(nullptr);
}

}  // namespace

// Keys keep the order in which they are set. "done" and "total" are written for watching alone,
// which is also the one phase where read_phase asks for them, so a phase reads back as it was
// written.
OrderedJson to_json(const StartupPhase& phase) {
  OrderedJson out = OrderedJson::object();
  switch (phase.kind) {
    case StartupPhase::Kind::Starting:
      out["phase"] = "starting";
      break;
    case StartupPhase::Kind::Watching:
      out["phase"] = "watching";
      out["done"] = phase.done;
      out["total"] = phase.total;
      break;
    case StartupPhase::Kind::Ready:
      out["phase"] = "ready";
      break;
  }
  return out;
}

namespace {

// Compares as paths: "a//b/" and "a/./b" are "a/b". Existing paths are
// resolved first, so a symlink to the same folder is the same folder.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  // canonical fails for a path that does not exist, and the fallback then works on the text alone.
  // A root that is gone thus still equals itself: "/data//x" and "/data/./x" both give "/data/x".
  fs::path resolved = fs::canonical(path, ec);
  return ec ? fs_util::without_dot_components(path) : resolved;
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  fs_util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd)
    throw fs_util::os_error(fmt::format("writing {}", path.string()));
  // One call may take fewer bytes than asked: of 500 it may take 300, and the loop goes on with
  // the last 200. An interrupted call wrote nothing and is tried again.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      throw fs_util::os_error(fmt::format("writing {}", path.string()));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // Closed by hand because a destructor could not report an error that some file systems raise
  // only at close. release gives up ownership first, so the descriptor is not closed twice.
  if (::close(fd.release()) != 0)
    throw fs_util::os_error(fmt::format("writing {}", path.string()));
}

}  // namespace

std::string StartupPhase::describe() const {
  switch (kind) {
    case Kind::Starting:
      return "starting up";
    case Kind::Watching:
      if (total == 0)
        return "design systems ready, projects loading";
      return fmt::format("design systems ready, {} of {} projects loaded", done, total);
    case Kind::Ready:
      return "ready";
  }
  // Reached only if kind holds a value outside the enumerators, as the switch returns for all
  // three.
  return "ready";
}

bool DaemonStatus::root_mismatch(const std::optional<fs::path>& configured) const {
  if (!sync_root || !configured)
    return false;
  return comparable(*sync_root) != comparable(*configured);
}

std::string serialize(const DaemonStatus& status) {
  OrderedJson out = OrderedJson::object();
  out["pid"] = status.pid;
  out["version"] = status.version;
  out["variant"] = status.variant;
  out["syncRoot"] = path_or_null(status.sync_root);
  out["signedIn"] = status.signed_in;
  out["authExpired"] = status.auth_expired;
  out["watcherRunning"] = status.watcher_running;
  out["watcherDegraded"] = status.watcher_degraded;
  out["syncRootMissing"] = status.sync_root_missing;
  out["watcherRoot"] = path_or_null(status.watcher_root);
  out["lastEventAgeMs"] = status.last_event_age_ms ? OrderedJson(*status.last_event_age_ms) : OrderedJson(nullptr);
  out["watcherRestarts"] = status.watcher_restarts;
  out["watcherPanics"] = status.watcher_panics;
  out["projects"] = status.projects;
  out["workspaces"] = status.workspaces;
  // JSON has no NaN or infinity, so such a time is written as null, just like an absent one.
  bool finite = status.last_sync_at_ms && std::isfinite(*status.last_sync_at_ms);
  out["lastSyncAtMs"] = finite ? OrderedJson(*status.last_sync_at_ms) : OrderedJson(nullptr);
  out["updatedAtMs"] = status.updated_at_ms;
  if (status.startup)
    out["startup"] = to_json(*status.startup);
  if (status.troubles) {
    // The JSON library makes an object of this list because each element is a pair that starts
    // with a string; an element of another shape would turn the whole into an array.
    out["syncTroubles"] = OrderedJson{{"badRows", status.troubles->bad_rows},
                                      {"refusedAppends", status.troubles->refused_appends},
                                      {"pushStopped", status.troubles->push_stopped}};
  }
  // Paths that are not UTF-8 are written lossily rather than not at all.
  return out.dump(2, ' ', false, OrderedJson::error_handler_t::replace);
}

// A failure at any step, from finding the state directory to a bad field, ends as none, so callers
// cannot tell a broken record from a missing one.
std::optional<DaemonStatus> read() {
  try {
    auto text = fs_util::read_file_if_exists(auth::state_dir() / kFileName);
    if (!text)
      return std::nullopt;
    return parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

void write(const DaemonStatus& status) {
  fs::path dir;
  try {
    dir = auth::state_dir();
  } catch (...) {
    throw Error("no state dir for daemon status");
  }
  auth::create_state_dir(dir);
  fs::path target = dir / kFileName;
  fs::path temp = dir / kTempName;
  // One writer (the desktop app's heartbeat), so a fixed temporary name.
  write_bytes(temp, serialize(status));
  // Both names lie in one directory, so the rename swaps the file in a single step and a reader
  // sees the old record or the new one, not half of one. If write_bytes throws, this is not
  // reached and the old record stays.
  if (::rename(temp.c_str(), target.c_str()) != 0)
    throw fs_util::os_error(fmt::format("renaming into {}", target.string()));
}

void write_starting(const std::optional<std::string>& sync_folder, const Clock& clock) {
  // Fields not set below keep their defaults, so the record says not signed in, no watcher and
  // zero counts until a later write replaces it.
  DaemonStatus status;
  status.pid = static_cast<std::uint32_t>(::getpid());
  status.version = VELLUMTIDE_VERSION;
  status.variant = kVariant;
  if (sync_folder)
    status.sync_root = fs::path(*sync_folder);
  // A clock before 1970 gives a negative number, and -1 cast to unsigned would be
  // 18446744073709551615, a time far in the future; the floor makes it 0.
  status.updated_at_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0));
  status.startup = StartupPhase::starting();
  try {
    write(status);
  } catch (const std::exception& e) {
    logging::get("vellumtide_sync_core::daemon_status")->debug("writing the start-up heartbeat failed: {}",
                                                                format_chain(e));
  }
}

void clear() {
  try {
    fs::path target = auth::state_dir() / kFileName;
    ::unlink(target.c_str());
  } catch (...) {
  }
}

}  // namespace vellumtide::daemon_status
