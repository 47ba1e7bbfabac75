/*
 * Decides, before any install, whether the build can run under the Node version the repository
 * asks for, and downloads that version when it can. The preflight first records a warning if the
 * repository's own files disagree, then compares the pin with the running Node. A match, or no pin
 * at all, only needs a Node that can run the bundler. A mismatch needs a version manager, a pin
 * that passes two checks, and a successful download. Each dead end throws an `ImportError` with
 * advice for the user, while the download step itself reports ordinary failures as a value.
 */
#include "core/importer/node_pin.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/blocking.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using node_manager::ProvisionFailure;
using node_manager::VersionManager;
using platform::Command;

namespace {

// Limits how much of a failed command's output is kept in the `ProvisionFailure`.
constexpr std::size_t kOutputTailBytes = 2048;
// Progress bars of a Node download stay far below this.
constexpr std::size_t kMaxProvisionOutputBytes = std::size_t{4} << 20;

// These two bounds only fill in the advice text below; the decision is made by
// `node_manager::check_pin_major`, so they have to agree with it.
constexpr std::uint64_t kMinPinMajor = 16;
constexpr std::uint64_t kMaxPinMajor = 28;

// The explanation depends on which side won: a pin that was used is defended by its source,
// otherwise `engines.node` is named as the enforced one. Without an effective version, the text
// falls back to the daemon's Node.
BuildWarning contradiction_warning(const node_manager::NodePinContradiction& c) {
  const std::string reason =
      c.pin_was_used()
          ? fmt::format("The pin is still used, because `{}` is enforced on every command the repo's own developers run",
                        c.source)
          : std::string("`engines.node` is the one the repo's own tooling enforces, so the pin is not used");
  const std::string building =
      c.effective ? fmt::format("Building with Node {}.", *c.effective) : "Building with the Node the daemon is running.";
  return BuildWarning{
      "node_pin_contradicts_engines",
      fmt::format("This repo pins Node {} in `{}`, and its `package.json` `engines.node` says `{}`, which that version "
                  "does not satisfy. One of the two files is out of date. {}. {} If the pin is the correct one, widen "
                  "`engines.node`; if it is stale, delete it.",
                  c.pin, c.source, c.range, reason, building)};
}

// Builds the command that is really run; `provision_command_name` holds the text shown for it, so
// a change to one usually needs the same change in the other.
Command provision_command(VersionManager manager, const std::string& version) {
  switch (manager) {
    case VersionManager::Fnm:
      return Command("fnm").arg("install").arg(version);
    case VersionManager::Volta:
      // `volta run` fetches the requested version when it is missing, so running `node --version`
      // under it is enough to trigger the download.
      return Command("volta").arg("run").arg("--node").arg(version).arg("--").arg("node").arg("--version");
    case VersionManager::Nvm:
      break;
  }
  // nvm is a shell function and not a program, so bash has to load `nvm.sh` first. `set -e` stops
  // the script if that fails, and the quoting keeps the version a single shell word.
  return Command("bash").arg("-lc").arg(
      "set -e; export NVM_DIR=\"${NVM_DIR:-$HOME/.nvm}\"; . \"$NVM_DIR/nvm.sh\" >/dev/null; nvm install " +
      node_manager::shell_quote(version));
}

// The seconds of a time-out as "300": whole seconds unless shorter than one.
std::string seconds_text(std::chrono::milliseconds timeout) {
  // Only exact multiples of 1000 are divided here, so 300000 gives "300"; a value such as 250 is
  // left to `format_seconds`.
  if (timeout.count() % 1000 == 0)
    return std::to_string(timeout.count() / 1000);
  std::string text = platform::format_seconds(timeout);
  text.pop_back();  // the "s" the message writes itself
  return text;
}

// Covers both a pin about to be installed and a pin the running Node already fits.
// `check_pin_runs_vite` yields the objection text, or nothing when the version will do.
void throw_if_too_old_for_the_bundler(const std::string& version, const std::string& source) {
  if (auto objection = node_manager::check_pin_runs_vite(version))
    throw ImportError("Node version too old for the bundler", fmt::format("{}.\n\nSource: {}", *objection, source),
                      fmt::format("Raise the pin in `{}` to Node 20.19+ or 22.12+. The repo's own build may well be "
                                  "fine on {}, but Vellumtide's bundler runs under the same pinned Node and cannot be.",
                                  source, version));
}

void throw_if_running_node_too_old(const std::string& version) {
  const auto objection = node_manager::check_pin_runs_vite(version);
  if (!objection)
    return;
  // The location only enriches the message. If the lookup throws, this fallback stays and the user
  // still gets the error about the version.
  std::string where = "on PATH";
  try {
    where = platform::resolve_program(Command("node")).string();
  } catch (const std::exception&) {
  }
  throw ImportError(
      "Node version too old for the bundler",
      fmt::format("{}. Nothing in the repository pins a Node, so the build runs on the first `node` on PATH: Node {} "
                  "at {}.",
                  *objection, version, where),
      fmt::format("Put a Node 20.19+ or 22.12+ first on PATH: `sudo npm install -g node@22` installs one from the "
                  "npm registry (Debian's own packages stop at Node 18), or use a version manager (fnm, volta or nvm). "
                  "Or pin it for this repository in `.nvmrc` (`22`) and the build installs it through the manager."));
}

}  // namespace

