/*
 * Turns command-line flags, typed answers and files found on disk into the settings a manifest is
 * generated from. The resolvers keep no shared state: each takes a Prompting that says whether
 * questions are allowed, and returns a plain result or throws. The framework has to be settled
 * before the CSS engine, because both the engine list and the compatibility check depend on it.
 * Prompts run inside asking, which adds what was being read to a failure, and typed answers are
 * trimmed. CSS and config files found on disk are only shown as hints, while package manager
 * detection can supply a value or a default.
 */
#include "cli/live_settings.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "cli/helpers.hpp"
#include "cli/output.hpp"
#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/importer/css_config.hpp"
#include "core/importer/toolchain.hpp"
#include "core/live_source/sidecar.hpp"
#include "core/manifest/css_engines.hpp"

namespace vellumtide::cli::live_settings {
namespace fs = std::filesystem;
namespace engines = importer::css_engines;

namespace {

// Used in the errors of checked_manager, which spells out the same four names in its comparison,
// so supporting another manager means changing both.
constexpr std::string_view kManagers = "npm | pnpm | yarn | bun";

// The order decides the order of the pairs scan_lockfiles returns, and which bun file gets named:
// with bun.lockb and bun.lock both present only bun.lockb is reported, because a manager is listed
// once.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kLockfiles = {{
    {"pnpm", "pnpm-lock.yaml"},
    {"yarn", "yarn.lock"},
    {"bun", "bun.lockb"},
    {"bun", "bun.lock"},
}};

// This list and the two below only feed the "checked" text of path_hint. The search itself is done
// by the existing_... functions, so an edit here changes the message and not what is looked for.
constexpr std::array<std::string_view, 5> kGlobalsCandidates = {
    "src/index.css", "src/styles/globals.css", "src/app/globals.css", "app/globals.css", "styles/globals.css"};
constexpr std::array<std::string_view, 6> kTailwindConfigCandidates = {
    "tailwind.config.js",  "tailwind.config.ts",  "tailwind.config.mjs",
    "tailwind.config.cjs", "tailwind.config.mts", "tailwind.config.cts"};
constexpr std::array<std::string_view, 4> kPandaConfigCandidates = {"panda.config.ts", "panda.config.js",
                                                                    "panda.config.mjs", "panda.config.cjs"};

// Both tests have to agree, so the command's own flag forbids questions even where the
// program-wide test allows them. The Tailwind and CSS engine steps go by this; the install
// questions have their own condition.
bool may_prompt_build(const Prompting& p) { return !p.non_interactive && p.can_prompt; }

// The pointer is borrowed, so a terminal set in Prompting must outlive the resolver call.
Terminal& terminal_of(const Prompting& p) { return p.terminal != nullptr ? *p.terminal : process_terminal(); }

void hint(const Prompting& p, std::string_view text) { terminal_of(p).write(text); }

// Runs a prompt, its failure reported with what was being read.
template <class Fn>
auto asking(std::string_view what, Fn&& fn) {
  return context(what, std::forward<Fn>(fn));
}

// An answer of blanks comes back as an empty string, which the callers treat as no answer. The
// copy into a std::string is needed because trim yields a view into the prompt's temporary result,
// which is gone when this statement ends.
std::string typed(Terminal& terminal, std::string_view question, const std::optional<std::string>& fallback = {}) {
  return std::string(text::trim(prompt::text(terminal, question, fallback)));
}

// Informs only: whatever is found, the path still has to be typed at the question that follows. N
// is deduced so that candidate lists of different lengths can be passed.
template <std::size_t N>
void path_hint(const Prompting& p, std::string_view label, const std::vector<std::string>& found,
               const std::array<std::string_view, N>& conventional) {
  if (!found.empty()) {
    hint(p, fmt::format("  {}: found candidates: {}\n", label, text::join(found, ", ")));
  } else {
    std::vector<std::string> names(conventional.begin(), conventional.end());
    hint(p, fmt::format("  {}: no conventional path on disk (checked: {}).\n", label, text::join(names, ", ")));
  }
}

