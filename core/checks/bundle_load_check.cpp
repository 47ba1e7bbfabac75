/*
 * Runs a Node script over a built bundle to learn whether the bundle can load, and turns the
 * answer into an import error or warnings. check_bundle starts run_check, which sends the script a
 * JSON envelope on standard input and passes its output to read_report. A check that fails comes
 * back as text rather than as an exception, so it need not stop the import. classify then judges a
 * report: a fatal finding gives an ImportError with title, detail and hint, and anything less
 * gives a list of warnings, possibly empty.
 */
#include "core/checks/bundle_load_check.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/checks/embedded_scripts.hpp"
#include "core/checks/node_checker.hpp"
#include "core/node/embedded_node.hpp"

namespace vellumtide::bundle_load_check {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using importer::BuildWarning;
using importer::ImportError;
using json::Json;

namespace {

constexpr std::string_view kName = "bundle-load-check";
constexpr std::size_t kShownNames = 12;
// A report lists names and counts; anything near this is no report.
constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;

// Name and count are required; the two flags read as false when absent.
FreeIdentifier read_free_identifier(const Json& value) {
  const Json& o = json::expect_object(value, "struct FreeIdentifier");
  return {
      .name = json::required<std::string>(o, "name"),
      .count = json::required(o, "count", json::strict_integer<std::uint32_t>),
      .module_scope = json::defaulted<bool>(o, "moduleScope", false),
      .load_fatal = json::defaulted<bool>(o, "loadFatal", false),
  };
}

MissingExport read_missing_export(const Json& value) {
  const Json& o = json::expect_object(value, "struct MissingExport");
  return {.module = json::required<std::string>(o, "module"), .name = json::required<std::string>(o, "name")};
}

std::vector<std::string> names_of(const std::vector<FreeIdentifier>& identifiers) {
  std::vector<std::string> names;
  for (const auto& identifier : identifiers)
    names.push_back(identifier.name);
  return names;
}

std::vector<std::string> backticked(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& name : names)
    out.push_back(fmt::format("`{}`", name));
  return out;
}

std::vector<std::string> export_items(const std::vector<MissingExport>& missing) {
  std::vector<std::string> out;
  for (const auto& entry : missing)
    out.push_back(fmt::format("`{}` from `{}`", entry.name, entry.module));
  return out;
}

// Expects at least one finding, as classify ensures. A single undefined global is named in the
// title, while several are only counted, since detail_for lists them.
std::string title_for(const std::vector<std::string>& names, const std::vector<MissingExport>& missing) {
  if (missing.empty())
    return names.size() == 1 ? fmt::format("Bundle references undefined build-time global `{}`", names[0])
                             : fmt::format("Bundle references {} undefined globals", names.size());
  if (!names.empty())
    return "Bundle cannot evaluate: undefined globals and missing exports";
  return "Bundle imports names its dependencies do not export";
}

// Writes one paragraph for each kind of finding that is present, so the two can appear together.
// Only the first name goes into the quoted error message, as evaluation stops there.
std::string detail_for(const std::vector<std::string>& names, const std::vector<MissingExport>& missing) {
  std::vector<std::string> paragraphs;
  if (!names.empty()) {
    const bool one = names.size() == 1;
    paragraphs.push_back(fmt::format(
        "The built bundle reads {} at module scope but nothing defines {}, so it throws `{} is not defined` the moment "
        "the canvas loads — nothing renders.{}",
        join_names(backticked(names)), one ? "it" : "them", names[0],
        one ? "" : " This is the COMPLETE set for this build: a ReferenceError stops at the first name, so fixing them "
                   "one at a time costs a full build each."));
  }
  if (!missing.empty()) {
    paragraphs.push_back(fmt::format(
        "The bundle imports {} — names those modules do not export. The canvas loads the bundle as an ES module, so "
        "the browser refuses the whole module with \"does not provide an export named '{}'\" and no component renders.",
        join_names(export_items(missing)), missing[0].name));
  }
  return text::join(paragraphs, "\n\n");
}

// Sorts the undefined names by their look, because the remedy differs: names like
// `__APP_VERSION__` get a `defines:` block ready to paste, and the others an explanation of where
// they may come from. Missing exports add a part of their own.
std::string hint_for(const std::vector<std::string>& names, const std::vector<MissingExport>& missing) {
  std::vector<std::string> constants, others, parts;
  for (const auto& name : names)
    (looks_like_build_time_constant(name) ? constants : others).push_back(name);
  if (!constants.empty()) {
    std::string part = "Add them to the manifest's `defines:` block:\n\ndefines:\n";
    // Lists every constant, without the limit of join_names, so that the pasted block is complete.
    for (const auto& name : constants)
      part += fmt::format("  - key: {}\n    value: \"false\"\n", name);
    part +=
        "\nDeclare the value your build expects — Vellumtide won't guess it, and the value is embedded VERBATIM, so a "
        "string needs its own quotes inside it (`value: '\"3.5.25\"'`).";
    parts.push_back(std::move(part));
  }
  if (!others.empty()) {
    const bool one = others.size() == 1;
    parts.push_back(fmt::format(
        "{} {} not a build-time constant, so {} {} one of two causes with two different fixes. Either the repo's own "
        "build applies a transform ours does not — an auto-import plugin is the usual one — in which case carry that "
        "plugin over with `build.pluginsSource:`; or the app's own `index.html` supplied it with a script tag, in "
        "which case declare it in `build.frameSource:` or drop the component that needs it.",
        join_names(backticked(others)), one ? "is" : "are", one ? "it" : "they", one ? "has" : "have"));
  }
  if (!missing.empty()) {
    parts.push_back(
        "For the missing exports: the name is imported from a package the canvas provides at a pinned URL, and that "
        "URL does not export it. A shim that opens `export * from '<pkg>'` is the usual cause — a star re-export "
        "silently promises every name asked of it. Define the name in the shim, or stop importing it.");
  }
  return text::join(parts, "\n\n");
}

// `options` is held by reference across suspensions, so the caller must keep it alive until the
// coroutine ends; check_bundle does so with its own by-value parameter.
asio::awaitable<BundleLoadReport> run_check(fs::path entry_js, std::vector<std::string> define_keys,
                                            std::vector<std::string> overridden_specifiers, const Options& options) {
  // A script given in the options replaces the embedded one.
  const std::string_view script = options.script_text
                                      ? std::string_view(*options.script_text)
                                      : embedded_scripts::embedded_script(embedded_scripts::Script::BundleLoadCheck);
  const fs::path script_path = co_await embedded_node::ensure_embedded_bundle(kName, script);

  // The checker runs in a folder of its own: a relative path would lead elsewhere.
  std::error_code absolute_error;
  // If the path cannot be made absolute, it is used as given and the check goes on.
  if (const fs::path absolute = fs::absolute(entry_js, absolute_error); !absolute_error)
    entry_js = absolute;
  std::string envelope;
  try {
    json::OrderedJson value = json::OrderedJson::object();
    value["defineKeys"] = std::move(define_keys);
    // dump throws on invalid UTF-8, which a file name may contain, so such bytes are replaced
    // first.
    value["entryJs"] = text::from_utf8_lossy(entry_js.string());
    value["overriddenSpecifiers"] = std::move(overridden_specifiers);
    envelope = value.dump();
  } catch (...) {
    with_context("building bundle-load-check stdin envelope");
  }

  node_checker::Invocation invocation;
  invocation.name = std::string(kName);
  invocation.program = options.program;
  invocation.script = script_path;
  invocation.script_args = {"--stdin-json"};
  invocation.environment = node_checker::minimal_environment();
  std::error_code ec;
  // The entry's size helps set the heap limit. If it cannot be read, it counts as 0 instead of
  // ending the check here.
  const auto entry_bytes = fs::file_size(entry_js, ec);
  // It reads the entry and the chunks beside it, and nothing else.
  invocation.sandbox = node_checker::Invocation::Sandbox{
      .readable = {entry_js.parent_path()},
      .heap_mb = node_checker::heap_for_input(ec ? 0 : entry_bytes, 512, 64, 3072)};
  const node_checker::Limits limits{.deadline = options.deadline, .max_output_bytes = kMaxOutputBytes};
  // Both `invocation` and `envelope` are moved from here and must not be used afterwards.
  const std::string output =
      co_await node_checker::run_for_whole_report(std::move(invocation), std::move(envelope), limits);
  // error_excerpt cuts only what is longer than its limit, so a limit of size plus one keeps all
  // the output while still escaping its control characters.
  try {
    co_return read_report(output);
  } catch (...) {
    // The whole output, as the author of a broken check needs it.
    with_context("parsing bundle-load-check output: {}", text::error_excerpt(output, output.size() + 1));
  }
}

}  // namespace

