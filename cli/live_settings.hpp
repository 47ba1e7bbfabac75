#pragma once
// The build settings `live register` settles before it generates a manifest:
// the authoring framework, the dependency-install settings, the Tailwind
// set-up and the CSS-in-JS engine. Each starts from the flags, asks on the
// terminal for what is missing when it may, shows the conventional files it
// finds as hints, and otherwise fails naming the flag to pass. Nothing is
// written to disk. Hints, warnings and prompts go to the terminal (standard
// error); the install intro goes to standard output.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/prompt.hpp"
#include "core/live_source/resolve_manifest.hpp"

namespace vellumtide::cli::live_settings {

// Who may be asked. `can_prompt` is the program-wide test, `non_interactive`
// the command's own flag, `stdin_terminal` whether standard input is a
// terminal (the install questions look only at the last two).
struct Prompting {
  Terminal* terminal = nullptr;
  bool can_prompt = false;
  bool non_interactive = false;
  bool stdin_terminal = false;

  // The process's terminal and tests.
  static Prompting for_process(bool non_interactive);
};

struct ResolvedTailwind {
  std::optional<std::string> mode;  // "v3" or "v4"; absent for no Tailwind
  std::vector<std::string> globals_css;
  std::optional<std::string> config;  // v3 only
  bool operator==(const ResolvedTailwind&) const = default;
};

struct ResolvedCssEngine {
  std::optional<std::string> engine;
  std::vector<std::string> imports;
  std::optional<std::string> panda_config;
  bool replace_defaults = false;
  bool operator==(const ResolvedCssEngine&) const = default;
};

struct InstallFlags {
  std::optional<std::string> install_cwd;
  std::optional<std::string> install_command;
  std::optional<std::string> package_manager;
  std::optional<std::string> workspace_build_command;
  bool skip_install = false;
  bool run_install_scripts = false;
};

struct ResolvedInstall {
  live_source::init::InstallConfig config;
  bool skip_install = false;
  bool run_install_scripts = false;
};

std::string resolve_framework(const Prompting& prompting, const std::optional<std::string>& flag);

ResolvedInstall collect_install_config(const Prompting& prompting, const std::filesystem::path& root,
                                       const InstallFlags& flags);

ResolvedTailwind resolve_tailwind(const Prompting& prompting, const std::filesystem::path& root,
                                  const std::optional<std::string>& mode, const std::vector<std::string>& css,
                                  const std::optional<std::string>& config);

ResolvedCssEngine resolve_css_engine(const Prompting& prompting, const std::filesystem::path& root,
                                     const std::optional<std::string>& engine,
                                     const std::optional<std::string>& panda_config,
                                     const std::vector<std::string>& imports, bool replace_defaults,
                                     std::string_view framework);

// The items of the engine selection for a framework, headings included.
std::vector<std::string> engine_selection_items(std::string_view framework);

// (manager, lockfile) pairs of the install folder (`root`/`install_dir`):
// "pnpm-workspace.yaml" of any kind alone, else one pair per manager in
// table order. package-lock.json is no signal.
std::vector<std::pair<std::string, std::string>> scan_lockfiles(const std::filesystem::path& root,
                                                                const std::optional<std::string>& install_dir);

}  // namespace vellumtide::cli::live_settings
