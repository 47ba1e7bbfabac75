/*
 * Installs the build toolchain into a scratch folder with npm, or skips the install when the
 * folder already has the one its `package.json` asks for. That is decided by a marker file, a copy
 * of the `package.json` text written after a successful install, so `package.json` must be in
 * place first. Installs queue on one process-wide semaphore. A failed npm run is sorted by its
 * stderr into at most one retry, after which the error goes to the caller.
 */
#include "core/importer/scratch_toolchain.hpp"

#include "core/backend/build_records.hpp"
#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"
#include "core/importer/install_errors.hpp"
#include "core/importer/toolchain.hpp"
#include "core/importer/workspace_build.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/semaphore.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Compared as whole text: changing a range from "^7.3.6" to "^7.3.7", or just the spacing, makes
// the folder install again.
constexpr const char* kMarker = ".toolchain-pkg-json.cache";

// Held for the whole of one toolchain install: npm installs side by side
// would fight over the shared npm cache.
runtime::Semaphore& scratch_install_mutex() {
  // One permit makes it a mutex that a coroutine can hold across `co_await`, even if it resumes on
  // another thread. All scratch folders share it.
  static runtime::Semaphore mutex(1);
  return mutex;
}

// A path that does not exist counts as removed. Other failures are dropped too: the retry that
// follows then runs on what is left and reports its own error.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

ImportError install_error(const fs::path& scratch, const platform::Output& out, ScratchRetry retry,
                          const std::map<std::string, std::string>& extra_packages) {
  const OutputTexts texts = output_texts(out);
  return toolchain_install_error(scratch, out.status.code, texts.stdout_text, texts.stderr_text, retry, extra_packages);
}

// The install's output whatever its exit status; a start failure is the
// ImportError with that title.
asio::awaitable<platform::Output> run_install(platform::Command command, process_registry::RegistryHandle registry,
                                              std::string spawn_title) {
  platform::Output output;
  const process_registry::RunnerOptions runner;
  try {
    output = co_await process_registry::output_grouped(command, std::move(registry), runner);
  } catch (const platform::ProcessError& e) {
    // Thrown past the stderr checks in `install_scratch_toolchain`, so a command that could not
    // start gets no retry.
    throw ImportError(std::move(spawn_title), e.what());
  }
  co_return output;
}

// The one retry of npm's Invalid Version bug, which pnpm does not have.
asio::awaitable<platform::Output> run_scratch_pnpm_install(fs::path scratch, process_registry::RegistryHandle registry) {
  auto probe = [] { return corepack_available(); };
  const bool corepack = co_await runtime::run_blocking(std::move(probe));
  // The command line is `corepack pnpm install …` or plain `pnpm install …`, so "pnpm" has to be
  // the first argument in the corepack case.
  platform::Command command(corepack ? "corepack" : "pnpm");
  if (corepack)
    command.arg("pnpm");
  command.arg("install").arg("--prefer-offline").arg("--ignore-scripts").current_dir(scratch);
  // Corepack may otherwise ask before it downloads pnpm, and nobody is there to answer.
  command.set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0");
  std::string spawn_title = "Couldn't spawn `pnpm install` for the build toolchain";
  platform::Output output = co_await run_install(std::move(command), std::move(registry), std::move(spawn_title));
  co_return output;
}

}  // namespace

asio::awaitable<platform::Output> run_scratch_npm_install(fs::path scratch, bool prefer_online,
                                                          process_registry::RegistryHandle registry) {
  // Plain npm from PATH: the scratch project is ours, not the repository's,
  // so the repository's Node pin does not apply.
  platform::Command command("npm");
  // `--prefer-offline` takes cached registry data without checking its age; `--prefer-online`
  // makes npm revalidate it.
  command.arg("install")
      .arg(prefer_online ? "--prefer-online" : "--prefer-offline")
      .arg("--no-audit")
      .arg("--no-fund")
      .arg("--ignore-scripts")
      .current_dir(scratch);
  std::string spawn_title = "Couldn't spawn `npm install` for the build toolchain";
  platform::Output output = co_await run_install(std::move(command), std::move(registry), std::move(spawn_title));
  co_return output;
}

// Call only after a successful install: the marker vouches for whatever `package.json` holds at
// that moment. Throws when either file operation fails.
void write_toolchain_marker(const fs::path& scratch) {
  std::string package_json = fs_util::read_file(scratch / "package.json");
  fs_util::write_file(scratch / kMarker, package_json);
}

