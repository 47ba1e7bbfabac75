/*
 * Runs one bundle build as a coroutine, from a spec to the emitted files held in memory, and sends
 * blocking work to a pool. The manifest's settings are checked before a file lock on the scratch
 * folder is taken, and that lock is kept until the coroutine ends. Under it the scratch project is
 * written, the repository installed, the toolchain added, optional code generation run and vite
 * started; the order matters because later steps read what earlier ones left on disk. Failures a
 * user can act on are thrown as ImportError, while lesser findings collect as warnings and come
 * back with the bundle.
 */
#include "core/importer/build_pipeline.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/diagnostics/build_errors.hpp"
#include "core/importer/diagnostics/bundle_scans.hpp"
#include "core/importer/diagnostics/css_scans.hpp"
#include "core/importer/diagnostics/export_markers.hpp"
#include "core/importer/diagnostics/font_scans.hpp"
#include "core/importer/install_guards.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/importer/scratch_project.hpp"
#include "core/importer/scratch_toolchain.hpp"
#include "core/importer/toolchain.hpp"
#include "core/importer/workspace.hpp"
#include "core/importer/workspace_build.hpp"
#include "core/node/node_manager.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Far past what the upload limits let through, so a runaway output is
// refused before it is read rather than uploaded.
constexpr std::size_t kMaxBundleFileBytes = std::size_t{256} << 20;

std::string mode_name(TailwindMode mode) { return mode == TailwindMode::V3 ? "v3" : "v4"; }

std::string framework_name(Framework framework) { return framework == Framework::Vue ? "vue" : "react"; }

// An I/O failure as the OS says it: "No such file or directory (os error 2)".
std::string io_text(const std::exception& e) {
  // A system_error anywhere in the chain wins over the wrappers around it, so the user sees the OS
  // reason alone; without one the whole chain is printed.
  if (const auto* system = find_in_chain<std::system_error>(e))
    return fmt::format("{} (os error {})", system->code().message(), system->code().value());
  return format_chain(e);
}

std::string io_text(const std::error_code& code) { return fmt::format("{} (os error {})", code.message(), code.value()); }