// Returns at most `max_bytes` from the end of the text, and fewer when the cut would fall inside a
// character.
std::string utf8_tail(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return std::string(text);
  std::size_t cut = text.size() - max_bytes;
  // Bytes of the form 10xxxxxx continue a character, so the cut moves forward past them. For "aé"
  // (61 C3 A9) and a limit of 1, the cut moves from 2 to 3 and the result is empty; a limit of 2
  // keeps "é".
  while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    ++cut;
  return std::string(text.substr(cut));
}

// For fnm with a limit of 300000 ms it reads "`fnm install 22.12.0` timed out after 300s
// downloading Node 22.12.0".
std::string provision_timed_out_message(std::string_view name, std::chrono::milliseconds timeout,
                                        std::string_view version) {
  return fmt::format("`{}` timed out after {}s downloading Node {}", name, seconds_text(timeout), version);
}

// Text for messages only, never executed. For nvm it shows what a user would type, not the bash
// wrapper.
std::string provision_command_name(VersionManager manager, std::string_view version) {
  switch (manager) {
    case VersionManager::Fnm:
      return fmt::format("fnm install {}", version);
    case VersionManager::Volta:
      return fmt::format("volta run --node {} -- node --version", version);
    case VersionManager::Nvm:
      break;
  }
  return fmt::format("nvm install {}", version);
}

// An empty result means success. Time-outs, start failures and non-zero exits come back as a
// `ProvisionFailure`, so the caller can write a log before it throws. `version` is taken by value
// because the coroutine still needs it after suspending.
asio::awaitable<std::optional<ProvisionFailure>> ensure_pinned_node(VersionManager manager, std::string version,
                                                                    NodeProvisionTimings timings) {
  const std::string name = provision_command_name(manager, version);
  Command command = provision_command(manager, version);
  // With no input attached, a manager that prompts reads end of file and does not wait for an
  // answer until the time-out.
  command.stdin_mode = platform::Stdio::Null;
  process_registry::RunnerOptions options;
  options.capture.max_bytes_per_stream = kMaxProvisionOutputBytes;
  options.capture.kill_grace = timings.kill_grace;
  platform::Output out;
  try {
    // Its own group, so a time-out ends the download it started; listed in
    // no registry.
    out = co_await process_registry::output_grouped_with_timeout(command, timings.timeout, nullptr, options);
  } catch (const platform::ProcessError& e) {
    if (e.kind() == platform::ProcessError::Kind::TimedOut)
      co_return ProvisionFailure{provision_timed_out_message(name, timings.timeout, version), ""};
    co_return ProvisionFailure{fmt::format("couldn't spawn `{}`: {}", name, e.what()), ""};
  }
  if (out.status.success())
    co_return std::nullopt;
  // Standard error is appended last, so the tail favours it: standard output appears only if
  // standard error is shorter than the limit.
  const std::string both = text::from_utf8_lossy(out.stdout_bytes) + text::from_utf8_lossy(out.stderr_bytes);
  co_return ProvisionFailure{fmt::format("`{}` exited with {}", name, platform::format_exit_status(out.status)),
                             utf8_tail(both, kOutputTailBytes)};
}

