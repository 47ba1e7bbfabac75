/*
 * Pins the exact Markdown that state_status_md produces for a project: a preamble, warning banners
 * drawn from the sync health, then one section per state. Small builders make a single state
 * called Hero, and render passes it on with a default health, so each test spells out only what
 * differs. Where the whole text is compared, a change of wording, spacing or punctuation in the
 * renderer must be repeated here. The ordering tests search for headings and compare their offsets
 * instead. One test calls render_error_block directly, to look at a single finding without the
 * page around it.
 */
#include "core/checks/project_status_md.hpp"

#include <gtest/gtest.h>

#include "core/checks/agent_docs.hpp"

namespace vellumtide::agent_docs {
namespace {

using state_status::RuntimeStatus;
using state_status::SyncHealth;
using state_validator::ErrorClass;
using state_validator::StateError;

// The unit is milliseconds since the Unix epoch: 1714564800 seconds is the noon that the expected
// status lines spell out.
constexpr double kProjectCheckedAt = 1714564800000;  // 2024-05-01T12:00:00Z

// The wording for a jsx project. It ends in a single newline, and every banner or section that
// follows starts with its own newline, which together make the blank line between them.
const std::string kPreamble =
    std::string(kGeneratedHeader) +
    "# State render status\n\nThis file lists per-state validation results for this project. Static errors (parse + "
    "unresolved identifiers) are checked by the daemon a moment after each save. Runtime errors are streamed from "
    "any open canvas; if no client has the project open in the last ~60s, runtime checks are treated as stale and "
    "omitted with a footer note per state.\n\n"
    "When you edit a `states/<slug>.jsx`, the daemon rewrites this file ~1s after the save. If a state flips to "
    "**FAIL**, the canvas won't render it — fix per the hint, re-save, wait for the section to flip back to OK.\n";

// Expected after the status line when a state has no runtime report at all; a stale report has a
// different footer.
const std::string kNoRuntimeFooter = "\n_No runtime report from a canvas. Static check above is the only signal._\n";

// The aggregate takes the runtime part before the static one, the reverse of the parameters here.
// A runtime of nullopt means that no canvas has reported, which renders differently from
// RuntimeStatus{}, a fresh report with no error and an age of 0 s.
StateStatusItem item(StaticStatus status, std::optional<RuntimeStatus> runtime = std::nullopt) {
  return {"hero", "Hero", std::move(runtime), std::move(status), "jsx"};
}

StateError finding(ErrorClass error_class, std::string message, std::uint32_t line = 1) {
  return {.message = std::move(message), .line = line, .column = 3, .error_class = error_class};
}

std::string render(const StateStatusItem& one, SyncHealth health = {}) { return state_status_md({one}, health, "jsx"); }

TEST(ProjectStatusMd, CleanStateWithAFreshCanvasReport) {
  const std::string text = render(item(StaticChecked{{}, kProjectCheckedAt}, RuntimeStatus{.age_secs = 3}));
  EXPECT_EQ(text, kPreamble +
                      "\n---\n\n## Hero  (`states/hero.jsx`)\n\n"
                      "Status: **OK** — static checked at 2024-05-01T12:00:00Z; runtime fresh from canvas (3s ago).\n");
}

// Each case holds the complete text after the heading, so a footer that appears where it should
// not fails as surely as one that is missing.
TEST(ProjectStatusMd, StatusLinesAndFooters) {
  // An age of 61 s is just past the 60 s named in the footer. The stale flag is set by hand, as
  // nothing here derives it from the age.
  const RuntimeStatus stale_error{.error = finding(ErrorClass::Runtime, "boom"), .age_secs = 61, .stale = true};
  struct Case {
    const char* why;
    StateStatusItem item;
    std::string section;  // after the heading
  };
  // The cases fix the precedence of the three statuses. A fresh error makes the state FAIL even
  // when the static check could not run, as in the last case. Without such an error, a check that
  // could not run gives UNCHECKED, and only a completed check with no findings gives OK.
  const Case cases[] = {
      {"no canvas report at all", item(StaticChecked{{}, kProjectCheckedAt}),
       "Status: **OK** — static checked at 2024-05-01T12:00:00Z;.\n" + kNoRuntimeFooter},
      {"a stale canvas error is neither counted nor shown", item(StaticChecked{{}, kProjectCheckedAt}, stale_error),
       "Status: **OK** — static checked at 2024-05-01T12:00:00Z; runtime checks stale.\n"
       "\n_Runtime errors stale (no canvas open in the last 60s). Static check above is still authoritative._\n"},
      {"a check that could not run is not OK", item(StaticInfraError{"state-validator exceeded 5s deadline"}),
       "Status: **UNCHECKED** — static check infra error: state-validator exceeded 5s deadline;.\n" + kNoRuntimeFooter},
      {"unchecked, with a fresh canvas and no error", item(StaticInfraError{"spawning `node x`: gone"}, RuntimeStatus{}),
       "Status: **UNCHECKED** — static check infra error: spawning `node x`: gone; runtime fresh from canvas (0s "
       "ago).\n"},
      {"unchecked, but the canvas saw an error", item(StaticInfraError{"x"}, RuntimeStatus{.error = finding(ErrorClass::Runtime, "boom"), .age_secs = 2}),
       "Status: **FAIL** — 1 issue.\n\n### runtime — line 1:3  (canvas, 2s ago)\n```\nboom\n```\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(render(c.item), kPreamble + "\n---\n\n## Hero  (`states/hero.jsx`)\n\n" + c.section);
  }
}

// Static findings come before the canvas error, and both count towards the total: 1 + 1 gives `2
// issues`.
TEST(ProjectStatusMd, StaticFindingThenCanvasError) {
  StateError runtime = finding(ErrorClass::Runtime, "Cannot read properties of undefined", 0);
  // Replaces the column of 3 set by the builder, to show that a position of 0:0 is printed as it
  // stands rather than left out.
  runtime.column = 0;
  runtime.hint_title = "Check the props";
  const std::string text = render(item(StaticChecked{{finding(ErrorClass::Parse, "Unexpected token")}, kProjectCheckedAt},
                                       RuntimeStatus{.error = runtime, .age_secs = 12}));
  EXPECT_EQ(text, kPreamble +
                      "\n---\n\n## Hero  (`states/hero.jsx`)\n\n"
                      "Status: **FAIL** — 2 issues.\n"
                      "\n### parse — line 1:3  (static check (local build))\n```\nUnexpected token\n```\n"
                      "\n### runtime — line 0:0  (canvas, 12s ago)\n```\nCannot read properties of undefined\n```\n"
                      "**Hint:** Check the props\n");
}

TEST(ProjectStatusMd, FindingsAreOrderedByClassStably) {
  const std::vector<StateError> reported = {
      finding(ErrorClass::UnresolvedIdentifier, "<Buton> is not in scope", 4),
      finding(ErrorClass::BannedIdentifier, "fetch is not allowed", 5),
      finding(ErrorClass::UnresolvedIdentifier, "<Card> is not in scope", 2),
      finding(ErrorClass::Parse, "Unexpected token", 9),
  };
  const std::string text = render(item(StaticChecked{reported, kProjectCheckedAt}));
  std::vector<std::size_t> at;
  for (const char* heading : {"### banned-identifier — line 5:3", "### parse — line 9:3",
                              "### unresolved-identifier — line 4:3", "### unresolved-identifier — line 2:3"})
    at.push_back(text.find(heading));
  // A missing heading has to stop the test before the comparison, because npos is the largest
  // size_t and any real offset would compare as less than it.
  for (std::size_t i = 0; i < at.size(); ++i) {
    ASSERT_NE(at[i], std::string::npos) << i;
    if (i > 0) {
      EXPECT_LT(at[i - 1], at[i]) << i;
    }
  }
  EXPECT_NE(text.find("Status: **FAIL** — 4 issues.\n"), std::string::npos);
}

// The message loses whitespace at both ends, including tabs and carriage returns. In the
// suggestion, CRLF becomes LF while the inner blank line and the indentation of `<Button>`
// survive, and the block ends with one newline.
TEST(ProjectStatusMd, MessagesTrimmedAndHintLinesNormalised) {
  StateError error = finding(ErrorClass::UnresolvedIdentifier, "\n  <Buton> is not in scope \t\r\n\n");
  error.hint_title = "Did you mean `Button`?";
  error.hint_suggestion = "Replace it:\r\n\r\n  <Button>\r\n";
  error.identifier = "Buton";  // never shown
  std::string out;
  render_error_block(out, error, "static check (local build)");
  EXPECT_EQ(out,
            "\n### unresolved-identifier — line 1:3  (static check (local build))\n"
            "```\n<Buton> is not in scope\n```\n"
            "**Hint:** Did you mean `Button`?\n"
            "Replace it:\n\n  <Button>\n");

  // With no title and an empty suggestion, no hint text is written, not even a blank line after
  // the closing fence.
  error.hint_title.reset();
  error.hint_suggestion = "";
  out.clear();
  render_error_block(out, error, "x");
  EXPECT_EQ(out, "\n### unresolved-identifier — line 1:3  (x)\n```\n<Buton> is not in scope\n```\n");
}

TEST(ProjectStatusMd, BannersAndTheVueParagraph) {
  const std::string sync_banner =
      "\n> ⚠️ **Sync degraded** — 1 consecutive failure(s) pushing local edits to the cloud. Your work is saved on "
      "disk, but the cloud copy is behind. The daemon is retrying automatically. If this persists, run `vellumtide "
      "project resync <workspace>/<project>`.\n";
  const std::string history_banner =
      "\n> ⚠️ **Not fully downloaded** — this machine has not yet received the whole project from the cloud, so "
      "edits you make to these files are **not being picked up**. Nothing is lost: they stay on disk and are "
      "ingested once the download completes, which the daemon keeps retrying. If this banner persists, check the "
      "daemon log for `pull incomplete`.\n";
  const std::string section = "\n---\n\n## Hero  (`states/hero.jsx`)\n\n";
  const StateStatusItem clean = item(StaticChecked{{}, kProjectCheckedAt}, RuntimeStatus{.age_secs = 3});

  // One failed push is enough for the sync banner. The text is compared whole, so this also fixes
  // the order of the two banners and their place between the preamble and the first section.
  EXPECT_EQ(render(clean, {.push_failures = 1, .hydrated = false}),
            kPreamble + sync_banner + history_banner + section +
                "Status: **OK** — static checked at 2024-05-01T12:00:00Z; runtime fresh from canvas (3s ago).\n");
  EXPECT_EQ(render(clean, {.push_failures = 0}).find("⚠️"), std::string::npos);

  // The engine's other troubles each add their own banner, after those two.
  const std::string troubled =
      render(clean, {.push_failures = 2, .bad_rows = 3, .refused_appends = 1, .push_stopped = true});
  // The counts are chosen to cover both forms of the noun: 3 gives `updates` and 1 gives `update`.
  const std::size_t degraded = troubled.find("**Sync degraded** — 2 consecutive");
  const std::size_t set_aside = troubled.find("**Cloud updates set aside** — 3 updates from the cloud");
  const std::size_t refused = troubled.find("**Edits refused** — the cloud refused 1 update of local edits");
  const std::size_t stopped = troubled.find("**Pushing stopped**");
  // Testing only the last offset is enough. If an earlier banner were missing, its offset would be
  // npos, and the comparison that expects it to be less than the next one would fail.
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_LT(degraded, set_aside);
  EXPECT_LT(set_aside, refused);
  EXPECT_LT(refused, stopped);
  EXPECT_LT(stopped, troubled.find(section));

  // The extension is given both on the state and as the argument of state_status_md, so the two
  // are changed together.
  StateStatusItem vue = clean;
  vue.ext = "vue";
  const std::string text = state_status_md({vue}, {}, "vue");
  const std::string vue_paragraph =
      "\nThis is a **Vue** project, so each state is a single `<template>` block rather than JSX. The file must START "
      "with `<template>`, and only that block is read — a `<script setup>` or `<style>` block never runs, and the "
      "static check reports it below as a **FAIL** on that state. `../AGENTS.md` describes both formats.\n";
  // The searched text runs from the end of the preamble to the first heading, which pins the Vue
  // paragraph between them.
  EXPECT_NE(text.find("edit a `states/<slug>.vue`, the daemon rewrites this file ~1s after the save. If a state flips "
                      "to **FAIL**, the canvas won't render it — fix per the hint, re-save, wait for the section to "
                      "flip back to OK.\n" +
                      vue_paragraph + "\n---\n\n## Hero  (`states/hero.vue`)\n\n"),
            std::string::npos);
  EXPECT_EQ(state_status_md({clean}, {}, "jsx").find("**Vue**"), std::string::npos);
}

}  // namespace
}  // namespace vellumtide::agent_docs
