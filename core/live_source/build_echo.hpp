#pragma once
// Tells the workspace watcher which file events its own live builds caused.
// Node tools write inside the registered repository during a build; without
// this memory each of those writes would schedule yet another build.
//
// Per design system (workspace id, slug) the map keeps the paths the watcher
// reported since the current build started (`noted`) and, for the echo test,
// those reported between the previous build's start and this one's
// (`echo`). A path is an echo while its key's build runs and for
// `kEchoGrace` after it ends, and so is any lockfile the install guard puts
// back. A heuristic by design: the first build suppresses nothing else (its
// other writes schedule one follow-up build), and a user's second save of
// the file that triggered a build, made while it runs, is taken as an echo
// too.
//
// One map per process (`state()`); every call takes its one lock briefly,
// from any thread. A lock left poisoned by a failed holder is taken over.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "core/base/clock.hpp"
#include "core/base/locks.hpp"

namespace vellumtide::live_source::build_echo {

inline constexpr std::chrono::seconds kEchoGrace{2};

class EchoMap {
 public:
  struct Record {
    std::set<std::string> echo_paths;   // noted from the previous build's start to this one's
    std::set<std::string> noted_paths;  // noted since this (or the latest) build started
    std::optional<Clock::MonoTime> finished_at;  // absent while a build runs
  };
  using Key = std::pair<std::string, std::string>;  // workspace id, slug

  explicit EchoMap(const Clock& clock = system_clock()) : clock_(clock) {}

  // Creates the key's record on its first build; moves the noted paths into
  // the echo set (dropping the previous echo set) and opens the window.
  void record_build_started(const std::string& workspace_id, const std::string& slug);
  void record_build_finished(const std::string& workspace_id, const std::string& slug);
  // Remembers the path for the key's next build; ignored before the key's
  // first build.
  void note_event(const std::string& workspace_id, const std::string& slug, const std::filesystem::path& path);
  // Whether the key's window is open (building, or ended at most
  // kEchoGrace ago) and the path is in its echo set. Paths compare by
  // component: "a//b/" is "a/b".
  bool is_build_echo(const std::string& workspace_id, const std::string& slug,
                     const std::filesystem::path& path);

  // The records; reached only through the calls above outside tests.
  locks::Mutex<std::map<Key, Record>> records;

 private:
  const Clock& clock_;
};

// The process's map.
EchoMap& state();

// Held by a live build for its whole run: opening marks the build's start,
// destruction (on every way out) its end. Move-only; each build has one.
class BuildWindow {
 public:
  static BuildWindow open(std::string workspace_id, std::string slug, EchoMap& map = state());
  BuildWindow(BuildWindow&& other) noexcept;
  BuildWindow& operator=(BuildWindow&&) = delete;
  BuildWindow(const BuildWindow&) = delete;
  ~BuildWindow();

 private:
  BuildWindow(EchoMap& map, std::string workspace_id, std::string slug)
      : map_(&map), workspace_id_(std::move(workspace_id)), slug_(std::move(slug)) {}

  EchoMap* map_;  // null once moved from
  std::string workspace_id_;
  std::string slug_;
};

}  // namespace vellumtide::live_source::build_echo