// Looks at the entry itself without following links, so a dangling symlink or a directory of that
// name counts as present. An entry that cannot be examined, for instance for lack of permission,
// counts as absent because the error code is set.
bool exists_any_kind(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

std::string lower_manager(std::string_view answer) { return text::ascii_lower(text::trim(answer)); }

// Trims and lowercases before comparing, so " PNPM " gives "pnpm". Refusing an empty answer is
// what makes the choice mandatory when several lockfiles exist and no default is offered.
std::string checked_manager(std::string_view answer) {
  std::string manager = lower_manager(answer);
  if (manager.empty())
    throw Error(fmt::format("package manager required — pick one of {}", kManagers));
  if (manager != "npm" && manager != "pnpm" && manager != "yarn" && manager != "bun")
    throw Error(fmt::format("package manager `{}` is not supported — pick one of {}", manager, kManagers));
  return manager;
}

// With root "/repo", an install folder of "packages/web" gives "/repo/packages/web"; without one
// the root itself is used.
fs::path install_folder(const fs::path& root, const std::optional<std::string>& install_dir) {
  return install_dir ? root / *install_dir : root;
}

}  // namespace

// Standard input is tested separately because can_prompt also depends on the process-wide switch
// and the environment variable, so it can be false on a real terminal.
Prompting Prompting::for_process(bool non_interactive) {
  return {.terminal = nullptr,
          .can_prompt = cli::can_prompt(),
          .non_interactive = non_interactive,
          .stdin_terminal = ::isatty(STDIN_FILENO) == 1};
}

// A flag is compared exactly, without trimming or case folding, and a wrong one is an error even
// where the question could have been asked: "React" is refused.
std::string resolve_framework(const Prompting& prompting, const std::optional<std::string>& flag) {
  if (flag) {
    if (*flag == "react" || *flag == "vue")
      return *flag;
    throw Error(fmt::format("--framework must be `react` or `vue` (got `{}`)", *flag));
  }
  if (!prompting.can_prompt)
    throw Error(
        "--framework is required (off-TTY or --non-interactive). Pass `--framework react` or `--framework vue`.");
  const std::vector<std::string> items{"react", "vue"};
  std::size_t chosen =
      asking("reading framework", [&] { return prompt::select(terminal_of(prompting), "Authoring framework", items); });
  // The prompt answers with a position, so the items double as return values and must keep the
  // spellings the flag accepts; the engine step compares against "vue" literally.
  return items[chosen];
}

std::vector<std::pair<std::string, std::string>> scan_lockfiles(const fs::path& root,
                                                                const std::optional<std::string>& install_dir) {
  const fs::path dir = install_folder(root, install_dir);
  // A workspace file settles the matter before any lockfile is looked at: with pnpm-workspace.yaml
  // next to yarn.lock the result is the single pnpm pair, so the caller sees no conflict.
  if (exists_any_kind(dir / "pnpm-workspace.yaml"))
    return {{"pnpm", "pnpm-workspace.yaml"}};
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [manager, file] : kLockfiles) {
    bool listed = std::any_of(found.begin(), found.end(), [&](const auto& pair) { return pair.first == manager; });
    if (!listed && exists_any_kind(dir / file))
      found.emplace_back(manager, file);
  }
  return found;
}

