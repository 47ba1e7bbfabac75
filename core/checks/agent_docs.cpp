#include "core/checks/agent_docs.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/backend/convex_client.hpp"
#include "core/base/atomic_file.hpp"
#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/text.hpp"

namespace vellumtide::agent_docs {
namespace asio = boost::asio;
namespace {

auto log() { return logging::get("vellumtide_sync_core::agent_docs"); }

// A semantic version: numbers, pre-release and build identifiers.
struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;
  std::vector<std::string> build;
};

bool is_numeric(std::string_view id) {
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

std::uint64_t parse_number(std::string_view text, std::string_view what) {
  if (!is_numeric(text))
    throw Error(fmt::format("invalid {} number", what));
  if (text.size() > 1 && text[0] == '0')
    throw Error(fmt::format("leading zero in {} number", what));
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    throw Error(fmt::format("{} number out of range", what));
  return value;
}

std::vector<std::string> parse_identifiers(std::string_view text, std::string_view what, bool numeric_rule) {
  std::vector<std::string> ids;
  for (std::string_view id : text::split(text, ".")) {
    if (id.empty())
      throw Error(fmt::format("empty identifier in {}", what));
    if (id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") != std::string_view::npos)
      throw Error(fmt::format("invalid character in {}", what));
    if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0')
      throw Error(fmt::format("leading zero in {} identifier", what));
    ids.emplace_back(id);
  }
  return ids;
}

Version parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = parse_identifiers(core.substr(plus + 1), "build metadata", false);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = parse_identifiers(core.substr(dash + 1), "pre-release", true);
    core = core.substr(0, dash);
  }
  std::vector<std::string_view> parts = text::split(core, ".");
  if (parts.size() != 3)
    throw Error("expected three dot-separated numbers");
  v.major = parse_number(parts[0], "major");
  v.minor = parse_number(parts[1], "minor");
  v.patch = parse_number(parts[2], "patch");
  return v;
}

std::string_view without_leading_zeros(std::string_view digits) {
  std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string_view() : digits.substr(first);
}

// Identifier lists dot by dot: numeric ones as numbers and below
// alphanumeric ones; a list that is a prefix of the other ranks lower.
int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
    if (an != bn)
      return an ? -1 : 1;
    if (an) {
      // Numbers without leading zeros (build metadata may have them).
      std::string_view x = without_leading_zeros(a[i]), y = without_leading_zeros(b[i]);
      if (x.size() != y.size())
        return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y))
        return c < 0 ? -1 : 1;
      continue;
    }
    if (int c = a[i].compare(b[i]))
      return c < 0 ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

int compare(const Version& a, const Version& b) {
  const std::uint64_t left[] = {a.major, a.minor, a.patch};
  const std::uint64_t right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i])
      return left[i] < right[i] ? -1 : 1;
  }
  // No pre-release ranks above any pre-release of the same version.
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre))
    return c;
  // No build metadata ranks below any.
  if (a.build.empty() != b.build.empty())
    return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

