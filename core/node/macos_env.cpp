/*
 * Assembles the PATH that Node tools are looked up on and writes it into the process environment.
 * build_tooling_path lays out the entries from inputs and a probe passed in as arguments;
 * ensure_path_for_tooling supplies the real environment and a real login shell, and does so once
 * per process. Whichever call gets there first therefore fixes the order and the timeout, and
 * later calls change nothing. ensure_path_before_tool goes the same way, but only after
 * extend_path_before_first_tool has set the shared flag.
 */
#include "core/node/macos_env.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::macos_env {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultShell = "/bin/bash";
constexpr const char* kProbeScript = "command -v node 2>/dev/null";
constexpr const char* kFixedEntries[] = {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin",
                                         "/usr/local/sbin"};

// A variable that is set but empty comes back as an empty string, not as none, so callers for
// which empty matters must test for it.
std::optional<std::string> unicode_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value))
    return std::nullopt;
  return std::string(value);
}

std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

// Any kind of entry named "node" (symbolic links followed).
bool has_node(const fs::path& bin) {
  // The error_code form does not throw: a folder that cannot be looked into counts as one without
  // node.
  std::error_code ec;
  return fs::exists(bin / "node", ec);
}

// "v20.11.1" becomes {20, 11, 1}, so 20.11 sorts above 20.9, which comparing text would get wrong.
// A part that is no plain number counts as 0 instead of dropping the folder.
std::vector<unsigned long long> version_key(std::string_view name) {
  while (name.starts_with('v'))
    name.remove_prefix(1);
  std::vector<unsigned long long> key;
  for (std::string_view part : text::split(name, ".")) {
    unsigned long long value = 0;
    key.push_back(text::parse_u64(part, value) && !part.starts_with('+') ? value : 0);
  }
  return key;
}

}  // namespace

PathInputs PathInputs::from_environment() {
  return PathInputs{unicode_env("SHELL"), unicode_env("HOME"), unicode_env("NVM_DIR"), unicode_env("PATH")};
}