// Works either from flags alone or through the full round of questions, never a mix: one install
// flag is enough to turn all the questions off, so answers never have to be merged with flag
// values.
ResolvedInstall collect_install_config(const Prompting& prompting, const fs::path& root, const InstallFlags& flags) {
  // run_install_scripts is not counted here. It has no question of its own, so passing only that
  // flag still leads to the questions, and its value is carried through in the result.
  const bool flag_given = flags.install_cwd || flags.install_command || flags.package_manager ||
                          flags.workspace_build_command || flags.skip_install;
  ResolvedInstall result{.skip_install = flags.skip_install, .run_install_scripts = flags.run_install_scripts};
  live_source::init::InstallConfig& config = result.config;

  if (prompting.non_interactive || !prompting.stdin_terminal || flag_given) {
    // This only warns. The package manager and the skip flag are still stored in the result as
    // given.
    if (flags.install_command && (flags.package_manager || flags.skip_install))
      hint(prompting,
           "  ⚠  --install-command was supplied; --package-manager and --skip-install will be ignored at build "
           "time.\n");
    config.install_cwd = flags.install_cwd;
    config.install_command = flags.install_command;
    config.workspace_build_command = flags.workspace_build_command;
    if (flags.package_manager) {
      config.package_manager = flags.package_manager;
    } else if (!flags.install_command && !flags.skip_install) {
      // Detection is reached only when no flag says how to install, and it is given the install
      // folder rather than the root. A failure is not fatal: the manager stays unset, the error
      // chain goes into the warning, and the other settings are still returned.
      try {
        auto choice = importer::bundler::package_manager_for_manifest(install_folder(root, flags.install_cwd));
        config.package_manager = choice.manager;
        hint(prompting, fmt::format("  Using package manager '{}' ({}); wrote install.packageManager (override with "
                                    "--package-manager).\n",
                                    choice.manager, choice.reason));
      } catch (const std::exception& e) {
        hint(prompting, fmt::format("  ⚠  Ambiguous package manager ({}) — left install.packageManager unset; set "
                                    "--package-manager or edit the manifest before building.\n",
                                    format_chain(e)));
      }
    }
    return result;
  }

  Terminal& terminal = terminal_of(prompting);
  print_out(
      "\nVellumtide will run dependency install in your repo before bundling. Configure that:\n"
      "  (Enter accepts the shown default. Press ctrl-c to abort and re-run with flags.)\n");
  // Asked first because the lockfile scan further down needs to know the folder.
  std::string cwd = asking("reading install cwd", [&] {
    return typed(terminal, fmt::format("Where to run install from (relative to {})", root.string()), ".");
  });
  // Blank, "." and "./" all mean the root and leave install_cwd unset, whereas "packages/web" is
  // stored and moves the lockfile scan there.
  if (!cwd.empty() && cwd != "." && cwd != "./")
    config.install_cwd = cwd;

  std::string command = asking("reading install command", [&] {
    return typed(terminal, "Custom install command (advanced; blank uses detected package manager)");
  });
  // A custom command replaces the whole package manager part: nothing is scanned, no manager is
  // stored and the skip question is not asked, so skip_install stays false.
  if (!command.empty()) {
    config.install_command = command;
  } else {
    auto pairs = scan_lockfiles(root, config.install_cwd);
    std::string answer;
    // A single signal becomes the default: a lone yarn.lock shows "yarn.lock → yarn" and offers
    // yarn.
    if (pairs.size() == 1) {
      answer = asking("reading package manager", [&] {
        return typed(terminal, fmt::format("Package manager ({} → {})", pairs[0].second, pairs[0].first),
                     pairs[0].first);
      });
    } else if (pairs.empty()) {
      answer = asking("reading package manager", [&] {
        return typed(terminal, "Package manager (no lockfile found; defaulting to npm)", std::string("npm"));
      });
    } else {
      // With pnpm-lock.yaml and yarn.lock the choice is shown as "pnpm|yarn" and no fallback is
      // passed, so a blank answer reaches checked_manager as empty and throws instead of picking
      // one.
      std::vector<std::string> files;
      std::vector<std::string> managers;
      for (const auto& [manager, file] : pairs) {
        files.push_back(file);
        managers.push_back(manager);
      }
      hint(prompting, fmt::format("  ⚠  Multiple lockfiles present ({}). Vellumtide won't silently pick — enter one "
                                  "of {} explicitly.\n",
                                  text::join(files, ", "), text::join(managers, "|")));
      answer = asking("reading package manager", [&] {
        return typed(terminal, fmt::format("Package manager (no default; pick {})", text::join(managers, "|")));
      });
    }
    config.package_manager = checked_manager(answer);
    try {
      result.skip_install = prompt::confirm(terminal, "Skip install (you'll manage node_modules yourself)?", false);
    } catch (const std::exception&) {
      result.skip_install = false;  // an unanswered question is a No
    }
  }

  std::string build = asking("reading workspace build command", [&] {
    return typed(terminal, "Workspace build command (advanced; for monorepos that need to build siblings first)");
  });
  if (!build.empty())
    config.workspace_build_command = build;
  return result;
}

