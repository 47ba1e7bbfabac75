/*
 * Runs a workspace's build command through the shell and turns a failed start or a failed run into
 * an ImportError that carries a log path where the log could be written. The command runs in the
 * install directory with that directory's node_modules/.bin ahead of the inherited PATH. A run
 * that exits unsuccessfully is decoded and logged first, then matched against one known pnpm
 * failure, and gets the general error only when that doesn't match. The other functions are text,
 * PATH and log helpers that keep no state between calls.
 */
#include "core/importer/workspace_build.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/base/file_write.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/importer/install_errors.hpp"
#include "core/node/node_manager.hpp"

namespace vellumtide::importer::bundler {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Must stay in lower case: they are searched for in output that has already been lower-cased.
constexpr std::string_view kMissingTools[] = {"tsc:", "next:", "react-router:", "vite:", "rollup:", "webpack:"};

std::string head_lines(std::string_view text, std::size_t count) {
  return std::string(text::trim_end(output_head(text, count)));
}

}  // namespace

// A blank stream is dropped, so the other comes back untrimmed and with no newline added; when
// both are blank the result is stdout as it stands. "a" and "b" give "a", a newline, then "b".
std::string combined_output(std::string_view stdout_text, std::string_view stderr_text) {
  if (text::trim(stderr_text).empty())
    return std::string(stdout_text);
  if (text::trim(stdout_text).empty())
    return std::string(stderr_text);
  return fmt::format("{}\n{}", stdout_text, stderr_text);
}

OutputTexts output_texts(const platform::Output& out) {
  // The third member starts empty because it is built from the two decoded texts, which exist only
  // after this line.
  OutputTexts t{text::from_utf8_lossy(out.stdout_bytes), text::from_utf8_lossy(out.stderr_bytes), {}};
  t.combined = combined_output(t.stdout_text, t.stderr_text);
  return t;
}