std::optional<fs::path> login_shell_node_dir_with(const std::string& shell, std::chrono::milliseconds timeout) {
  platform::Command command(shell);
  command.arg("-lc").arg(kProbeScript);
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Null;
  platform::SyncRunOptions options;
  options.timeout = timeout;
  // A shell cannot catch or ignore SIGKILL, so a stuck profile cannot outlast the timeout.
  options.timeout_signal = SIGKILL;
  // Its own group, so a profile that started something is killed with it.
  options.new_process_group = true;
  options.max_bytes_per_stream = 1 << 20;

  platform::Output out;
  try {
    out = platform::run_sync(command, options);
  } catch (const platform::ProcessError& e) {
    // Only a timeout is logged; a shell that cannot be run is passed over silently, and the PATH
    // is then built without its folder.
    if (e.kind() == platform::ProcessError::Kind::TimedOut)
      logging::get()->warn(
          "[macos-env] login shell did not answer `command -v node` in time; using the well-known Node install "
          "locations instead shell={} timeout_secs={}",
          shell, std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
    return std::nullopt;
  }
  if (!out.status.success() || !text::is_valid_utf8(out.stdout_bytes))
    return std::nullopt;
  std::string_view node = text::trim(out.stdout_bytes);
  if (node.empty())
    return std::nullopt;
  // "/opt/homebrew/bin/node" gives "/opt/homebrew/bin". Where node is a shell function, `command
  // -v` prints the bare word "node", whose parent is empty and is no folder to add.
  fs::path parent = fs::path(node).parent_path();
  if (parent.empty())
    return std::nullopt;
  return parent;
}

std::vector<std::string> version_manager_node_dirs(const fs::path& home, const std::optional<std::string>& nvm_dir) {
  std::vector<std::string> dirs;
  const fs::path nvm = nvm_dir ? fs::path(*nvm_dir) : home / ".nvm";
  const fs::path versions = nvm / "versions" / "node";

  // Optional and capped: a folder or a huge file in its place is no alias.
  if (auto alias = fs_util::read_file_or_none(nvm / "alias" / "default", 4096); alias) {
    std::string_view name = text::trim(*alias);
    if (!name.empty()) {
      // nvm's folders carry a leading "v", so the alias "20.11.1" is looked up as "v20.11.1". An
      // alias that names no installed folder, such as "lts/iron", fails has_node, and the list
      // below decides alone.
      std::string folder = name.starts_with('v') ? std::string(name) : "v" + std::string(name);
      if (fs::path bin = versions / folder / "bin"; has_node(bin))
        dirs.push_back(path_text(bin));
    }
  }

  struct Installed {
    std::vector<unsigned long long> key;
    fs::path bin;
  };
  std::vector<Installed> installed;
  std::error_code ec;
  // A missing or unreadable folder sets `ec` and ends the loop, leaving the list as it is.
  for (fs::directory_iterator it(versions, ec), end; !ec && it != end; it.increment(ec)) {
    fs::path bin = it->path() / "bin";
    if (has_node(bin))
      installed.push_back({version_key(it->path().filename().native()), bin});
  }
  // Largest first; a longer key beats its own prefix; ties keep listing order.
  std::stable_sort(installed.begin(), installed.end(),
                   [](const Installed& a, const Installed& b) { return a.key > b.key; });
  // The default alias's folder may appear a second time here; that does no harm, as a PATH lookup
  // stops at the first match.
  for (const auto& entry : installed)
    dirs.push_back(path_text(entry.bin));

  for (const char* root : {".local/share/fnm", "Library/Application Support/fnm"}) {
    if (fs::path bin = home / root / "aliases" / "default" / "bin"; has_node(bin))
      dirs.push_back(path_text(bin));
  }
  return dirs;
}

std::string build_tooling_path(const PathInputs& inputs, const LoginShellProbe& probe, PathOrder order) {
  std::vector<std::string> entries;
  // An empty PATH is left out: joined in, it would make an empty entry, which a lookup takes as
  // the current directory.
  const bool inherited = inputs.path && !inputs.path->empty();
  if (inherited && order == PathOrder::InheritedFirst)
    entries.push_back(*inputs.path);
  const std::string shell = inputs.shell.value_or(kDefaultShell);
  if (auto dir = probe(shell))
    entries.push_back(path_text(*dir));
  entries.insert(entries.end(), std::begin(kFixedEntries), std::end(kFixedEntries));
  if (inputs.home) {
    const fs::path home(*inputs.home);
    auto managers = version_manager_node_dirs(home, inputs.nvm_dir);
    entries.insert(entries.end(), managers.begin(), managers.end());
    entries.push_back(path_text(home / ".volta" / "bin"));
    entries.push_back(path_text(home / ".bun" / "bin"));
  }
  if (inherited && order == PathOrder::LoginShellFirst)
    entries.push_back(*inputs.path);
  return text::join(entries, ":");
}

void ensure_path_for_tooling(const Timings& timings, PathOrder order) {
  // Callers arriving during the first build wait for it, so none goes on with the old PATH. If the
  // build throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [&] {
    std::string path = build_tooling_path(
        PathInputs::from_environment(),
        [&](const std::string& shell) { return login_shell_node_dir_with(shell, timings.login_shell_timeout); },
        order);
    ::setenv("PATH", path.c_str(), 1);
  });
}

namespace {
std::atomic<bool> extend_before_tool{false};
}  // namespace

void extend_path_before_first_tool() {
  extend_before_tool.store(true);
}

// Cheap to call before every tool: once the PATH is built, only the flag checks remain.
void ensure_path_before_tool() {
  if (extend_before_tool.load())
    ensure_path_for_tooling({}, PathOrder::InheritedFirst);
}

}  // namespace vellumtide::macos_env
