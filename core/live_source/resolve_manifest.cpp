/*
 * Turns a ManifestSource into a ResolvedManifest along one of two paths. An existing file is
 * loaded within the bounds of the repository and described from what the loader returns. A
 * generated one has its paths, install settings and bundle options checked, is rendered to YAML,
 * written and loaded back. Both paths take their limits from repo_bounds::for_repository and the
 * recorded relative path from repo_relative_string. Failures travel as exceptions, and nothing is
 * kept between calls.
 */
#include "core/live_source/resolve_manifest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/ranges.h>

#include "core/base/atomic_file.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/live_source/repo_bounds.hpp"
#include "core/manifest/init.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/manifest_render.hpp"
#include "core/manifest/manifest_text.hpp"

namespace vellumtide::live_source::init {
namespace fs = std::filesystem;

namespace {

// Far above what the loader accepts; a larger file is not put back.
constexpr std::size_t kMaxKeptManifestBytes = std::size_t{16} << 20;

// Lower case, because checked_install lower-cases the typed name before looking it up here.
constexpr std::array<std::string_view, 4> kPackageManagers = {"npm", "pnpm", "yarn", "bun"};

// Folds absent, empty and blank text into nullopt, so that later code tests presence alone: " npm
// " gives "npm", "  " gives nothing.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text)
    return std::nullopt;
  std::string value(text::trim(*text));
  if (value.empty())
    return std::nullopt;
  return value;
}

ResolvedManifest resolve_existing(const fs::path& root, std::string_view slug, const ExistingManifest& source) {
  // A manifest outside the repository is refused for where it lies, before
  // its paths are judged against a root they were never written for; a
  // missing one is left to the loader's own message.
  std::error_code ec;
  // Called for its throw alone; the result is formed again below from the path the loader returns.
  // The error_code form of exists turns a failed look-up into false, so such a path also goes on
  // to the loader.
  if (fs::exists(source.path, ec))
    (void)repo_relative_string(root, source.path);
  const manifest::Manifest loaded = context(fmt::format("loading manifest {}", source.path.string()), [&] {
    return manifest::load_manifest(source.path, repo_bounds::for_repository(root));
  });
  // Framework and name follow what the loader accepted: anything but Vue is recorded as "react",
  // and the slug supplies a name only when the manifest has none.
  return ResolvedManifest{
      .manifest_path = loaded.path,
      .manifest_rel = repo_relative_string(root, loaded.path),
      .framework = loaded.build.framework == manifest::Framework::Vue ? "vue" : "react",
      .display_name = loaded.name ? *loaded.name : slug_to_display_name(slug),
      .manifest_yaml = manifest::strip_ci_only_blocks(loaded.text),
      .generated = false,
  };
}

// The install block after its checks: "." drops the folder, a verbatim
// command replaces the package manager and the skip.
manifest::InstallRaw checked_install(const fs::path& root, const GenerateManifest& source) {
  manifest::InstallRaw install;
  install.install_cwd = trimmed_or_none(source.install.install_cwd);
  // Only these two exact spellings are dropped; "packages/.." goes through the checks below and,
  // if accepted, is kept as typed.
  if (install.install_cwd == "." || install.install_cwd == "./")
    install.install_cwd.reset();
  if (install.install_cwd) {
    std::error_code ec;
    // canonical resolves links and "..", so the prefix test below judges the real folder: with
    // root /w/packages/ui, "../.." becomes /w, accepted when the install root is /w. An absolute
    // value replaces the root in the join and meets the same test.
    const fs::path folder = fs::canonical(root / *install.install_cwd, ec);
    if (ec)
      throw fs_util::os_error(fmt::format("install cwd `{}` not found", *install.install_cwd), ec);
    if (!fs::is_directory(folder, ec))
      throw Error(fmt::format("install cwd `{}` is not a directory", *install.install_cwd));
    // Above the repository only as far as the workspace that holds it.
    if (!fs_util::has_component_prefix(folder, repo_bounds::for_repository(root).install_root))
      throw Error(fmt::format("install cwd `{}` resolves outside the repo root", *install.install_cwd));
  }
  install.install_command = trimmed_or_none(source.install.install_command);
  if (auto manager = trimmed_or_none(source.install.package_manager)) {
    std::string lower = text::ascii_lower(*manager);
    if (std::find(kPackageManagers.begin(), kPackageManagers.end(), lower) == kPackageManagers.end()) {
      throw Error(fmt::format("package manager `{}` is not supported — pick one of {}", lower,
                              fmt::join(kPackageManagers, " | ")));
    }
    install.package_manager = std::move(lower);
  }
  install.workspace_build_command = trimmed_or_none(source.install.workspace_build_command);
  install.skip_install = source.skip_install;
  // Comes after the package manager's check, so an unsupported name is refused even when a
  // verbatim command would then drop it. The folder and the workspace build command are kept.
  if (install.install_command) {
    install.package_manager.reset();
    install.skip_install = false;
  }
  return install;
}

// Gathers the checked values into the shape the renderer takes. Only the framework is read from
// `source`: generate has already moved its bundle out, and `bundle` is the validated one.
manifest::ManifestRenderInput render_input(const GenerateManifest& source, std::string display_name,
                                           std::string entry, std::optional<std::string> frame,
                                           std::optional<std::string> frame_install, manifest::InstallRaw install,
                                           BundleConfig bundle) {
  manifest::ManifestRenderInput input;
  input.name = std::move(display_name);
  input.framework = source.framework;
  input.vue_version = std::move(bundle.vue_version);
  input.entry = std::move(entry);
  input.frame = std::move(frame);
  input.frame_install = std::move(frame_install);
  input.install = std::move(install);
  input.tailwind_mode = std::move(bundle.tailwind);
  input.tailwind_globals_css = std::move(bundle.tailwind_css);
  input.tailwind_config = std::move(bundle.tailwind_config);
  input.unocss_config = std::move(bundle.unocss_config);
  input.unocss_globals_css = std::move(bundle.unocss_globals_css);
  input.unocss_presets = std::move(bundle.unocss_presets);
  input.css_engine = std::move(bundle.css_engine);
  input.panda_config = std::move(bundle.panda_config);
  input.css_engine_imports = std::move(bundle.css_engine_imports);
  input.css_engine_imports_replace_defaults = bundle.css_engine_imports_replace_defaults;
  for (auto& [name, path] : bundle.aliases)
    input.aliases.push_back({std::move(name), {manifest::ManifestAliasTarget::Kind::Path, std::move(path)}});
  input.resolve_conditions = std::move(bundle.resolve_conditions);
  input.scss_shared = std::move(bundle.scss_shared);
  input.scss_load_paths = std::move(bundle.scss_load_paths);
  input.defines = std::move(bundle.defines);
  return input;
}

// The checks on options and target, and the rendering, come before the first folder is created, so
// a refusal there leaves the disk untouched.
ResolvedManifest generate(const fs::path& root, std::string_view slug, GenerateManifest source) {
  std::string entry = resolve_repo_relative(root, source.entry, "entry");
  std::optional<std::string> frame, frame_install;
  if (source.frame_component)
    frame = resolve_repo_relative(root, *source.frame_component, "frame component");
  if (source.frame_install)
    frame_install = resolve_repo_relative(root, *source.frame_install, "frame install hook");
  manifest::InstallRaw install = checked_install(root, source);
  BundleConfig bundle = validate_bundle_config(root, std::move(source.bundle));
  std::string display_name = source.name ? *source.name : slug_to_display_name(slug);

  const fs::path target = source.manifest_out ? fs::path(*source.manifest_out) : root / "vellumtide.yaml";
  // stat succeeds for whatever lies at the target, a folder included, so without `force` the
  // refusal is not limited to manifests.
  struct stat st{};
  if (::stat(target.c_str(), &st) == 0 && !source.force) {
    throw Error(fmt::format("A file already exists at {} — pass --force to overwrite it, or point `--manifest <path>` "
                            "at it to register the existing manifest instead.",
                            target.string()));
  }
  // Where the file will land, through the links of the folders that exist:
  // a target outside the repository is refused before anything is written.
  std::error_code ec;
  // weakly_canonical resolves the part that exists and appends the rest, which suits a target
  // whose last folders are still to be made. With root /r and /r/link leading to /x,
  // /r/link/new.yaml lands at /x/new.yaml and is refused. If resolving fails, the path as given is
  // judged instead.
  const fs::path landing = fs::weakly_canonical(fs::absolute(target), ec);
  std::string manifest_rel = repo_relative_string(root, ec ? target : landing);

  // display_name is copied because the result below needs it again; the other strings are used up
  // here.
  const std::string text = manifest::render_manifest_yaml(
      render_input(source, display_name, std::move(entry), std::move(frame), std::move(frame_install),
                   std::move(install), std::move(bundle)));
  // A bare file name has no parent and needs no folder.
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec)
      throw fs_util::os_error(fmt::format("creating {}", parent.string()), ec);
  }
  // The manifest `force` replaces is kept until the new one has loaded: a
  // failed write (the write goes through a temporary file) or a new text the
  // loader refuses must not cost the user the old one.
  std::optional<std::string> replaced;
  // Must run before the write, which replaces the file. `replaced` stays empty when there was no
  // regular file or its text was not read, and then nothing is put back.
  if (source.force && fs::is_regular_file(target, ec))
    replaced = fs_util::read_file_or_none(target, kMaxKeptManifestBytes);
  context(fmt::format("writing manifest {}", target.string()),
          [&] { atomic_file::write_file_atomic(target, text); });
  try {
    (void)manifest::load_manifest(target, repo_bounds::for_repository(root));
  } catch (...) {
    if (replaced) {
      try {
        atomic_file::write_file_atomic(target, *replaced);
      } catch (const std::exception&) {
        // the load error below says more than a failed put-back
      }
    }
    // The inner handler has ended by now, so the exception being handled is again the load error,
    // not a failed put-back.
    with_context("validating generated manifest {}", target.string());
  }
  // manifest_path is the target with its links unresolved, while manifest_rel was formed from the
  // resolved landing place where there was one.
  return ResolvedManifest{
      .manifest_path = target,
      .manifest_rel = std::move(manifest_rel),
      .framework = source.framework,
      .display_name = std::move(display_name),
      .manifest_yaml = manifest::strip_ci_only_blocks(text),
      .generated = true,
  };
}

}  // namespace

// Takes the source by value so that the generating path can move the options out of it; the other
// path only reads.
ResolvedManifest resolve_manifest(const fs::path& root, std::string_view slug, ManifestSource source) {
  if (const auto* existing = std::get_if<ExistingManifest>(&source))
    return resolve_existing(root, slug, *existing);
  return generate(root, slug, std::move(std::get<GenerateManifest>(source)));
}

// A purely textual rule: nothing is normalised or looked up, so with root /r the path "../x" gives
// /r/../x. Whether a path stays in the repository is judged later.
fs::path absolutise_against_root(const fs::path& root, const fs::path& path) {
  const std::string& text = path.native();
  if (!text.empty() && text.front() == '/')
    return path;
  return root / path;
}

}  // namespace vellumtide::live_source::init