// Stages 5 and 6: the Tailwind and CSS-engine settings, before any project
// file is written. The resolved Panda configuration, if any.
std::optional<fs::path> check_manifest_settings(const LiveBundleSpec& spec) {
  // None skips this block, so a manifest without Tailwind may leave both paths empty. Any other
  // mode needs the globals path, and V3 needs a config file too.
  if (spec.tailwind_mode != TailwindMode::None) {
    if (spec.tailwind_globals.empty())
      throw ImportError(
          "Tailwind mode set but no globals CSS path configured",
          fmt::format("The manifest's `tailwind.build.mode` is `{}` but `globalsCss` is empty. Without a globals CSS "
                      "path the scratch build can't generate utility classes \u2014 the bundle would only contain "
                      "theme tokens (the silent failure mode this field was added to prevent).",
                      mode_name(spec.tailwind_mode)),
          "Add a `globalsCss:` entry under `tailwind.build:` in your `vellumtide.yaml` pointing at your Tailwind "
          "globals (typically `src/index.css`, `app/globals.css`, or a monorepo subpath like "
          "`packages/ui/styles/globals.css`), then save. Or drop the `tailwind.build:` block if you didn't mean to "
          "enable Tailwind.");
    if (spec.tailwind_mode == TailwindMode::V3 && !spec.tailwind_config)
      throw ImportError(
          "Tailwind v3 set but no tailwind.config.* path configured",
          "The manifest's `tailwind.build.mode` is `v3` but `config` is empty. The previous behaviour silently fell "
          "back to `<repo_root>/tailwind.config.js`, which produced a working build in conventional layouts but "
          "masked the real path when the config lived elsewhere (monorepo subpackages, custom layouts) \u2014 the "
          "silent failure mode this field was added to prevent.",
          "Add a `config:` entry under `tailwind.build:` in your `vellumtide.yaml` pointing at your Tailwind v3 "
          "config (e.g. `tailwind.config.ts`), then save. Or set `mode: v4` (no config file needed), or drop the "
          "block, if you didn't mean v3.");
  }
  const css_engines::CssEngine* engine = spec.css_engine;
  if (engine == nullptr)
    return std::nullopt;
  const bool react_only = engine->frameworks == css_engines::Frameworks::ReactOnly;
  const bool vue_only = engine->frameworks == css_engines::Frameworks::VueOnly;
  // An engine that is neither ReactOnly nor VueOnly passes with either framework. Inside the throw
  // exactly one flag is true, which is why react_only alone can pick the last argument.
  if ((react_only && spec.framework != Framework::React) || (vue_only && spec.framework != Framework::Vue))
    throw ImportError(
        fmt::format("CSS engine `{}` doesn't support {} projects", engine->display_name,
                    framework_name(spec.framework)),
        fmt::format("The sidecar's `cssEngine` is `{}` but the design system's framework is `{}`. `{}` only supports "
                    "{}.",
                    engine->id, framework_name(spec.framework), engine->display_name, react_only ? "React" : "Vue"),
        "Remove (or change) the `cssEngine:` field in your `vellumtide.yaml` and save (pick a framework-compatible "
        "engine \u2014 vanilla-extract, linaria, macaron, and panda work for both React and Vue).");
  // Only an engine configured through pandaConfig goes on. For the others the empty result makes
  // stage 15 skip code generation.
  if (engine->config_key != "pandaConfig")
    return std::nullopt;
  const std::string_view written = spec.panda_config ? text::trim(*spec.panda_config) : std::string_view();
  if (written.empty())
    throw ImportError("Panda CSS engine selected but no panda.config.* path configured",
                      "The manifest's `cssEngine` is `panda` but `pandaConfig` is empty. `panda codegen` needs an "
                      "explicit config path; the daemon doesn't scan for one (same `ask, don't detect` rule that "
                      "drove the Tailwind v3 config rewrite \u2014 heuristics rabbit-holed users in monorepo "
                      "subpackages).",
                      "Add `pandaConfig: path/to/panda.config.ts` to your `vellumtide.yaml` and save. Or remove the "
                      "`cssEngine:` field if you didn't mean Panda.");
  // An absolute value replaces manifest_dir under the path rules, while a relative one is
  // appended: /repo with ui/panda.config.ts gives /repo/ui/panda.config.ts. The canonical call
  // then needs the file to exist, so a mistyped path stops the build here and not inside the
  // codegen tool.
  const fs::path joined = spec.manifest_dir / fs::path(std::string(written));
  std::error_code ec;
  fs::path canonical = fs::canonical(joined, ec);
  if (ec)
    throw ImportError("Panda config path doesn't resolve",
                      fmt::format("The manifest's `pandaConfig` (`{}`) resolved to `{}` but: {}", written,
                                  joined.string(), io_text(ec)),
                      "Fix `pandaConfig:` in your `vellumtide.yaml` to point at an existing file (repo-relative "
                      "path) and save.");
  return canonical;
}

// Held from the first project file written to the last read: `sync` and the
// desktop app may each host an engine building the same design system.
// Waited for on the blocking pool, polling so a cancelled build stops
// waiting.
asio::awaitable<fs_util::UniqueFd> lock_scratch_dir(fs::path scratch, std::chrono::milliseconds poll) {
  auto wait = [scratch = std::move(scratch), poll](std::stop_token stop) {
    const fs::path path = scratch / kScratchLockFile;
    // O_CREAT makes the lock file on a first build and keeps an existing one; O_NOFOLLOW makes the
    // open fail if the last component is a link. O_CLOEXEC keeps the descriptor, and with it the
    // lock, out of the programs the build starts: a child that inherited it could hold the lock
    // after the build is over.
    fs_util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
      const std::error_code code(errno, std::generic_category());
      throw ImportError("Couldn't lock the local-build scratch directory",
                        fmt::format("Failed to open `{}`: {}", path.string(), io_text(code)));
    }
    bool told = false;
    // LOCK_NB returns at once instead of sleeping in the kernel, so the loop can look at the stop
    // token between tries. A cancelled build notices after about one poll interval, 100 ms by
    // default. A free lock is taken even when a stop was already requested, since the token is
    // read only after a failed try.
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR)
        continue;
      if (errno != EWOULDBLOCK)
        return fd;  // no flock on this file system: build unguarded, as before
      if (stop.stop_requested())
        throw Error("cancelled while waiting for the scratch directory lock");
      if (!told) {
        logging::get()->info("[bundler] another build of {} is running; waiting for it to finish", scratch.string());
        told = true;
      }
      std::this_thread::sleep_for(poll);
    }
    // The lock belongs to the open descriptor: the build stays guarded just as long as the caller
    // keeps this object, and closing it lets the next build in.
    return fd;
  };
  fs_util::UniqueFd fd = co_await runtime::run_blocking(std::move(wait));
  co_return fd;
}

