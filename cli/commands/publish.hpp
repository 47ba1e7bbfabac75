#pragma once
// `publish`: the one-shot CI publish. It picks the mode, slug, token and
// deployment, runs the publisher and reports exactly one JSON object on
// standard output, which CI runners gate on. The token never reaches an
// output, a status file or an error text.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cli/cmd.hpp"
#include "core/backend/convex_client.hpp"
#include "core/base/json.hpp"
#include "core/live_source/publish.hpp"

namespace vellumtide::cli {

// The publisher, a seam so the command's own rules are testable without a
// bundle build.
using CiPublisher = std::function<boost::asio::awaitable<publish::PublishOutcome>(
    publish::CiPublishSpec, const convex_client::ConvexHttpClient&, std::string)>;

// "validate", "buildonly" or "real".
std::string_view mode_text(publish::CiPublishMode mode);

// The JSON result of a successful run.
json::Json publish_success_json(const publish::PublishOutcome& outcome, const std::optional<std::string>& slug,
                                 std::int64_t started_at_ms);

// Title, detail and suggestion of a failed run.
struct PublishFailure {
  std::string title;
  std::string detail;
  std::optional<std::string> suggestion;
};
PublishFailure describe_publish_failure(const publish::CiPublishError& error);

json::Json publish_failure_json(const PublishFailure& failure, const std::optional<std::string>& slug,
                                publish::CiPublishMode mode, std::int64_t started_at_ms);

// The body, with its environment read by the caller: VELLUMTIDE_TOKEN and
// VITE_CONVEX_URL (absent when unset).
struct PublishEnvironment {
  std::optional<std::string> token;
  std::optional<std::string> url;
};
boost::asio::awaitable<void> cmd_publish(Publish args, PublishEnvironment environment, CiPublisher publisher);

}  // namespace vellumtide::cli
