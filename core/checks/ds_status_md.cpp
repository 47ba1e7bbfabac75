/*
 * Builds the status document, one section per design system, from the stored status, the published
 * bundle, a running build and a few facts of the YAML. append_section reads the YAML once through
 * read_facts and passes the result to the append functions, which add their parts to one shared
 * string in a fixed order. A YAML that does not parse still gets its section; the parts that
 * depend on it are left out or fall back to general wording. The time is an argument and no clock
 * is read, so the same entries and time give the same text.
 */
#include "core/checks/ds_status_md.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/manifest/css_engines.hpp"

namespace vellumtide::agent_docs {
namespace {

using convex_client::DesignSystemStatus;
using convex_client::PublishedBundle;

// The delays named in this text and in kUncheckedLive are plain prose. No constant here feeds
// them, so a change of the real timing has to be carried over by hand.
constexpr std::string_view kStatusIntroduction =
    "# Design-system validation status\n"
    "\n"
    "This file lists the current validation status for every design system in this workspace, as seen by "
    "Vellumtide on its most recent check.\n"
    "\n"
    "When you edit a `<slug>.yaml`, Vellumtide re-runs validation ~3 seconds after the save and rewrites this "
    "file. If the new status is **FAIL**, your edit was saved but the canvas won't render it — fix per the hint "
    "below, re-save, wait for this file to flip back to OK.\n"
    "\n"
    "For `kind: live` design systems, this file also surfaces \"last published\" (the most recent successful "
    "bundle upload) and build-failure errors. A failed build leaves the previously-published bundle live, so "
    "collaborators keep rendering it while you fix the error.\n";

constexpr std::string_view kUncheckedLive =
    "Status: _unchecked_ — no bundle has been published yet. The daemon should kick a build automatically; if "
    "this status hasn't flipped to **OK** or **FAIL** within ~30 seconds the build never started. Save any file in "
    "the repo to nudge the watcher, or restart the tray.\n";

constexpr std::string_view kUnchecked =
    "Status: _unchecked_ — no validator or frontend resolve has run yet. This usually clears on the next save or "
    "when someone opens the DS in the editor.\n";

// The fallback of append_zero_css_hint, for when the YAML gives no ground to say whether missing
// CSS is expected or a failure.
constexpr std::string_view kGenericCssHint =
    "\n**Heads up: bundle has 0 KB CSS.** If your components rely on Tailwind or global stylesheets, edit your "
    "`vellumtide.yaml` and save (the daemon rebuilds — it reads the manifest as the build source of truth):\n"
    "\n"
    "  • For a global stylesheet / provider context: add a `build.frame:` path (a module whose default export "
    "imports the CSS / wraps `{children}`), or inline it with `build.frameSource:` when no such module exists.\n"
    "  • For Tailwind: set the `tailwind.build:` block (`mode` + `globalsCss` + `config` for v3).\n"
    "\n"
    "Skip this hint if your design system uses a CSS-in-JS runtime (Emotion, styled-components, Vanilla Extract, "
    "Stitches, JSS, etc.) — those inject `<style>` tags at render time, so a 0 KB CSS bundle is expected and the "
    "canvas renders correctly without a frame wrapper.\n";

// Five minutes: how long a publish seen from elsewhere keeps being reported by append_conflict.
constexpr double kConflictWindowMs = 300'000;
constexpr std::size_t kPaletteNamesShown = 10;

// Every outside value of the document goes through one_line: one line each.
// A live build reports every failure under "resolver", the phase of the
// row's validation: what failed there was the build.
std::string phase_label(std::string_view phase, std::string_view source) {
  if (phase != "resolver")
    return text::one_line(phase);
  return source == "daemon-watcher" ? "build" : "validation";
}

// Whole seconds, rounded down, with minutes as the largest unit: 125,900 ms gives "2m 5s" and
// 3,725,000 ms gives "62m 5s".
std::string elapsed_text(double now_ms, double started_at_ms) {
  double seconds = (now_ms - started_at_ms) / 1000;
  if (!(seconds > 0))
    seconds = 0;  // a start in the future, or no number at all
  // Far beyond any build; keeps the conversion defined.
  const auto whole = static_cast<std::uint64_t>(std::min(std::floor(seconds), 1e15));
  if (whole < 60)
    return fmt::format("{}s", whole);
  return fmt::format("{}m {}s", whole / 60, whole % 60);
}

// What the section needs of the YAML; all empty when it does not read.
struct YamlFacts {
  std::optional<DsDoc> doc;
  // True only when `doc` holds a value, which append_section relies on when it takes the scope
  // from `doc` without a check.
  bool palette_empty = false;
};

// The parse error is swallowed on purpose of the return value: `doc` stays empty and the flag
// false. Its text is not lost to readers, since ds_reference_md prints it in the other document.
YamlFacts read_facts(std::string_view yaml) {
  YamlFacts facts;
  try {
    facts.doc = read_ds_doc(yaml);
  } catch (const std::exception&) {
    return facts;
  }
  facts.palette_empty = !facts.doc->scope.empty() && facts.doc->components.empty();
  return facts;
}

// Either `live: true` or `kind: live` is enough. With `live: false` the kind still decides, and a
// source that is no mapping finds neither key and counts as not live.
bool is_live_source(const DsDoc& doc) {
  if (!doc.source)
    return false;
  if (const YamlValue* live = mapping_value(*doc.source, "live")) {
    if (const auto* flag = live->get_if<bool>(); flag != nullptr && *flag)
      return true;
  }
  const YamlValue* kind = mapping_value(*doc.source, "kind");
  const auto* text = kind ? kind->get_if<std::string>() : nullptr;
  return text != nullptr && *text == "live";
}

// Exactly one Status line comes out, chosen in the order failure, `scope_empty` warning, empty
// palette, OK. The order matters because the later cases can hold at the same time as an earlier
// one: the palette flag comes from the YAML as it is now, the rest from the stored check.
void append_status(std::string& out, std::string_view slug, const DesignSystemStatus& status, bool palette_empty) {
  const std::string checker = writer_label(status.source);
  const std::string time = format_iso8601_utc(status.checked_at);
  const auto has_warning = [&](std::string_view code) {
    return std::any_of(status.warnings.begin(), status.warnings.end(),
                       [&](const importer::BuildWarning& w) { return w.code == code; });
  };
  if (!status.ok) {
    out += fmt::format("Status: **FAIL** — phase `{}`, checked by {} at {}.\n\n", phase_label(status.phase, status.source),
                       checker, time);
    for (const convex_client::DesignSystemStatusError& error : status.errors) {
      if (error.path.empty())
        out += fmt::format("- {}\n", text::one_line(error.message));
      else
        out += fmt::format("- `{}` — {}\n", text::one_line(error.path), text::one_line(error.message));
    }
    // Only the first error's hint is printed, though all errors are listed above. front() needs
    // the check, as a failed status may carry no errors.
    if (!status.errors.empty()) {
      const convex_client::DesignSystemStatusError& first = status.errors.front();
      // A build's hint title is its error's title, which opens the message
      // just above: shown once.
      const bool repeats = first.hint_title && (first.message == *first.hint_title ||
                                                first.message.starts_with(*first.hint_title + "\n"));
      // With the message "Missing module\nin a.ts" and the title "Missing module" the title counts
      // as repeated, so a bare "Hint:" heading introduces the suggestion. If there is no
      // suggestion either, no heading is printed.
      if (first.hint_title && !repeats)
        out += fmt::format("\n**Hint:** {}\n", text::one_line(*first.hint_title));
      else if (first.hint_suggestion)
        out += "\n**Hint:**\n";
      if (first.hint_suggestion) {
        // A suggestion may hold several lines; each keeps none of its own
        // control characters.
        out += "\n";
        for (std::string_view line : text::lines(*first.hint_suggestion))
          out += fmt::format("{}\n", text::one_line(line));
      }
    }
    // A build's failure lies in the repository's sources, which its message
    // and log name; the row's file is what a validation failure is about.
    if (status.source != "daemon-watcher")
      out += fmt::format("\n*File: `_design-systems/{}.yaml`*\n", slug);
  } else if (has_warning("scope_empty")) {
    out += fmt::format("Status: **WARNING — no components declared** — checked by {} at {}.\n", checker, time);
  } else if (palette_empty) {
    out += fmt::format("Status: **WARNING — palette empty (components still render)** — checked by {} at {}.\n",
                       checker, time);
  } else {
    out += fmt::format("Status: **OK** — checked by {} at {}.\n", checker, time);
  }
  // A `scope_empty` warning that chose the status line above is listed here again, this time with
  // its message.
  if (!status.warnings.empty()) {
    out += fmt::format(
        "\n### Warnings ({})\n\nThe build completed. These are things it noticed that nothing else will tell you.\n\n",
        status.warnings.size());
    for (const importer::BuildWarning& warning : status.warnings)
      out += fmt::format("- **`{}`** — {}\n", text::one_line(warning.code), text::one_line(warning.message));
  }
}

// Picks one of three texts: a calm note for a runtime engine, an alarm for an engine that should
// have written CSS during the build, and the generic hint when neither can be told, as with a YAML
// that did not parse.
void append_zero_css_hint(std::string& out, const std::optional<DsDoc>& doc) {
  if (!doc) {
    out += kGenericCssHint;
    return;
  }
  // A null engine stands both for an absent `cssEngine` key and for a lookup that finds nothing;
  // the code below treats the two alike.
  const importer::css_engines::CssEngine* engine =
      doc->css_engine ? importer::css_engines::lookup(*doc->css_engine) : nullptr;
  // The presence of the `build` key is what counts, whatever its value.
  const bool unocss_build = doc->unocss && mapping_value(*doc->unocss, "build") != nullptr;
  // Has to come before the build-time test: a runtime engine combined with a `unocss.build` key
  // would otherwise be reported as failing to emit CSS.
  if (engine != nullptr && engine->runtime) {
    out += fmt::format(
        "\n_Bundle has 0 KB CSS, as expected for `cssEngine: {}` — this is a runtime CSS-in-JS engine that injects "
        "`<style>` tags at render time, so no build-time CSS extraction happens. The canvas renders correctly "
        "without a CSS chunk._\n",
        engine->id);
    return;
  }
  // A known engine counts as build-time if it has virtual CSS modules or UnoCSS is built beside
  // it, and it is then named itself. UnoCSS is named only when no engine was found. A name left
  // empty leads to the generic hint.
  std::string_view build_time_engine;
  if (engine != nullptr && (!engine->virtual_css_modules.empty() || unocss_build))
    build_time_engine = engine->display_name;
  else if (engine == nullptr && unocss_build)
    build_time_engine = "UnoCSS";
  if (build_time_engine.empty()) {
    out += kGenericCssHint;
    return;
  }
  out += fmt::format(
      "\n**Heads up: bundle has 0 KB CSS — but `{}` should be emitting CSS at build time.** Likely causes: (a) the "
      "engine's required `entry_imports` glue isn't reaching the bundle (check that the declared `cssEngineImports` "
      "/ Panda layer CSS / UnoCSS config is right); (b) the engine's Vite/PostCSS plugin isn't firing on your "
      "sources (check the build log); (c) `@layer` / `stylex.create(...)` / equivalent calls aren't reachable from "
      "`build.entry`. The 0 KB result is unexpected — expect the canvas to render unstyled.\n",
      build_time_engine);
}

// Runs with or without a status, since a bundle can be published before a check is stored. A hash
// shorter than eight characters is shown whole, because substr stops at the end.
void append_bundle(std::string& out, const PublishedBundle& bundle, const DesignSystemStatus* status,
                   const std::optional<DsDoc>& doc) {
  // The hash is an ASCII digest; cutting at a byte never splits a character of it.
  out += fmt::format("\nLast published: {} (hash `{}`).\n", format_iso8601_utc(bundle.published_at),
                     text::one_line(std::string_view(bundle.js_hash).substr(0, 8)));
  if (status != nullptr && !status->ok)
    out += "Collaborators are still rendering this last-good bundle while the build error above is unresolved.\n";
  // A known size decides alone, so 0 bytes means no CSS even if a hash is present. Only when the
  // size is absent does a missing hash stand for missing CSS.
  const bool no_css = bundle.css_bytes ? *bundle.css_bytes == 0 : !bundle.css_hash;
  if (no_css)
    append_zero_css_hint(out, doc);
}

// Called only with a non-empty scope, because palette_empty requires one; the list in parentheses
// therefore has at least one name.
void append_palette(std::string& out, std::string_view slug, const std::vector<std::string>& scope) {
  out +=
      "\n⚠ **WARNING — palette empty (components still render).** The editor's component palette has nothing to "
      "render for this design system. Your states are fine.\n\n";
  std::string names;
  for (std::size_t i = 0; i < scope.size() && i < kPaletteNamesShown; ++i)
    names += fmt::format("{}`{}`", i == 0 ? "" : ", ", text::one_line(scope[i]));
  // Twelve names print as the first ten followed by ", … and 2 more"; exactly ten print without a
  // tail. The count in the sentence below is the full number, not the number shown.
  if (scope.size() > kPaletteNamesShown)
    names += fmt::format(", … and {} more", scope.size() - kPaletteNamesShown);
  out += fmt::format(
      "Your `scope:` exposes {} name{} ({}), but `components:` in the YAML is empty. `<Button>`, `<Card>`, etc. "
      "work in templates, but the editor won't render insertable entries in the palette until each scope entry has a "
      "matching `components[]` block. CSS-only / Tailwind-only design systems can legitimately ship with empty "
      "`components:` — but pairing a populated `scope:` with empty `components:` is almost always an authoring "
      "half-step.\n",
      scope.size(), scope.size() == 1 ? "" : "s", names);
  out += fmt::format(
      "\n**Fix:** open `_design-systems/{}.yaml` and add a `components:` block. Each entry needs `label`, `tagName`, "
      "`category`, `snippet`, and an optional `props` schema. See `_reference.md` for the schema and the built-in "
      "design systems for examples (e.g. `_design-systems/shadcn.yaml`).\n",
      slug);
}

void append_conflict(std::string& out, const DsEntry& entry, double seen_at, double now_ms) {
  // Written as a negation so that a time that is not a number is dropped as well. A publish
  // exactly 300,000 ms old is already out, while one stamped slightly ahead of `now_ms` gives a
  // negative age and is still reported.
  if (!(now_ms - seen_at < kConflictWindowMs))
    return;
  const std::string time = format_iso8601_utc(seen_at);
  // The wording depends on who published the current bundle. Without a bundle, or with another
  // kind of publisher, the text assumes a second daemon.
  if (entry.bundle != nullptr && entry.bundle->publisher_kind == "ci") {
    out += fmt::format(
        "\nℹ **Bundle rotated by CI at {}.** A CI runner published a new bundle for this slug (via `vellumtide "
        "publish`). Your local daemon will publish again on the next save (last-write-wins). If both your tray and "
        "CI are wired to the same slug, coordinate with your team — one should usually be the canonical publisher.\n",
        time);
    return;
  }
  out += fmt::format(
      "\n⚠ **Another daemon is publishing this slug.** Last observed at {}. Two daemons publishing the same `kind: "
      "live` design system race on every save — confirm only one machine is responsible for publishing, and use "
      "`vellumtide live rm --slug {} --workspace <ws>` on the other.\n",
      time, entry.slug);
}

// The order of the calls is the order on the page. The empty palette and the conflict are reported
// independently of the status, so they also appear for a design system that has failed or was
// never checked.
void append_section(std::string& out, const DsEntry& entry, double now_ms) {
  out += fmt::format("\n---\n\n## {}\n\n", entry.slug);
  const YamlFacts facts = read_facts(entry.yaml);
  // A running build does not hide the last result: its line comes first and the stored status
  // follows it.
  if (entry.build_phase) {
    out += fmt::format(
        "Status: **building** — phase `{}` ({} elapsed). Vellumtide is mid-rebuild; this section will update on "
        "completion.\n\n",
        phase_label(entry.build_phase->phase, ""), elapsed_text(now_ms, entry.build_phase->started_at_ms));
  }
  // The unchecked texts need both a missing status and no running build, as the building line
  // already explains the wait. A YAML that did not parse cannot be recognised as live and gets the
  // general text.
  if (entry.status != nullptr)
    append_status(out, entry.slug, *entry.status, facts.palette_empty);
  else if (!entry.build_phase)
    out += facts.doc && is_live_source(*facts.doc) ? kUncheckedLive : kUnchecked;
  if (entry.bundle != nullptr)
    append_bundle(out, *entry.bundle, entry.status, facts.doc);
  if (facts.palette_empty)
    append_palette(out, entry.slug, facts.doc->scope);
  if (entry.foreign_publish_seen_at)
    append_conflict(out, entry, *entry.foreign_publish_seen_at, now_ms);
}

}  // namespace

std::string ds_status_md(std::span<const DsEntry> entries, std::int64_t now_ms) {
  // Negative times are raised to 0. As a double the value can be compared directly with the stored
  // times, and epoch milliseconds are small enough to stay exact. One value serves all sections,
  // so their ages agree with each other.
  const double now = static_cast<double>(std::max<std::int64_t>(now_ms, 0));
  std::string out = std::string(kGeneratedHeader) + std::string(kStatusIntroduction);
  if (entries.empty()) {
    out += "\n_No design systems found in this workspace._\n";
    return out;
  }
  for (const DsEntry& entry : entries)
    append_section(out, entry, now);
  return out;
}

}  // namespace vellumtide::agent_docs
