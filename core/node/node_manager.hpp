#pragma once
// Node versions: loose versions, npm-style ranges, a repository's Node pin
// (.nvmrc, volta.node, engines.node) and the version manager (fnm, volta,
// nvm) through which every tool of a pinned repository is started when the
// running Node does not fit the pin.
//
// Everything is read anew on every call except the detected version
// manager, probed once per process. The process-starting calls block the
// calling thread for a `--version` run.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "core/platform/process.hpp"

namespace vellumtide::node_manager {

// A package.json with pins or a package manager is a few kilobytes; past
// this it is not read, wherever it is read.
inline constexpr std::size_t kMaxPackageJsonBytes = std::size_t{1} << 20;

// ---- version checks -------------------------------------------------------

struct LooseVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const LooseVersion&) const = default;
};

// "v20" -> 20.0.0, " 18.17 " -> 18.17.0; "20.x", "20.11.1-rc.1" -> none.
std::optional<LooseVersion> parse_loose_version(std::string_view text);

// Satisfied (true), not satisfied (false) or unreadable (none).
std::optional<bool> node_range_satisfied(std::string_view range, const LooseVersion& version);

// Each "."-part of the pin equals the installed version's part: "20" fits
// "20.11.1", "20.1" does not.
bool node_versions_match(std::string_view pin, std::string_view installed);

// `node --version` without its "v"; none when node cannot run.
std::optional<std::string> current_node_version();

// The pin's major, or an Error whose text is the user message.
std::uint64_t check_pin_major(std::string_view pin);

// The objection when the bundler cannot run on that Node.
std::optional<std::string> check_pin_runs_vite(std::string_view pin);

struct ProvisionFailure {
  std::string message;
  std::string output_tail;
};

// Writes "node-provision.log" into `folder`; its path, or none.
std::optional<std::filesystem::path> write_node_provision_log(const std::filesystem::path& folder,
                                                               std::string_view manager, std::string_view requested,
                                                               const ProvisionFailure& failure);

// ---- pins -----------------------------------------------------------------

struct NodePin {
  std::string pin;
  std::string source;  // ".nvmrc", "package.json volta.node", ...
  bool operator==(const NodePin&) const = default;
};

std::optional<NodePin> read_nvmrc(const std::filesystem::path& folder);
std::optional<NodePin> read_volta_node(const std::filesystem::path& folder);
// The trimmed "engines.node" text when it holds a range character.
std::optional<std::string> read_engines_node_range(const std::filesystem::path& folder);
std::optional<NodePin> required_node_pin(const std::filesystem::path& folder);

struct RunningSatisfies {};
struct PickMajor {
  std::uint64_t major;
};
struct NoChoice {};
using EnginesResolution = std::variant<RunningSatisfies, PickMajor, NoChoice>;

EnginesResolution resolve_engines_range(std::string_view range, const std::optional<std::string>& running);

// `running` is the running Node's version (current_node_version); callers
// pass it so one `node --version` serves several decisions.
std::optional<NodePin> effective_node_pin(const std::filesystem::path& folder,
                                          const std::optional<std::string>& running);
std::optional<NodePin> effective_node_pin(const std::filesystem::path& folder);

struct NodePinContradiction {
  std::string pin;
  std::string source;
  std::string range;
  std::optional<std::string> effective;
  bool pin_was_used() const;
};
std::optional<NodePinContradiction> node_pin_contradiction(const std::filesystem::path& folder);

struct NodeVersionMismatch {
  std::string pin;
  std::string current;
  std::string source;
};
std::optional<NodeVersionMismatch> detect_node_version_mismatch(const std::filesystem::path& folder);

// ---- version managers and wrapped commands --------------------------------

enum class VersionManager { Fnm, Volta, Nvm };
std::string_view name(VersionManager manager);

// Starts `program --version` (on PATH); true when it exits 0.
bool binary_exists(const std::string& program);

// fnm, volta, then an nvm.sh under NVM_DIR or ~/.nvm.
std::optional<VersionManager> probe_version_manager();

// The process-wide detected manager, probed on first use. Tests may replace
// the probe before that first use (or reset it).
std::optional<VersionManager> detected();
void set_version_manager_probe_for_testing(std::function<std::optional<VersionManager>()> probe);

// The command that starts `program` for `folder`: plain, or through the
// detected manager when the folder's effective pin does not fit the running
// Node. The caller appends arguments.
platform::Command build_command(const std::string& program, const std::filesystem::path& folder);
// The same for a shell command line (run by `sh -c`, or bash for nvm).
platform::Command build_sh_command(const std::string& line, const std::filesystem::path& folder);

// The two above on the blocking pool: both read the folder's pins and may
// wait for `node --version`.
boost::asio::awaitable<platform::Command> build_command_off_runtime(std::string program, std::filesystem::path folder);
boost::asio::awaitable<platform::Command> build_sh_command_off_runtime(std::string line, std::filesystem::path folder);

// POSIX single-quoting: it's -> 'it'\''s'; "" -> ''.
std::string shell_quote(std::string_view word);

// `corepack --version` through build_command succeeds.
boost::asio::awaitable<bool> corepack_runs(std::filesystem::path folder);

}  // namespace vellumtide::node_manager
