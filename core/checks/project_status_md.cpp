/*
 * Builds the Markdown text of a project's state status in one string that each step appends to:
 * header and intro first, then advice for the project's file format, the sync banners, and one
 * section per state in the order given. A section turns the static check's findings and a canvas's
 * runtime error into a single verdict, then prints each counted error as its own block. No clock
 * or file is read here; times and ages come with the input.
 */
#include "core/checks/project_status_md.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/checks/agent_docs.hpp"

namespace vellumtide::agent_docs {
namespace {

using state_validator::ErrorClass;
using state_validator::StateError;

constexpr std::string_view kIntro =
    "# State render status\n\nThis file lists per-state validation results for this project. Static errors (parse + "
    "unresolved identifiers) are checked by the daemon a moment after each save. Runtime errors are streamed from "
    "any open canvas; if no client has the project open in the last ~60s, runtime checks are treated as stale and "
    "omitted with a footer note per state.\n\n";

constexpr std::string_view kVueParagraph =
    "\nThis is a **Vue** project, so each state is a single `<template>` block rather than JSX. The file must START "
    "with `<template>`, and only that block is read — a `<script setup>` or `<style>` block never runs, and the "
    "static check reports it below as a **FAIL** on that state. `../AGENTS.md` describes both formats.\n";

constexpr std::string_view kNotDownloadedBanner =
    "\n> ⚠️ **Not fully downloaded** — this machine has not yet received the whole project from the cloud, so edits "
    "you make to these files are **not being picked up**. Nothing is lost: they stay on disk and are ingested once "
    "the download completes, which the daemon keeps retrying. If this banner persists, check the daemon log for "
    "`pull incomplete`.\n";

constexpr std::string_view kStaticSource = "static check (local build)";

std::string_view class_label(ErrorClass error_class) {
  switch (error_class) {
    case ErrorClass::BannedIdentifier:
      return "banned-identifier";
    case ErrorClass::Parse:
      return "parse";
    case ErrorClass::UnresolvedIdentifier:
      return "unresolved-identifier";
    case ErrorClass::Runtime:
      return "runtime";
  }
  return "parse";
}

using text::plural;

// The conditions are independent, so several banners can appear at once, in this order, and
// healthy sync adds nothing. Each banner opens with a newline: the blank line keeps Markdown from
// joining two neighbouring quotes into one.
void append_banners(std::string& out, const state_status::SyncHealth& health) {
  if (health.push_failures > 0) {
    out += fmt::format(
        "\n> ⚠️ **Sync degraded** — {} consecutive failure(s) pushing local edits to the cloud. Your work is saved on "
        "disk, but the cloud copy is behind. The daemon is retrying automatically. If this persists, run `vellumtide "
        "project resync <workspace>/<project>`.\n",
        health.push_failures);
  }
  if (!health.hydrated)
    out += kNotDownloadedBanner;
  if (health.bad_rows > 0) {
    out += fmt::format(
        "\n> ⚠️ **Cloud updates set aside** — {} update{} from the cloud could not be read yet. The daemon fetches "
        "them again on its own; until then these files may lack what they carry.\n",
        health.bad_rows, plural(health.bad_rows));
  }
  if (health.refused_appends > 0) {
    out += fmt::format(
        "\n> ⚠️ **Edits refused** — the cloud refused {} update{} of local edits. Each is kept in `_trash/updates/` and "
        "sent again with the next edit.\n",
        health.refused_appends, plural(health.refused_appends));
  }
  if (health.push_stopped) {
    out += "\n> ⚠️ **Pushing stopped** — the cloud refused a held-back update again, so no local edit goes up until it "
           "takes them. Your work is saved on disk and stays queued; the daemon keeps retrying.\n";
  }
}

// The text starts with a space because it is printed straight after a semicolon; without a runtime
// report it adds nothing.
std::string runtime_part(const std::optional<state_status::RuntimeStatus>& runtime) {
  if (!runtime)
    return "";
  if (runtime->stale)
    return " runtime checks stale";
  return fmt::format(" runtime fresh from canvas ({}s ago)", runtime->age_secs);
}

void append_section(std::string& out, const StateStatusItem& item) {
  out += "\n---\n\n";
  out += fmt::format("## {}  (`states/{}.{}`)\n\n", item.name, item.slug, item.ext);

  std::vector<StateError> findings;
  const auto* checked = std::get_if<StaticChecked>(&item.static_status);
  if (checked != nullptr) {
    // A copy is sorted, as the item is const. The sort groups errors by the numeric order of
    // ErrorClass and, being stable, keeps the checker's order within a class.
    findings = checked->errors;
    std::stable_sort(findings.begin(), findings.end(),
                     [](const StateError& a, const StateError& b) { return a.error_class < b.error_class; });
  }
  // Null unless a canvas sent an error that is still fresh, so a stale error neither counts nor
  // gets a block. A set pointer also proves that item.runtime holds a value, which the block's
  // source text below relies on.
  const StateError* runtime_error =
      item.runtime && item.runtime->error && !item.runtime->stale ? &*item.runtime->error : nullptr;
  // Two static findings and one fresh runtime error make 3 issues. FAIL is tested first, so a
  // fresh canvas error fails a state even when its static check could not run.
  const std::size_t issues = findings.size() + (runtime_error != nullptr ? 1 : 0);

  if (issues > 0) {
    out += fmt::format("Status: **FAIL** — {} issue{}.\n", issues, plural(issues));
  } else if (checked != nullptr) {
    out += fmt::format("Status: **OK** — static checked at {};{}.\n", format_iso8601_utc(checked->checked_at_ms),
                       runtime_part(item.runtime));
  } else {
    // A check that could not run proves nothing: never OK.
    out += fmt::format("Status: **UNCHECKED** — static check infra error: {};{}.\n",
                       std::get<StaticInfraError>(item.static_status).text, runtime_part(item.runtime));
  }
  for (const StateError& finding : findings)
    render_error_block(out, finding, kStaticSource);
  if (runtime_error != nullptr)
    render_error_block(out, *runtime_error, fmt::format("canvas, {}s ago", item.runtime->age_secs));

  // These notes follow whatever the verdict was, FAIL included; a fresh report gets neither.
  if (!item.runtime)
    out += "\n_No runtime report from a canvas. Static check above is the only signal._\n";
  else if (item.runtime->stale)
    out += "\n_Runtime errors stale (no canvas open in the last 60s). Static check above is still authoritative._\n";
}

}  // namespace

// The message is trimmed so that the code fence closes on the line right after it. Title and
// suggestion are printed independently of each other, and the suggestion goes out line by line, so
// its last line ends in a newline even if the text has none.
void render_error_block(std::string& out, const StateError& error, std::string_view source) {
  out += fmt::format("\n### {} — line {}:{}  ({})\n", class_label(error.error_class), error.line, error.column, source);
  out += "```\n";
  out += text::trim(error.message);
  out += "\n```\n";
  if (error.hint_title)
    out += fmt::format("**Hint:** {}\n", *error.hint_title);
  if (error.hint_suggestion) {
    for (std::string_view line : text::lines(*error.hint_suggestion)) {
      out += line;
      out += '\n';
    }
  }
}

std::string state_status_md(const std::vector<StateStatusItem>& items, const state_status::SyncHealth& health,
                            std::string_view ext) {
  std::string out(kGeneratedHeader);
  out += kIntro;
  out += fmt::format(
      "When you edit a `states/<slug>.{}`, the daemon rewrites this file ~1s after the save. If a state flips to "
      "**FAIL**, the canvas won't render it — fix per the hint, re-save, wait for the section to flip back to OK.\n",
      ext);
  // The comparison is exact, and it looks at the project's extension; section headings use each
  // item's own ext instead.
  if (ext == "vue")
    out += kVueParagraph;
  append_banners(out, health);
  for (const StateStatusItem& item : items)
    append_section(out, item);
  return out;
}

}  // namespace vellumtide::agent_docs
