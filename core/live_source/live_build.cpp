// One live build of a registered design system.

#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/importer/diagnostics/uploader.hpp"
#include "core/importer/live_bundle_spec.hpp"
#include "core/importer/scratch_dir.hpp"
#include "core/live_source/build_echo.hpp"
#include "core/live_source/build_loop.hpp"
#include "core/live_source/build_loop_detail.hpp"
#include "core/live_source/bundle_upload.hpp"
#include "core/live_source/repo_bounds.hpp"
#include "core/manifest/init.hpp"
#include "core/manifest/manifest.hpp"
#include "core/manifest/manifest_text.hpp"
#include "core/node/process_registry.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/notify.hpp"
#include "core/runtime/race.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::live_source::build_loop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace bundler = importer::bundler;
using build_host::BuildHost;
using build_host::BuildOutcome;
using build_host::BuildPublished;
using build_host::BuildUnchanged;
using detail::log;
using detail::warn_on_failure;

namespace {

// Used for both the recorded start of an attempt and the published bundle, so the two name the
// same publisher.
constexpr const char* kPublisherKind = "desktop";

// Gives "title: detail", with the hint after a dash when there is one. "Bundle build failed" with
// detail "exit 1" and no hint reads "Bundle build failed: exit 1".
std::string import_error_display(const importer::ImportError& error) {
  std::string out = error.title() + ": " + error.detail();
  if (error.hint())
    out += " — " + *error.hint();
  return out;
}

importer::BuildWarning manifest_asks_for_install_scripts() {
  return {"install_scripts_not_registered",
          "The manifest sets `install.runInstallScripts: true`, but install scripts run only when this machine's "
          "registration asks for them: a manifest is one push away from running anyone's code here. The install ran "
          "with scripts off. To run them, register again with `vellumtide live register --run-install-scripts`."};
}

// Carries the same parts as the display text, but as separate fields and with the log path, for
// the reported build status. A missing hint or log path stays empty.
BuildFailure failure_of(const importer::ImportError& error) {
  return {error.title(), error.detail(), error.hint(),
          error.log_path() ? std::optional<std::string>(error.log_path()->string()) : std::nullopt};
}

// The slug's build phase is cleared however the run ends, a cancelled or
// timed-out run included, so the engine never shows a build that is over.
class PhaseMark {
 public:
  // Keeps references, so the engine and the slug must outlive the mark. In run_live_build both
  // belong to the coroutine's parameters, which are destroyed after its locals.
  explicit PhaseMark(BuildHost& engine, const std::string& slug) : engine_(engine), slug_(slug) {}
  PhaseMark(const PhaseMark&) = delete;
  PhaseMark& operator=(const PhaseMark&) = delete;
  ~PhaseMark() { clear(); }
  // The flag is set after the engine call, so a mark that throws leaves nothing to clear. A later
  // mark, such as "publish" after "build", needs no clear in between.
  void mark(std::string phase) {
    engine_.mark_build_phase(slug_, std::move(phase));
    marked_ = true;
  }
  // Can be called repeatedly: after an explicit clear the destructor does nothing, so it cannot
  // wipe a phase that was set after this run gave up its own.
  void clear() {
    if (marked_)
      engine_.clear_build_phase(slug_);
    marked_ = false;
  }

 private:
  BuildHost& engine_;
  const std::string& slug_;
  bool marked_ = false;
};

// Opened once the schema check has passed and the attempt's start is
// recorded; the bundle build waits at it before the repository's own
// commands.
class CheckGate {
 public:
  void open() {
    // The flag goes up before the notification, so a build that reaches the gate late sees it open
    // and does not wait for a signal already given.
    open_.store(true);
    notify_.notify_one();
  }
  // Meant for a single waiter, since open() wakes one.
  asio::awaitable<void> passed() {
    if (!open_.load())
      co_await notify_.notified();
  }