// Reads the script's JSON output. Absent lists become empty and absent counts 0, so `{}` is a
// valid report without findings; inside the lists, an entry must still have its required fields.
BundleLoadReport read_report(std::string_view text) {
  // The parser is told not to quote the input in its errors, as run_check adds the output to them
  // itself.
  const Json value = json::parse_strict(text, {.quote_input = false});
  const Json& o = json::expect_object(value, "struct BundleLoadReport");
  return {
      .ok = json::defaulted<bool>(o, "ok", false),
      .fatal_identifiers = json::defaulted(o, "fatalIdentifiers", json::array_of(read_free_identifier), {}),
      .fatal_missing_exports = json::defaulted(o, "fatalMissingExports", json::array_of(read_missing_export), {}),
      .warn_identifiers = json::defaulted(o, "warnIdentifiers", json::array_of(read_free_identifier), {}),
      .warn_missing_exports = json::defaulted(o, "warnMissingExports", json::array_of(read_missing_export), {}),
      .other_free = json::defaulted(o, "otherFree", json::array_of(read_free_identifier), {}),
      .chunks_scanned = json::defaulted(o, "chunksScanned", json::strict_integer<std::uint32_t>, 0u),
      .missing_chunks = json::defaulted(o, "missingChunks", json::strict_integer<std::uint32_t>, 0u),
      .duration_ms = json::defaulted(o, "durationMs", json::strict_integer<std::uint64_t>, std::uint64_t{0}),
      .skipped = json::optional<std::string>(o, "skipped"),
  };
}

