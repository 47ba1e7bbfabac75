// `live register` and the hidden `import`: settle the workspace, the
// repository root and the manifest source, register through the core
// `init_live`, then offer the .gitignore entry and wait or print guidance.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cli/dispatch.hpp"
#include "cli/helpers.hpp"
#include "cli/local_commands.hpp"
#include "cli/live_settings.hpp"
#include "cli/output.hpp"
#include "cli/prompt.hpp"
#include "cli/waits/live_build_wait.hpp"
#include "cli/waits/run_poll.hpp"
#include "core/base/error.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/live_source/init_live.hpp"
#include "core/node/node_manager.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/settings.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using convex_client::WorkspaceSummary;
namespace {

constexpr std::string_view kSidecarFolder = ".vellumtide";
// Limit for both reads of .gitignore in offer_gitignore_entry, 4 * 1024 * 1024 = 4194304 bytes. A
// file that cannot be read within it is left unchanged.
constexpr std::size_t kMaxGitignoreBytes = 4 * 1024 * 1024;

using live_source::init::absolutise_against_root;

// Native paths are byte strings and need not be valid UTF-8. The result is meant as text for
// manifests and messages; for a name that does not decode it can differ from the real path.
std::string path_text(const fs::path& path) { return text::from_utf8_lossy(path.native()); }

std::vector<std::string> path_texts(const std::vector<Path>& paths) {
  std::vector<std::string> texts;
  for (const Path& path : paths)
    texts.push_back(path_text(path));
  return texts;
}

std::optional<std::string> optional_text(const std::optional<Path>& path) {
  if (!path)
    return std::nullopt;
  return path_text(*path);
}

std::string slugs_of(const std::vector<WorkspaceSummary>& workspaces) {
  std::vector<std::string> slugs;
  for (const WorkspaceSummary& workspace : workspaces)
    slugs.push_back(workspace.slug);
  return text::join(slugs, ", ");
}

// Settles the workspace in a fixed order: the flag, then a sole workspace, then a question on the
// terminal, and otherwise an error listing the slugs. The list is taken by value so that the
// chosen element can be moved out of it.
WorkspaceSummary choose_workspace(std::vector<WorkspaceSummary> workspaces, const std::optional<std::string>& wanted) {
  if (workspaces.empty())
    throw Error("No workspaces found. Create one in the browser first, then rerun this command.");
  if (wanted) {
    // Id and slug are both accepted and the first hit wins. A value that matches nothing is an
    // error even with a single workspace, so a typo does not register somewhere unintended.
    for (WorkspaceSummary& workspace : workspaces) {
      if (workspace.id == *wanted || workspace.slug == *wanted)
        return std::move(workspace);
    }
    throw Error(fmt::format("Workspace '{}' not found. Available: {}", *wanted, slugs_of(workspaces)));
  }
  if (workspaces.size() == 1) {
    print_err(fmt::format("→ using workspace `{}` (only one)\n", workspaces.front().slug));
    return std::move(workspaces.front());
  }
  if (can_prompt()) {
    std::vector<std::string> items;
    for (const WorkspaceSummary& workspace : workspaces)
      items.push_back(fmt::format("{} ({})", workspace.name, workspace.slug));
    // The result is an index into items, which was filled in the order of workspaces, so it picks
    // the matching element there.
    std::size_t chosen = prompt::select(process_terminal(), "Pick a workspace", items);
    return std::move(workspaces.at(chosen));
  }
  throw Error(fmt::format(
      "--workspace is required when you belong to multiple workspaces (off-TTY or --non-interactive). Available: {}",
      slugs_of(workspaces)));
}

fs::path settle_repo_root(const std::optional<Path>& flag) {
  fs::path cwd = context("resolving current directory", [] { return fs::current_path(); });
  fs::path raw;
  if (flag) {
    raw = *flag;
  } else if (can_prompt()) {
    // The current directory is offered as the default. An answer that trims to nothing also works:
    // joined to cwd below, an empty path resolves to cwd itself.
    raw = context("reading repo root", [&] {
      return std::string(text::trim(prompt::text(process_terminal(), "Repo root", cwd.string())));
    });
  } else {
    throw Error(
        "--repo-root is required (off-TTY or --non-interactive). Pass `--repo-root <path>` — for the current "
        "directory use `--repo-root .`.");
  }
  // Joining to cwd leaves an absolute path alone and anchors a relative one: from /srv/web,
  // `../app` becomes /srv/app. canonical also resolves symlinks and throws when the path does not
  // exist, so later steps work with one spelling of an existing path.
  fs::path root = context(fmt::format("resolving --repo-root `{}`", raw.string()),
                          [&] { return fs::canonical(cwd / raw); });
  std::error_code ec;
  if (!fs::is_directory(root, ec))
    throw Error(fmt::format("--repo-root `{}` is not a directory", root.string()));
  // One of these marks is enough. The .git test accepts any kind of file, since in a linked
  // worktree or a submodule .git is a regular file and not a directory. A root with none of them
  // gets a warning only, and the registration goes on.
  const bool looks_like_root = fs::exists(fs::symlink_status(root / ".git", ec)) ||
                               fs::is_regular_file(root / "package.json", ec) ||
                               fs::is_regular_file(root / "Cargo.toml", ec) ||
                               fs::is_regular_file(root / "pnpm-workspace.yaml", ec);
  if (!looks_like_root)
    print_err(fmt::format("⚠  {} doesn't look like a repo root (no .git or package.json). Continuing anyway.\n",
                          root.string()));
  return root;
}

// Lets cmd_import refuse these flags next to `--manifest` instead of dropping them, because an
// ExistingManifest source carries only a path and none of their values would reach init_live. A
// list option counts as given once it holds an element.
bool any_build_flag(const LiveRegisterArgs& a) {
  return a.entry || a.framework || a.frame_component || a.frame_install || a.tailwind || a.css_engine ||
         a.panda_config || !a.scss_shared.empty() || !a.scss_load_paths.empty() || a.install_cwd ||
         a.install_command || a.package_manager || a.skip_install ||
         a.workspace_build_command || a.unocss_config || !a.aliases.empty() || !a.resolve_conditions.empty() ||
         !a.tailwind_css.empty() || a.tailwind_config || !a.css_engine_imports.empty() ||
         !a.unocss_globals_css.empty() || !a.unocss_presets.empty() || !a.defines.empty();
}

// On a terminal, a repository pinning another Node than the one running is
// offered the pinned version through the detected version manager.
void check_node_pin(const fs::path& install_dir) {
  std::optional<std::string> current = node_manager::current_node_version();
  std::optional<node_manager::NodePin> pin = node_manager::effective_node_pin(install_dir, current);
  // Returns silently when there is no pin, when no running Node version is known, or when the two
  // match. The same goes below when no version manager is detected, as there is then nothing to
  // offer.
  if (!pin || !current || node_manager::node_versions_match(pin->pin, *current))
    return;
  std::optional<node_manager::VersionManager> manager = node_manager::detected();
  if (!manager)
    return;
  const std::string_view manager_name = node_manager::name(*manager);
  // A prompt that throws counts as a no, and a no ends the command with an error. generate_source
  // runs before init_live, so at this point no design system has been registered.
  bool yes = false;
  try {
    yes = prompt::confirm(process_terminal(),
                          fmt::format("This repo pins Node {} ({}); you're running Node {}. Download Node {} via {} "
                                      "so builds match the pin?",
                                      pin->pin, pin->source, *current, pin->pin, manager_name),
                          true);
  } catch (const std::exception&) {
    yes = false;
  }
  if (!yes)
    throw Error(fmt::format("Import cancelled: the build needs Node {} ({}). Install it yourself (`{} install {}`), "
                            "or loosen the pin in `{}`, then re-run `vellumtide live register`.",
                            pin->pin, pin->source, manager_name, pin->pin, pin->source));
}

live_source::init::GenerateManifest generate_source(const LiveRegisterArgs& args, const fs::path& root) {
  // Checked before the build questions, so a missing `--entry` fails at once and not after a
  // series of answers.
  if (!args.entry)
    throw Error("--entry is required (or pass --manifest <path> to register an existing vellumtide.yaml)");
  auto prompting = live_settings::Prompting::for_process(args.non_interactive);
  std::string framework = live_settings::resolve_framework(prompting, args.framework);
  // The test uses the resolved framework and not the flag, since `--framework` may be absent and
  // the value then comes from resolve_framework.
  if (args.vue_version && framework != "vue")
    throw Error(fmt::format("--vue-version only applies to --framework vue (resolved framework: {})", framework));

  live_source::init::GenerateManifest source;
  // Entry, frame and output paths are anchored at the repository root, not at the directory the
  // command runs in: with root /srv/app, `src/index.ts` becomes /srv/app/src/index.ts. The
  // stylesheet and config paths further down are passed on as given.
  source.entry = path_text(absolutise_against_root(root, *args.entry));
  source.framework = framework;
  source.name = args.name;
  if (args.frame_component)
    source.frame_component = path_text(absolutise_against_root(root, *args.frame_component));
  if (args.frame_install)
    source.frame_install = path_text(absolutise_against_root(root, *args.frame_install));

  live_settings::ResolvedInstall install =
      live_settings::collect_install_config(prompting, root,
                                            {.install_cwd = args.install_cwd,
                                             .install_command = args.install_command,
                                             .package_manager = args.package_manager,
                                             .workspace_build_command = args.workspace_build_command,
                                             .skip_install = args.skip_install,
                                             .run_install_scripts = args.run_install_scripts});
  // The pin is looked up where the install will run: an install_cwd of `packages/ui` gives that
  // folder under the root, none gives the root itself. This is skipped when no question can be
  // asked, because an unanswered one would end the command.
  if (prompting.can_prompt)
    check_node_pin(install.config.install_cwd ? root / *install.config.install_cwd : root);

  live_settings::ResolvedTailwind tailwind = live_settings::resolve_tailwind(
      prompting, root, args.tailwind, path_texts(args.tailwind_css), optional_text(args.tailwind_config));
  live_settings::ResolvedCssEngine engine = live_settings::resolve_css_engine(
      prompting, root, args.css_engine, optional_text(args.panda_config), args.css_engine_imports,
      args.css_engine_imports_replace_defaults, framework);

  // Tailwind and CSS engine settings come from the resolvers' results and not from args, because a
  // resolver may have settled what the flags left open. The other bundle fields are copied from
  // the flags.
  live_source::init::BundleConfig& bundle = source.bundle;
  bundle.scss_shared = path_texts(args.scss_shared);
  bundle.scss_load_paths = path_texts(args.scss_load_paths);
  bundle.aliases = args.aliases;
  bundle.resolve_conditions = args.resolve_conditions;
  bundle.tailwind = tailwind.mode;
  bundle.tailwind_css = tailwind.globals_css;
  bundle.tailwind_config = tailwind.config;
  bundle.css_engine = engine.engine;
  bundle.panda_config = engine.panda_config;
  bundle.css_engine_imports = engine.imports;
  bundle.css_engine_imports_replace_defaults = engine.replace_defaults;
  bundle.unocss_config = optional_text(args.unocss_config);
  bundle.unocss_globals_css = path_texts(args.unocss_globals_css);
  bundle.unocss_presets = args.unocss_presets;
  bundle.defines = args.defines;
  bundle.vue_version = args.vue_version;

  source.install = install.config;
  source.skip_install = install.skip_install;
  if (args.manifest_out)
    source.manifest_out = path_text(absolutise_against_root(root, *args.manifest_out));
  source.force = args.force;
  return source;
}

// Whether a .gitignore text already lists the per-repository folder.
bool lists_sidecar_folder(std::string_view content) {
  // Only the plain forms `.vellumtide` and `.vellumtide/` count, with surrounding blanks and a
  // CRLF ending ignored. Another pattern that covers the folder, such as `/.vellumtide/`, is not
  // recognised, and the offer is then still made.
  for (std::string_view line : text::split(content, "\n")) {
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    line = text::trim(line);
    if (line == kSidecarFolder || line == std::string(kSidecarFolder) + "/")
      return true;
  }
  return false;
}

// Offers to keep the per-repository folder out of version control when the
// repository has a .gitignore that does not list it yet. A file that cannot
// be read whole is left alone: rewriting it from nothing would lose it.
void offer_gitignore_entry(const fs::path& root) {
  const fs::path file = root / ".gitignore";
  std::error_code ec;
  // symlink_status does not follow links, so a dangling .gitignore link counts as present and is
  // dropped at the read below. Where there is no .gitignore, none is created.
  if (!fs::exists(fs::symlink_status(file, ec)))
    return;
  std::optional<std::string> before = fs_util::read_file_or_none(file, kMaxGitignoreBytes);
  if (!before || lists_sidecar_folder(*before))
    return;
  // Asked whatever the prompting switches say, but only where a terminal can
  // show it.
  if (::isatty(STDIN_FILENO) != 1)
    return;
  bool yes = false;
  try {
    yes = prompt::confirm(process_terminal(),
                          fmt::format("Add `{}/` to .gitignore? (the sidecar contains your local paths and shouldn't "
                                      "be committed)",
                                      kSidecarFolder),
                          true);
  } catch (const std::exception&) {
    // A failed prompt just drops the offer: unlike the question in check_node_pin, this one is
    // optional, and the registration is already done.
    return;
  }
  if (!yes)
    return;
  // The file may have been saved while the question was open: the line is
  // added to what it holds now.
  std::optional<std::string> now = fs_util::read_file_or_none(file, kMaxGitignoreBytes);
  // The first read succeeded, so a failure now is reported, while an unreadable file at the first
  // read is passed over in silence. Going on from here would replace the file with the new line
  // alone.
  if (!now) {
    print_err("⚠  Failed to update .gitignore: it could not be read again\n");
    return;
  }
  // The line may have been added while the question was open; a second copy is not written.
  if (lists_sidecar_folder(*now))
    return;
  std::string content = std::move(*now);
  // Without this newline the entry would join an unterminated last line: `dist` would become
  // `dist.vellumtide/` and neither pattern would work. An empty file needs none.
  if (!content.empty() && content.back() != '\n')
    content += '\n';
  content += fmt::format("{}/\n", kSidecarFolder);
  try {
    // The full text replaces the file in one step, so a failed write does not leave half a
    // .gitignore. The failure is only reported, because the registration stands without this line.
    atomic_file::write_file_atomic(file, content);
    print_out(fmt::format("  ✓ Added `{}/` to .gitignore\n", kSidecarFolder));
  } catch (const std::exception& e) {
    print_err(fmt::format("⚠  Failed to update .gitignore: {}\n", format_chain(e)));
  }
}

// What builds the registration: a `vellumtide sync` (or the tray) already
// running picks it up at once; else one has to be started.
std::string who_builds_it() {
  const std::optional<daemon_status::DaemonStatus> daemon = daemon_status::read();
  // A status record can outlive the process that wrote it, so its pid is checked too before the
  // text says that a sync is running.
  if (daemon && process_alive(daemon->pid))
    return fmt::format("\nNext: the running `vellumtide sync` (pid {}) builds and publishes your bundle now.\n",
                       daemon->pid);
  return "\nNext: start the daemon (or the tray) so it can build and publish your bundle.\n"
         "  vellumtide sync <folder>\n";
}

void print_guidance(const std::string& slug, const std::string& workspace_slug, bool heads_up) {
  std::string out = who_builds_it() + fmt::format(
      "\n"
      "Once published, every save in your repo rebuilds and pushes within ~2s.\n"
      "If the first build hasn't started after 30 seconds, save any file in the repo (or run `vellumtide live build "
      "--slug {}`) to nudge it.\n"
      "\n"
      "To watch the build status (catches install/bundle errors that won't appear here):\n",
      slug);
  std::optional<fs::path> folder;
  // Settings that cannot be read count as no folder chosen, and the text falls back to the
  // `<sync-folder>` placeholder. With folder /srv/sync and workspace `acme` the line reads
  // /srv/sync/acme/_design-systems/_status.md.
  try {
    folder = settings::load_sync_folder();
  } catch (const std::exception&) {
  }
  if (folder) {
    out += fmt::format("  {}\n", (*folder / workspace_slug / "_design-systems" / "_status.md").string());
  } else {
    out += fmt::format(
        "  <sync-folder>/{}/_design-systems/_status.md\n"
        "where <sync-folder> is the path you pass to `vellumtide sync`,\n"
        "or the folder configured in the tray's Settings.\n",
        workspace_slug);
  }
  out +=
      "\n"
      "After `Status: OK`, populate `scope:` and `components:` in the YAML.\n"
      "`<slug>.exports.txt` next to the YAML lists the bundle's named exports —\n"
      "copy the components you want exposed in state JSX into `scope:`. Then\n"
      "author `components:` (catalog with snippets, props, categories) so the\n"
      "editor's palette can render them — without it the palette stays empty.\n";
  if (heads_up)
    out +=
        "\n"
        "Heads up: if your components need a ThemeProvider, QueryClient, mock\n"
        "router, etc. to render, re-run `live register` with `--frame <path>` pointing\n"
        "at a module whose default export wraps `{children}` (React) or\n"
        "`<slot/>` (Vue) in the provider chain. If after the first build\n"
        "`_status.md` flags `bundle has 0 KB CSS`, that's a strong signal\n"
        "you need `--frame` pointing at a module that imports your CSS.\n";
  print_out(out);
}

// Sign-in, workspace, root and manifest source are settled first, so a refusal in any of them
// comes before init_live registers anything. The steps after it use the slug from its result, not
// the one in args.
asio::awaitable<void> cmd_import(LiveRegisterArgs args) {
  auto client = signed_in_client();
  std::vector<WorkspaceSummary> workspaces = co_await client.list_my_workspaces();
  WorkspaceSummary workspace = choose_workspace(std::move(workspaces), args.workspace);
  fs::path root = settle_repo_root(args.repo_root);

  live_source::init::ManifestSource source;
  if (args.manifest) {
    if (any_build_flag(args))
      throw Error(
          "--manifest is mutually exclusive with the build flags (--entry / --framework / --frame / --tailwind / "
          "--css-engine / --install-* / --alias / …). The manifest already carries all build config; drop the build "
          "flags, or omit --manifest to generate a vellumtide.yaml from them instead.");
    source = live_source::init::ExistingManifest{absolutise_against_root(root, *args.manifest)};
  } else {
    source = generate_source(args, root);
  }

  // Arguments of a co_await call are built as named locals first: g++ 12
  // mishandles some temporaries there.
  std::string workspace_id = workspace.id;
  // The strings handed to init_live are copies, so workspace.id and workspace.slug remain valid
  // for the wait and the guidance further down.
  std::string requested_slug = args.slug;
  live_source::init::LiveRegistration result =
      co_await live_source::init::init_live(client, std::move(workspace_id), root, std::move(requested_slug),
                                            std::move(source), args.run_install_scripts);

  // already_initialised is tested first, so a repeated run is reported as a refresh whatever
  // generated_manifest says.
  if (result.already_initialised) {
    print_out(fmt::format("✓ `{}` is already initialised in this workspace ({}). Sidecar refreshed → {}.\n",
                          result.slug, result.design_system_id, result.manifest_path));
  } else if (result.generated_manifest) {
    print_out(fmt::format(
        "✓ Wrote {} and registered `{}` (id={}).\n"
        "  Edit that file and save — the daemon rebuilds; commit it + `vellumtide publish` reads the same file from "
        "CI.\n",
        result.manifest_path, result.slug, result.design_system_id));
  } else {
    print_out(fmt::format("✓ Registered `{}` from {} (id={}).\n", result.slug, result.manifest_path,
                          result.design_system_id));
  }
  // Placed after init_live so that a failed registration leaves .gitignore untouched, and before
  // the wait so that the question does not have to sit through a build.
  offer_gitignore_entry(root);

  if (args.wait) {
    std::string wait_workspace = workspace.id;
    std::string slug = result.slug;
    std::optional<std::uint64_t> timeout = args.timeout;
    co_await wait::run_live_status_wait(client, std::move(wait_workspace), std::move(slug), build_wait_limits(timeout),
                                        true, args.json);
    co_return;
  }
  // The heads-up about `--frame` is shown only when this run generated the manifest and no frame
  // was given. An existing manifest may already name one, which is not looked at here.
  print_guidance(result.slug, workspace.slug, result.generated_manifest && !args.frame_component);
}

}  // namespace

void register_live_register_commands(Registry& registry) {
  // Both commands carry the same argument struct and run the same coroutine. The lambda returns
  // before the coroutine has finished, so the arguments are moved into cmd_import's by-value
  // parameter, which lives in the coroutine frame.
  registry.add<LiveRegister>([](LiveRegister leaf) { return cmd_import(std::move(leaf.args)); });
  registry.add<Import>([](Import leaf) { return cmd_import(std::move(leaf.args)); });
}

}  // namespace vellumtide::cli