 private:
  std::atomic<bool> open_{false};
  runtime::Notify notify_;
};

// Everything of the setup that reads files: off the runtime's threads.
struct Prepared {
  LiveSources sources;
  manifest::Manifest manifest;
  fs::path manifest_dir;
};

// Turns failures of either step into setup errors. The sources come first because their entry says
// where the manifest lies, relative to the repository root.
Prepared prepare(const std::string& workspace_id, const std::string& slug) {
  Prepared out;
  try {
    out.sources = load_sources(workspace_id, slug);
  } catch (const std::exception& e) {
    throw LiveBuildError::setup(e.what());
  }
  const std::string& manifest_path = out.sources.entry.manifest_path;
  try {
    out.manifest = manifest::load_manifest(out.sources.repo_root / manifest_path,
                                          repo_bounds::for_repository(out.sources.repo_root));
  } catch (const std::exception& e) {
    throw LiveBuildError::setup(
        fmt::format("loading manifest `{}` (pointed at by the sidecar): {}", manifest_path, format_chain(e)));
  }
  // A manifest path without a folder part falls back to the repository root, so later relative
  // paths have a base.
  out.manifest_dir = out.manifest.path.has_parent_path() ? out.manifest.path.parent_path() : out.sources.repo_root;
  return out;
}

// What the run reads off the built bundle, and the warnings of its scans of
// the bundle and the repository.
struct Checked {
  bundle_upload::BundleFacts facts;
  std::vector<importer::BuildWarning> warnings;
};

Checked check_bundle(const bundler::BundleArtifacts& artifacts, const manifest::Manifest& loaded,
                     const manifest::ManifestBundleInputs& inputs, const fs::path& manifest_dir) {
  // The facts are computed first because the warning scan takes the bundle's exports from them.
  Checked out{.facts = bundle_upload::bundle_facts(artifacts)};
  out.warnings = bundle_upload::manifest_aware_warnings(loaded, inputs, manifest_dir, artifacts, out.facts.exports);
  return out;
}

// The marker after a build that published or found nothing to publish; a
// failure is logged and changes nothing else.
void write_marker_after(const std::string& workspace_id, const std::string& slug, const fs::path& repo_root,
                        const fs::path& scratch, std::string_view what) {
  // Zero means there is no file time to record, so an existing marker is left as it is.
  const std::uint64_t newest = max_mtime_under(repo_root);
  if (newest == 0)
    return;
  try {
    write_build_marker(scratch, newest);
  } catch (const std::exception& e) {
    log().debug("[ws:{}] writing build marker for {}{} failed: {}", workspace_id, slug, what, format_chain(e));
  }
}

// Takes references and hands them to the blocking job, which is sound because callers await this
// coroutine while their own locals are alive.
asio::awaitable<void> marker_after(const std::string& workspace_id, const std::string& slug, const fs::path& repo_root,
                                   const fs::path& scratch, std::string_view what) {
  auto write = [&] { write_marker_after(workspace_id, slug, repo_root, scratch, what); };
  co_await runtime::run_blocking(std::move(write));
}

}  // namespace

// Carries no underlying exception, so the message must hold the whole cause; that is why callers
// format the full error chain or the verdict into it.
LiveBuildError LiveBuildError::setup(std::string message) {
  return LiveBuildError(Kind::Setup, "setup error: " + message, nullptr);
}

// Keeps a copy of the import error as the cause, so a handler can still reach its title, detail
// and hint after the original is gone.
LiveBuildError LiveBuildError::build(const importer::ImportError& error) {
  return LiveBuildError(Kind::Build, "build failed: " + import_error_display(error), std::make_exception_ptr(error));
}

LiveBuildError LiveBuildError::publish(std::exception_ptr error) {
  // Only the outermost line: the step's context says where it failed; the
  // causes are in the reported status.
  std::string context = "unknown failure";
  // Rethrowing is the way to read a message out of an exception_ptr. Something that is not a
  // std::exception leaves the text at "unknown failure".
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    context = e.what();
  } catch (...) {
  }
  return LiveBuildError(Kind::Publish, "publish failed: " + context, std::move(error));
}