std::string escape_debug(std::string_view input) {
  std::string out = "\"";
  for (char c : input) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

std::string workspace_build_path_with_node_modules_bin(const fs::path& dir,
                                                       const std::optional<std::string>& current_path) {
  const std::string bin = (dir / "node_modules" / ".bin").string();
  // PATH has no way to quote its separator, so a folder with a colon would be read as two wrong
  // entries. An unset PATH gives an empty string here.
  if (bin.find(':') != std::string::npos)
    return current_path.value_or("");
  // The entries are views into bin and current_path, so both must live until the join. For /repo
  // and "/usr/bin:/bin" the result is "/repo/node_modules/.bin:/usr/bin:/bin"; with no PATH it is
  // the first entry alone.
  std::vector<std::string_view> entries{bin};
  if (current_path) {
    auto rest = text::split(*current_path, ":");
    entries.insert(entries.end(), rest.begin(), rest.end());
  }
  return text::join(entries, ":");
}

std::string workspace_build_path_with_node_modules_bin(const fs::path& dir) {
  const char* path = std::getenv("PATH");
  return workspace_build_path_with_node_modules_bin(dir, path ? std::optional<std::string>(path) : std::nullopt);
}

// Logging is best effort: a folder or file that can't be written gives no path instead of an
// exception, so the build's own error is still the one reported.
std::optional<fs::path> write_workspace_build_log(const fs::path& log_folder, const fs::path& install_dir,
                                                  std::string_view command, std::string_view stdout_text,
                                                  std::string_view stderr_text) {
  std::error_code ec;
  fs::create_directories(log_folder, ec);
  if (ec)
    return std::nullopt;
  const fs::path path = log_folder / "workspace-build.log";
  try {
    fs_util::write_file(path, fmt::format("=== workspace build command ===\n{}\n=== cwd ===\n{}\n\n=== stdout "
                                          "===\n{}\n=== stderr ===\n{}",
                                          command, install_dir.string(), stdout_text, stderr_text));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return path;
}

// Needs two signs in the same output: pnpm's message about missing node_modules and a listed tool
// the shell couldn't find. Either one alone gives none, and the caller then falls back to its
// general error.
std::optional<ImportError> classify_workspace_build_error(std::string_view command, const fs::path& install_dir,
                                                          std::optional<int> exit_code, std::string_view output) {
  const std::string lower = text::ascii_lower(output);
  if (!text::contains(lower, "local package.json exists, but node_modules missing"))
    return std::nullopt;
  bool missing_tool = false;
  for (std::string_view tool : kMissingTools)
    missing_tool = missing_tool || text::contains(lower, fmt::format("command not found: {}", tool));
  if (!missing_tool)
    return std::nullopt;
  return ImportError(
      "Workspace subpackages aren't fully installed",
      fmt::format("`{}` exited {} from `{}`. pnpm reports `Local package.json exists, but node_modules missing` for "
                  "one or more subpackages, and the build script then failed because a tool from those subpackages' "
                  "devDependencies isn't on PATH. The daemon's install ran at the workspace root, but per-subpackage "
                  "`node_modules` are stale or never populated.\n\n{}",
                  command, platform::format_exit_code(exit_code), install_dir.string(), head_lines(output, 10)),
      "Two ways to fix:\n1. Remove `<repo>/node_modules` (and any subpackage `node_modules`) and re-touch the entry "
      "\u2014 the daemon will reinstall cleanly.\n2. Register the repository again with `vellumtide live "
      "register --run-install-scripts` so postinstall hooks run; many monorepos rely on a postinstall to link subpackage "
      "bins.\nIf neither helps, the workspace-build command itself probably needs a tighter filter (e.g. `pnpm "
      "--filter '...^@<your-pkg>' build` instead of `pnpm -r build`) so it doesn't try to build app packages whose "
      "deps aren't installed.");
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended, when objects a caller passed by reference could be gone.
asio::awaitable<platform::Output> run_workspace_build_command(fs::path install_dir, fs::path log_folder,
                                                              std::string command,
                                                              process_registry::RegistryHandle registry) {
  platform::Command shell = co_await node_manager::build_sh_command_off_runtime(command, install_dir);
  // Corepack would otherwise ask before it downloads a package manager, and an unattended build
  // has nobody to answer.
  shell.current_dir(install_dir)
      .set_env("COREPACK_ENABLE_DOWNLOAD_PROMPT", "0")
      .set_env("PATH", workspace_build_path_with_node_modules_bin(install_dir));

  platform::Output out;
  try {
    out = co_await process_registry::output_grouped(shell, std::move(registry));
  } catch (const platform::ProcessError& e) {
    // There is no output to log here, so the failure text fills the stderr section and is also the
    // error's detail. The command is shown quoted: echo "a" appears as sh -c "echo \"a\"".
    std::string detail = fmt::format("`sh -c {}`: {}", escape_debug(command), e.what());
    auto log = write_workspace_build_log(log_folder, install_dir, command, "", detail);
    throw ImportError("Workspace build command failed to spawn", detail, std::nullopt, log);
  }
  if (out.status.success())
    co_return out;

  const std::string stdout_text = text::from_utf8_lossy(out.stdout_bytes);
  const std::string stderr_text = text::from_utf8_lossy(out.stderr_bytes);
  // Written before the failure is classified, so that both errors below can carry its path.
  auto log = write_workspace_build_log(log_folder, install_dir, command, stdout_text, stderr_text);
  const std::optional<int> exit_code = out.status.code;
  // Both streams are searched together because the two signs may be split between them.
  if (auto known = classify_workspace_build_error(command, install_dir, exit_code,
                                                  combined_output(stdout_text, stderr_text))) {
    known->set_log_path(log);
    throw *known;
  }
  // The general error quotes one stream only: stderr, or stdout when stderr is blank.
  const std::string_view source = text::trim(stderr_text).empty() ? std::string_view(stdout_text)
                                                                  : std::string_view(stderr_text);
  throw ImportError(
      "Workspace build command failed",
      fmt::format("`{}` exited {} from `{}`\n\n{}", command, platform::format_exit_code(exit_code),
                  install_dir.string(), head_lines(source, 8)),
      "The post-install workspace build step failed. Run the same command yourself from the install cwd to reproduce "
      "\u2014 most failures here come from a sibling package's own build script, not from the daemon's plumbing. The "
      "full stdout + stderr lives at the log path printed below.",
      log);
}

}  // namespace vellumtide::importer::bundler