// Gives the report, or the text of the error chain when the check could not be completed.
// Cancellation is the exception to this and is thrown on to the caller.
asio::awaitable<std::variant<BundleLoadReport, std::string>> check_bundle(fs::path entry_js,
                                                                          std::vector<std::string> define_keys,
                                                                          std::vector<std::string> overridden_specifiers,
                                                                          Options options) {
  std::exception_ptr failure;
  try {
    co_return co_await run_check(std::move(entry_js), std::move(define_keys), std::move(overridden_specifiers),
                                 options);
  } catch (...) {
    // Stored and handled after the block, because co_await is not allowed inside a handler and the
    // cancellation state must be awaited.
    failure = std::current_exception();
  }
  // Without this test, a cancelled import would look like a failed check and carry on.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    std::rethrow_exception(failure);
  co_return format_chain(failure);
}

// Fatal findings win: the error is returned alone and any warnings in the same report are left
// out. Otherwise up to three warnings are collected, for risky lazy chunks, unread chunks and a
// skipped check, each independent of the others.
std::variant<std::vector<BuildWarning>, ImportError> classify(const BundleLoadReport& report, const fs::path& log_path) {
  const std::vector<std::string> names = names_of(report.fatal_identifiers);
  const std::vector<MissingExport>& missing = report.fatal_missing_exports;
  if (!names.empty() || !missing.empty())
    return ImportError(title_for(names, missing), detail_for(names, missing), hint_for(names, missing), log_path);

  std::vector<BuildWarning> warnings;
  if (!report.warn_identifiers.empty() || !report.warn_missing_exports.empty()) {
    // Joined with "and" into one sentence. An identifier `foo` and an export `b` of module `a`
    // give "reads `foo` at module scope and imports `b` from `a`".
    std::vector<std::string> phrases;
    if (!report.warn_identifiers.empty())
      phrases.push_back(
          fmt::format("reads {} at module scope", join_names(backticked(names_of(report.warn_identifiers)))));
    if (!report.warn_missing_exports.empty())
      phrases.push_back(fmt::format("imports {}", join_names(export_items(report.warn_missing_exports))));
    warnings.push_back({"bundle_load_risk",
                        fmt::format("A chunk the bundle loads LAZILY {} — names nothing defines. The design system "
                                    "loads and renders, and then throws `X is not defined` the first time something "
                                    "pulls that chunk in, which is usually a route or a tab. Nothing else reports "
                                    "this, because the build is genuinely fine and the entry chunk is genuinely clean. "
                                    "Same fixes as the fatal case: a missing `defines:` key, a build plugin the repo "
                                    "runs and `build.pluginsSource:` does not, or a global the app's own `index.html` "
                                    "supplied.",
                                    text::join(phrases, " and "))});
  }
  // Reported even when nothing else was found, since findings in the unread chunks would be absent
  // from the report.
  if (report.missing_chunks > 0) {
    warnings.push_back({"bundle_load_check_partial",
                        fmt::format("The bundle-load check could not read {} of the bundle's chunks, so it covered "
                                    "only part of it. Treat a clean result as \"not checked\" rather than \"nothing "
                                    "found\".",
                                    report.missing_chunks)});
  }
  if (report.skipped)
    warnings.push_back(skipped_warning(*report.skipped));
  return warnings;
}

