/*
 * Runs a repository's own package manager as a child process and turns a failed run into an
 * ImportError. install_deps captures the lockfiles, probes the toolchain, assembles one command
 * for the manager and runs it; a failure of that first run is logged, then either retried once
 * with another program or classified from its output. The registry map becomes flags for npm, pnpm
 * and Bun and environment variables for Yarn, while scopes that cannot be passed on become a
 * warning. The lockfile guard has to exist before the first command runs, because an install and
 * the npm retry can change those files.
 */
#include "core/importer/install_deps.hpp"
#include <type_traits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/install_errors.hpp"
#include "core/importer/install_guards.hpp"
#include "core/importer/workspace_build.hpp"
#include "core/node/node_manager.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::importer::bundler {

// Awaitable functions default it in the header: only a type without a
// destructor survives g++ 12's handling of such a default.
static_assert(std::is_trivially_destructible_v<InstallTimings>);

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::Command;

namespace {

// Attached to the time-out of the first attempt. The advice is to narrow the install, since the
// same scope would take as long again.
constexpr std::string_view kTimeoutHint =
    "This is a scope problem, not a config-guess problem — re-running the same install will hang the same way. Scope "
    "the install to the package that holds your entry (`pnpm install --filter <pkg>...`, `yarn workspaces focus "
    "<pkg>`) so the rest of the monorepo isn't installed. If the repo genuinely cannot be installed in parts, stop "
    "and report that rather than retrying.";

// Both spellings mean the registry for packages without a scope; registry_scope relies on this to
// tell the two kinds of key apart.
bool is_default_key(std::string_view key) { return key == "default" || key == "*"; }

void append(Command& command, const std::vector<std::string>& args) { command.append_args(args); }

// Lets Corepack run a manager the repository does not declare: the first two switches stop it
// enforcing or reading the packageManager field, and the last keeps it from waiting for a yes
// before a download. Both retries need this, since the program or version they start may not be
// the declared one.
void add_corepack_quiet(Command& command) {
  command.set_env("COREPACK_ENABLE_STRICT", "0")
      .set_env("COREPACK_ENABLE_PROJECT_SPEC", "0")
      .set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0");
}

// Yarn's major, from the pinned version or `yarn --version` (plain child, no
// group, no time-out).
asio::awaitable<std::optional<std::uint32_t>> yarn_major_version(const ToolchainInfo& toolchain,
                                                                 const fs::path& dir) {
  // A pinned version that parses saves starting a child; one that does not parse falls through to
  // asking Yarn itself.
  if (toolchain.pm_version)
    if (auto major = parse_yarn_major(*toolchain.pm_version))
      co_return major;
  // No co_await inside ?: (GCC 12 miscompiles it).
  Command command;
  if (toolchain.via_corepack)
    command = co_await node_manager::build_command_off_runtime("corepack", dir);
  else
    command = co_await node_manager::build_command_off_runtime("yarn", dir);
  if (toolchain.via_corepack)
    command.arg(toolchain.pm_version ? fmt::format("yarn@{}", *toolchain.pm_version) : "yarn");
  command.arg("--version").current_dir(dir).set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0");
  command.stdout_mode = platform::Stdio::Pipe;
  command.stderr_mode = platform::Stdio::Pipe;
  // A child that cannot start, exits with an error or prints something unparsable gives no major.
  // That does not fail the install: the caller then leaves out the flags that depend on it.
  try {
    auto child = platform::AsyncChild::spawn(co_await asio::this_coro::executor, command);
    auto out = co_await child.wait_with_output();
    if (out && out->status.success())
      co_return parse_yarn_major(text::from_utf8_lossy(out->stdout_bytes));
  } catch (const platform::ProcessError&) {
  }
  co_return std::nullopt;
}

// Whole minutes read as such, so 900000 ms gives "15 minutes"; 90000 ms leaves a remainder of
// 30000 and goes to the seconds format.
std::string minutes_text(std::chrono::milliseconds timeout) {
  if (timeout.count() % 60000 == 0)
    return fmt::format("{} minutes", timeout.count() / 60000);
  return platform::format_seconds(timeout);
}

}  // namespace

// ---------------------------------------------------------------------------

fs::path resolve_install_cwd(const fs::path& repo_root, const std::optional<std::string>& install_cwd) {
  // Without a setting the root comes back exactly as given, not canonicalised.
  if (!install_cwd)
    return repo_root;
  const fs::path joined = repo_root / *install_cwd;
  std::error_code ec;
  // canonical needs the path to exist, so its error code doubles as the existence test. Links and
  // ".." are resolved in the same step.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec)
    throw ImportError("Install cwd no longer exists",
                      fmt::format("The sidecar's `installCwd` (`{}`) resolved to `{}` but: {} (os error {})",
                                  *install_cwd, joined.string(), ec.message(), ec.value()),
                      "Re-run `import` (or `local update --install-cwd ...`) to point install at a directory that "
                      "exists.");
  return canonical;
}