std::string quoted(std::string_view text) {
  return json::Json(std::string(text)).dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

constexpr std::string_view kBody = R"md(# Vellumtide sync folder

This folder is a live mirror of one or more Vellumtide workspaces. It is not a codebase: there is no
`package.json`, no build step and nothing to install. Every file here is authored state source, design-system
YAML or small JSON metadata, and an edit travels to the canvas (and back) within about 2 seconds.

If you are an AI assistant: this file is your contract. Read it end to end before you edit anything.

## Layout

```
<sync-root>/
  AGENTS.md                    you are here
  CLAUDE.md                    pointer to this file
  <workspace-slug>/
    AGENTS.md                  workspace guide (generated)
    _design-systems/
      _reference.md            component catalog (generated)
      _status.md               validation status per design system (generated)
      <design-system>.yaml     editable, except built-ins
    <project-slug>/
      project.json             editable: name, goal, description, designSystemId
      transitions.json         editable: the transition graph
      stickyNotes.json         editable
      snapshots.json           read-only mirror
      comments.json            read-only mirror
      states/
        _order.json            editable order and display names; the daemon owns ids and adds entries
        <state-slug>.jsx       React project: raw JSX
        <state-slug>.vue       Vue project: one template block
    component-<name>/
      _component.json          read-only: which component, and its repository file
      ...                      otherwise an ordinary project folder
```

A `component-…` folder is a normal project that describes one design-system component whose frames are not
in the repository yet; `_component.json` names the source file they must reconcile with.

## Projects — scope and creation

A project is one user-facing workflow, shown as its own horizontal row on the canvas. Rule of thumb: groups of
states that share no transitions belong in separate projects, and a project name that needs an "and" should
be two projects. Workspace creation and member invitation are two projects; a checkout flow from cart to
confirmation is one.

### New projects: create them on the server, not by adding folders

A new folder here does nothing. The project must exist on the server; its folder appears on the next sync
(about 2 seconds). Three ways:

1. `vellumtide project create --workspace <ws-slug> --name "<name>" --design-system <ds-slug>` (the agent
   path; it prints the `<ws-slug>/<project-slug>` reference),
2. the web app's project picker,
3. the desktop app.

Do not fake several workflows inside one project with invented slug prefixes.

## State source rules

Check the framework first: every project is React or Vue, fixed at creation and named by `framework` in
`project.json`; `_status.md` prints each state's real path. React uses `.jsx`, Vue uses `.vue`; one workspace
can hold both.

### React projects — `states/<slug>.jsx`

Each file is a single JSX expression rendered by `react-live` in a sandboxed iframe: no `import`, no module
wrapper, no `export`; one root element (fragments allowed); no `async`/`await`. Expressions inside braces
work, and React is in scope.

```jsx
<div className="card">
  <h2>Welcome back</h2>
  <p>Pick up where you left off.</p>
  <button data-transition="t-3f9a2c14">Continue</button>
</div>
```

### Vue projects — `states/<slug>.vue`

Each file is a single `<template>` block compiled at mount time. The file must start with `<template>`, and
only that block is read: a `<script setup>` or `<style>` block is dropped, and one placed before the template
makes the whole file compile as a template, so the frame throws (both are reported in `_status.md`). There is
no place for a `ref`. One root element (an inner `<template #slot>` is fine); directives work. A static
attribute is always a string: write `:count="3"`, not `count="3"`, for a `Number` prop.

```vue
<template>
  <div class="card">
    <h2>Welcome back</h2>
    <p>Pick up where you left off.</p>
    <button data-transition="t-3f9a2c14">Continue</button>
  </div>
</template>
```

### Rules for both

- Design-system components are in scope as bare tag names (`<Button>`). The catalog with props and snippets
  is `<workspace-slug>/_design-systems/_reference.md`; design guidelines (a `docs:` block) and usage notes
  appear there too and are rules to follow.
- Tokens are CSS custom properties: `var(--color-primary)`, `var(--space-4)`, `var(--font-size-md)`.
- Write repeated elements out one by one; never generate them with `.map()`, `Array.from`, loops or `v-for`.
  Generated copies share one source node and cannot be selected or edited one by one: a 20-item list is 20
  elements.
- `data-transition` takes the transition's `id` from `transitions.json`, not its `label`.

## Reserved attributes — do not strip

- `data-element-id`: injected at render time for click tracking.
- `data-pid`: the persistent element id, referenced by `transitions.json` through `fromElementPid`.
- `data-transition`: marks the trigger of a transition; its value is the transition's `id`.

New elements may lack them; the canvas assigns ids on the next render.

## Adding a new state

1. Create `<project-slug>/states/<slug>.jsx` (or `.vue`) and save.
2. The canvas shows it on its next sync (about 2 seconds).

The daemon owns `_order.json`: it adds the entry, mints the state id and title-cases the slug into the
display name, so do not write the entry first. Afterwards you may edit `name` and the array order; the slug
follows the display name (the daemon renames the file), and transitions survive because they key on the
state id.

## Deleting a state

Removing the entry from `_order.json` is the delete signal; the daemon then archives the source file to
`_trash/` on its next write. Deleting the file alone does not delete the state (the daemon rewrites it),
because an atomic save is an unlink followed by a rename.

## Sketches & drafts — just unwired states

A draft, sketch or variant is a state left out of `transitions.json`; there is no drafts area. "Sketch this"
or "explore a variant" means an unwired state; "add a loading state" or "wire an error path" means a state
plus a transition.

## Transitions

`transitions.json` is an array of objects:

```json
[
  { "id": "t-3f9a2c14", "fromStateId": "<state id>", "toStateId": "<state id>", "label": "Continue" }
]
```

`fromStateId` and `toStateId` are state ids from `_order.json`; `label` is display text, not unique, and never
used for lookup. An optional `fromElementPid` names the triggering element's `data-pid`, and that element
then also needs `data-transition` with the transition's `id`. Using the label as the value is the common
error, and it fails silently; two elements with the same value are read as one transition and the second is
stripped from the source.

## Design systems

The YAML files in `<workspace-slug>/_design-systems/` define which components are in scope and may be edited
in place (components, props, tokens). Built-in systems (shadcn, Ant Design, Material UI, Radix, plain HTML) are
read-only locally and rewritten on workspace load. A YAML edit never changes what a component looks like or
does; for `kind: live` and CI-managed systems the YAML is a read-only mirror of `vellumtide.yaml` and hand
edits are rejected.

To change a component, edit its source (live systems rebuild on save), or make a proposal:

```
vellumtide component list <ws>/<ds>
vellumtide component edit <ws>/<ds> Button
vellumtide component revert <ws>/<ds> Button
```

`component edit` creates `<workspace>/component-<name>/` with `_component.json` naming the exact repository
file; the frames become a pending edit visible to the whole workspace until a hand-off or a revert.
`vellumtide design-system preview status <ws>/<ds>` shows what the workspace sees;
`vellumtide publish --clear-pending-edits` clears pending edits once the change has landed.

New design systems: `vellumtide live register` from inside a repository (called `vellumtide import` before
3.6.0; the old name still works), with `--framework <react|vue>`, `--repo-root <path>`, `--slug <s>` and
`--entry <p>` all required (off a terminal a missing one is an error). Without code on disk,
`vellumtide design-system create --workspace <ws> --name "<name>" --from {none|npm|url|css} …` is the only
way to start from scratch. The desktop app's "Add a design system…" wizard and the web interface's import run
the same pipelines.

### Checking if a design system is usable

After editing a `<design-system>.yaml`, read `_design-systems/_status.md`; validation re-runs about 3 seconds
after each save. OK: the YAML passes and will render. FAIL: it was saved but is broken, with the exact error
and a hint, and the canvas renders nothing from it until it flips back. Unchecked: no writer has validated the
row yet. The `Status:` line under each design system in `_reference.md` mirrors this; `_status.md` wins. The
same check runs on every save of a `kind: live` system; the canvas keeps serving the last good bundle on a
FAIL, and the command-line program returns before the first build ends.

## CLI — `vellumtide`

The folder is managed by the `vellumtide` program (the desktop app runs the same program in the background).

- `workspace create | list | rename | rm` (`rm` cascades and asks unless `--yes`)
- `project create | list | update | rm` (`create` needs `--workspace` and `--design-system`;
  `update <ws-slug>/<project-slug>` patches `--name`, `--goal`, `--description`, `--design-system`)
- `project status <ws>/<project> [--state <slug>] [--wait]`: per-state parse and scope errors; `--wait`
  waits for a fresh report and simply times out on an idle project
- `project check <ws>/<project>`: renders every state against the locally built bundle; needs
  `vellumtide live build --wait` first
- `design-system create | list | rename | rm` (`create --from {none|npm|url|css}`; `rm` refuses while a
  project references the system) and `design-system preview status <ws>/<ds>`
- `component list | edit | revert`
- `vellumtide design-system connect <ws>/<ds> --folder <path>` or `--repo <owner/name>`: the fix for "no repo
  on record"

References are an id or `<workspace-slug>/<resource-slug>`. The program writes only scaffolding that the
daemon adopts: `project.json` at `project create`, `_component.json` at `component edit`, this file at `sync`.

**Bringing in a real component library:**
`vellumtide live register --repo-root <path> --slug <s> --workspace <id|slug> (--manifest <path> | --framework
<react|vue> --entry <p> [build flags…])`. The two modes exclude each other; the generated manifest defaults to
`<repo-root>/vellumtide.yaml`. The program prints the path of `_design-systems/_status.md`; the daemon sees the
new registration within its 5-second watcher reconcile. If the status has not become OK or FAIL after about 30
seconds, run `vellumtide live build --slug <s>`. Then fill `scope:` and `components:` from
`_design-systems/<slug>.exports.txt`: each `components:` entry needs a `label`, `category` and `snippet`
(`props` optional). "WARNING — no components declared" means an empty scope (with the `scope_empty` build
warning): nothing renders. "WARNING — palette empty (components still render)" means what it says.

`vellumtide design-system import start <repo> | --folder <path> --workspace <ws> [--host <h>] [--framework
<react|vue>] [--wait] [--publish]`: a cloud agent works out the build; `--folder` serves a local checkout for
the whole run. Then `import status <run>`, `import publish <run>`, `import refine <run> "<what to change>"`.

`live list | build | rm`: `live list` prints workspace, slug, framework, manifest path and repository, with
stale paths flagged. There is no `live update`: the manifest is the single source of truth.
`live build --slug <s> [--workspace <ws>]` bumps the manifest's modification time so the watcher rebuilds
within about 150 ms (a no-op when no daemon runs). `live rm --slug <s> [--workspace <ws>] [--keep-sidecar]`
deregisters locally without touching the backend row.

Sync + auth:

- `vellumtide sync <folder>` (also saves the folder as the default)
- `config get | set | unset | list` with the single key `sync-folder` (`get` exits 1 when unset, 2 for an
  unknown key)
- `login` / `logout`: browser sign-in; off a terminal, e-mail and password with `--email <addr>` and the
  password in `VELLUMTIDE_PASSWORD`; `--signup` to create an account

Prefer these commands over the web interface for anything they cover: they are scriptable and exact.

## Sync semantics

Writes reach the canvas in about 2 seconds; there is no commit or push step. After a long offline divergence
the canvas copy wins. Deletes are first-class.

## What not to edit

- `snapshots.json` and `comments.json` (mirrors)
- `_component.json` (rewritten on every reconcile; the frames beside it are editable)
- built-in design-system YAML
- any file with a `GENERATED` header: this file, each workspace `AGENTS.md`, `_design-systems/_reference.md`,
  `_design-systems/_status.md`

## When you're stuck

1. A component does not render: look up its exact tag name and props in `_reference.md`.
2. A whole design system is missing or broken: look for a FAIL in `_status.md`.
3. A write vanished: the file is read-only, or no daemon runs (look for `vellumtide` among the processes, or
   the menu-bar icon).
4. A transition does not fire: the `data-transition` value must be the transition's `id`, and
   `fromElementPid` must match the element's `data-pid`.
5. A changed component still shows the old look: a failed live rebuild keeps the last good bundle, and a
   preview is a snapshot of pending edits.
6. Restyling a component everywhere: edit the repository when that is agreed, or use
   `vellumtide component edit` for a proposal.
)md";

}  // namespace

