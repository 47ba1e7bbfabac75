/*
 * Fetches a small JSON manifest over HTTP and compares the version it names with the running one.
 * `check_once` drives the steps in order: `fetch_manifest` returns the body, `parse_manifest`
 * validates it, then both versions are parsed and compared. Failures travel up as exceptions with
 * a context naming the step; an unreadable version in the manifest is the exception and counts as
 * no update.
 */
#include "tray/updater.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/semver.hpp"
#include "core/base/text.hpp"
#include "core/net/http_client.hpp"

namespace vellumtide::tray::updater {
namespace {

auto updater_log() { return logging::get("vellumtide_tray::updater"); }

// At most `limit` bytes, never ending inside a UTF-8 sequence.
std::string cut_at_character(std::string text, std::size_t limit) {
  if (text.size() <= limit)
    return text;
  std::size_t cut = limit;
  // `text[cut]` is the first byte dropped. While it is a continuation byte the cut moves back to
  // the lead byte: with limit 8192 and a three-byte character at 8190 to 8192, the text ends at
  // 8190.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  text.resize(cut);
  return text;
}

boost::asio::awaitable<std::string> fetch_manifest(const Options& options) {
  net::Options http_options;
  http_options.timeout = options.timeout;
  http_options.max_response_bytes = kMaxManifestBytes;
  // An optional lets the client be built inside its own try block, with its own context, and still
  // be alive for the request below.
  std::optional<net::HttpClient> http;
  try {
    http.emplace(http_options);
  } catch (...) {
    with_context("building the HTTP client");
  }
  net::Request request;
  request.url = options.product_site;
  while (!request.url.empty() && request.url.back() == '/')
    request.url.pop_back();
  request.url += "/tray-version.json";
  request.headers.push_back({"User-Agent", fmt::format("vellumtide-tray/{}", options.running_version)});
  net::Response response;
  try {
    response = co_await http->send(std::move(request));
  } catch (const net::BodyError&) {
    // The status arrived; the body did not (too large, or the time ran out).
    with_context("parsing version manifest");
  } catch (...) {
    with_context("requesting version endpoint");
  }
  // Other statuses go on to the parser, so their body still has to be a valid manifest. The number
  // travels in the nested error, which keeps the outer message constant.
  if (response.status >= 400 && response.status <= 599) {
    throw Error("version endpoint returned non-success",
                std::make_exception_ptr(Error(fmt::format("HTTP status {}", response.status))));
  }
  co_return std::move(response.body);
}

}  // namespace

json::OrderedJson to_json(const UpdateInfo& info) {
  json::OrderedJson out = json::OrderedJson::object();
  out["current"] = info.current;
  out["latest"] = info.latest;
  out["download_url"] = info.download_url;
  out["notes"] = info.notes ? json::OrderedJson(*info.notes) : json::OrderedJson(nullptr);
  return out;
}

VersionManifest parse_manifest(std::string_view body) {
  // Checked here as well as in the HTTP client, since this function also accepts bodies that did
  // not come through it.
  if (body.size() > kMaxManifestBytes)
    throw Error(fmt::format("manifest is over {} bytes", kMaxManifestBytes));
  const json::Json value = json::parse_strict(body);
  if (!value.is_object())
    throw Error(fmt::format("expected an object, got {}", json::describe_type(value)));
  // Braces evaluate left to right, so a manifest lacking both strings is reported for "version".
  VersionManifest manifest{json::required<std::string>(value, "version"),
                           json::required<std::string>(value, "downloadUrl"),
                           json::optional<std::string>(value, "notes")};
  if (manifest.notes)
    manifest.notes = cut_at_character(std::move(*manifest.notes), kMaxNotesBytes);
  return manifest;
}

boost::asio::awaitable<std::optional<UpdateInfo>> check_once(Options options) {
  // The callee holds a reference to `options`, which stays valid because it lives in this
  // coroutine's frame until the await ends.
  const std::string body = co_await fetch_manifest(options);
  VersionManifest manifest;
  try {
    manifest = parse_manifest(body);
  } catch (...) {
    with_context("parsing version manifest");
  }
  semver::Version running;
  try {
    running = semver::parse(options.running_version);
  } catch (...) {
    with_context("parsing the running version {}", options.running_version);
  }
  semver::Version latest;
  try {
    latest = semver::parse(manifest.version);
  } catch (const std::exception& e) {
    updater_log()->warn("tray-version.json version field is not valid semver: {} ({})", text::error_excerpt(manifest.version),
                e.what());
    co_return std::nullopt;
  }
  // Equal versions give no offer, so an up-to-date app is not told to download itself.
  if (!(latest > running))
    co_return std::nullopt;
  co_return UpdateInfo{running.to_string(), latest.to_string(), std::move(manifest.download_url),
                       std::move(manifest.notes)};
}

}  // namespace vellumtide::tray::updater