// The mode is settled first because it decides what else is needed: globals CSS for v3 and v4, a
// config path for v3 alone.
ResolvedTailwind resolve_tailwind(const Prompting& prompting, const fs::path& root,
                                  const std::optional<std::string>& mode_flag, const std::vector<std::string>& css,
                                  const std::optional<std::string>& config_flag) {
  const bool may_prompt = may_prompt_build(prompting);
  std::optional<std::string> mode;
  if (mode_flag) {
    mode = live_source::sidecar::normalise_tailwind_mode(*mode_flag);
  } else if (may_prompt) {
    const std::vector<std::string> items{"none", "v3", "v4"};
    std::size_t chosen = asking("reading tailwind mode",
                                [&] { return prompt::select(terminal_of(prompting), "Tailwind setup", items); });
    mode = items[chosen];
  }
  // Choosing "none" ends here, and so does a missing flag when prompting is off, which means no
  // Tailwind rather than an error. Any CSS or config flags are then left out of the result.
  if (!mode || (*mode != "v3" && *mode != "v4"))
    return {};

  ResolvedTailwind result{.mode = mode};
  if (!css.empty()) {
    result.globals_css = css;
  } else if (may_prompt) {
    path_hint(prompting, "Globals CSS", importer::bundler::existing_tailwind_globals(root), kGlobalsCandidates);
    std::string answer = asking("reading globals CSS path", [&] {
      return typed(terminal_of(prompting), "Globals CSS path (repo-relative)");
    });
    // The answer is kept as one path, even with a comma in it, unlike the engine imports, which
    // are split.
    if (!answer.empty())
      result.globals_css.push_back(answer);
  }
  // The list is empty here after a blank answer, or when no CSS flag was given and prompting is
  // off. Both must stop, since the mode has already been chosen.
  if (result.globals_css.empty())
    throw Error(fmt::format(
        "--tailwind {} requires at least one --tailwind-css <path>. Point at your Tailwind globals (e.g. "
        "`src/index.css`, `app/globals.css`, or a monorepo subpath like `packages/ui/styles/globals.css`); without "
        "it the build would produce a silently-broken bundle with theme tokens but no utility classes.",
        *mode));

  // For v4 this is passed over and config stays absent, even if a config flag was given.
  if (*mode == "v3") {
    if (config_flag) {
      result.config = config_flag;
    } else if (may_prompt) {
      path_hint(prompting, "tailwind.config.*", importer::bundler::existing_tailwind_config(root),
                kTailwindConfigCandidates);
      std::string answer = asking("reading tailwind.config.* path", [&] {
        return typed(terminal_of(prompting), "tailwind.config.* path (repo-relative)");
      });
      if (answer.empty())
        throw Error(
            "--tailwind v3 requires a tailwind.config.* path. Re-run with `--tailwind-config <path>` or enter the "
            "path at the prompt — the previous silent fallback to `<repo>/tailwind.config.js` was removed because "
            "it masked the real config location in monorepo subpackages.");
      result.config = answer;
    } else {
      throw Error(
          "--tailwind v3 requires --tailwind-config <path>. Pass it explicitly, or switch to `--tailwind v4` (no "
          "config file) or `--tailwind none`. The previous off-TTY behaviour silently bound to "
          "`<repo>/tailwind.config.js`, which produced working builds in conventional layouts but masked the real "
          "path in monorepo subpackages.");
    }
  }
  return result;
}