bool toolchain_matches_marker(const fs::path& scratch) {
  auto package_json = fs_util::read_file_or_none(scratch / "package.json", fs_util::kDefaultMaxFileBytes);
  return package_json && toolchain_installed_for(scratch, *package_json);
}

// Takes the text as an argument so that `write_local_scratch_files` can ask about a `package.json`
// it has not written yet. Both checks are needed: the marker outlives a deleted `node_modules`,
// and the vite binary alone says nothing about versions.
bool toolchain_installed_for(const fs::path& scratch, std::string_view package_json) {
  std::error_code ec;
  if (!fs::exists(scratch / "node_modules/.bin/vite", ec))
    return false;
  auto marker = fs_util::read_file_or_none(scratch / kMarker, fs_util::kDefaultMaxFileBytes);
  return marker && *marker == package_json;
}


namespace {

// Stage 13 once the install lock is held.
asio::awaitable<void> install_scratch_toolchain(const fs::path& scratch,
                                                const std::map<std::string, std::string>& extra_packages,
                                                const process_registry::RegistryHandle& registry) {
  const auto log = logging::get();
  // A failed marker write is only logged, since the toolchain itself is usable; the cost is
  // another install later.
  const auto mark = [&] {
    try {
      write_toolchain_marker(scratch);
    } catch (const std::exception& e) {
      log->warn("[scratch:{}] couldn't write the toolchain marker: {}", scratch.string(), e.what());
    }
  };
  platform::Output first = co_await run_scratch_npm_install(scratch, false, registry);
  if (first.status.success()) {
    mark();
    co_return;
  }
  const std::string stderr_text = text::from_utf8_lossy(first.stderr_bytes);
  platform::Output retry;
  ScratchRetry kind = ScratchRetry::NoRetry;
  // The first matching case wins, and each clears what its retry must not reuse.
  if (is_enotempty_rmdir(stderr_text)) {
    log->info("[scratch:{}] npm install hit ENOTEMPTY rmdir; wiping node_modules + lockfile and retrying once",
              scratch.string());
    remove_quietly(scratch / "node_modules");
    remove_quietly(scratch / "package-lock.json");
    retry = co_await run_scratch_npm_install(scratch, false, registry);
    kind = ScratchRetry::AfterEnotemptyWipe;
  } else if (is_npm_arborist_invalid_version(stderr_text)) {
    log->info(
        "[scratch:{}] npm install hit the rollup-native Invalid Version bug; wiping node_modules + lockfiles and "
        "retrying once with pnpm",
        scratch.string());
    remove_quietly(scratch / "node_modules");
    remove_quietly(scratch / "package-lock.json");
    remove_quietly(scratch / "pnpm-lock.yaml");
    retry = co_await run_scratch_pnpm_install(scratch, registry);
    kind = ScratchRetry::AfterPnpmRetry;
  } else if (is_etarget(stderr_text)) {
    log->info(
        "[scratch:{}] npm install hit ETARGET (stale/propagating packument); wiping lockfile and retrying once with "
        "--prefer-online",
        scratch.string());
    // `node_modules` stays here; only the lockfile and the cached registry data can hold the stale
    // versions.
    remove_quietly(scratch / "package-lock.json");
    retry = co_await run_scratch_npm_install(scratch, true, registry);
    kind = ScratchRetry::AfterEtargetRetry;
  } else {
    throw install_error(scratch, first, ScratchRetry::NoRetry, extra_packages);
  }
  // The error carries the retry's output, not the first run's. A second failure is final, even if
  // its stderr would match another case.
  if (!retry.status.success())
    throw install_error(scratch, retry, kind, extra_packages);
  mark();
}

}  // namespace

// The arguments are taken by value so that they live in the coroutine frame; the install below
// borrows them by reference while this frame waits for it.
asio::awaitable<void> ensure_scratch_toolchain(fs::path scratch, std::map<std::string, std::string> extra_packages,
                                               process_registry::RegistryHandle registry) {
  // Checked before queuing, so a build with a current toolchain does not wait for another folder's
  // install.
  if (toolchain_matches_marker(scratch))
    co_return;
  // The permit is given back when this coroutine ends, also when the install throws.
  runtime::Semaphore::Permit held = co_await scratch_install_mutex().acquire();
  // Another build may have installed this very toolchain while we waited.
  if (toolchain_matches_marker(scratch))
    co_return;
  co_await install_scratch_toolchain(scratch, extra_packages, registry);
}

}  // namespace vellumtide::importer::bundler