bool has_node_modules(const fs::path& dir) {
  const fs::path modules = dir / "node_modules";
  std::error_code ec;
  if (!fs::is_directory(modules, ec))
    return false;
  // Metadata that npm and pnpm leave behind. It is tested by name because these entries start with
  // a dot, and the scan below skips such names.
  if (fs::exists(modules / ".package-lock.json", ec) || fs::exists(modules / ".modules.yaml", ec) ||
      fs::is_directory(modules / ".pnpm", ec))
    return true;
  // One visible entry is enough, so the scan stops there. A read error ends the loop through ec
  // and counts as no modules.
  for (fs::directory_iterator it(modules, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (text::is_valid_utf8(name) && !name.starts_with('.'))
      return true;
  }
  return false;
}

std::optional<std::string> registry_scope(std::string_view key) {
  if (is_default_key(key))
    return std::nullopt;
  if (key.starts_with('@'))
    return std::string(key);
  return "@" + std::string(key);
}

std::vector<std::string> registry_flags(const Registries& registries, PackageManager manager) {
  // Yarn gets its registry through registry_env instead.
  if (manager == PackageManager::Yarn)
    return {};
  // pnpm takes a setting as "--config.key=value", npm and Bun as a plain option. With the key acme
  // the flag starts with "--config.@acme:registry=" for pnpm and "--@acme:registry=" for npm; for
  // Bun the entry is dropped here and named by registry_support_warnings.
  const std::string prefix = manager == PackageManager::Pnpm ? "--config." : "--";
  std::vector<std::string> flags;
  // The map is sorted, so with both default keys present the flag for "*" comes before the one for
  // "default".
  for (const auto& [key, url] : registries) {
    auto scope = registry_scope(key);
    if (!scope)
      flags.push_back(fmt::format("{}registry={}", prefix, url));
    else if (manager != PackageManager::Bun)
      flags.push_back(fmt::format("{}{}:registry={}", prefix, *scope, url));
  }
  return flags;
}

std::vector<std::pair<std::string, std::string>> registry_env(const Registries& registries, PackageManager manager) {
  if (manager != PackageManager::Yarn)
    return {};
  // "default" wins over "*" when both are set; a map that holds only scopes yields nothing here.
  auto it = registries.find("default");
  if (it == registries.end())
    it = registries.find("*");
  if (it == registries.end())
    return {};
  // Yarn 2 and later read the first name, Yarn 1 the second. Setting both means that the major
  // need not be known.
  return {{"YARN_NPM_REGISTRY_SERVER", it->second}, {"npm_config_registry", it->second}};
}

std::vector<BuildWarning> registry_support_warnings(const Registries& registries, PackageManager manager) {
  // npm and pnpm take scoped registries as flags, so only the other two can have something to
  // report.
  if (manager != PackageManager::Yarn && manager != PackageManager::Bun)
    return {};
  std::vector<std::string> scopes;
  for (const auto& [key, url] : registries)
    if (auto scope = registry_scope(key))
      scopes.push_back(*scope);
  if (scopes.empty())
    return {};
  const bool yarn = manager == PackageManager::Yarn;
  const std::string_view name = manager.name();
  return {BuildWarning{
      "registry_scope_unsupported",
      fmt::format("`install.registry` names {} scope(s) ({}) that {} cannot be given on the command line, so the "
                  "install resolved them from its default registry. {}'s scoped-registry setting lives in {} in `{}`, "
                  "a file in your repo \u2014 Vellumtide does not write there. Commit it yourself, or set "
                  "`install.packageManager: npm` (or `pnpm`), which do take the flag.",
                  scopes.size(), text::join(scopes, ", "), name, name, yarn ? "`npmScopes:`" : "`[install.scopes]`",
                  yarn ? ".yarnrc.yml" : "bunfig.toml")}};
}

// ---------------------------------------------------------------------------

asio::awaitable<void> install_deps(fs::path install_dir, fs::path repo_root, fs::path log_folder,
                                   process_registry::RegistryHandle registry, ToolchainInfo toolchain,
                                   Registries registries, bool run_install_scripts, InstallTimings timings) {
  auto log = logging::get();
  const PackageManager manager = toolchain.package_manager;
  const std::string name(manager.name());
  const std::string dir = install_dir.string();

  // Puts the lockfiles back on every way out of this call.
  LockfileGuard guard = LockfileGuard::capture(install_dir, repo_root);

  // The whole report is kept for install.log; its one-line form goes to the program's log, here
  // and in the retry warning.
  const std::string report = co_await probe_toolchain_provenance(name, install_dir, timings.provenance);
  const std::string flat = provenance_one_line(report);
  log->info("[bundler] install toolchain in {}: {}", dir, flat);

  // ---- the first attempt ----
  Command first;
  if (toolchain.via_corepack) {
    first = co_await node_manager::build_command_off_runtime("corepack", install_dir);
    first.arg(toolchain.pm_version ? fmt::format("{}@{}", name, *toolchain.pm_version) : name);
  } else {
    first = co_await node_manager::build_command_off_runtime(name, install_dir);
  }
  first.current_dir(install_dir).set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0");
  switch (manager) {
    case PackageManager::Npm:
      append(first, registry_flags(registries, manager));
      first.append_args(std::vector<std::string>{"install", "--prefer-offline", "--no-audit", "--no-fund"});
      if (!run_install_scripts)
        first.arg("--ignore-scripts");
      break;
    case PackageManager::Pnpm:
      first.arg("install").arg("--prefer-offline");
      // Started directly, pnpm may refuse a repository whose packageManager field names something
      // else; this turns that check off.
      if (!toolchain.via_corepack)
        first.arg("--config.package-manager-strict=false");
      // In order: no question before an old node_modules is purged, as nobody is there to answer
      // the child; skipped dependency build scripts do not make the install fail; and pnpm does
      // not replace itself with the version named in the packageManager field.
      first.append_args(std::vector<std::string>{"--config.confirm-modules-purge=false",
                                                 "--config.strict-dep-builds=false",
                                                 "--config.manage-package-manager-versions=false"});
      append(first, registry_flags(registries, manager));
      if (!run_install_scripts)
        first.arg("--ignore-scripts");
      break;
    case PackageManager::Yarn: {
      for (auto& [key, value] : registry_env(registries, manager))
        first.set_env(key, value);
      first.arg("install").arg("--silent");
      // Needed before the flags below can be chosen, because Yarn 1 and its successors accept
      // different ones.
      auto major = co_await yarn_major_version(toolchain, install_dir);
      if (!run_install_scripts) {
        // The variable is for Yarn 1, the mode flag for Yarn 2 and later. With an unknown major
        // only the variable is set.
        first.set_env("npm_config_ignore_scripts", "true");
        if (major && *major >= 2)
          first.arg("--mode=skip-build");
      }
      // An empty optional does not equal 1, so an unknown major stays out of this branch; later
      // Yarn versions reject --ignore-optional. --pure-lockfile keeps Yarn 1 from writing
      // yarn.lock.
      if (major == 1u)
        first.arg("--ignore-optional").arg("--pure-lockfile");
      break;
    }
    case PackageManager::Bun:
      append(first, registry_flags(registries, manager));
      first.arg("install");
      if (!run_install_scripts)
        first.arg("--ignore-scripts");
      break;
  }

  platform::Output out;
  try {
    // A non-zero exit comes back as an ordinary result in out and is dealt with below; the
    // exception path is for a child that failed to run or ran out of time.
    out = co_await process_registry::output_grouped_with_timeout(first, timings.timeout, registry);
  } catch (const platform::ProcessError& e) {
    const std::string message = e.what();
    // Logged before the kind is looked at, so both errors below can carry the path. The
    // exception's message takes the place of stderr, as there is no captured output.
    auto log_path = write_install_log_inner(log_folder, install_dir, name, "", message, report, false);
    if (e.kind() == platform::ProcessError::Kind::TimedOut)
      throw ImportError("Dependency install timed out",
                        fmt::format("`{} install` in `{}` did not finish within {} and was terminated.", name, dir,
                                    minutes_text(timings.timeout)),
                        std::string(kTimeoutHint), log_path);
    // There is no exit code at this point, and the message itself is matched against the known
    // patterns.
    throw classify_install_error(name, std::nullopt, message, "Dependency install failed to spawn", log_path);
  }
  // Success writes no install.log; one from an earlier failure is left as it was.
  if (out.status.success())
    co_return;

  const OutputTexts first_texts = output_texts(out);
  // Starts a new install.log; the retries below append their own section to it.
  auto log_path = write_install_log_inner(log_folder, install_dir, name, first_texts.stdout_text,
                                          first_texts.stderr_text, report, false);

  // ---- npm 11's resolver bug: one retry with pnpm ----
  if (manager == PackageManager::Npm && is_npm11_ruleset_bug(first_texts.combined)) {
    log->info(
        "[bundler] npm install hit the npm 11 `ruleset` resolver bug at {}; wiping node_modules + package-lock.json "
        "and retrying once with pnpm",
        dir);
    // The tree and lockfile npm left go first, so pnpm does not start on them. Failures to remove
    // are ignored and the retry runs anyway. This has to come after the guard's capture, or there
    // would be no package-lock.json to put back.
    std::error_code ignored;
    fs::remove_all(install_dir / "node_modules", ignored);  // removes symlinks, never their targets
    fs::remove(install_dir / "package-lock.json", ignored);
    // The check may block, so it runs away from the coroutine's own thread. A pnpm already on the
    // machine is preferred; otherwise Corepack supplies one.
    const bool system_pnpm = co_await runtime::run_blocking([] { return system_pnpm_available(); });
    const std::string program = system_pnpm ? "pnpm" : "corepack";
    Command fallback = co_await node_manager::build_command_off_runtime(program, install_dir);
    if (!system_pnpm)
      fallback.arg("pnpm");
    fallback.current_dir(install_dir).arg("install").arg("--prefer-offline");
    add_corepack_quiet(fallback);
    if (!run_install_scripts)
      fallback.arg("--ignore-scripts");
    platform::Output retry;
    try {
      retry = co_await process_registry::output_grouped(fallback, registry);
    } catch (const platform::ProcessError& e) {
      throw ImportError("Couldn't spawn the pnpm fallback install", e.what());
    }
    if (retry.status.success())
      co_return;
    const OutputTexts t = output_texts(retry);
    // The empty report leaves out the toolchain section, and appending keeps npm's output above
    // pnpm's in the same file.
    auto appended = write_install_log_inner(log_folder, install_dir, "pnpm install (npm 11 ruleset auto-retry)",
                                            t.stdout_text, t.stderr_text, "", true);
    // Classified as pnpm, so the rules tied to npm cannot match this output.
    throw classify_install_error("pnpm", retry.status.code, t.combined,
                                 "Dependency install failed (npm 11 ruleset bug; pnpm auto-retry also failed)",
                                 appended);
  }

  // ---- a crash inside pnpm or yarn: one retry at a pinned version ----
  if ((manager == PackageManager::Pnpm || manager == PackageManager::Yarn) &&
      is_package_manager_internal_crash(first_texts.combined) &&
      !is_package_manager_store_corruption(first_texts.combined)) {
    // Store corruption is kept out of this retry, since another version would read the same
    // damaged store.
    const std::string_view version = manager == PackageManager::Pnpm ? kPnpmRetryVersion : kYarnRetryVersion;
    log->warn("[bundler] `{}` crashed inside its own code at {}; retrying once with corepack {}@{}. Toolchain was: {}",
              name, dir, name, version, flat);
    Command retry_command = co_await node_manager::build_command_off_runtime("corepack", install_dir);
    retry_command.arg(fmt::format("{}@{}", name, version)).arg("install").current_dir(install_dir);
    add_corepack_quiet(retry_command);
    if (manager == PackageManager::Pnpm)
      retry_command.append_args(std::vector<std::string>{"--prefer-offline", "--config.confirm-modules-purge=false",
                                                         "--config.strict-dep-builds=false",
                                                         "--config.manage-package-manager-versions=false"});
    // Flags and variables are both asked for without a test of the manager: the flags are empty
    // for Yarn and the variables are empty for pnpm.
    append(retry_command, registry_flags(registries, manager));
    for (auto& [key, value] : registry_env(registries, manager))
      retry_command.set_env(key, value);
    if (!run_install_scripts) {
      // The pinned Yarn is a 4.x, so the mode flag needs no look at the major here.
      if (manager == PackageManager::Yarn) {
        // Yarn 4 rejects --ignore-scripts outright; it takes these instead.
        retry_command.set_env("npm_config_ignore_scripts", "true").arg("--mode=skip-build");
      } else {
        retry_command.arg("--ignore-scripts");
      }
    }
    const std::string section = fmt::format("{}@{} install (broken-package-manager auto-retry)", name, version);
    platform::Output retry;
    try {
      retry = co_await process_registry::output_grouped_with_timeout(retry_command, timings.timeout, registry);
    } catch (const platform::ProcessError& e) {
      throw ImportError("Couldn't spawn the pinned package-manager retry install", e.what());
    }
    if (retry.status.success()) {
      // Recorded on success too: the log already holds the crash, and this section tells a reader
      // that the install went through afterwards.
      write_install_log_inner(log_folder, install_dir, section, "",
                              "(succeeded after the environment's package manager crashed)", "", true);
      co_return;
    }
    const OutputTexts t = output_texts(retry);
    auto appended = write_install_log_inner(log_folder, install_dir, section, t.stdout_text, t.stderr_text, "", true);
    throw classify_install_error(name, retry.status.code, t.combined,
                                 "Dependency install failed (package manager crashed; pinned-version retry also failed)",
                                 appended);
  }

  // Reached when neither retry applied; a retry that ran has returned or thrown by now.
  throw classify_install_error(name, out.status.code, first_texts.combined, "Dependency install failed", log_path);
}

}  // namespace vellumtide::importer::bundler
