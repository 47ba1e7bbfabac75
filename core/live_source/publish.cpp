#include "core/live_source/publish.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/backend/convex_client.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/text.hpp"
#include "core/checks/validator.hpp"
#include "core/live_source/manifest.hpp"
#include "core/live_source/manifest_error.hpp"
#include "core/live_source/manifest_text.hpp"
#include "core/live_source/row_schema_check.hpp"
#include "core/live_source/token_publish.hpp"

namespace vellumtide::publish {
namespace {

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
namespace manifest = live_source::manifest;
using Monotonic = std::chrono::steady_clock;

// A row YAML of its own is a manifest-sized text.
constexpr std::size_t kMaxRowYamlBytes = fs_util::kDefaultMaxFileBytes;

std::uint64_t elapsed_ms(Monotonic::time_point started) {
  auto elapsed = Monotonic::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

PublishWarning from_build_warning(const importer::BuildWarning& warning) { return {warning.code, warning.message}; }

manifest::Manifest load(const std::filesystem::path& path) {
  try {
    return manifest::load_manifest(path);
  } catch (const manifest::ManifestError&) {
    throw CiPublishError(ci_error::Manifest{std::current_exception()});
  } catch (...) {
    rethrow_as_publish_failure();
  }
}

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
  std::optional<SchemaCheck> check;
  std::string unavailable;
  try {
    if (!seams.check_schema)
      throw Error("the design-system validator is not part of this build");
    check = co_await seams.check_schema(std::move(row_yaml));
  } catch (const std::exception& error) {
    unavailable = error.what();
  }
  namespace row_schema_check = live_source::row_schema_check;
  if (!check)
    co_return std::vector<PublishWarning>{from_build_warning(row_schema_check::unavailable_warning(unavailable))};
  if (!check->ok)
    throw CiPublishError(ci_error::SchemaRejected{check->summary});
  std::vector<PublishWarning> warnings;
  for (const auto& finding : check->findings)
    warnings.push_back(from_build_warning(row_schema_check::validator_warning(finding)));
  co_return warnings;
}

std::string framework_name(manifest::Framework framework) {
  return framework == manifest::Framework::Vue ? "vue" : "react";
}

}  // namespace

CiPublishSeams default_ci_publish_seams() {
  CiPublishSeams seams;
  seams.check_schema = [](std::string row_yaml) -> asio::awaitable<SchemaCheck> {
    // Named: g++ 12 destroys a defaulted argument of a co_await call twice.
    validator::Options options;
    validator::Outcome outcome =
        co_await validator::validate(std::move(row_yaml), /*skip_bundle_fetch=*/true, std::move(options));
    if (const auto* infra = std::get_if<validator::InfraFailure>(&outcome))
      throw Error(infra->text);
    auto& report = std::get<validator::ValidationResult>(outcome);
    co_return SchemaCheck{.ok = report.ok, .summary = report.human_summary(), .findings = std::move(report.warnings)};
  };
  return seams;
}

asio::awaitable<PublishOutcome> run_ci_publish(CiPublishSpec spec, const convex_client::ConvexHttpClient& client,
                                               std::string token) {
  co_return co_await run_ci_publish(std::move(spec), client, std::move(token), default_ci_publish_seams());
}

asio::awaitable<PublishOutcome> run_ci_publish(CiPublishSpec spec, const convex_client::ConvexHttpClient& client,
                                               std::string token, CiPublishSeams seams) {
  const auto started = Monotonic::now();
  manifest::Manifest loaded = load(spec.manifest_path);
  std::string row_yaml = row_yaml_of(spec, loaded);

  std::vector<PublishWarning> warnings;
  for (const auto& warning : loaded.warnings)
    warnings.push_back(from_build_warning(warning));
  for (auto& warning : co_await check_row_schema(seams, row_yaml))
    warnings.push_back(std::move(warning));
  if (spec.mode == CiPublishMode::Validate)
    co_return Validated{elapsed_ms(started), std::move(warnings)};

  // The row first, so a bad token, slug or framework fails before the long build.
  [[maybe_unused]] std::optional<TokenRow> row;
  if (spec.mode == CiPublishMode::Real)
    row = co_await resolve_or_bootstrap_row(client, token, spec.slug, framework_name(loaded.build.framework),
                                            row_yaml, loaded.text, loaded.name);

  throw CiPublishError(ci_error::Build{std::make_exception_ptr(importer::ImportError(
      "Bundle build unavailable", "This build of vellumtide cannot build bundles yet.",
      "Run with `--dry-run` to check the manifest."))});
}

json::OrderedJson to_json(const PublishWarning& warning) {
  json::OrderedJson out;
  out["code"] = warning.code;
  out["message"] = warning.message;
  return out;
}

json::OrderedJson to_json(const std::vector<PublishWarning>& warnings) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const PublishWarning& warning : warnings)
    out.push_back(to_json(warning));
  return out;
}

CiPublishError::CiPublishError(ci_error::Variant detail)
    : Error(message_of(detail), cause_of(detail)), detail_(std::move(detail)) {}

void rethrow_as_publish_failure() {
  try {
    throw;
  } catch (const CiPublishError&) {
    throw;
  } catch (...) {
    throw CiPublishError(ci_error::Publish{std::current_exception()});
  }
}

}  // namespace vellumtide::publish