namespace {

// Any framework other than "vue" is treated as React, the same reading the compatibility check in
// resolve_css_engine uses; the two must stay in step or the prompt would offer engines that are
// then refused.
bool suits(const engines::CssEngine& row, std::string_view framework) {
  if (framework == "vue")
    return row.frameworks != engines::Frameworks::ReactOnly;
  return row.frameworks != engines::Frameworks::VueOnly;
}

constexpr std::string_view kCompileHeading = "──── Compile-time / plugin-wired ────";
constexpr std::string_view kRuntimeHeading = "──── Runtime CSS-in-JS (no extraction) ────";

// The selection's items and, for each, the engine id it stands for (none for
// "none" and the headings).
std::vector<std::pair<std::string, std::optional<std::string>>> engine_items(std::string_view framework) {
  std::vector<std::pair<std::string, std::optional<std::string>>> items{{"none", std::nullopt}};
  // Compile-time engines come first, then runtime ones, each group in the order of engine_ids.
  for (bool runtime : {false, true}) {
    std::vector<std::pair<std::string, std::optional<std::string>>> group;
    for (std::string_view id : engines::engine_ids()) {
      const engines::CssEngine* row = engines::lookup(id);
      if (row != nullptr && row->runtime == runtime && suits(*row, framework))
        group.emplace_back(std::string(row->display_name), std::string(row->id));
    }
    // Leaves out the heading as well when no engine of the group suits the framework.
    if (group.empty())
      continue;
    items.emplace_back(std::string(runtime ? kRuntimeHeading : kCompileHeading), std::nullopt);
    items.insert(items.end(), group.begin(), group.end());
  }
  return items;
}

// Blank pieces are dropped, so "a.css, ,b.css" adds "a.css" and "b.css", and an empty answer adds
// nothing.
void add_split(std::vector<std::string>& imports, std::string_view answer) {
  for (std::string_view piece : text::split(text::trim(answer), ",")) {
    std::string_view trimmed = text::trim(piece);
    if (!trimmed.empty())
      imports.emplace_back(trimmed);
  }
}

}  // namespace

std::vector<std::string> engine_selection_items(std::string_view framework) {
  std::vector<std::string> names;
  for (auto& item : engine_items(framework))
    names.push_back(std::move(item.first));
  return names;
}