// Stages 9 to 12: the repository's own install, under the Node pin the
// build checked first.
asio::awaitable<void> repository_stages(const LiveBundleSpec& spec, const fs::path& install_dir,
                                        ToolchainInfo& toolchain, bool run_install_scripts,
                                        bool force_for_workspace_build, const BuildOptions& options,
                                        const process_registry::RegistryHandle& registry,
                                        std::vector<BuildWarning>& early) {
  auto capture_probe = [dir = spec.manifest_dir] { return RepoWriteProbe::capture(dir); };
  // The state before the install, to be compared afterwards; captured later it would already
  // include the install's own writes.
  const RepoWriteProbe probe = co_await runtime::run_blocking(std::move(capture_probe));
  if (!spec.install.skip_install) {
    InstallStage stage{
        .manifest_dir = spec.manifest_dir,
        .install_dir = install_dir,
        .scratch_dir = spec.scratch_dir,
        .overrides = spec.install,
        .run_install_scripts = run_install_scripts,
        .force_for_workspace_build = force_for_workspace_build,
        .registry = registry,
        .timings = options.install,
        .before_commands = options.before_repository_commands,
    };
    co_await run_install_stage(std::move(stage), toolchain, early);
  }
  auto written = [&probe] { return repo_write_warning(probe); };
  // Asked before the workspace build, so what that command writes is not part of this warning.
  if (auto warning = co_await runtime::run_blocking(std::move(written)))
    early.push_back(std::move(*warning));
  verify_host_peer_deps(install_dir, spec.css_engine);
  if (spec.install.workspace_build_command) {
    // The gate is awaited here as well, since the install stage that also received it may have
    // been skipped.
    co_await pass(options.before_repository_commands);
    co_await run_workspace_build_stage(*spec.install.workspace_build_command, install_dir, spec.scratch_dir,
                                       spec.manifest_dir, spec.entry, spec.aliases, registry);
  }
}

// Times each stage for the caller's hook.
class StageClock {
 public:
  // Keeps a reference, so the options must outlive the clock; in build_live_bundle both live in
  // the same coroutine frame.
  explicit StageClock(const BuildOptions& options) : options_(options) {}
  void done(std::string_view stage) {
    // The time is read once, before the hook runs, so the hook's own time counts towards the next
    // stage. With marks at 0 s, 2 s and 5 s the hook gets 2 s and then 3 s.
    const auto now = std::chrono::steady_clock::now();
    if (options_.on_stage)
      options_.on_stage(stage, now - last_);
    last_ = now;
  }