// `reason` is placed in brackets in the middle of a sentence, so it should read as a phrase
// without a full stop.
BuildWarning skipped_warning(std::string_view reason) {
  return {"bundle_load_check_skipped",
          fmt::format("The bundle-load check did not run ({}), so nothing verified that the emitted bundle can "
                      "evaluate. The build itself is unaffected. This is reported rather than swallowed because a "
                      "check that silently does not run looks exactly like a check that passed.",
                      reason)};
}

// `define_keys` is the number of keys, not the keys. The fatal and warn figures each add up
// identifiers and missing exports, and the skipped part appears only when the report gives a
// reason.
std::string log_line(const fs::path& entry_js, std::size_t define_keys, const BundleLoadReport& report) {
  return fmt::format("[bundle-load-check] {} chunks={} defines={} fatal={} warn={} other={} missing={}{}",
                     entry_js.string(), report.chunks_scanned, define_keys,
                     report.fatal_identifiers.size() + report.fatal_missing_exports.size(),
                     report.warn_identifiers.size() + report.warn_missing_exports.size(), report.other_free.size(),
                     report.missing_chunks, report.skipped ? fmt::format(" skipped={}", *report.skipped) : "");
}

// Twelve items are listed in full; fifteen give the first twelve and ", and 3 more".
std::string join_names(const std::vector<std::string>& items) {
  if (items.size() <= kShownNames)
    return text::join(items, ", ");
  const std::vector<std::string> shown(items.begin(), items.begin() + kShownNames);
  return fmt::format("{}, and {} more", text::join(shown, ", "), items.size() - kShownNames);
}

// Accepts names wrapped in double underscores with only capitals, digits and underscores between
// them, at least one a capital. `__APP_VERSION__` passes; `__filename__` fails on its small
// letters and `__1__` for want of a capital.
bool looks_like_build_time_constant(std::string_view name) {
  // The length test keeps the leading and trailing underscores from overlapping: "___" starts and
  // ends with two, and its size minus 4 would wrap around below.
  if (name.size() < 5 || !name.starts_with("__") || !name.ends_with("__"))
    return false;
  const std::string_view inner = name.substr(2, name.size() - 4);
  bool capital = false;
  for (char c : inner) {
    if (c >= 'A' && c <= 'Z')
      capital = true;
    else if (!(c >= '0' && c <= '9') && c != '_')
      return false;
  }
  return capital;
}

}  // namespace vellumtide::bundle_load_check