// Settles the engine, then checks it against the framework, then gathers the panda config, the
// imports and the replace choice. The check comes before the later questions so that nobody types
// paths for an engine that will be refused.
ResolvedCssEngine resolve_css_engine(const Prompting& prompting, const fs::path& root,
                                     const std::optional<std::string>& engine_flag,
                                     const std::optional<std::string>& panda_flag,
                                     const std::vector<std::string>& imports_flag, bool replace_flag,
                                     std::string_view framework) {
  const bool may_prompt = may_prompt_build(prompting);
  std::optional<std::string> engine;
  if (engine_flag) {
    engine = engines::normalise_id(*engine_flag);
  } else if (may_prompt) {
    auto items = engine_items(framework);
    std::vector<std::string> names;
    for (const auto& item : items)
      names.push_back(item.first);
    std::size_t chosen =
        asking("reading css engine", [&] { return prompt::select(terminal_of(prompting), "CSS-in-JS engine", names); });
    // Headings are ordinary rows to the prompt, so picking one yields no id and ends like "none".
    // The names were copied in the order of items, which lets one index serve both.
    engine = items[chosen].second;
  }
  if (!engine)
    return {};

  const engines::CssEngine* row = engines::lookup(*engine);
  if (row == nullptr)
    throw Error(fmt::format("css engine `{}` is not supported", *engine));
  // The prompt's list is already filtered by suits, so this check matters for an engine named by
  // flag. A React-only engine with "vue" sets only to "React" and throws.
  std::optional<std::string_view> only;
  if (row->frameworks == engines::Frameworks::ReactOnly && framework == "vue")
    only = "React";
  else if (row->frameworks == engines::Frameworks::VueOnly && framework != "vue")
    only = "Vue";
  if (only)
    throw Error(fmt::format("--css-engine {} doesn't support {} projects — it only supports {}. Pick a "
                            "framework-compatible engine (vanilla-extract / linaria / macaron / panda work for both "
                            "React and Vue) or run with `--css-engine none`.",
                            *engine, framework, *only));

  ResolvedCssEngine result{.engine = engine};
  const bool panda = *engine == "panda";
  if (panda) {
    // Panda cannot go on without a config path: the flag is used as given, a blank answer throws,
    // and so does a missing flag when prompting is off.
    if (panda_flag) {
      result.panda_config = panda_flag;
    } else if (may_prompt) {
      path_hint(prompting, "panda.config.*", engines::existing_panda_config(root), kPandaConfigCandidates);
      std::string answer = asking("reading panda.config.* path", [&] {
        return typed(terminal_of(prompting), "panda.config.* path (repo-relative)");
      });
      if (answer.empty())
        throw Error(
            "--css-engine panda requires a panda.config.* path. Re-run with `--panda-config <path>` or enter the "
            "path at the prompt.");
      result.panda_config = answer;
    } else {
      throw Error(
          "--css-engine panda requires --panda-config <path> (off-TTY). Pass it explicitly, or switch to "
          "`--css-engine none` (or a different engine).");
    }
  }

  // Blank values are dropped before the emptiness tests below, so an import flag of " " counts as
  // none given.
  for (const std::string& value : imports_flag) {
    std::string_view trimmed = text::trim(value);
    if (!trimmed.empty())
      result.imports.emplace_back(trimmed);
  }

  const bool has_defaults = !row->virtual_css_modules.empty();
  // Import flags suppress the question altogether. The hint before it depends on the engine: its
  // registered modules if it has some, a note on self-discovery for a compile-time engine without
  // them, and nothing for a runtime one.
  if (may_prompt && result.imports.empty()) {
    if (has_defaults) {
      std::vector<std::string> defaults(row->virtual_css_modules.begin(), row->virtual_css_modules.end());
      hint(prompting, fmt::format("  Auto-imported by `--css-engine {}`: {} (registered as the engine's CSS glue).\n",
                                  *engine, text::join(defaults, ", ")));
    } else if (!row->runtime) {
      hint(prompting, fmt::format("  `--css-engine {}` self-discovers styles across the bundled tree (no virtual "
                                  "module). Add extra CSS files here only if you need resets / globals reachable "
                                  "from the bundle.\n",
                                  *engine));
    }
    std::string answer;
    if (panda) {
      // For panda a blank answer repeats the question; a failing prompt leaves the loop by
      // throwing. Other engines may skip it.
      while (answer.empty()) {
        answer = asking("reading css engine imports", [&] {
          return typed(terminal_of(prompting),
                       "CSS file path with Panda `@layer` directives (e.g. src/styles/index.css)");
        });
      }
    } else {
      answer = asking("reading css engine imports", [&] {
        return typed(terminal_of(prompting), "Extra CSS imports for the bundle entry (comma-separated, blank to skip)");
      });
    }
    add_split(result.imports, answer);
  }
  // The counterpart of the repeated question when nobody can be asked. It has to follow the
  // trimming of the flag values, which may have emptied the list.
  if (!may_prompt && panda && result.imports.empty())
    throw Error(
        "--css-engine panda requires at least one --css-engine-import pointing at a CSS file with Panda's `@layer` "
        "directives (off-TTY). Pass e.g. `--css-engine-import ./src/styles/index.css`.");

  if (replace_flag) {
    // The flag is taken without looking at the engine or the imports. The question is asked only
    // when there are registry defaults to replace and imports to put in their place.
    result.replace_defaults = true;
  } else if (may_prompt && has_defaults && !result.imports.empty()) {
    result.replace_defaults = asking("reading replaceDefaults flag", [&] {
      return prompt::confirm(terminal_of(prompting),
                             "Replace the registry-default imports instead of appending? (Only check if your setup "
                             "remaps the engine's standard CSS module.)",
                             false);
    });
  }
  return result;
}

}  // namespace vellumtide::cli::live_settings