// Binds the steps to the real checker, bundler and upload functions. A caller of the longer
// overload can pass others and still go through the same order and error handling.
LiveBuildSeams default_live_build_seams() {
  LiveBuildSeams seams;
  seams.check_schema = row_schema_check::validator_checker();
  seams.build_bundle = &bundler::build_live_bundle;
  seams.upload_and_publish = &bundle_upload::upload_and_publish_live_bundle;
  seams.push_manifest = &bundle_upload::push_live_manifest;
  return seams;
}

asio::awaitable<BuildOutcome> run_live_build(std::shared_ptr<BuildHost> engine, std::string slug) {
  // Named: g++ 12 frees a temporary built inside a co_await too early.
  LiveBuildSeams seams = default_live_build_seams();
  co_return co_await run_live_build(std::move(engine), std::move(slug), std::move(seams), system_clock());
}

// Returns an outcome for a published, unchanged or shutdown-cancelled build and throws
// LiveBuildError for the rest. Setup errors leave without a reported status; build, size and
// upload errors publish theirs before they are thrown. Those errors are first stored in optionals
// because C++ forbids co_await inside a catch handler, and reporting needs it.
asio::awaitable<BuildOutcome> run_live_build(std::shared_ptr<BuildHost> engine, std::string slug,
                                             LiveBuildSeams seams, const Clock& clock) {
  const std::string& ws = engine->build_workspace_id();
  // 1. Open for the whole run, closed however it ends.
  const build_echo::BuildWindow window = build_echo::BuildWindow::open(ws, slug);

  // 2-3. Sources and manifest.
  auto read_sources = [&ws, &slug] { return prepare(ws, slug); };
  Prepared prepared = co_await runtime::run_blocking(std::move(read_sources));
  const manifest::Manifest& loaded = prepared.manifest;
  const std::string& manifest_path = prepared.sources.entry.manifest_path;

  // 4-5. The manifest's warnings, then those of the schema check of the text
  // the row will carry, whose refusal ends the run before anything is
  // reported.
  const std::string row_yaml = manifest::strip_ci_only_blocks(loaded.text);
  // Filled when check_schema runs, which happens beside the build, and read only after both have
  // ended.
  std::vector<importer::BuildWarning> schema_warnings;
  auto check_schema = [&]() -> asio::awaitable<void> {
    row_schema_check::Verdict verdict = co_await row_schema_check::check_row_schema(seams.check_schema, row_yaml);
    if (verdict.rejected)
      throw LiveBuildError::setup(fmt::format("manifest `{}` does not match the design-system schema the canvas "
                                              "enforces, so publishing it would blank every frame in this "
                                              "workspace.\n\n{}",
                                              manifest_path, *verdict.rejected));
    schema_warnings = std::move(verdict.warnings);
  };

  // 7. The server row; the slug names a folder: one ordinary component only.
  // Refused after the schema check, whose refusal comes first.
  const std::optional<build_host::KnownDs> known = engine->known_for_slug(slug);
  std::optional<LiveBuildError> unbuildable;
  if (!known)
    unbuildable = LiveBuildError::setup(fmt::format(
        "slug `{}` is registered locally but the server hasn't acknowledged it yet — retrying on the next sync", slug));
  else if (known->builtin_key)
    unbuildable = LiveBuildError::setup("refusing to publish a bundle to a built-in design system row");
  else if (!fs_util::is_single_component(slug))
    unbuildable = LiveBuildError::setup(fmt::format("slug `{}` cannot name a scratch folder", text::shown(slug)));
  // Runs the check here for its refusal alone. If the schema passes, the reason found above is
  // thrown, so a user with both problems hears about the manifest first.
  if (unbuildable) {
    co_await check_schema();
    throw *unbuildable;
  }
  const std::string& ds_id = known->id;
  // Both stay empty when the server row has no published bundle. They are taken before the build
  // starts and compared with the new hashes after it.
  std::optional<std::string> published_js;
  std::optional<std::string> published_css;
  if (known->published_bundle) {
    published_js = known->published_bundle->js_hash;
    published_css = known->published_bundle->css_hash;
  }

  // 8-10. Scratch folder and inputs.
  const fs::path scratch =
      bundler::scratch_dir_for(prepared.manifest_dir, loaded.install.install_cwd, slug, bundler::kLiveBuildFolder);
  const manifest::ManifestBundleInputs inputs = loaded.bundle_inputs();
  bundler::LiveBundleSpec spec = bundler::make_live_bundle_spec(inputs, prepared.manifest_dir, scratch);
  // Either way of giving a frame is enough.
  const bool has_frame = inputs.frame.has_value() || inputs.frame_source.has_value();
  // Install scripts run on this machine's say alone: a manifest that asks
  // for them is a push away from running anyone's code here.
  const bool run_install_scripts = prepared.sources.run_install_scripts;
  log().debug("[ws:{}] local build start: slug={} entry={} scratch={}", ws, slug, inputs.entry.string(),
              scratch.string());

  // 5 and 11-14, side by side with the bundle build, which is independent of
  // them: the schema check, then the attempt's start. The build holds the
  // repository's own commands (its install, workspace build, codegen) until
  // both are done, and a refusal of the check cancels it; nothing is
  // published before the check has passed.
  PhaseMark phase(*engine, slug);
  // Shared ownership, because the callback given to the bundler holds its own copy and so keeps
  // the gate alive for as long as the callback exists.
  auto gate = std::make_shared<CheckGate>();
  auto check_then_start = [&]() -> asio::awaitable<void> {
    co_await check_schema();
    // Marked after the check, so a manifest that is refused does not show up as a running build.
    phase.mark("build");
    convex_client::BuildStateUpdate starting{
        convex_client::BuildStateUpdate::Starting{init::now_epoch_ms(clock), "build", kPublisherKind}};
    auto record = [&] { return engine->build_client().record_build_state(ds_id, starting); };
    // Recording the start is best effort: a backend that cannot take it costs a warning, and the
    // gate opens all the same.
    co_await warn_on_failure(std::move(record), "recording lastBuild start", ws, slug);
    gate->open();
  };
  std::optional<BuiltBundle> built;
  std::optional<importer::ImportError> build_error;
  auto build = [&]() -> asio::awaitable<void> {
    try {
      // Without a bundler the error is thrown into this function's own handler, so it is reported
      // like any other failed build.
      if (!seams.build_bundle)
        throw importer::ImportError("Bundle build unavailable", "This version cannot build design-system bundles.");
      std::shared_ptr<process_registry::BuildProcessRegistry> registry = engine->build_process_registry();
      bundler::BuildGate passed = [gate]() { return gate->passed(); };
      built = co_await seams.build_bundle(std::move(spec), std::move(registry), run_install_scripts, std::move(passed));
    } catch (const importer::ImportError& e) {
      // Stored and not rethrown, so that the schema check running alongside can finish and the
      // failure is reported together with the warnings.
      build_error = e;
    } catch (const std::exception& e) {
      // A cancellation has to leave as it is; stored as a build error, it would be published as a
      // failure of the design system.
      if (runtime::chain_is_cancellation(e))
        throw;
      build_error = importer::ImportError("Bundle build failed", format_chain(e));
    }
  };
  // The lambdas are named locals because a coroutine made from a lambda reads its captures through
  // the closure, which must live until the coroutine ends.
  asio::awaitable<void> checking = check_then_start();
  asio::awaitable<void> building = build();
  // Once this returns, the schema has passed and exactly one of built and build_error is set. A
  // schema refusal leaves from here as an exception.
  co_await runtime::both(std::move(checking), std::move(building));

  // The list grows in the order of the steps: manifest, schema, install scripts, bundler, then the
  // bundle checks. A failed build is reported with those gathered up to that point.
  std::vector<importer::BuildWarning> warnings = loaded.warnings;
  for (auto& warning : schema_warnings)
    warnings.push_back(std::move(warning));
  // Warns only when the manifest says yes and the registration says no. If the registration allows
  // scripts they run, whatever the manifest says.
  if (inputs.install.run_install_scripts && !run_install_scripts)
    warnings.push_back(manifest_asks_for_install_scripts());
  if (build_error) {
    phase.clear();
    // Asked before anything is reported: during a shutdown the build error is put down to the
    // shutdown, so no failed status is published and nothing is thrown.
    if (engine->build_process_registry() && engine->build_process_registry()->is_shutting_down()) {
      log().debug("[ws:{}] live build cancelled by tray shutdown: slug={}", ws, slug);
      co_return build_host::BuildCancelled{.by_shutdown = true};
    }
    const std::optional<BuildFailure> failure = failure_of(*build_error);
    co_await publish_build_status(*engine, slug, ds_id, warnings, failure, clock);
    throw LiveBuildError::build(*build_error);
  }
  // Valid because the build error branch above has left. This is a reference to the built bundle,
  // whose contents are moved away at the upload.
  bundler::BundleArtifacts& artifacts = built->artifacts;

  // 15-19. Checks of the built bundle.
  for (auto& warning : built->warnings)
    warnings.push_back(std::move(warning));
  auto run_checks = [&] { return check_bundle(artifacts, loaded, inputs, prepared.manifest_dir); };
  Checked checked = co_await runtime::run_blocking(std::move(run_checks));
  for (auto& warning : checked.warnings)
    warnings.push_back(std::move(warning));
  const bundle_upload::BundleFacts& facts = checked.facts;
  const std::uint64_t js_bytes = facts.js_bytes;
  const std::optional<std::uint64_t>& css_bytes = facts.css_bytes;
  std::optional<importer::ImportError> size_error;
  // The size limit is applied before the hashes are compared or anything is uploaded. A bundle
  // without CSS counts as 0 bytes of it.
  try {
    importer::uploader::check_bundle_size(js_bytes, css_bytes.value_or(0));
  } catch (const importer::ImportError& e) {
    size_error = e;
  }
  if (size_error) {
    phase.clear();
    const std::optional<BuildFailure> failure = failure_of(*size_error);
    co_await publish_build_status(*engine, slug, ds_id, warnings, failure, clock);
    throw LiveBuildError::build(*size_error);
  }
  // Named locals below: g++ 12 frees temporaries built inside a co_await's
  // arguments too early.
  const std::optional<BuildFailure> no_failure;

  // Carries two texts of the manifest: `yaml` is the one without CI-only blocks that passed the
  // schema check, and `manifest_yaml` is the full text as loaded.
  bundle_upload::LiveRelease release{.workspace_id = ws,
                                     .slug = slug,
                                     .design_system_id = ds_id,
                                     .js_hash = facts.js_hash,
                                     .css_hash = facts.css_hash,
                                     .bundle_exports = facts.exports,
                                     .has_frame = has_frame,
                                     .yaml = row_yaml,
                                     .manifest_yaml = loaded.text};

  // 20. Unchanged: only the JS and CSS hashes decide.
  if (bundle_upload::is_unchanged(published_js, published_css, facts.js_hash, facts.css_hash)) {
    log().info("[ws:{}] local build no-op: slug={} hash={} (skipping upload)", ws, slug, facts.js_hash);
    // The marker is written here too, since a build that changed nothing has still covered the
    // files as they are.
    co_await marker_after(ws, slug, prepared.sources.repo_root, scratch, " (no-op)");
    // Equal hashes say nothing about the manifest: an edit to its text alone can leave JS and CSS
    // identical, so it is pushed even though the upload is skipped. A failed push is only warned
    // about.
    auto push = [&] { return seams.push_manifest(engine->build_client(), release, manifest_path); };
    const std::string no_op = slug + " (no-op)";
    co_await warn_on_failure(std::move(push), "mirroring manifest to row", ws, no_op);
    // Cleared before the final status goes out, as on the other exits that publish one, so the
    // finished result does not appear beside a running phase.
    phase.clear();
    co_await publish_build_status(*engine, slug, ds_id, warnings, no_failure, clock);
    co_return BuildUnchanged{facts.js_hash};
  }

  // 21-23. Changed: upload and publish; the bytes move to the uploads.
  phase.mark("publish");
  {
    convex_client::BuildStateUpdate publishing{convex_client::BuildStateUpdate::Phase{"publish"}};
    auto record = [&] { return engine->build_client().record_build_state(ds_id, publishing); };
    co_await warn_on_failure(std::move(record), "recording lastBuild phase transition", ws, slug);
  }
  std::optional<bundle_upload::LiveUploadError> upload_error;
  try {
    // After these moves the release and the artifacts must not be read. The code below uses the
    // facts, which hold their own hashes and sizes.
    co_await seams.upload_and_publish(engine->build_client(), std::move(release), std::move(artifacts));
  } catch (const bundle_upload::LiveUploadError& e) {
    // Other exceptions, a cancellation for instance, pass through without a status, and the phase
    // mark's destructor clears the phase.
    upload_error = e;
  }
  if (upload_error) {
    phase.clear();
    const std::optional<BuildFailure> failure = upload_error->details();
    co_await publish_build_status(*engine, slug, ds_id, warnings, failure, clock);
    // A failed publish step keeps its own error kind; any other upload failure is thrown as a
    // build error.
    if (upload_error->kind() == bundle_upload::LiveUploadError::Kind::Publish)
      throw LiveBuildError::publish(upload_error->error());
    // Rethrown to recover the concrete type. An import error is passed on whole; anything else is
    // rebuilt from the title, detail and suggestion that were just reported.
    try {
      std::rethrow_exception(upload_error->error());
    } catch (const importer::ImportError& e) {
      throw LiveBuildError::build(e);
    } catch (...) {
      throw LiveBuildError::build(importer::ImportError(failure->title, failure->detail, failure->suggestion));
    }
  }

  // 24. Published.
  phase.clear();
  const double now = init::now_epoch_ms(clock);
  // Reached only after the upload and publish succeeded, so the engine is not told of hashes the
  // backend refused. Missing CSS keeps an empty size here, distinct from a CSS file of 0 bytes,
  // while the log line below prints 0 for both.
  engine->record_local_publish(
      slug, convex_client::PublishedBundle{
                .js_hash = facts.js_hash,
                .css_hash = facts.css_hash,
                .css_bytes = css_bytes ? std::optional<double>(static_cast<double>(*css_bytes)) : std::nullopt,
                .published_at = now,
                .published_by = "self",
                .publisher_kind = kPublisherKind,
                .publisher_token_id = std::nullopt});
  // A run that failed has already left by now, so its marker stays unwritten and the files are not
  // noted as built.
  co_await marker_after(ws, slug, prepared.sources.repo_root, scratch, "");
  co_await publish_build_status(*engine, slug, ds_id, warnings, no_failure, clock);
  // Comes after the engine has the new bundle and the status is out, so the rewrite can draw on
  // both.
  co_await detail::rewrite_status_md(*engine, "local publish");
  log().info("[ws:{}] local build published: slug={} hash={} js={}B css={}B", ws, slug, facts.js_hash, js_bytes,
             css_bytes.value_or(0));
  co_return BuildPublished{facts.js_hash, js_bytes, css_bytes};
}

}  // namespace vellumtide::live_source::build_loop
