/*
 * Works out which package manager belongs to a repository and which executable would really run,
 * from files in the folder and short `--version` probes. detect_toolchain probes Node first, then
 * tries the package.json field, the pnpm workspace file and the lockfiles, and ends at npm.
 * package_manager_for_manifest walks the same sources in the same order without starting a
 * process, so a change of precedence in one has to be made in the other. Both take their lockfiles
 * from collect_lockfile_signals and throw when it reports more than one manager. Nothing is
 * cached: each call reads the disk and starts its probes anew.
 */
#include "core/importer/toolchain.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/build_settings.hpp"
#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/node/macos_env.hpp"
#include "core/node/node_manager.hpp"
#include "core/node/process_registry.hpp"

namespace vellumtide::importer::bundler {

// Awaitable functions default it in the header: only a type without a
// destructor survives g++ 12's handling of such a default.
static_assert(std::is_trivially_destructible_v<ProvenanceTimings>);

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::Command;

namespace {

constexpr std::size_t kMaxSmallFileBytes = 1 << 20;

// Row order is result order, and the first row found for a manager names its file: with both bun
// files present only `bun.lockb` is reported. npm's own lockfile has no row, so it neither
// conflicts with another manager nor changes the npm default.
constexpr std::pair<std::string_view, PackageManager::Value> kLockfiles[] = {
    {"pnpm-lock.yaml", PackageManager::Pnpm},
    {"yarn.lock", PackageManager::Yarn},
    {"bun.lockb", PackageManager::Bun},
    {"bun.lock", PackageManager::Bun},
};

// The `bin=`, `real=` and `version=` prefixes are what probe_toolchain_provenance parses, so both
// sides change together. `tail -1` drops notices a manager prints before its version, and a
// failing readlink falls back to the unresolved path.
constexpr std::string_view kProvenanceScript =
    "\n"
    "b=$(command -v __PM__ 2>/dev/null || true)\n"
    "printf 'bin=%s\\n' \"$b\"\n"
    "if [ -n \"$b\" ]; then printf 'real=%s\\n' \"$(readlink -f \"$b\" 2>/dev/null || echo \"$b\")\"; fi\n"
    "printf 'version=%s\\n' \"$(__PM__ --version 2>/dev/null | tail -1)\"\n";

// Anything that cannot be stat'ed counts as absent.
bool exists_or_absent(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// A program that cannot be started and one that exits with an error both give false. The pipes
// keep its output out of this process's own streams.
bool version_probe_succeeds(const char* program) {
  Command command(program);
  command.arg("--version");
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  try {
    return platform::run_sync(command, {.max_bytes_per_stream = 1 << 16}).status.success();
  } catch (const platform::ProcessError&) {
    return false;
  }
}

// Only builds the error; the caller throws it. Both lists keep the order of `found`, so pnpm and
// yarn lockfiles give the hint `<pnpm|yarn>`.
ImportError multiple_lockfiles(const fs::path& dir, const std::vector<std::pair<PackageManager, std::string>>& found) {
  std::vector<std::string> files;
  std::vector<std::string> managers;
  for (const auto& [manager, file] : found) {
    files.push_back(file);
    managers.emplace_back(manager.name());
  }
  return ImportError(
      "Multiple lockfiles \u2014 can't safely pick a package manager",
      fmt::format("{} contains lockfiles from more than one package manager: {}.\n\nVellumtide refuses to silently "
                  "pick \u2014 past detection here has ping-ponged across runs depending on which lockfile happened to "
                  "win the priority order. Pin the package manager into the sidecar so every build uses the same one.",
                  dir.string(), text::join(files, ", ")),
      fmt::format("Set `install.packageManager: <{}>` in your `vellumtide.yaml` and save to pin the choice. (If the "
                  "repo is actually mid-migration, delete the stale lockfile.)",
                  text::join(managers, "|")));
}

// The workspace file is tested before any lockfile is collected, so `pnpm-workspace.yaml` beside a
// `yarn.lock` means pnpm and not a conflict.
PackageManager resolve_pm_from_lockfiles(const fs::path& dir) {
  auto log = logging::get();
  if (exists_or_absent(dir / "pnpm-workspace.yaml")) {
    log->info("[bundler] picked package manager `pnpm` from `pnpm-workspace.yaml` at {}", dir.string());
    return PackageManager::Pnpm;
  }
  auto found = collect_lockfile_signals(dir);
  if (found.empty()) {
    log->info("[bundler] no lockfile present at {} \u2014 defaulting to npm", dir.string());
    return PackageManager::Npm;
  }
  // Two files of one manager were already folded into one entry, so a second entry here means a
  // second manager.
  if (found.size() > 1)
    throw multiple_lockfiles(dir, found);
  log->info("[bundler] picked package manager `{}` from `{}` at {}", found[0].first.name(), found[0].second,
            dir.string());
  return found[0].first;
}

}  // namespace

std::string probe_node_version() {
  auto not_found = [] {
    return ImportError(
        "Node.js not found",
        "`node --version` failed. The importer spawns a local Vite build against your project's node_modules.",
        fmt::format("Install Node 20.19 or later, or 22.12 or later (the bundler's range; {}), and build again.",
                    build_settings::kNodeDownloadUrl));
  };
  macos_env::ensure_path_before_tool();  // the PATH the tools will see
  Command command("node");
  command.arg("--version");
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  platform::Output out;
  try {
    out = platform::run_sync(command, {.max_bytes_per_stream = 1 << 20});
  } catch (const platform::ProcessError& e) {
    // Only a missing binary gets the install advice; any other start failure keeps the system's
    // message, since installing Node would not cure it.
    if (e.kind() == platform::ProcessError::Kind::NotFound)
      throw not_found();
    throw ImportError(
        "Couldn't run `node`", fmt::format("`node --version` could not be started: {}", e.what()),
        "If this says \"Too many open files\", the daemon is out of file descriptors: relaunch it, and check that the "
        "open-file limit was raised at start-up.");
  }
  if (!out.status.success())
    throw not_found();
  // trim returns a view into the decoded text, so it is copied within this same expression.
  // "v22.12.0\n" becomes "v22.12.0".
  return std::string(text::trim(text::from_utf8_lossy(out.stdout_bytes)));
}

// A missing file, broken JSON, a non-object document or a non-string field all give none rather
// than an error, and the callers then go on to the workspace file and lockfiles.
std::optional<PackageManager> read_package_manager_field(const fs::path& dir) {
  auto raw = fs_util::read_file_or_none(dir / "package.json", node_manager::kMaxPackageJsonBytes);
  if (!raw)
    return std::nullopt;
  json::Json doc;
  try {
    doc = json::parse_strict(*raw);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object())
    return std::nullopt;
  auto it = doc.find("packageManager");
  if (it == doc.end() || !it->is_string())
    return std::nullopt;
  const std::string& value = it->get_ref<const std::string&>();
  std::string_view spec = std::string_view(value).substr(0, value.find('+'));
  std::size_t at = spec.find('@');
  if (at == std::string_view::npos)
    return std::nullopt;  // a bare "pnpm" names no version
  return PackageManager::from_str_opt(text::trim(spec.substr(0, at)));
}

std::vector<std::pair<PackageManager, std::string>> collect_lockfile_signals(const fs::path& dir) {
  std::vector<std::pair<PackageManager, std::string>> out;
  for (const auto& [file, manager] : kLockfiles) {
    if (!exists_or_absent(dir / file))
      continue;
    bool listed = false;
    for (const auto& entry : out)
      listed = listed || entry.first == manager;
    if (!listed)
      out.emplace_back(manager, std::string(file));
  }
  return out;
}

ToolchainInfo detect_toolchain(const fs::path& dir) {
  ToolchainInfo info;
  info.node_version = probe_node_version();
  // The corepack probe runs only when the field names a manager. Without corepack the field is
  // passed over and the files decide. pm_version stays empty on this path, as corepack reads the
  // version from package.json itself.
  if (auto field = read_package_manager_field(dir); field && corepack_available()) {
    info.package_manager = *field;
    info.via_corepack = true;
    return info;
  }
  info.package_manager = resolve_pm_from_lockfiles(dir);
  info.pm_version = lockfile_pinned_pm_version(dir, info.package_manager);
  info.via_corepack = info.pm_version.has_value();
  return info;
}

// Only yarn is ever pinned, and the manager is compared first so that others cost no corepack
// probe. A `.yarnrc.yml` in the folder or one level up marks a newer yarn and cancels the pin.
std::optional<std::string> lockfile_pinned_pm_version(const fs::path& dir, PackageManager manager) {
  if (manager != PackageManager::Yarn || !corepack_available())
    return std::nullopt;
  const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
  if (exists_or_absent(dir / ".yarnrc.yml") || exists_or_absent(parent / ".yarnrc.yml"))
    return std::nullopt;
  // The marker is in the first lines: a lockfile of any size is read no
  // further than its head.
  auto lock = fs_util::read_head_or_none(dir / "yarn.lock", std::size_t{1} << 16);
  if (!lock)
    return std::nullopt;
  auto lines = text::lines(*lock);
  // The marker normally follows a one-line notice, so eight lines leave room to spare. Yarn 2 and
  // later convert such a lockfile to their own format, which the classic version returned here
  // avoids.
  for (std::size_t i = 0; i < lines.size() && i < 8; ++i)
    if (text::trim(lines[i]) == "# yarn lockfile v1")
      return "1.22.22";
  return std::nullopt;
}

// Unlike detect_toolchain, this takes the field without asking whether corepack exists, so the two
// can differ on a machine that lacks it.
ManifestManagerChoice package_manager_for_manifest(const fs::path& dir) {
  if (auto field = read_package_manager_field(dir))
    return {std::string(field->name()), "package.json packageManager field"};
  if (exists_or_absent(dir / "pnpm-workspace.yaml"))
    return {"pnpm", "pnpm-workspace.yaml"};
  auto found = collect_lockfile_signals(dir);
  if (found.empty())
    return {"npm", "no lockfile found \u2014 defaulting to npm"};
  if (found.size() > 1) {
    std::vector<std::string> files;
    for (const auto& entry : found)
      files.push_back(entry.second);
    throw Error(fmt::format("multiple lockfiles: {}", text::join(files, ", ")));
  }
  return {std::string(found[0].first.name()), found[0].second};
}

bool corepack_available() { return version_probe_succeeds("corepack"); }
bool system_pnpm_available() { return version_probe_succeeds("pnpm"); }

std::optional<std::string> corepack_last_known_good() {
  fs::path home;
  // The variable takes precedence over the default folder under HOME; with neither set there is
  // nowhere to look.
  if (const char* corepack_home = std::getenv("COREPACK_HOME"); corepack_home != nullptr)
    home = corepack_home;
  else if (const char* user_home = std::getenv("HOME"); user_home != nullptr)
    home = fs::path(user_home) / ".cache/node/corepack";
  else
    return std::nullopt;
  auto raw = fs_util::read_file_or_none(home / "lastKnownGood.json", kMaxSmallFileBytes);
  if (!raw)
    return std::nullopt;
  // The JSON is flattened, not parsed, so that it fits one line of the report.
  return text::join(text::split_whitespace(*raw), " ");
}

// The first non-blank line alone decides: "\n4.1.0\n" gives 4, and a first line that is not a
// number gives none even if a version follows. The range check comes before the cast, which would
// turn 4294967296 into 0.
std::optional<std::uint32_t> parse_yarn_major(std::string_view input) {
  for (std::string_view line : text::lines(input)) {
    std::string_view trimmed = text::trim(line);
    if (trimmed.empty())
      continue;
    unsigned long long value = 0;
    if (!text::parse_u64(trimmed.substr(0, trimmed.find('.')), value) || value > 0xFFFFFFFFull)
      return std::nullopt;
    return static_cast<std::uint32_t>(value);
  }
  return std::nullopt;
}

std::optional<fs::path> write_pm_pin_shim(const fs::path& dir, std::string_view manager, std::string_view version) {
  const fs::path folder = dir / "pm-pin";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::nullopt;
  const fs::path shim = folder / std::string(manager);
  try {
    fs_util::write_file(shim, fmt::format("#!/bin/sh\nexec corepack {}@{} \"$@\"\n", manager, version));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A PATH search passes over a file without the execute bit, so a failed chmod counts as no shim,
  // though the file stays on disk.
  if (::chmod(shim.c_str(), 0755) != 0)
    return std::nullopt;
  return folder;
}

std::string provenance_one_line(std::string_view report) {
  std::string flat(text::trim(report));
  // Trimming first leaves no separator at the end. The replacement holds no line feed, so the loop
  // ends; the indent of following lines is kept, as in "pnpm 9.1.0 |   resolved: …".
  for (std::size_t at; (at = flat.find('\n')) != std::string::npos;)
    flat.replace(at, 1, " | ");
  return flat;
}

asio::awaitable<std::string> probe_toolchain_provenance(std::string manager, fs::path dir, ProvenanceTimings timings) {
  // `manager` is one of the four manager names, never outside text.
  std::string script(kProvenanceScript);
  // Each search restarts at the front, so it ends only because a manager name does not itself
  // contain the placeholder.
  for (std::size_t at; (at = script.find("__PM__")) != std::string::npos;)
    script.replace(at, 6, manager);

  std::string output;
  try {
    Command command = co_await node_manager::build_sh_command_off_runtime(script, dir);
    // With the prompt on, corepack may wait for an answer before a download, and the probe would
    // sit there until its time-out.
    command.current_dir(dir).set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0");
    // Its own group: a time-out terminates the probe and whatever it started.
    auto out = co_await process_registry::output_grouped_with_timeout(command, timings.timeout, nullptr);
    output = text::from_utf8_lossy(out.stdout_bytes);
  } catch (const Error&) {
    // A tool that cannot start, or a pin refused: the report says so.
  }

  std::string bin, real, version;
  for (std::string_view line : text::lines(output)) {
    // The shortest prefix, `bin=`, has four bytes. A bare `bin=` passes and leaves the path empty,
    // which means the manager was not found.
    if (line.size() <= 3)
      continue;
    if (line.starts_with("bin="))
      bin = text::trim(line.substr(4));
    else if (line.starts_with("real="))
      real = text::trim(line.substr(5));
    else if (line.starts_with("version="))
      version = text::trim(line.substr(8));
  }
  // After a caught error the output is empty, so the report is just this failure line.
  std::string report = version.empty() ? fmt::format("{} (version probe failed)\n", manager)
                                        : fmt::format("{} {}\n", manager, version);
  if (!bin.empty())
    report += fmt::format("  resolved: {}\n", bin);
  if (!real.empty() && real != bin)
    report += fmt::format("  -> {}\n", real);
  // Either path can give corepack away: a plain `/usr/local/bin/pnpm` may be a link into
  // corepack's own folder. The file then says nothing about the version, so corepack's recorded
  // defaults are added.
  if (text::contains(real, "corepack") || text::contains(bin, "corepack")) {
    report += "  (corepack shim \u2014 the version above comes from corepack, not this file)\n";
    if (auto last_known_good = corepack_last_known_good())
      report += fmt::format("  corepack lastKnownGood.json: {}\n", *last_known_good);
  }
  co_return report;
}

}  // namespace vellumtide::importer::bundler