RemoteSyncRootAgentsMd read_remote_sync_root(const json::Json& value) {
  if (!value.is_object())
    throw Error(fmt::format("expected an object, got {}", json::describe_type(value)));
  return {json::required<std::string>(value, "content"), json::required<std::string>(value, "minBinaryVersion")};
}

std::optional<std::string> gate_by_version(std::string_view min_version, std::string_view binary_version) {
  Version minimum, binary;
  try {
    minimum = parse_version(min_version);
  } catch (const std::exception& e) {
    return fmt::format("unparseable minBinaryVersion {}: {}", quoted(min_version), e.what());
  }
  try {
    binary = parse_version(binary_version);
  } catch (const std::exception& e) {
    return fmt::format("unparseable binary version {}: {}", quoted(binary_version), e.what());
  }
  if (compare(binary, minimum) < 0)
    return fmt::format("binary {} is older than required {}", binary_version, min_version);
  return std::nullopt;
}

std::string sync_root_agents_md() { return std::string(kGeneratedHeader) + std::string(kBody); }

std::string claude_md_pointer() { return "See AGENTS.md.\n"; }

asio::awaitable<std::string> fetch_sync_root_agents_md(const convex_client::ConvexHttpClient& client) {
  std::optional<RemoteSyncRootAgentsMd> remote;
  std::exception_ptr failure;
  try {
    remote = co_await client.get_public_json(std::string(kSyncRootPath), read_remote_sync_root);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log()->info("[agent-docs] remote fetch failed, using embedded AGENTS.md: {}", format_chain(failure));
    co_return sync_root_agents_md();
  }
  if (auto reason = gate_by_version(remote->min_binary_version, build_settings::kVersion)) {
    log()->info("[agent-docs] falling back to embedded AGENTS.md: {}", *reason);
    co_return sync_root_agents_md();
  }
  log()->debug("[agent-docs] using remote AGENTS.md (min_binary_version={})", remote->min_binary_version);
  co_return std::move(remote->content);
}

std::string format_iso8601_utc(double epoch_ms) {
  if (!std::isfinite(epoch_ms) || epoch_ms < 0)
    epoch_ms = 0;
  constexpr auto kMaxSeconds = std::numeric_limits<std::int64_t>::max();
  const double whole = std::trunc(epoch_ms / 1000);
  // 2^63 is the first double past the largest int64.
  const std::int64_t seconds = whole >= 9223372036854775808.0 ? kMaxSeconds : static_cast<std::int64_t>(whole);
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  // Days to a civil date (H. Hinnant's days_from_civil inverse); std::chrono's
  // year stops at 32767, these figures reach past 10^11.
  const std::int64_t z = days + 719468;
  const std::int64_t era = z / 146097;
  const std::int64_t day_of_era = z - era * 146097;
  const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const std::int64_t mp = (5 * day_of_year + 2) / 153;
  const std::int64_t day = day_of_year - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, of_day / 3600, of_day / 60 % 60,
                     of_day % 60);
}

bool write_if_changed(const std::filesystem::path& path, std::string_view content) {
  try {
    return atomic_file::write_file_if_changed(path, content);
  } catch (...) {
    with_context("writing {}", path.string());
  }
}

}  // namespace vellumtide::agent_docs
