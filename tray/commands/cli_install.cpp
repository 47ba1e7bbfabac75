/*
 * Reports, makes and removes the symbolic link to the bundled command-line program. Install and
 * uninstall check the paths first, then hand a fixed argument list to the elevated runner and turn
 * any outcome but success into an error. Their answer comes from reading the link again, so it
 * shows what is on the disk rather than what the runner was asked to do.
 */
#include "tray/commands/cli_install.hpp"

#include <cstdlib>
#include <system_error>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/platform/elevated.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;

// The link is made by a fixed script; the paths reach it as its positional
// arguments ($1 the link, $2 the source), never as shell text.
constexpr std::string_view kCliLinkScript = R"sh(mkdir -p -- "$(dirname -- "$1")" && ln -sfn -- "$2" "$1")sh";

// The conversion can lose bytes, so its result serves messages, JSON and the apostrophe check; the
// runner gets `native()`, which keeps the path exact.
std::string cli_path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

std::optional<fs::path> cli_stored_target(const fs::path& link) {
  std::error_code error;
  // This fails alike for a missing path and for one that is not a link, such as a regular file. A
  // link whose target is gone still gives its stored path.
  fs::path target = fs::read_symlink(link, error);
  if (error)
    return std::nullopt;
  return target;
}

CliInstallStatus cli_link_status(const fs::path& link, const std::optional<fs::path>& source) {
  CliInstallStatus status{cli_path_text(link), std::nullopt, false, std::nullopt};
  if (source)
    status.source_path = cli_path_text(*source);
  const auto target = cli_stored_target(link);
  if (!target)
    return status;
  // Without a bundled source there is nothing to compare with, so an existing link is then
  // reported as `other_target`.
  if (source && same_path(*target, *source))
    status.installed = true;
  else
    status.other_target = cli_path_text(*target);
  return status;
}

// "Install cancelled." / "Install failed: …" by the runner's outcome; none
// when it succeeded.
std::optional<std::string> cli_runner_rejection(const platform::ElevatedOutcome& outcome, std::string_view verb) {
  if (std::holds_alternative<platform::ElevatedOk>(outcome))
    return std::nullopt;
  if (std::holds_alternative<platform::ElevatedCancelled>(outcome))
    return fmt::format("{} cancelled.", verb);
  if (auto* failed = std::get_if<platform::ElevatedFailed>(&outcome))
    return fmt::format("{} failed: {}", verb, failed->message);
  // `std::get` throws for any alternative but `ElevatedCouldntRun`, so a new outcome needs its own
  // branch above.
  return fmt::format("Couldn't run {}: {}", platform::elevated_program(),
                     std::get<platform::ElevatedCouldntRun>(outcome).error);
}

}  // namespace

fs::path cli_link_path() {
#if VELLUMTIDE_TRAY_TEST_HOOKS
  if (const char* hooked = std::getenv("VELLUMTIDE_TEST_CLI_LINK_PATH"); hooked != nullptr && *hooked != '\0')
    return hooked;
#endif
  return fs::path(kCliLinkPath);
}

std::optional<fs::path> resolve_cli_source(const shell::AppHandle& app) {
  const fs::path resources = app.resource_dir();
  // An empty directory would leave the relative path `vellumtide`, which would be looked up in the
  // working directory.
  if (resources.empty())
    return std::nullopt;
  fs::path source = resources / "vellumtide";
  std::error_code error;
  if (!fs::is_regular_file(fs::status(source, error)))
    return std::nullopt;
  return source;
}

CliInstallStatus cli_install_status(const shell::AppHandle& app) {
  return cli_link_status(cli_link_path(), resolve_cli_source(app));
}

boost::asio::awaitable<json::OrderedJson> cli_install_status(const shell::AppHandle& app, const json::Json& args) {
  (void)args;
  co_return to_json(cli_install_status(app));
}

boost::asio::awaitable<json::OrderedJson> install_cli(const shell::AppHandle& app, const json::Json& args) {
  (void)args;
  const fs::path link = cli_link_path();
  const auto source = resolve_cli_source(app);
  if (!source)
    throw Error(
        "Bundled CLI not found — build the app with the command-line program so that its resources hold "
        "`vellumtide`.");
  const std::string source_text = cli_path_text(*source);
  const std::string link_text = cli_path_text(link);
  // The paths never reach a shell as text; the check and its message stay
  // for the page, which knows them.
  if (text::contains(source_text, "'") || text::contains(link_text, "'"))
    throw Error("Install path contains an apostrophe — refusing to run escalated shell.");
  // The word after the script becomes `$0`, which puts the link in `$1` and the source in `$2`;
  // without that `sh` both would shift by one. In the script, `-n` makes `ln` replace a link to a
  // directory instead of writing inside that directory.
  std::vector<std::string> argv = {"/bin/sh", "-c", std::string(kCliLinkScript), "sh", link.native(), source->native()};
  auto outcome = co_await platform::run_elevated(std::move(argv));
  if (auto refused = cli_runner_rejection(outcome, "Install"))
    throw Error(*refused);
  co_return to_json(cli_install_status(app));
}

boost::asio::awaitable<json::OrderedJson> uninstall_cli(const shell::AppHandle& app, const json::Json& args) {
  (void)args;
  const fs::path link = cli_link_path();
  const auto target = cli_stored_target(link);
  const auto source = resolve_cli_source(app);
  // Answers with the present status and no prompt, also when the path holds something other than a
  // link.
  if (!target || !source)
    co_return to_json(cli_link_status(link, source));  // nothing of ours to remove
  // Compared before the runner starts, so a link to another program is refused without a prompt.
  if (!same_path(*target, *source))
    throw Error(fmt::format("Refusing to remove — {} points somewhere else: {}", cli_path_text(link),
                            cli_path_text(*target)));
  // `rm` takes away the link itself, not the program it points at, and `-f` accepts a link that
  // has already gone.
  std::vector<std::string> argv = {"/bin/rm", "-f", "--", link.native()};
  auto outcome = co_await platform::run_elevated(std::move(argv));
  if (auto refused = cli_runner_rejection(outcome, "Uninstall"))
    throw Error(*refused);
  co_return to_json(cli_install_status(app));
}

}  // namespace vellumtide::tray::commands
