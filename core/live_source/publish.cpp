/*
 * Carries out one publish run: loads the manifest, derives the row's YAML, checks it against the
 * schema, builds the bundle and compares its exports with the declared scope. Depending on the
 * mode it then returns, writes local outputs or hands the result to publish_built_bundle. Control
 * runs straight down the longer run_ci_publish overload, and the helpers above it serve its single
 * stages, reporting a failure as a CiPublishError of the matching kind. Warnings do not stop the
 * run but collect in one list that goes into the outcome. The order matters: cheap checks precede
 * the build, and no output is written before the bundle has passed its checks.
 */
#include "core/live_source/publish.hpp"

#include <chrono>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "core/backend/convex_client.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/importer/diagnostics/uploader.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/live_source/bundle_upload.hpp"
#include "core/live_source/repo_bounds.hpp"
#include "core/live_source/row_schema_check.hpp"
#include "core/live_source/token_publish.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/manifest_error.hpp"
#include "core/manifest/manifest_text.hpp"

namespace vellumtide::publish {
namespace {

// Gives the one-line text of a failure. The visitor needs an overload for each alternative of the
// variant, so a new kind without one does not compile. Manifest, Build and Publish stay generic
// because cause_of supplies the inner error that holds the detail.
std::string message_of(const ci_error::Variant& detail) {
  struct Visitor {
    std::string operator()(const ci_error::Manifest&) const { return "manifest error"; }
    std::string operator()(const ci_error::FrameworkMismatch& m) const {
      return fmt::format("design system `{}` is registered as `{}`, but the manifest declares `{}`", m.slug,
                         m.registered, m.declared);
    }
    std::string operator()(const ci_error::SchemaRejected& r) const {
      return "manifest rejected by the canvas schema: " + r.summary;
    }
    std::string operator()(const ci_error::ScopeMismatch& m) const {
      return fmt::format("bundle exports {} name(s) not declared in `scope:`: {}", m.names.size(),
                         text::join(m.names, ", "));
    }
    std::string operator()(const ci_error::UnknownScopeExports& m) const {
      return fmt::format("`scope:` declares {} name(s) the bundle does not export: {}", m.names.size(),
                         text::join(m.names, ", "));
    }
    std::string operator()(const ci_error::Build&) const { return "bundle build failed"; }
    std::string operator()(const ci_error::Publish&) const { return "publish failed"; }
  };
  return std::visit(Visitor{}, detail);
}

// Returns null for the four kinds that carry no inner exception; their message already holds the
// names or summary.
std::exception_ptr cause_of(const ci_error::Variant& detail) {
  if (const auto* m = std::get_if<ci_error::Manifest>(&detail))
    return m->error;
  if (const auto* b = std::get_if<ci_error::Build>(&detail))
    return b->error;
  if (const auto* p = std::get_if<ci_error::Publish>(&detail))
    return p->error;
  return nullptr;
}

namespace asio = boost::asio;
namespace bundler = importer::bundler;
namespace bundle_upload = live_source::bundle_upload;
namespace fs = std::filesystem;
namespace manifest = live_source::manifest;
using Monotonic = std::chrono::steady_clock;

// A row YAML of its own is a manifest-sized text.
constexpr std::size_t kMaxRowYamlBytes = fs_util::kDefaultMaxFileBytes;

PublishWarning from_build_warning(const importer::BuildWarning& warning) { return {warning.code, warning.message}; }

manifest::Manifest load(const std::filesystem::path& path) {
  try {
    std::error_code ec;
    // A bare name such as `ds.yaml` has no parent path, so the path is made absolute first and the
    // parent becomes the working directory. The repository search needs a real folder to climb
    // from.
    const fs::path folder = fs::absolute(path, ec).parent_path();
    return manifest::load_manifest(path, live_source::repo_bounds::for_repository(live_source::repo_bounds::repository_of(folder)));
  } catch (const manifest::ManifestError&) {
    throw CiPublishError(ci_error::Manifest{std::current_exception()});
  } catch (...) {
    rethrow_as_publish_failure();
  }
}

// Picks the text that is schema-checked and later sent as the row's YAML. A file given for the row
// is used as it stands; only text taken from the manifest loses its CI-only blocks and then gets
// its import seed preamble rewritten.
std::string row_yaml_of(const CiPublishSpec& spec, const manifest::Manifest& loaded) {
  if (spec.yaml_for_row) {
    try {
      return fs_util::read_file_capped(*spec.yaml_for_row, kMaxRowYamlBytes);
    } catch (...) {
      throw CiPublishError(ci_error::Publish{std::make_exception_ptr(
          Error(fmt::format("reading --yaml-for-row file at {}: {}", spec.yaml_for_row->string(),
                            format_chain(std::current_exception()))))});
    }
  }
  try {
    return manifest::rewrite_import_seed_preamble(manifest::strip_ci_only_blocks(loaded.text));
  } catch (...) {
    rethrow_as_publish_failure();
  }
}

// The check's warnings; a rejection ends the run.
asio::awaitable<std::vector<PublishWarning>> check_row_schema(const CiPublishSeams& seams, std::string row_yaml) {
  // The seams are held by reference across the suspension, so the caller must keep them alive
  // until this finishes; run_ci_publish does so by owning them in its own frame.
  live_source::row_schema_check::Verdict verdict =
      co_await live_source::row_schema_check::check_row_schema(seams.check_schema, std::move(row_yaml));
  if (verdict.rejected)
    throw CiPublishError(ci_error::SchemaRejected{std::move(*verdict.rejected)});
  std::vector<PublishWarning> warnings;
  for (const auto& warning : verdict.warnings)
    warnings.push_back(from_build_warning(warning));
  co_return warnings;
}

std::string framework_name(manifest::Framework framework) {
  return framework == manifest::Framework::Vue ? "vue" : "react";
}

// `scratch_dir_for` takes the slug as one path component; a slug from the
// command line that is more would put the build folder somewhere else.
fs::path ci_scratch_dir(const CiPublishSpec& spec, const manifest::Manifest& loaded, const fs::path& manifest_dir) {
  // An empty slug passes, because a run may have none; one such as `a/b` is refused before a
  // folder path is formed from it.
  if (!spec.slug.empty() && !fs_util::is_single_component(spec.slug))
    throw CiPublishError(ci_error::Publish{std::make_exception_ptr(Error(fmt::format(
        "slug \"{}\" is not a plain name, so it cannot name the build folder", text::error_excerpt(spec.slug))))});
  return bundler::scratch_dir_for(manifest_dir, loaded.install.install_cwd, spec.slug, bundler::kCiBuildFolder);
}

// Awaits the build inside the try rather than handing its awaitable on, because an import error
// surfaces only at the await. The error is saved and wrapped, so the outer failure keeps it as its
// cause.
asio::awaitable<bundler::BuiltBundle> build(const CiPublishSeams& seams, bundler::LiveBundleSpec spec) {
  std::exception_ptr failure;
  try {
    if (!seams.build_bundle)
      throw Error("no bundle build was given to the run");
    // A CI publish never runs the packages' install scripts, whatever the
    // manifest says.
    co_return co_await seams.build_bundle(std::move(spec), /*run_install_scripts=*/false);
  } catch (const importer::ImportError&) {
    failure = std::current_exception();
  }
  throw CiPublishError(ci_error::Build{failure});
}

// `scope:` names the bundle does not export would fail to bind on the
// canvas; a bundle that exports nothing (or is not UTF-8) is not judged.
void check_unknown_scope_names(const std::vector<std::string>& scope, const std::vector<std::string>& exports) {
  if (exports.empty())
    return;
  // The set holds views into `exports`, which has to outlive it. With scope A, B and exports A, C,
  // only B is collected here; C is left to scope_warning.
  const std::unordered_set<std::string_view> exported(exports.begin(), exports.end());
  std::vector<std::string> unknown;
  for (const std::string& name : scope) {
    if (!exported.contains(name))
      unknown.push_back(name);
  }
  if (!unknown.empty())
    throw CiPublishError(ci_error::UnknownScopeExports{std::move(unknown)});
}

// Looks in the opposite direction from check_unknown_scope_names, for exports that the scope does
// not list. With scope A and exports A, B the result is a warning naming B, or in strict mode a
// ScopeMismatch. An empty scope makes every export count as missing.
std::optional<PublishWarning> scope_warning(const std::vector<std::string>& scope,
                                            const std::vector<std::string>& exports, bool strict) {
  const std::unordered_set<std::string_view> declared(scope.begin(), scope.end());
  std::vector<std::string> missing;
  for (const std::string& name : exports) {
    if (!declared.contains(name))
      missing.push_back(name);
  }
  if (missing.empty())
    return std::nullopt;
  if (strict)
    throw CiPublishError(ci_error::ScopeMismatch{std::move(missing)});
  return PublishWarning{
      "scope_export_mismatch",
      fmt::format("Bundle exports {} name(s) not in the manifest's `scope:` block: {}. Add the ones you want to expose "
                  "in state JSX. Run with `--strict-scope` to fail on mismatch.",
                  missing.size(), text::join(missing, ", "))};
}

[[noreturn]] void fail_publish(std::string message) {
  throw CiPublishError(ci_error::Publish{std::make_exception_ptr(Error(std::move(message)))});
}

void create_parent(const fs::path& file, std::string_view flag) {
  const fs::path parent = file.parent_path();
  // A bare file name has an empty parent, and create_directories would report an error for an
  // empty path.
  if (parent.empty())
    return;
  std::error_code error;
  fs::create_directories(parent, error);
  if (error)
    fail_publish(fmt::format("failed to create {} for {}: {}", parent.string(), flag, error.message()));
}

void write_output(const fs::path& target, std::string_view bytes, std::string_view what) {
  try {
    atomic_file::write_file_atomic(target, bytes);
  } catch (const std::exception& error) {
    fail_publish(fmt::format("failed to write {}: {}", what, format_chain(error)));
  }
}

// A bundle path that could land outside the `--emit-bundle` folder.
bool leaves_its_folder(std::string_view path) {
  return path.find("..") != std::string_view::npos || !fs_util::is_relative_inside(path);
}

// Writes the files a build-only run asked for. A target of `out/main.js` makes `out` the base, so
// an asset `chunks/a.js` lands at `out/chunks/a.js` and the files keep their relative positions.
// CSS is written only when a path was given and the bundle has some.
void write_build_outputs(const CiPublishSpec& spec, const bundler::BundleArtifacts& artifacts) {
  if (spec.emit_bundle) {
    const fs::path& target = *spec.emit_bundle;
    create_parent(target, "--emit-bundle");
    write_output(target, artifacts.js, fmt::format("--emit-bundle to {}", target.string()));
    if (artifacts.is_multi_asset()) {
      const fs::path base = target.has_parent_path() ? target.parent_path() : fs::path(".");
      for (const bundler::BundleAsset& asset : artifacts.assets) {
        // The entry is skipped since the main script already went to the chosen target. A path
        // that would leave the folder is passed over without failing the run.
        if (asset.path == artifacts.entry_path || leaves_its_folder(asset.path))
          continue;
        const fs::path file = base / asset.path;
        create_parent(file, "--emit-bundle assets");
        write_output(file, asset.bytes, fmt::format("--emit-bundle asset {}", file.string()));
      }
    }
  }
  if (spec.emit_css && artifacts.css)
    write_output(*spec.emit_css, *artifacts.css, fmt::format("--emit-css to {}", spec.emit_css->string()));
}

}  // namespace

CiPublishSeams default_ci_publish_seams() {
  CiPublishSeams seams;
  seams.check_schema = live_source::row_schema_check::validator_checker();
  seams.build_bundle = [](bundler::LiveBundleSpec spec, bool run_install_scripts) {
    // No registry in CI; the schema check has passed before the build starts.
    return bundler::build_live_bundle(std::move(spec), nullptr, run_install_scripts, bundler::BuildGate{});
  };
  return seams;
}

asio::awaitable<PublishOutcome> run_ci_publish(CiPublishSpec spec, const convex_client::ConvexHttpClient& client,
                                               std::string token) {
  co_return co_await run_ci_publish(std::move(spec), client, std::move(token), default_ci_publish_seams());
}

// The spec, token and seams are taken by value and live in the coroutine frame, while `client` is
// only a reference and must outlive the whole awaited run.
asio::awaitable<PublishOutcome> run_ci_publish(CiPublishSpec spec, const convex_client::ConvexHttpClient& client,
                                               std::string token, CiPublishSeams seams) {
  const auto started = Monotonic::now();
  manifest::Manifest loaded = load(spec.manifest_path);
  std::string row_yaml = row_yaml_of(spec, loaded);

  std::vector<PublishWarning> warnings;
  for (const auto& warning : loaded.warnings)
    warnings.push_back(from_build_warning(warning));
  // Passes a copy of the row YAML, because the same text is needed again to resolve the row and
  // for the release.
  for (auto& warning : co_await check_row_schema(seams, row_yaml))
    warnings.push_back(std::move(warning));
  if (spec.mode == CiPublishMode::Validate)
    co_return Validated{elapsed_ms(started), std::move(warnings)};

  // The row first, so a bad token, slug or framework fails before the long build.
  std::optional<TokenRow> row;
  // Stays empty in the build-only mode, which uses neither the client nor the token.
  if (spec.mode == CiPublishMode::Real)
    row = co_await resolve_or_bootstrap_row(client, token, spec.slug, framework_name(loaded.build.framework),
                                            row_yaml, loaded.text, loaded.name);

  const fs::path manifest_dir = loaded.path.has_parent_path() ? loaded.path.parent_path() : fs::path(".");
  manifest::ManifestBundleInputs inputs = loaded.bundle_inputs();
  // The flag can only switch installing off; when it is unset, the manifest's own setting stands.
  if (spec.skip_install)
    inputs.install.skip_install = true;
  const bool has_frame = inputs.frame || inputs.frame_source;
  bundler::LiveBundleSpec build_spec =
      bundler::make_live_bundle_spec(inputs, manifest_dir, ci_scratch_dir(spec, loaded, manifest_dir));
  // Only a build-only run that writes the bundle gets a source map, for a
  // render harness; a publish never ships one.
  build_spec.emit_sourcemap = spec.mode == CiPublishMode::BuildOnly && spec.emit_bundle.has_value();

  bundler::BuiltBundle built = co_await build(seams, std::move(build_spec));
  // These facts serve the scope checks, the size check and the result, so their members are moved
  // out only when the outcome or the release is put together.
  bundle_upload::BundleFacts facts = bundle_upload::bundle_facts(built.artifacts);
  check_unknown_scope_names(loaded.scope, facts.exports);

  for (const auto& warning : built.warnings)
    warnings.push_back(from_build_warning(warning));
  for (const auto& warning :
       bundle_upload::manifest_aware_warnings(loaded, inputs, manifest_dir, built.artifacts, facts.exports))
    warnings.push_back(from_build_warning(warning));
  if (auto warning = scope_warning(loaded.scope, facts.exports, spec.strict_scope))
    warnings.push_back(std::move(*warning));
  try {
    // A bundle without CSS counts as zero CSS bytes. An oversized bundle is reported as a build
    // failure, since the check throws the importer's own error type.
    importer::uploader::check_bundle_size(facts.js_bytes, facts.css_bytes.value_or(0));
  } catch (const importer::ImportError&) {
    throw CiPublishError(ci_error::Build{std::current_exception()});
  }

  if (spec.mode == CiPublishMode::BuildOnly) {
    // Reached only after the scope and size checks, so a bundle that fails them emits no files.
    write_build_outputs(spec, built.artifacts);
    co_return Built{.js_hash = std::move(facts.js_hash),
                    .css_hash = std::move(facts.css_hash),
                    .js_bytes = facts.js_bytes,
                    .css_bytes = facts.css_bytes,
                    .bundle_exports = std::move(facts.exports),
                    .duration_ms = elapsed_ms(started),
                    .warnings = std::move(warnings)};
  }
  // Only the publish mode gets this far, so `row` was set above and may be dereferenced. The
  // manifest text and row YAML can be moved because nothing here reads them afterwards.
  TokenRelease release{.token = std::move(token),
                       .row = std::move(*row),
                       .js_hash = std::move(facts.js_hash),
                       .css_hash = std::move(facts.css_hash),
                       .js_bytes = facts.js_bytes,
                       .css_bytes = facts.css_bytes,
                       .bundle_exports = std::move(facts.exports),
                       .has_frame = has_frame,
                       .yaml = std::move(row_yaml),
                       .manifest_text = std::move(loaded.text),
                       .manifest_path = spec.manifest_path,
                       .warnings = std::move(warnings),
                       .started = started};
  co_return co_await publish_built_bundle(client, std::move(release), std::move(built.artifacts));
}

json::OrderedJson to_json(const PublishWarning& warning) {
  json::OrderedJson out;
  out["code"] = warning.code;
  out["message"] = warning.message;
  return out;
}

json::OrderedJson to_json(const std::vector<PublishWarning>& warnings) {
  // Starts as an array so that an empty list becomes `[]` and not null.
  json::OrderedJson out = json::OrderedJson::array();
  for (const PublishWarning& warning : warnings)
    out.push_back(to_json(warning));
  return out;
}

// The base class is initialised before the member, so the message and cause are read while
// `detail` is still whole, and only then is it moved.
CiPublishError::CiPublishError(ci_error::Variant detail)
    : Error(message_of(detail), cause_of(detail)), detail_(std::move(detail)) {}

std::uint64_t elapsed_ms(Monotonic::time_point started) {
  auto elapsed = Monotonic::now() - started;
  // The cast drops the fraction: 1999.8 ms becomes 1999. The steady clock never runs backwards, so
  // the difference from an earlier start is not negative and the unsigned conversion does not
  // wrap.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

void rethrow_as_publish_failure() {
  try {
    // Rethrows to sort the error by type. With no exception in flight a bare throw terminates the
    // program, so callers must be inside a handler.
    throw;
  } catch (const CiPublishError&) {
    throw;
  } catch (...) {
    throw CiPublishError(ci_error::Publish{std::current_exception()});
  }
}

}  // namespace vellumtide::publish
