/*
 * Turns the command's arguments into one publisher run and its result into one JSON line.
 * cmd_publish settles mode, slug, start time, token and deployment URL in that order, then awaits
 * the publisher, which leaves either an outcome or an exception. An exception becomes a
 * PublishFailure, is printed as JSON and ends the process with code 1. An outcome may first lead
 * to clearing pending edits, and its JSON is printed last. Remarks for people go to standard
 * error, so standard output holds just the JSON. The registration at the end supplies the
 * environment variables and the real publisher.
 */
#include "cli/commands/publish.hpp"

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/dispatch.hpp"
#include "cli/output.hpp"
#include "core/backend/build_records.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/clock.hpp"
#include "core/base/error.hpp"
#include "core/base/file_write.hpp"
#include "core/base/text.hpp"
#include "core/manifest/manifest.hpp"

namespace vellumtide::cli {
namespace asio = boost::asio;
using publish::CiPublishMode;

namespace {

constexpr std::string_view kManifestSuggestion =
    "Check that --manifest points at a valid vellumtide.yaml with a `build:` block (entry + framework).";
// The accepted prop types are spelled out by hand, so this text has to change whenever the
// schema's list does.
constexpr std::string_view kSchemaSuggestion =
    "Fix the paths named above. The usual causes are in `components[].props`: `type:` accepts only string | number "
    "| boolean | expression | color | token | icon (`enum` is not a prop type — use `type: string` with "
    "`options:`), `options:` entries are `{ label, value }` objects rather than bare strings, and the key for a "
    "preset value is `defaultValue:`, not `default:`.";
constexpr std::string_view kScopeMismatchSuggestion =
    "Add the names to the manifest's `scope:` block (only the ones you want to expose in state JSX), or re-run "
    "without --strict-scope to publish anyway.";
constexpr std::string_view kUnknownScopeSuggestion =
    "Remove the unknown names from `scope:` (and from any `components:` entries that reference them). Common "
    "causes: compound-component access patterns (`CardList.Card` is not a separate export named "
    "`CardListCard`), internal-only exports the barrel doesn't re-export, or typos.";
// Used both for the publisher's own publish error and for other exceptions that escape it, so the
// wording has to fit either.
constexpr std::string_view kPublishSuggestion =
    "Check VELLUMTIDE_TOKEN (recognized, not revoked, scope includes `bundle:publish`). If the message above "
    "mentions billing or membership, the token's workspace may need a writable subscription. Other failures are "
    "often transient — retry.";

// An absent value becomes an explicit null, so the key stays in the object and readers need not
// test for it.
json::Json optional_text(const std::optional<std::string>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

json::Json optional_size(const std::optional<std::uint64_t>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// Starting from array() makes an empty list come out as [] rather than null.
json::Json warnings_json(const std::vector<publish::PublishWarning>& warnings) {
  json::Json out = json::Json::array();
  for (const auto& warning : warnings)
    out.push_back({{"code", warning.code}, {"message", warning.message}});
  return out;
}

// A build without CSS is told apart from an empty stylesheet: 1200 bytes of JS and no CSS size
// give {"css": null, "js": 1200}, while a size of 0 stays 0.
json::Json bytes_json(std::uint64_t js, const std::optional<std::uint64_t>& css) {
  return {{"css", optional_size(css)}, {"js", js}};
}

// Seconds times 1000 plus the whole milliseconds; 0 before the epoch.
std::int64_t wall_clock_ms() { return std::max<std::int64_t>(system_clock().now_ms(), 0); }

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null, as
// rethrowing a null one is undefined. Just the outermost message is returned, without the chain of
// causes that format_chain is used for elsewhere.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Prints the line, then writes it to the status file when one is given.
void emit_publish_status(const json::Json& value, const std::optional<Path>& status_file) {
  std::string line = json_line(value);
  // Printing comes first, so the line is already on standard output if writing the file throws.
  print_out(line);
  if (!status_file)
    return;
  try {
    fs_util::write_file(*status_file, line);
  } catch (...) {
    with_context("writing status file {}", status_file->string());
  }
}

// The slug to publish under: `--slug` (even empty), else the manifest's.
struct SlugChoice {
  std::optional<std::string> slug;
  // Stays false both when `--slug` was given and when loading failed. cmd_publish uses it to tell
  // a manifest that has no slug, which it reports itself, from one that could not be loaded, which
  // it leaves to the publisher.
  bool manifest_loaded = false;
};

SlugChoice choose_slug(const Publish& args) {
  if (args.slug)
    return {args.slug, false};
  try {
    auto manifest = live_source::manifest::load_manifest(args.manifest);
    return {manifest.slug, true};
  } catch (const std::exception&) {
    // The publisher loads it again and reports what is wrong with it.
    return {std::nullopt, false};
  }
}

// A dry run wins when both flags are set.
CiPublishMode choose_mode(const Publish& args) {
  if (args.dry_run)
    return CiPublishMode::Validate;
  if (args.build_only)
    return CiPublishMode::BuildOnly;
  return CiPublishMode::Real;
}

// The names a clearing reply lists: the texts of an array `cleared`.
std::vector<std::string> cleared_names(const json::Json& reply) {
  std::vector<std::string> names;
  // A reply of another shape counts as nothing cleared instead of raising an error. Elements that
  // are not text are skipped: {"cleared": ["Card", 3]} gives just "Card".
  if (!reply.is_object())
    return names;
  auto it = reply.find("cleared");
  if (it == reply.end() || !it->is_array())
    return names;
  for (const auto& element : *it)
    if (element.is_string())
      names.push_back(element.get<std::string>());
  return names;
}

// Built outside the coroutine: GCC 12 cannot keep an initializer list of
// string literals across a suspension.
json::Json clear_args(const std::string& token, const std::string& design_system_id) {
  return {{"token", token}, {"designSystemId", design_system_id}};
}

asio::awaitable<void> clear_pending_edits(const convex_client::ConvexHttpClient& client, const std::string& token,
                                          const std::string& design_system_id) {
  json::Json reply;
  std::exception_ptr failure;
  json::Json args = clear_args(token, design_system_id);
  try {
    reply = co_await client.mutation("componentEdits:clearAllViaToken", std::move(args));
  } catch (...) {
    // The error is kept and reported below, not rethrown: the publish has already succeeded, so
    // cmd_publish must still reach its success line.
    failure = std::current_exception();
  }
  if (failure) {
    print_err(fmt::format("--clear-pending-edits: the publish succeeded but clearing pending edits failed: {}. "
                          "Clear them from the design system's page, or re-run this command.\n",
                          format_chain(failure)));
    co_return;
  }
  std::vector<std::string> names = cleared_names(reply);
  if (names.empty()) {
    print_err("--clear-pending-edits: no pending component edits to clear.\n");
    co_return;
  }
  std::string_view plural = names.size() == 1 ? std::string_view() : std::string_view("s");
  print_err(fmt::format("--clear-pending-edits: cleared {} pending component edit{} — {}.\n", names.size(), plural,
                        text::join(names, ", ")));
}

// The pointer refers into the outcome and is valid only as long as that lives. Validated and Built
// name no design system row, so they give null and cmd_publish then skips the clearing.
const std::string* published_row_id(const publish::PublishOutcome& outcome) {
  if (const auto* published = std::get_if<publish::Published>(&outcome))
    return &published->design_system_id;
  if (const auto* unchanged = std::get_if<publish::NoChange>(&outcome))
    return &unchanged->design_system_id;
  return nullptr;
}

// An unchanged bundle can carry the flag too, so both outcomes are asked.
bool was_bootstrapped(const publish::PublishOutcome& outcome) {
  if (const auto* published = std::get_if<publish::Published>(&outcome))
    return published->bootstrapped;
  if (const auto* unchanged = std::get_if<publish::NoChange>(&outcome))
    return unchanged->bootstrapped;
  return false;
}

}  // namespace

// The switch has no default, which lets a compiler warn when a mode is added. publish_success_json
// writes "validate" and "buildonly" as its own literals, so a change of wording must be made in
// both places.
std::string_view mode_text(CiPublishMode mode) {
  switch (mode) {
    case CiPublishMode::Validate:
      return "validate";
    case CiPublishMode::BuildOnly:
      return "buildonly";
    case CiPublishMode::Real:
      break;
  }
  return "real";
}

json::Json publish_success_json(const publish::PublishOutcome& outcome, const std::optional<std::string>& slug,
                                 std::int64_t started_at_ms) {
  // One overload for each kind of outcome; a new kind does not compile until it is handled here.
  // Readers should go by "status", since the other keys differ from kind to kind.
  struct Visitor {
    json::Json design_system;
    std::int64_t started;

    json::Json operator()(const publish::Published& p) const {
      return {{"bootstrapped", p.bootstrapped},
              {"bytes", bytes_json(p.js_bytes, p.css_bytes)},
              {"cssHash", optional_text(p.css_hash)},
              {"designSystem", design_system},
              {"designSystemId", p.design_system_id},
              {"durationMs", p.duration_ms},
              {"jsHash", p.js_hash},
              {"startedAtMs", started},
              {"status", "published"},
              {"warnings", warnings_json(p.warnings)}};
    }
    // Unlike a published result, this one has no "bytes" and no "cssHash".
    json::Json operator()(const publish::NoChange& n) const {
      return {{"bootstrapped", n.bootstrapped},
              {"designSystem", design_system},
              {"designSystemId", n.design_system_id},
              {"durationMs", n.duration_ms},
              {"jsHash", n.js_hash},
              {"startedAtMs", started},
              {"status", "nochange"},
              {"warnings", warnings_json(n.warnings)}};
    }
    // No bundle facts are reported for a validation: hashes, sizes and the design system id are
    // all left out.
    json::Json operator()(const publish::Validated& v) const {
      return {{"designSystem", design_system}, {"dryRun", true},
              {"durationMs", v.duration_ms},   {"mode", "validate"},
              {"startedAtMs", started},        {"status", "dryrun_ok"},
              {"warnings", warnings_json(v.warnings)}};
    }
    // Lists the bundle's exports, which the other results do not, and has no design system id
    // because nothing was published.
    json::Json operator()(const publish::Built& b) const {
      return {{"buildOnly", true},
              {"bundleExports", b.bundle_exports},
              {"bytes", bytes_json(b.js_bytes, b.css_bytes)},
              {"cssHash", optional_text(b.css_hash)},
              {"designSystem", design_system},
              {"durationMs", b.duration_ms},
              {"jsHash", b.js_hash},
              {"mode", "buildonly"},
              {"startedAtMs", started},
              {"status", "buildonly_ok"},
              {"warnings", warnings_json(b.warnings)}};
    }
  };
  return std::visit(Visitor{optional_text(slug), started_at_ms}, outcome);
}

PublishFailure describe_publish_failure(const publish::CiPublishError& error) {
  namespace ce = publish::ci_error;
  struct Visitor {
    PublishFailure operator()(const ce::Manifest& m) const {
      return {"Manifest error", error_text(m.error), std::string(kManifestSuggestion)};
    }
    // The registered framework is taken as the right one: registered `react` and declared `vue`
    // lead to the advice to set `build.framework: react`.
    PublishFailure operator()(const ce::FrameworkMismatch& m) const {
      return {"Framework mismatch",
              fmt::format("Design system `{}` is registered as `{}`, but the manifest declares `build.framework: {}`.",
                          m.slug, m.registered, m.declared),
              fmt::format("Edit the manifest to set `build.framework: {}` to match the design system's registered "
                          "framework, or re-import with the correct one.",
                          m.registered)};
    }
    // The summary has to stay in the detail, because the suggestion refers to "the paths named
    // above".
    PublishFailure operator()(const ce::SchemaRejected& r) const {
      return {"Manifest rejected by the canvas schema",
              "The manifest parses under the build's own structs but not under the schema the canvas enforces at "
              "render time, so publishing it would leave every frame in this workspace blank.\n\n" +
                  r.summary,
              std::string(kSchemaSuggestion)};
    }
    PublishFailure operator()(const ce::ScopeMismatch& m) const {
      return {"Scope mismatch (--strict-scope)",
              fmt::format("Bundle exports {} name(s) not declared in the manifest's `scope:` block: {}.",
                          m.names.size(), text::join(m.names, ", ")),
              std::string(kScopeMismatchSuggestion)};
    }
    PublishFailure operator()(const ce::UnknownScopeExports& m) const {
      return {"Scope references unknown bundle exports",
              fmt::format("The manifest's `scope:` block declares {} name(s) that aren't exported by the built "
                          "bundle: {}. The canvas resolver throws \"Named export not found in bundle: <name>\" when "
                          "binding state JSX against these, so the published DS would be broken.",
                          m.names.size(), text::join(m.names, ", ")),
              std::string(kUnknownScopeSuggestion)};
    }
    // The stored error is rethrown to find its type. An ImportError brings its own title, detail
    // and hint; anything else gets a general title, its chain of causes and no suggestion.
    PublishFailure operator()(const ce::Build& b) const {
      try {
        std::rethrow_exception(b.error);
      } catch (const importer::ImportError& e) {
        return {e.title(), e.detail(), e.hint()};
      } catch (...) {
        return {"Build failed", format_chain(std::current_exception()), std::nullopt};
      }
    }
    PublishFailure operator()(const ce::Publish& p) const {
      return {"Publish failed", format_chain(p.error), std::string(kPublishSuggestion)};
    }
  };
  return std::visit(Visitor{}, error.detail());
}

// The keys are the same for every failure. Both flags are derived from the mode, so they are never
// true together and are both false for a real publish.
json::Json publish_failure_json(const PublishFailure& failure, const std::optional<std::string>& slug,
                                CiPublishMode mode, std::int64_t started_at_ms) {
  return {{"buildOnly", mode == CiPublishMode::BuildOnly},
          {"designSystem", optional_text(slug)},
          {"dryRun", mode == CiPublishMode::Validate},
          {"error",
           {{"detail", failure.detail}, {"suggestion", optional_text(failure.suggestion)}, {"title", failure.title}}},
          {"mode", mode_text(mode)},
          {"startedAtMs", started_at_ms},
          {"status", "failed"}};
}

// The parameters are taken by value, so they live in the coroutine's frame for the whole run.
asio::awaitable<void> cmd_publish(Publish args, PublishEnvironment environment, CiPublisher publisher) {
  const CiPublishMode mode = choose_mode(args);
  const SlugChoice slug = choose_slug(args);
  // Taken once before the publisher starts, so success and failure report the same kind of start
  // time. Durations are measured by the publisher, not from this value.
  const std::int64_t started_at_ms = wall_clock_ms();

  // Stays empty for a dry run or a build-only run, which therefore work without a token.
  std::string token;
  if (mode == CiPublishMode::Real) {
    // Asks for a slug only if the manifest loaded without one. After a failed load the run goes
    // on, so that the publisher can report the real cause.
    if (!slug.slug && slug.manifest_loaded)
      throw Error(fmt::format("--slug is required for a real publish. Pass `--slug <name>`, or declare a top-level "
                              "`slug:` in {} (or `--dry-run` / `--build-only` to skip Convex entirely).",
                              args.manifest.string()));
    if (args.token)
      token = *args.token;
    else if (environment.token)
      token = *environment.token;
    else
      throw Error(
          "Token required. Pass `--token <value>` or set VELLUMTIDE_TOKEN. Create with `vellumtide tokens create`.");
  }

  // The argument wins over the environment, which wins over the built-in default.
  std::string url = args.url ? *args.url
                    : environment.url ? *environment.url
                                      : std::string(build_settings::kDefaultDeploymentUrl);
  convex_client::ConvexHttpClient client(url);

  publish::CiPublishSpec spec{
      .slug = slug.slug.value_or(""),
      .manifest_path = args.manifest,
      .yaml_for_row = args.yaml_for_row,
      .emit_bundle = args.emit_bundle,
      .emit_css = args.emit_css,
      .skip_install = args.skip_install,
      .strict_scope = args.strict_scope,
      .mode = mode,
  };

  // After the try block exactly one of these two is set; the code below relies on that when it
  // reads the outcome without a test.
  std::optional<publish::PublishOutcome> outcome;
  std::optional<PublishFailure> failure;
  try {
    // The token is copied, not moved, because clearing pending edits needs it afterwards.
    outcome = co_await publisher(std::move(spec), client, token);
  } catch (const publish::CiPublishError& error) {
    failure = describe_publish_failure(error);
  } catch (const std::exception& error) {
    // Whatever escapes the publisher's own classes is a publish failure.
    failure = PublishFailure{"Publish failed", format_chain(error), std::string(kPublishSuggestion)};
  }
  if (failure) {
    try {
      emit_publish_status(publish_failure_json(*failure, slug.slug, mode, started_at_ms), args.status_file);
    } catch (const std::exception&) {
      // The failure object is on standard output; the file is secondary.
    }
    // This must not return, since the outcome is still empty and is read right below. It stands
    // outside the try block so that the handler there cannot swallow it.
    exit_with(1);
  }

  // Done before the success line is printed. A failed clearing is only a message on standard error
  // and does not change the reported result.
  if (args.clear_pending_edits)
    if (const std::string* row = published_row_id(*outcome))
      co_await clear_pending_edits(client, token, *row);

  if (was_bootstrapped(*outcome))
    print_err(fmt::format("First publish — bootstrapped design system '{}' in token's workspace.\n",
                          slug.slug.value_or("")));
  // There is no handler here, unlike on the failure path: an exception from writing the status
  // file leaves the command, with the JSON already printed.
  emit_publish_status(publish_success_json(*outcome, slug.slug, started_at_ms), args.status_file);
}

void register_publish_command(Registry& registry) {
  registry.add<Publish>([](Publish args) -> asio::awaitable<void> {
    PublishEnvironment environment;
    // getenv returns null for an unset variable, and a std::string must not be made from null. A
    // variable set to nothing counts as present, with an empty value.
    if (const char* token = std::getenv("VELLUMTIDE_TOKEN"))
      environment.token = token;
    if (const char* url = std::getenv("VITE_CONVEX_URL"))
      environment.url = url;
    CiPublisher publisher = [](publish::CiPublishSpec spec, const convex_client::ConvexHttpClient& client,
                               std::string token) { return publish::run_ci_publish(std::move(spec), client, token); };
    co_await cmd_publish(std::move(args), std::move(environment), std::move(publisher));
  });
}

}  // namespace vellumtide::cli