// The caller must keep `early_warnings` alive until the coroutine finishes. The paths are copied
// into its frame, which is why the lambdas below can capture `install_dir` by reference while each
// one is awaited.
asio::awaitable<void> preflight_node_pin(fs::path install_dir, fs::path scratch_dir,
                                         std::vector<BuildWarning>& early_warnings, NodeProvisionTimings timings) {
  // The pin readers ask `node --version` and the manager probe runs
  // `--version` programs: off the runtime's threads.
  auto contradiction_work = [&install_dir] { return node_manager::node_pin_contradiction(install_dir); };
  // Recorded before any check that can throw, so the warning is already in the caller's list if
  // the preflight then fails.
  if (auto contradiction = co_await runtime::run_blocking(std::move(contradiction_work)))
    early_warnings.push_back(contradiction_warning(*contradiction));

  auto mismatch_work = [&install_dir] { return node_manager::detect_node_version_mismatch(install_dir); };
  const auto mismatch = co_await runtime::run_blocking(std::move(mismatch_work));
  // No mismatch covers two cases: the running Node fits the pin, or there is no pin. They are told
  // apart here because the error must name either the pin's file or the Node on PATH.
  if (!mismatch) {
    // A pin the running Node fits (Debian 12's Node 18 and `.nvmrc` 18) has
    // the bundler run under that Node, which cannot be: said before any
    // install. The running version, with the source of the pin it fits.
    auto fitting_work = [&install_dir]() -> std::optional<node_manager::NodePin> {
      auto running = node_manager::current_node_version();
      // Without a running version there is nothing to judge. The check further down finds none
      // either, and the preflight ends without an error.
      if (!running)
        return std::nullopt;
      auto pin = node_manager::effective_node_pin(install_dir, running);
      if (!pin)
        return std::nullopt;
      return node_manager::NodePin{*running, pin->source};
    };
    if (auto fitting = co_await runtime::run_blocking(std::move(fitting_work))) {
      throw_if_too_old_for_the_bundler(fitting->pin, fitting->source);
      co_return;
    }
    // Nothing pins a Node: the bundler runs on the one found first on PATH,
    // which must be able to run it, or the build fails late with an error
    // that never names Node.
    auto running_work = [] { return node_manager::current_node_version(); };
    if (auto running = co_await runtime::run_blocking(std::move(running_work)))
      throw_if_running_node_too_old(*running);
    co_return;
  }
  // These refer into `mismatch`, a local of the coroutine, so they stay valid across the awaits
  // below.
  const std::string& required = mismatch->pin;
  const std::string& source = mismatch->source;

  auto manager_work = [] { return node_manager::detected(); };
  const auto manager = co_await runtime::run_blocking(std::move(manager_work));
  // No manager means no way to fetch the version, so the build stops here and does not go on with
  // a Node the repository rejects.
  if (!manager)
    throw ImportError(
        "Node version mismatch (pre-install check)",
        fmt::format("Repo requires Node {}; daemon is running Node {}.\n\nSource: {}", required, mismatch->current,
                    source),
        fmt::format("Install a Node version manager (fnm, volta, or nvm) and Vellumtide will download Node {} "
                    "automatically on the next build \u2014 no manual install or tray restart needed. If the pin is "
                    "over-strict for your use (your repo works fine on the daemon's version), edit `{}` to a looser "
                    "range. (If you already have fnm/volta/nvm installed, the daemon couldn't find it \u2014 make sure "
                    "the binary is on PATH or, for nvm, that `~/.nvm/nvm.sh` exists.)",
                    required, source));
  const std::string_view manager_name = node_manager::name(*manager);

  try {
    // Both checks on the pin come before the download, so a version that would be refused costs no
    // time on the network.
    node_manager::check_pin_major(required);
  } catch (const Error& e) {
    throw ImportError("Unsupported Node version pin", fmt::format("{}.\n\nSource: {}", e.what(), source),
                      fmt::format("Edit `{}` to a Node major between {} and {}, or install Node {} manually (`{} "
                                  "install {}`) and restart the tray.",
                                  source, kMinPinMajor, kMaxPinMajor, required, manager_name, required));
  }
  throw_if_too_old_for_the_bundler(required, source);

  logging::get()->info(
      "Node pin mismatch ({} vs daemon's {} \u2014 source: {}); installing Node {} via `{}`, then routing every "
      "subprocess through it for this build.",
      required, mismatch->current, source, required, manager_name);
  auto failure = co_await ensure_pinned_node(*manager, required, timings);
  // Success returns nothing: the version is now installed, but this function does not switch any
  // command over to it.
  if (!failure)
    co_return;
  // The log is written before the throw because the error carries its path, which leads the user
  // to the captured output.
  auto log_path = node_manager::write_node_provision_log(scratch_dir, manager_name, required, *failure);
  throw ImportError(
      fmt::format("Couldn't install Node {} via {}", required, manager_name),
      fmt::format("{}\n\nThe repo pins Node {} ({}); the daemon is running Node {}.", failure->message, required,
                  source, mismatch->current),
      fmt::format("Run `{} install {}` manually to see the full error (network problem? registry mirror?), or edit "
                  "`{}` if the pin is over-strict for your use.",
                  manager_name, required, source),
      log_path);
}

}  // namespace vellumtide::importer::bundler
