/*
 * Runs a manifest's row YAML through a checker and sorts the outcome into a Verdict: warnings to
 * publish with, or a summary that stops the publish. validator_checker fits the embedded validator
 * to the SchemaChecker shape and throws when it could not run; check_row_schema turns such a throw
 * into the skipped warning.
 */
#include "core/live_source/row_schema_check.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/checks/validator.hpp"
#include "core/runtime/task_group.hpp"

namespace vellumtide::live_source::row_schema_check {

namespace asio = boost::asio;

importer::BuildWarning validator_warning(const convex_client::DesignSystemStatusError& finding) {
  std::string message = finding.message;
  // An absent hint adds no space either: message "A" with only the suggestion "B" gives "A B".
  for (const auto* hint : {&finding.hint_title, &finding.hint_suggestion}) {
    if (*hint)
      message += " " + **hint;
  }
  return {"design_system_yaml_warning", std::move(message)};
}

importer::BuildWarning unavailable_warning(std::string_view reason) {
  // The doubled braces are fmt escapes and print as single ones.
  return {"row_schema_check_skipped",
          fmt::format("Could not check this manifest against the schema the canvas enforces: {}. The build is "
                      "unaffected, but a bad `components[].props` entry (for example `type: enum`, or `options:` as "
                      "bare strings rather than `{{label, value}}` objects) would publish green and then blank every "
                      "frame in the workspace.",
                      reason)};
}

SchemaChecker validator_checker() {
  return [](std::string row_yaml) -> asio::awaitable<SchemaCheck> {
    // Named: g++ 12 destroys a defaulted argument of a co_await call twice.
    validator::Options options;
    validator::Outcome outcome =
        co_await validator::validate(std::move(row_yaml), /*skip_bundle_fetch=*/true, std::move(options));
    // Throwing is how a SchemaChecker says that it could not run; a report that is not ok returns
    // normally.
    if (const auto* infra = std::get_if<validator::InfraFailure>(&outcome))
      throw Error(infra->text);
    auto& report = std::get<validator::ValidationResult>(outcome);
    co_return SchemaCheck{.ok = report.ok, .summary = report.human_summary(), .findings = std::move(report.warnings)};
  };
}

asio::awaitable<Verdict> check_row_schema(const SchemaChecker& checker, std::string row_yaml) {
  std::optional<SchemaCheck> check;
  std::string unavailable;
  try {
    // Thrown inside the try block, so a missing checker ends as the same warning, with a readable
    // reason.
    if (!checker)
      throw Error("the design-system validator is not part of this build");
    check = co_await checker(std::move(row_yaml));
  } catch (const std::exception& error) {
    // Rethrown so that a cancelled publish ends here instead of going on with a warning.
    if (runtime::chain_is_cancellation(error))
      throw;
    unavailable = format_chain(error);
  }
  Verdict verdict;
  if (!check) {
    verdict.warnings.push_back(unavailable_warning(unavailable));
  } else if (!check->ok) {
    // Only the summary is passed on; the findings of a rejected report do not become warnings.
    verdict.rejected = std::move(check->summary);
  } else {
    for (const auto& finding : check->findings)
      verdict.warnings.push_back(validator_warning(finding));
  }
  co_return verdict;
}

}  // namespace vellumtide::live_source::row_schema_check
