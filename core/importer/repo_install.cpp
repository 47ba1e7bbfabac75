/*
 * Gets a repository's dependencies installed ahead of a bundle build and runs its workspace build
 * command. run_install_stage picks one way: nothing, the manifest's own command through
 * run_install_command, or install_deps once preflight_package_manager has settled whether corepack
 * fronts the manager. The caller's toolchain and warning list are changed in place, so the
 * preflight has to come before install_deps receives the toolchain. Command failures leave as
 * errors that point at a log, while the corepack steps only log theirs. run_workspace_build_stage
 * is a separate entry point that runs the build and then looks for its results on disk.
 */
#include "core/importer/repo_install.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>

#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/install_errors.hpp"
#include "core/importer/install_guards.hpp"
#include "core/importer/workspace_build.hpp"
#include "core/node/node_manager.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using platform::Command;

namespace {

// Only the first whitespace-separated word counts: `CI=1 pnpm install` gives `CI=1`, not `pnpm`. A
// blank command gives an empty string, which run_install_command replaces with "install" when it
// names the program in an error.
std::string first_word(std::string_view command) {
  auto words = text::split_whitespace(command);
  return words.empty() ? std::string() : std::string(words.front());
}

// The entry's path as the user wrote it: relative to the manifest folder
// when inside it.
std::string shown_entry(const fs::path& entry, const fs::path& manifest_dir) {
  std::string shown = entry.string();
  if (fs_util::has_component_prefix(entry, manifest_dir)) {
    // Works on the path text alone, which matters because the entry is shown precisely when it
    // does not exist. With `/r/app/dist/a.mjs` and `/r/app` the result is `dist/a.mjs`.
    const fs::path relative = entry.lexically_relative(manifest_dir);
    if (!relative.empty())
      shown = relative.string();
  }
  for (char& c : shown)
    if (c == '\\')
      c = '/';
  return shown;
}

// The error_code overload reports a path that cannot be examined as missing instead of throwing a
// filesystem error past the ImportError callers expect. Links are followed, so a dangling one
// counts as missing too.
bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

// None means the command starts with something else, such as a script; the custom install then
// goes without the provenance probe, registry warnings and crash retry.
std::optional<PackageManager> command_package_manager(std::string_view command) {
  return PackageManager::from_str_opt(first_word(command));
}

std::vector<std::pair<std::string, std::string>> install_command_env(std::string_view command,
                                                                     const Registries& registries) {
  // Keeps corepack from asking before it downloads a package manager, a question nobody is there
  // to answer.
  std::vector<std::pair<std::string, std::string>> env{{"COREPACK_ENABLE_DOWNLOAD_PROMPT", "0"}};
  // "default" wins over "*" when both are set. Entries under other keys are not exported here.
  auto it = registries.find("default");
  if (it == registries.end())
    it = registries.find("*");
  if (it != registries.end()) {
    // The same URL goes out under two names because npm and pnpm read the first, while Yarn 2 and
    // later read the second.
    env.emplace_back("npm_config_registry", it->second);
    env.emplace_back("YARN_NPM_REGISTRY_SERVER", it->second);
  }
  // Without a terminal pnpm refuses to remove an existing modules folder it wants to rebuild,
  // unless CI is set. CI also makes pnpm treat the lockfile as frozen by default.
  if (command_package_manager(command) == PackageManager::Pnpm)
    env.emplace_back("CI", "true");
  return env;
}

// The assignment is a statement of its own, so it holds for the whole command line: in `pnpm i &&
// pnpm run gen` both calls find the shim first. `$PATH` is left for the shell to expand, which
// keeps the environment's other tools reachable behind the shim.
std::string pinned_retry_command(const fs::path& shim_dir, std::string_view command) {
  // Quoted: the scratch folder lies in the repository, whose path may hold
  // any character the shell would expand.
  return fmt::format("PATH={}:\"$PATH\"; {}", node_manager::shell_quote(shim_dir.string()), command);
}

// ---------------------------------------------------------------------------

asio::awaitable<void> run_install_command(fs::path install_dir, fs::path manifest_dir, fs::path scratch_dir,
                                          std::string command, Registries registries,
                                          process_registry::RegistryHandle registry, ProvenanceTimings provenance) {
  auto log = logging::get();
  const std::string dir = install_dir.string();
  const auto manager = command_package_manager(command);

  // Puts back lockfiles the command rewrote, on every way out.
  LockfileGuard guard = LockfileGuard::capture(install_dir, manifest_dir);

  // Stays empty when no manager was recognized. It is gathered before the install, so the failure
  // log and the retry warning describe the toolchain the command started with.
  std::string report;
  if (manager) {
    report = co_await probe_toolchain_provenance(std::string(manager->name()), install_dir, provenance);
    if (!text::trim(report).empty())
      log->info("[bundler] custom install toolchain in {}: {}", dir, provenance_one_line(report));
  }

  Command shell = co_await node_manager::build_sh_command_off_runtime(command, install_dir);
  shell.current_dir(install_dir);
  for (auto& [key, value] : install_command_env(command, registries))
    shell.set_env(key, value);

  platform::Output out;
  try {
    out = co_await process_registry::output_grouped(shell, registry);
  } catch (const platform::ProcessError& e) {
    // Nothing ran, so there is no output; the spawn error takes the place of stderr in the log.
    const std::string message = fmt::format("`sh -c {}`: {}", escape_debug(command), e.what());
    auto log_path = write_install_log_inner(scratch_dir, install_dir, command, "", message, "", false);
    throw ImportError("Custom install command failed to spawn", message, std::nullopt, log_path);
  }
  if (out.status.success())
    co_return;

  // Kept for the rest of the function: the retry decision and the closing error are both based on
  // the first run's output.
  const OutputTexts first = output_texts(out);
  auto log_path = write_install_log_inner(scratch_dir, install_dir, command, first.stdout_text, first.stderr_text,
                                          report, false);
  const std::string word = first_word(command);
  const std::string program = word.empty() ? std::string("install") : word;

  // Npm, bun and unrecognized commands never retry. Output that matches both a crash and store
  // corruption is not retried either, and is classified below like an ordinary failure.
  const bool crash_retry = (manager == PackageManager::Pnpm || manager == PackageManager::Yarn) &&
                           is_package_manager_internal_crash(first.combined) &&
                           !is_package_manager_store_corruption(first.combined);
  if (crash_retry) {
    const std::string name(manager->name());
    // Dereferencing is valid here because crash_retry is true only when manager holds pnpm or
    // yarn.
    const std::string_view version = *manager == PackageManager::Pnpm ? kPnpmRetryVersion : kYarnRetryVersion;
    // Without a shim there is nothing to pin with, so control drops to the last throw and reports
    // the first failure.
    if (auto shim = write_pm_pin_shim(scratch_dir, name, version)) {
      log->warn(
          "[bundler] `{}` crashed inside its own code running the custom install command at {}; retrying once with "
          "{}@{} pinned on PATH. Toolchain was: {}",
          name, dir, name, version, provenance_one_line(report));
      // Only the PATH prefix and the two corepack variables differ from the first run. Those
      // variables stop corepack from enforcing the `packageManager` field of package.json, which
      // could otherwise reject or replace the pinned version.
      Command retry_shell = co_await node_manager::build_sh_command_off_runtime(pinned_retry_command(*shim, command), install_dir);
      // The first run's registry too: without it the retry would resolve
      // the repository's packages from the public registry.
      retry_shell.current_dir(install_dir)
          .set_env("COREPACK_ENABLE_STRICT", "0")
          .set_env("COREPACK_ENABLE_PROJECT_SPEC", "0");
      for (auto& [key, value] : install_command_env(command, registries))
        retry_shell.set_env(key, value);
      const std::string shown = fmt::format("{}  (with {}@{} pinned)", command, name, version);
      // Stays empty if the retry cannot be spawned. That is only logged, and the user gets the
      // first run's error, which says more about the repository.
      std::optional<platform::Output> retry;
      try {
        retry = co_await process_registry::output_grouped(retry_shell, registry);
      } catch (const platform::ProcessError& e) {
        log->warn("[bundler] pinned-version retry could not be spawned at {}: {}", dir, e.what());
      }
      // The log gets a note even though the install worked, since the first run's failure has
      // already been written to it.
      if (retry && retry->status.success()) {
        write_install_log_inner(scratch_dir, install_dir, shown, "",
                                "(succeeded after the environment's package manager crashed)", "", true);
        co_return;
      }
      if (retry) {
        // From here the retry's exit code and output decide the classification, not the crash that
        // led to it.
        const OutputTexts t = output_texts(*retry);
        auto appended = write_install_log_inner(scratch_dir, install_dir, shown, t.stdout_text, t.stderr_text, "", true);
        throw classify_install_error(
            program, retry->status.code, t.combined,
            "Custom install command failed (package manager crashed; pinned-version retry also failed)", appended);
      }
    }
  }
  // Reached when no retry was due, no shim could be written, or the retry did not start.
  throw classify_install_error(program, out.status.code, first.combined, "Custom install command failed", log_path);
}

// Any failure to get a clean exit counts as "does not run": a spawn error, a non-zero status or a
// time-out. Output is discarded because only the exit status matters.
asio::awaitable<bool> binary_runs(std::string program, fs::path folder, std::chrono::milliseconds timeout) {
  Command command = co_await node_manager::build_command_off_runtime(program, folder);
  command.arg("--version");
  command.stdin_mode = platform::Stdio::Null;
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  try {
    // Its own group: a time-out ends whatever the version run started.
    auto child = platform::AsyncChild::spawn(co_await asio::this_coro::executor, command, {.new_process_group = true});
    // Empty when the time-out passes, hence the check before the status is read.
    auto out = co_await child.wait_with_output(timeout);
    co_return out && out->status.success();
  } catch (const platform::ProcessError&) {
    co_return false;
  }
}

// Reports no result to its caller. preflight_package_manager asks corepack_runs again afterwards,
// as an install that exits with 0 does not prove that the binary can be found.
asio::awaitable<void> ensure_corepack(fs::path folder, std::chrono::milliseconds timeout) {
  auto log = logging::get();
  log->info("[node_manager] corepack not found for {}; provisioning via `npm install -g corepack`", folder.string());
  Command command = co_await node_manager::build_command_off_runtime("npm", folder);
  command.append_args(std::vector<std::string>{"install", "-g", "corepack"});
  command.stdin_mode = platform::Stdio::Null;
  process_registry::RunnerOptions options;
  // Keeps at most 1,048,576 bytes of each stream; the output is not used below, only the status.
  options.capture.max_bytes_per_stream = std::size_t{1} << 20;
  try {
    auto out = co_await process_registry::output_grouped_with_timeout(command, timeout, nullptr, options);
    if (!out.status.success())
      log->warn("[node_manager] `npm install -g corepack` exited with {}", platform::format_exit_status(out.status));
  } catch (const platform::ProcessError& e) {
    // Whole seconds, rounded down: 300000 ms prints as 300.
    if (e.kind() == platform::ProcessError::Kind::TimedOut)
      log->warn("[node_manager] `npm install -g corepack` timed out after {}s", timeout.count() / 1000);
    else
      log->warn("[node_manager] couldn't spawn `npm install -g corepack`: {}", e.what());
  }
}

asio::awaitable<void> preflight_package_manager(ToolchainInfo& toolchain, fs::path install_dir,
                                                RepoInstallTimings timings) {
  const PackageManager manager = toolchain.package_manager;
  // Npm is never routed through corepack, and a toolchain already routed needs no probe.
  if (toolchain.via_corepack || manager == PackageManager::Npm)
    co_return;
  const std::string name(manager.name());
  if (co_await binary_runs(name, install_dir, timings.version_probe))
    co_return;
  auto log = logging::get();
  const std::string dir = install_dir.string();
  log->info("[bundler] `{}` not runnable for {}; attempting to route install through corepack", name, dir);
  // Probe, install once, probe again. The global install is attempted only after the first probe
  // fails, because it changes the machine's Node installation.
  if (!co_await node_manager::corepack_runs(install_dir)) {
    co_await ensure_corepack(install_dir, timings.corepack_install);
    if (!co_await node_manager::corepack_runs(install_dir)) {
      log->warn("[bundler] corepack unavailable; `{}` install will surface the not-installed remediation", name);
      // The toolchain is left as it was, so the install still goes ahead with the manager's own
      // binary and its failure is what the user sees.
      co_return;
    }
  }
  log->info("[bundler] corepack available \u2014 routing `{}` install through it", name);
  // Set only after a corepack probe has succeeded.
  toolchain.via_corepack = true;
}

asio::awaitable<void> pass(const BuildGate& gate) {
  // Calling an empty std::function would throw, so an unset gate has to be tested for.
  if (gate)
    co_await gate();
}

// The stage is taken by value and lives in the coroutine frame, which keeps the references into it
// valid across suspensions. The toolchain and the warning list belong to the caller and must
// outlive the awaitable.
asio::awaitable<void> run_install_stage(InstallStage stage, ToolchainInfo& toolchain,
                                        std::vector<BuildWarning>& early_warnings) {
  auto log = logging::get();
  const InstallOverrides& overrides = stage.overrides;
  const std::string dir = stage.install_dir.string();
  // Takes precedence over a custom install command, and returns before the gate because nothing of
  // the repository's will run.
  if (overrides.skip_install)
    co_return;

  // A custom command runs even when node_modules is already populated; the check for that comes
  // after this branch.
  if (overrides.install_command) {
    co_await pass(stage.before_commands);
    log->info("[bundler] running custom install command in {}", dir);
    // Added before the command runs, so the warnings reach the caller even if the install throws.
    if (auto manager = command_package_manager(*overrides.install_command)) {
      auto warnings = registry_support_warnings(overrides.registry, *manager);
      early_warnings.insert(early_warnings.end(), warnings.begin(), warnings.end());
    }
    co_await run_install_command(stage.install_dir, stage.manifest_dir, stage.scratch_dir, *overrides.install_command,
                                 overrides.registry, stage.registry, stage.timings.install.provenance);
    co_return;
  }

  // Captures the stage by reference, which holds because the call is awaited right here. The
  // folder check goes through run_blocking to keep disk access off the coroutine's thread.
  auto populated_work = [&stage] { return has_node_modules(stage.install_dir); };
  if (!stage.force_for_workspace_build && co_await runtime::run_blocking(std::move(populated_work))) {
    log->info("[bundler] skipping install \u2014 node_modules already populated at {}", dir);
    co_return;
  }

  // Waits only once an install is certain, and ahead of the preflight, which may itself run
  // commands in the install folder.
  co_await pass(stage.before_commands);
  co_await preflight_package_manager(toolchain, stage.install_dir, stage.timings);
  log->info("[bundler] running {} install in {} (run_install_scripts={}; force_for_workspace_build={})",
            toolchain.package_manager.name(), dir, stage.run_install_scripts, stage.force_for_workspace_build);
  auto warnings = registry_support_warnings(overrides.registry, toolchain.package_manager);
  early_warnings.insert(early_warnings.end(), warnings.begin(), warnings.end());
  co_await install_deps(stage.install_dir, stage.manifest_dir, stage.scratch_dir, stage.registry, toolchain,
                        overrides.registry, stage.run_install_scripts, stage.timings.install);
}

asio::awaitable<void> run_workspace_build_stage(std::string command, fs::path install_dir, fs::path scratch_dir,
                                                fs::path manifest_dir, fs::path entry, std::vector<BundleAlias> aliases,
                                                process_registry::RegistryHandle registry) {
  logging::get()->info("[bundler] running workspace build command in {}", install_dir.string());
  const platform::Output out = co_await run_workspace_build_command(install_dir, scratch_dir, command, registry);

  // A successful run writes no log of its own; the check's error points at
  // one, so it holds this run's output rather than nothing or an older run's.
  auto log_of_this_run = [&] {
    // Called only while one of the errors below is being built, so a build that passes both checks
    // writes nothing here.
    const OutputTexts t = output_texts(out);
    return write_workspace_build_log(scratch_dir, install_dir, command, t.stdout_text, t.stderr_text);
  };
  // Checked ahead of the aliases: if both are missing, the entry is the one reported.
  if (!path_exists(entry))
    throw ImportError(
        "Build entry missing after the workspace build",
        fmt::format("`{}` finished, but `{}` still doesn't exist.", command, shown_entry(entry, manifest_dir)),
        fmt::format("Your `build.entry` points at a build artifact, which is supported \u2014 but the workspace build "
                    "command has to actually produce it. Check what `{}` writes (its own vite/tsup/rollup config's "
                    "`outDir` + output filename, which is often `.js`/`.cjs` rather than `.mjs`, or a `dist/` under "
                    "the repo root rather than the package) and point `build.entry` at that exact path. The build log "
                    "below has the command's output.",
                    command),
        log_of_this_run());
  // Only aliases of kind Path name a file or folder to look for. Targets are resolved against the
  // manifest folder, not the install folder, and the first missing one ends the stage.
  for (const BundleAlias& alias : aliases) {
    if (alias.kind != BundleAlias::Kind::Path || path_exists(manifest_dir / alias.target))
      continue;
    throw ImportError(
        fmt::format("Alias `{}` points at nothing", alias.name),
        fmt::format("`{}` finished, but `{}` (from `aliases:`) still doesn't exist.", command, alias.target),
        fmt::format("An alias is allowed to point at a path the workspace build command generates \u2014 but the "
                    "command has to actually produce it. Check what `{}` writes and point `{}` at that exact path, or "
                    "drop the alias. The build log below has the command's output.",
                    command, alias.name),
        log_of_this_run());
  }
}

}  // namespace vellumtide::importer::bundler
