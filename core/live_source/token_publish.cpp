#include "core/live_source/token_publish.hpp"

#include <algorithm>
#include <system_error>

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/live_source/publish.hpp"

namespace vellumtide::publish {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using convex_client::ResolvedDesignSystemForToken;

namespace {

asio::awaitable<std::optional<ResolvedDesignSystemForToken>> resolve_row(
    const convex_client::ConvexHttpClient& client, const std::string& token, const std::string& slug) {
  std::optional<ResolvedDesignSystemForToken> row;
  std::exception_ptr failure;
  try {
    row = co_await client.resolve_design_system_for_token(token, slug);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    throw CiPublishError(ci_error::Publish{failure});
  co_return row;
}

void check_framework(const ResolvedDesignSystemForToken& row, const std::string& slug, const std::string& framework) {
  if (row.framework != framework)
    throw CiPublishError(ci_error::FrameworkMismatch{slug, row.framework, framework});
}

}  // namespace

asio::awaitable<TokenRow> resolve_or_bootstrap_row(const convex_client::ConvexHttpClient& client, std::string token,
                                                   std::string slug, std::string framework, std::string row_yaml,
                                                   std::string manifest_text, std::optional<std::string> name) {
  if (auto row = co_await resolve_row(client, token, slug)) {
    check_framework(*row, slug, framework);
    co_return TokenRow{std::move(*row), false};
  }
  std::exception_ptr failure;
  try {
    co_await bootstrap_design_system_for_token(client, token, slug, std::move(row_yaml), framework,
                                               std::move(manifest_text), std::move(name));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    throw CiPublishError(ci_error::Publish{failure});
  auto row = co_await resolve_row(client, token, slug);
  if (!row)
    throw CiPublishError(ci_error::Publish{
        std::make_exception_ptr(Error("design system row disappeared between bootstrap and resolve"))});
  check_framework(*row, slug, framework);
  co_return TokenRow{std::move(*row), true};
}

asio::awaitable<void> bootstrap_design_system_for_token(const convex_client::ConvexHttpClient& client,
                                                        std::string token, std::string slug, std::string yaml,
                                                        std::string framework, std::string manifest_text,
                                                        std::optional<std::string> name) {
  json::Json args = {{"token", std::move(token)},
                     {"slug", std::move(slug)},
                     {"yaml", std::move(yaml)},
                     {"framework", std::move(framework)},
                     {"manifestYaml", std::move(manifest_text)}};
  if (name)
    args["name"] = std::move(*name);
  co_await client.mutation("designSystems:bootstrapDesignSystemForToken", std::move(args));
}

asio::awaitable<void> update_manifest_via_token(const convex_client::ConvexHttpClient& client, std::string token,
                                                std::string design_system_id, std::string yaml,
                                                std::vector<std::string> bundle_exports, bool has_frame,
                                                std::string manifest_text, std::optional<std::string> manifest_path) {
  json::Json args = {{"token", std::move(token)},
                     {"designSystemId", std::move(design_system_id)},
                     {"yaml", std::move(yaml)},
                     {"bundleExports", std::move(bundle_exports)},
                     {"hasFrame", has_frame},
                     {"manifestYaml", std::move(manifest_text)}};
  if (manifest_path)
    args["manifestPath"] = std::move(*manifest_path);
  co_await client.mutation("designSystems:updateManifestViaToken", std::move(args));
}

std::optional<std::string> manifest_rel_path(const fs::path& path, const fs::path& cwd) {
  if (cwd.empty())
    return std::nullopt;
  const std::string& native = path.native();
  fs::path absolute = !native.empty() && native.front() == '/' ? path : cwd / path;
  auto it = absolute.begin();
  for (const fs::path& part : cwd) {
    if (part.empty())
      continue;  // a trailing separator
    if (it == absolute.end() || *it != part)
      return std::nullopt;
    ++it;
  }
  fs::path rest;
  for (; it != absolute.end(); ++it)
    rest /= *it;
  std::string shown = text::from_utf8_lossy(rest.native());
  std::replace(shown.begin(), shown.end(), '\\', '/');
  if (shown.empty() || shown.rfind("..", 0) == 0)
    return std::nullopt;
  return shown;
}

std::optional<std::string> manifest_rel_path(const fs::path& path) {
  std::error_code error;
  fs::path cwd = fs::current_path(error);
  if (error)
    return std::nullopt;
  return manifest_rel_path(path, cwd);
}

}  // namespace vellumtide::publish