 private:
  const BuildOptions& options_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// Best effort: a log that can't be written gives a warning and an empty result instead of an
// exception, so a full disk doesn't hide the build's real outcome. The time-out error takes this
// result as its log path.
std::optional<fs::path> write_build_log(const fs::path& path, const platform::Output& out) {
  const OutputTexts texts = output_texts(out);
  try {
    fs_util::write_file(path, build_log_text(texts.stdout_text, texts.stderr_text));
    return path;
  } catch (const std::exception& e) {
    logging::get()->warn("[bundler] couldn't write {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

// "exited with code 1", "was ended by signal 9 (SIGKILL)".
std::string how_it_ended(const platform::ExitStatus& status) {
  if (status.code)
    return fmt::format("exited with code {}", *status.code);
  if (status.signal) {
    const char* name = ::sigabbrev_np(*status.signal);
    return name != nullptr ? fmt::format("was ended by signal {} (SIG{})", *status.signal, name)
                           : fmt::format("was ended by signal {}", *status.signal);
  }
  return "ended without an exit status";
}

// The generic error of a failed bundler run.
ImportError vite_failed(const std::string& log_text, const platform::Output& out, const fs::path& build_log) {
  // Details come in two steps: the extracted error lines first, then the last 40 lines of the log
  // without terminal codes. If both outputs are blank, only the way the process ended is left, for
  // instance "Vite exited with code 1."
  std::string excerpt = extract_error_excerpt_capped(log_text, 60, 8192);
  // With both outputs blank the tail would be the section headers alone.
  if (excerpt.empty() && !(text::trim(out.stdout_bytes).empty() && text::trim(out.stderr_bytes).empty()))
    excerpt = tail_lines(strip_ansi(log_text), 40);
  const std::string ended = how_it_ended(out.status);
  return ImportError("Vite build failed",
                     excerpt.empty() ? fmt::format("Vite {}.", ended) : fmt::format("Vite {}.\n\n{}", ended, excerpt),
                     fmt::format("Common fixes: missing peer dep, an unsupported import (use `--alias`), or a TS error "
                                 "in one of the re-exported components. The full Vite output is in {}.",
                                 build_log.string()));
}

}  // namespace

// Both headers are written even for empty outputs, so the text is never empty. When stdout already
// ends in a line break, a blank line precedes the second header.
std::string build_log_text(std::string_view stdout_text, std::string_view stderr_text) {
  std::string out = "=== stdout ===\n";
  out.append(stdout_text);
  out += "\n=== stderr ===\n";
  out.append(stderr_text);
  return out;
}

// The spec and options are taken by value and so live in the coroutine frame across suspensions.
// The lambdas sent to the pool borrow them and other locals by reference, which holds because each
// is awaited before its captures can go away.
asio::awaitable<BuiltBundle> build_live_bundle(LiveBundleSpec spec, process_registry::RegistryHandle registry,
                                               bool run_install_scripts, BuildOptions options) {
  const auto log = logging::get();
  StageClock clock(options);
  const fs::path scratch = spec.scratch_dir;
  const fs::path manifest_dir = spec.manifest_dir;

  // 1 and 2. The install folder and its toolchain.
  auto resolve = [&spec] { return resolve_install_cwd(spec.manifest_dir, spec.install.install_cwd); };
  const fs::path install_dir = co_await runtime::run_blocking(std::move(resolve));
  auto detect = [&spec, &install_dir] {
    // A package manager named in the spec replaces detection; only the Node version is still
    // probed, and the other fields keep their defaults.
    if (!spec.install.package_manager)
      return detect_toolchain(install_dir);
    ToolchainInfo info;
    info.package_manager = *spec.install.package_manager;
    info.node_version = probe_node_version();
    return info;
  };
  ToolchainInfo toolchain = co_await runtime::run_blocking(std::move(detect));
  clock.done("toolchain");

  // 3. The scratch folder.
  try {
    ensure_local_scratch_dir(scratch);
  } catch (const std::exception& e) {
    throw ImportError("Couldn't create local-build scratch directory",
                      fmt::format("Failed to create `{}`: {}", scratch.string(), io_text(e)));
  }
  remove_orphaned_root_scratch(manifest_dir, scratch);

  // 4 to 6. The manifest's settings, checked before anything is written.
  const std::optional<fs::path> panda_config = check_manifest_settings(spec);
  // Not read again, but it must stay a local of this function, because its lifetime is the lock.
  // The scratch folder has to exist by now, as the lock file lies inside it. Coming after the
  // settings check, a refused manifest doesn't wait for another build.
  fs_util::UniqueFd lock = co_await lock_scratch_dir(scratch, options.lock_poll);
  clock.done("scratch_dir");

  // 7. The Node the tools will run on, before anything asks the registry
  // (a first build checks its pins there) or installs: a Node too old for
  // the bundler is refused in a moment, offline too.
  std::vector<BuildWarning> early;
  co_await preflight_node_pin(install_dir, scratch, early, options.node_provision);
  clock.done("node_pin");

  // 8. The scratch project and what it looked like when written.
  LiveBundleSpec project = spec;
  co_await write_local_scratch_files(std::move(project));
  ScratchSnapshot snapshot;
  try {
    // Taken right after writing and before any install, so it records the files as generated;
    // stage 14 compares against it.
    snapshot = capture_scratch_snapshot(scratch, spec.tailwind_mode);
  } catch (const std::exception& e) {
    throw ImportError("Couldn't snapshot scratch files for defensive re-verify", io_text(e));
  }
  // True only when a workspace build command is set, the install isn't skipped and no install
  // command is given. A spec with both commands gives false.
  const bool force_for_workspace_build =
      spec.install.workspace_build_command && !spec.install.skip_install && !spec.install.install_command;
  clock.done("scratch_project");

  // 9 to 12. The repository's install.
  co_await repository_stages(spec, install_dir, toolchain, run_install_scripts, force_for_workspace_build, options,
                             registry, early);
  clock.done("repository_install");

  // 13 and 14. The build toolchain, then generated files put back if a tool
  // changed them.
  co_await ensure_scratch_toolchain(scratch, spec.extra_packages, registry);
  clock.done("scratch_toolchain");
  // Placed after both installs, since either may have touched the files, and before vite reads its
  // config from this folder.
  verify_scratch_snapshot_or_rewrite(snapshot);

  // 15. CSS-engine code generation.
  if (spec.css_engine && panda_config && spec.css_engine->codegen) {
    const css_engines::Codegen& codegen = *spec.css_engine->codegen;
    // Only the config path is quoted for the shell, so that a folder name with a blank stays one
    // argument. Program and subcommand come from the engine's own description and go in as they
    // are.
    std::string command = fmt::format("{} {}", codegen.program, codegen.subcommand);
    if (codegen.pass_config)
      command += " --config " + node_manager::shell_quote(panda_config->string());
    co_await pass(options.before_repository_commands);
    log->info("[bundler] running CSS-engine codegen in {} ({})", install_dir.string(), command);
    co_await run_workspace_build_command(install_dir, scratch, command, registry);
    clock.done("codegen");
  }

  // 16. What the failure classification needs.
  std::set<std::string> extra_names;
  for (const auto& [name, range] : spec.extra_packages)
    extra_names.insert(name);
  auto find_root = [&manifest_dir] { return workspace::find_workspace_root(manifest_dir); };
  const std::optional<workspace::WorkspaceRoot> root = co_await runtime::run_blocking(std::move(find_root));

  // 17. The bundler.
  const fs::path vite = scratch / "node_modules/.bin/vite";
  const fs::path build_log = scratch / "build.log";
  std::string program = vite.string();
  platform::Command command = co_await node_manager::build_command_off_runtime(std::move(program), install_dir);
  command.arg("build").arg("-c").arg((scratch / "vite.config.mjs").string()).current_dir(manifest_dir);
  if (spec.emit_sourcemap)
    command.set_env("VELLUMTIDE_EMIT_SOURCEMAP", "1");
  // pnpm keeps hoisted transitive packages in this folder, where ordinary lookup from the
  // repository's sources doesn't reach them. It goes first, with an inherited value after a colon,
  // as in /repo/node_modules/.pnpm/node_modules:/opt/lib. Leaving out the inherited part would
  // drop the user's own entries.
  std::string node_path = (install_dir / "node_modules/.pnpm/node_modules").string();
  if (const char* inherited = std::getenv("NODE_PATH"); inherited != nullptr)
    node_path += std::string(":") + inherited;
  command.set_env("NODE_PATH", node_path);
  process_registry::GroupedRun run;
  const std::optional<std::chrono::steady_clock::duration> vite_timeout = options.vite_timeout;
  process_registry::RunnerOptions runner;
  // The closing line of a vite build contains this text. Once it shows up the process may stay for
  // finish_grace, 3 s by default; after that its group is ended and the run reported as
  // ended_after_finish.
  runner.capture.finished = [](std::string_view tail) { return tail.find("built in ") != std::string_view::npos; };
  runner.capture.finish_grace = options.vite_finish_grace;
  try {
    // A non-zero exit is not an exception here: it comes back in the run's status and is dealt
    // with at stage 18. Output printed before a time-out is kept too and goes into the log.
    run = co_await process_registry::output_grouped_keeping_partial(command, vite_timeout, registry, runner);
  } catch (const platform::ProcessError& e) {
    throw ImportError("Couldn't spawn vite build",
                      fmt::format("Failed to execute {}: {}. The build toolchain may have failed to install into the "
                                  "scratch directory.",
                                  vite.string(), e.what()));
  }
  // Tested before the exit status, because a run stopped by the time limit would otherwise be
  // explained as an ordinary vite failure.
  if (run.timed_out) {
    // What it printed until then shows how far the transform got; what was
    // still running tells a stalled transform from a config's server.
    std::string left_running;
    if (!run.output.left_running.empty())
      left_running = fmt::format(" Still running at the time-out: {}.", platform::describe_members(run.output.left_running));
    throw ImportError(
        "Vite build timed out",
        fmt::format("Vite build did not finish within {} and never printed its result. The child process (and "
                    "its sass-embedded grandchildren) have been terminated.{} A huge component graph transforming "
                    "into a 25+ MB bundle can spike memory past Node's default heap (~4 GB) and stall; the build log "
                    "at {} shows how far the transform got.",
                    platform::format_seconds(options.vite_timeout), left_running, build_log.string()),
        "Try raising Node's heap with `NODE_OPTIONS=--max-old-space-size=8192` (set it in your shell before "
        "launching the tray). If the bundle is genuinely huge (e.g. Excalidraw), externalising heavy deps via the "
        "YAML's `additionalModules:` reduces what vite has to inline. Inspect `<scratch>/dist/bundle.js` after a "
        "successful build to see where the bytes go.",
        write_build_log(build_log, run.output));
  }
  const platform::Output& out = run.output;
  if (out.ended_after_finish)
    log->info("[bundler] vite printed its result but was still running {} later (a config's child process, most "
              "likely); its process group was ended and the build taken",
              platform::format_seconds(options.vite_finish_grace));
  const OutputTexts texts = output_texts(out);
  const std::string log_text = build_log_text(texts.stdout_text, texts.stderr_text);
  // Written before the result is judged, so that an error can point the user to the file.
  write_build_log(build_log, out);
  clock.done("vite");

  // 18. A failed run, in words.
  std::optional<BuildWarning> star_reexport;
  // A run ended after it printed its result counts as a success, whatever its exit status says.
  if (out.status.success() || out.ended_after_finish) {
    star_reexport = build_errors::namespace_conflict_warning(log_text);
  } else {
    // Goes from the specific to the general: missing exports, then the other known failures, then
    // the generic error. The first match wins, and the last step always supplies one, so the
    // dereference below holds.
    std::optional<ImportError> error = build_errors::missing_exports(log_text, spec.aliases, scratch);
    if (!error)
      error = build_errors::classify(log_text, root, extra_names);
    if (!error)
      error = vite_failed(log_text, out, build_log);
    error->set_log_path(build_log);
    throw *error;
  }

  // 19 and 20. The emitted files and the Tailwind output check.
  const fs::path dist = scratch / "dist";
  const fs::path bundle_js = dist / "bundle.js";
  std::string js;
  try {
    // The cap is 256 shifted left by 20 bits, 268,435,456 bytes. A missing script is an error even
    // after a successful run, whereas a missing stylesheet further down is accepted.
    js = fs_util::read_file(bundle_js, kMaxBundleFileBytes);
  } catch (const std::exception& e) {
    throw ImportError("Bundle output missing",
                      fmt::format("Expected {} but Vite produced nothing: {}", bundle_js.string(), io_text(e)),
                      "Check the build log for the real error; the Vite exit was clean but the JS bundle wasn't "
                      "emitted.",
                      build_log);
  }
  std::optional<std::string> css = fs_util::read_file_or_none(dist / "bundle.css", kMaxBundleFileBytes);
  // An empty stylesheet becomes none at all, so the Tailwind check, the scans and the caller have
  // one case to handle instead of two.
  if (css && css->empty())
    css.reset();
  if (auto error = check_tailwind_output(css, spec.tailwind_mode, build_log))
    throw *error;
  clock.done("outputs");

  // 21. Whether the canvas can load it.
  std::vector<std::string> define_keys;
  for (const auto& [name, value] : spec.defines)
    define_keys.push_back(name);
  // Counted now because the vector is moved into the call below, after which its size can't be
  // relied on.
  const std::size_t define_count = define_keys.size();
  std::vector<std::string> peers = spec.peers;
  std::variant<bundle_load_check::BundleLoadReport, std::string> checked =
      co_await bundle_load_check::check_bundle(bundle_js, std::move(define_keys), std::move(peers), options.load_check);
  std::vector<BuildWarning> load_warnings;
  // A string in place of a report gives the reason the check was skipped. That only adds a
  // warning, whereas a report may be classified as an error that ends the build.
  if (const auto* report = std::get_if<bundle_load_check::BundleLoadReport>(&checked)) {
    log->info("{}", bundle_load_check::log_line(bundle_js, define_count, *report));
    auto classified = bundle_load_check::classify(*report, build_log);
    if (auto* error = std::get_if<ImportError>(&classified))
      throw *error;
    load_warnings = std::move(std::get<std::vector<BuildWarning>>(classified));
  } else {
    load_warnings.push_back(bundle_load_check::skipped_warning(std::get<std::string>(checked)));
  }
  clock.done("load_check");

  // 22. The warnings in their fixed order.
  BuiltBundle built;
  // The scans read js and css, so they must run before both are moved into the result.
  built.warnings = scan_css_warnings(js, css, spec.css_engine && spec.css_engine->runtime);
  if (auto warning = scan_skipped_public_dir(manifest_dir))
    built.warnings.push_back(std::move(*warning));
  if (auto warning = scan_external_default_imports(js, spec.peers))
    built.warnings.push_back(std::move(*warning));
  for (BuildWarning& warning : load_warnings)
    built.warnings.push_back(std::move(warning));
  if (star_reexport)
    built.warnings.push_back(std::move(*star_reexport));
  // Gathered first, during the Node check and the install, but placed last.
  for (BuildWarning& warning : early)
    built.warnings.push_back(std::move(warning));

  // 23. Every emitted file.
  auto collect = [&dist] { return collect_bundle_assets(dist); };
  try {
    // Still under the lock, which keeps other builds that take it from replacing files during the
    // read.
    built.artifacts.assets = co_await runtime::run_blocking(std::move(collect));
  } catch (const std::exception& e) {
    throw ImportError("Could not read build output", fmt::format("Failed to enumerate {}: {}", dist.string(), io_text(e)),
                      "The Vite build exited cleanly but its dist/ tree could not be read.", build_log);
  }
  built.artifacts.js = std::move(js);
  built.artifacts.css = std::move(css);
  built.artifacts.scratch_dir = scratch;
  built.artifacts.build_log = build_log;
  clock.done("scans");
  // The bundle's contents are in memory by now, so the lock can go with the frame. The scratch
  // folder and the log are returned as paths only, and a later build in the same folder may
  // overwrite what they point to.
  co_return built;
}

// Starts from default options, so vite gets 600,000 ms, that is ten minutes, and no stage hook is
// set; the gate is the one option passed through.
asio::awaitable<BuiltBundle> build_live_bundle(LiveBundleSpec spec,
                                               std::shared_ptr<process_registry::BuildProcessRegistry> registry,
                                               bool run_install_scripts, BuildGate gate) {
  BuildOptions options;
  options.before_repository_commands = std::move(gate);
  co_return co_await build_live_bundle(std::move(spec), std::move(registry), run_install_scripts, std::move(options));
}

}  // namespace vellumtide::importer::bundler
