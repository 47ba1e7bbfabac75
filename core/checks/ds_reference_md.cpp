/*
 * Turns each design system's YAML and last stored status into one Markdown section, all appended
 * to a single string. ds_reference_md writes the fixed opening, parses one entry at a time and
 * hands the result to render_ds, which calls the helpers of the unnamed namespace in print order:
 * source, status, guidelines, tokens, components. Token groups and component categories go through
 * ordered maps and so come out sorted, while the items inside them keep the order of the YAML. A
 * text that does not parse costs only its own section. Nothing is kept between calls, and
 * writer_label also serves the status document.
 */
#include "core/checks/ds_reference_md.hpp"

#include <cmath>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/text.hpp"
#include "core/checks/agent_docs.hpp"
#include "core/manifest/manifest_scalars.hpp"

namespace vellumtide::agent_docs {
namespace {

using convex_client::DesignSystemStatus;

constexpr std::string_view kIntroduction =
    "# Component catalog\n"
    "\n"
    "This file enumerates every component available in this workspace's design systems. Use the `tagName` value "
    "directly in JSX — no imports needed. Uppercase tag names are React components; lowercase tag names are HTML "
    "elements.\n"
    "\n"
    "Token values (colors, spacing, fontSizes, …) are exposed as CSS custom properties inside every state — e.g. "
    "`var(--color-primary)`, `var(--space-4)`. Prefer tokens over hard-coded values.\n"
    "\n"
    "> **If a DS's status below is FAIL**, components from it won't render on the canvas — see "
    "[`_status.md`](./_status.md) for the error and hint.\n";

using text::plural;

// Passes a null through, so the result of a mapping_value lookup can go in unchecked. A value that
// is not a string, such as an unquoted 18, gives null too.
const std::string* text_value(const YamlValue* value) {
  return value == nullptr ? nullptr : untagged(*value).get_if<std::string>();
}

// ---- Source line ----

std::optional<std::string> origin(const YamlValue& source) {
  if (untagged(source).get_if<YamlValue::Mapping>() == nullptr)
    return std::nullopt;
  // The first match wins, in the order npm, host, live, kind. The `npm` key counts by its
  // presence: with `npm: null` the line is still printed, with `?` for the package.
  if (const YamlValue* npm = mapping_value(source, "npm")) {
    const std::string* package = text_value(npm);
    const std::string* version = text_value(mapping_value(source, "version"));
    return fmt::format("npm `{}` @ `{}`", package ? *package : "?", version ? *version : "?");
  }
  if (const std::string* host = text_value(mapping_value(source, "host")))
    return fmt::format("host `{}`", *host);
  if (const YamlValue* live = mapping_value(source, "live")) {
    // `live: false` or a value that is no boolean does not settle the origin; the search goes on
    // to `kind`.
    if (const auto* flag = untagged(*live).get_if<bool>(); flag != nullptr && *flag)
      return "live bundle (daemon-published)";
  }
  if (const std::string* kind = text_value(mapping_value(source, "kind")); kind != nullptr && *kind == "none")
    return "native HTML (no module)";
  return std::nullopt;
}

// ---- Tokens ----

std::string_view token_prefix(std::string_view group) {
  // `colors` and `colorsDark` share a prefix, so a token `primary` in both groups is printed twice
  // as `--color-primary`, once under each heading.
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"colors", "color"},
      {"colorsDark", "color"},
      {"spacing", "space"},
      {"radii", "radius"},
      {"fontFamilies", "font-family"},
      {"fontSizes", "font-size"},
      {"fontWeights", "font-weight"},
      {"lineHeights", "line-height"},
      {"letterSpacing", "letter-spacing"},
      {"shadows", "shadow"},
      {"borderWidths", "border-width"},
      {"breakpoints", "breakpoint"},
      {"zIndex", "z"},
      {"easings", "easing"},
      {"durations", "duration"},
      {"opacity", "opacity"},
  };
  for (const auto& [key, prefix] : kPrefixes) {
    if (key == group)
      return prefix;
  }
  // A group outside the table serves as its own prefix, unchanged by css_key. The view then points
  // into the argument, which must outlive its use.
  return group;
}

// Makes the last part of a custom property name: `Primary.500` gives `primary-500`. Bytes outside
// the accepted sets are dropped, non-ASCII ones included, so different names can end up equal and
// a name made only of such bytes gives an empty key.
std::string css_key(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z')
      out += static_cast<char>(c - 'A' + 'a');
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      out += c;
    else if (c == '-' || c == '.' || c == '_')
      out += '-';
  }
  return out;
}

// A token's value as the document prints it; none for values it skips.
std::optional<std::string> token_text(const YamlValue& value) {
  if (const auto* text = value.get_if<std::string>())
    return *text;
  if (const auto* flag = value.get_if<bool>())
    return *flag ? "true" : "false";
  if (const auto* u = value.get_if<std::uint64_t>())
    return std::to_string(*u);
  if (const auto* i = value.get_if<std::int64_t>())
    return std::to_string(*i);
  if (const auto* d = value.get_if<double>()) {
    // The non-finite values get their YAML spelling here, so only finite numbers reach
    // format_float.
    if (std::isnan(*d))
      return ".nan";
    if (std::isinf(*d))
      return *d > 0 ? ".inf" : "-.inf";
    return live_source::manifest::format_float(*d);
  }
  return std::nullopt;  // null, a list, a mapping or a tagged value
}

using TokenLines = std::vector<std::pair<std::string, std::string>>;  // css key, value

// Collects first and prints afterwards, so that a group without a printable token gets no heading
// and tokens without such a group add nothing at all. A `colors` mapping that holds `Primary.500:
// "#fff"` ends up as "- `var(--color-primary-500)` = #fff".
void render_tokens(std::string& out, const YamlValue& tokens) {
  std::map<std::string, TokenLines> groups;
  if (const auto* pairs = untagged(tokens).get_if<YamlValue::Mapping>()) {
    for (const auto& [key, group] : *pairs) {
      const auto* name = untagged(*key).get_if<std::string>();
      const auto* entries = untagged(*group).get_if<YamlValue::Mapping>();
      if (name == nullptr || entries == nullptr)
        continue;
      TokenLines lines;
      for (const auto& [token, value] : *entries) {
        const auto* token_name = untagged(*token).get_if<std::string>();
        if (token_name == nullptr)
          continue;
        if (std::optional<std::string> text = token_text(*value))
          lines.emplace_back(css_key(*token_name), std::move(*text));
      }
      // Should two keys give the same group name, for instance one plain and one tagged, the later
      // one replaces the earlier lines instead of adding to them.
      if (!lines.empty())
        groups.insert_or_assign(*name, std::move(lines));
    }
  }
  if (groups.empty())
    return;
  out += "\n### Tokens\n";
  for (const auto& [group, lines] : groups) {
    out += fmt::format("\n**{}**\n", group);
    const std::string_view prefix = token_prefix(group);
    for (const auto& [key, value] : lines)
      out += fmt::format("- `var(--{}-{})` = {}\n", prefix, key, value);
  }
}

// ---- Components ----

std::string prop_line(const DsProp& prop) {
  // A prop `size` of type `enum` with default `md` and options `sm` and `md` gives "- `size`
  // (enum, default: `md`) — one of `sm` / `md`". An empty default or an empty option list is left
  // out like an absent one, and options show their value, not their label.
  std::string line = fmt::format("- `{}` ({}", prop.name, prop.type);
  if (prop.default_value && !prop.default_value->empty())
    line += fmt::format(", default: `{}`", *prop.default_value);
  line += ')';
  if (prop.options && !prop.options->empty()) {
    std::vector<std::string> values;
    for (const DsPropOption& option : *prop.options)
      values.push_back("`" + option.value + "`");
    line += " — one of " + text::join(values, " / ");
  }
  // A label that differs from the name only in ASCII case, such as `Size` for `size`, tells the
  // reader nothing new and is dropped.
  if (!prop.label.empty() && text::ascii_lower(prop.label) != text::ascii_lower(prop.name))
    line += " — " + prop.label;
  return line + "\n";
}

// Each optional part brings its own leading blank line, so parts can be missing without leaving
// gaps. Usage, docs link and snippet are skipped when blank; a description is printed whenever it
// is present.
void render_component(std::string& out, const DsComponent& component) {
  out += fmt::format("\n##### `<{}>` — {}\n", component.tag_name, component.label);
  if (component.description)
    out += fmt::format("\n{}\n", *component.description);
  if (component.usage && !text::trim(*component.usage).empty())
    out += fmt::format("\n{}\n", text::trim(*component.usage));
  if (component.docs_url && !text::trim(*component.docs_url).empty())
    out += fmt::format("\nDocs: {}\n", text::trim(*component.docs_url));
  if (component.requires_ && !component.requires_->empty()) {
    std::vector<std::string> names;
    for (const std::string& name : *component.requires_)
      names.push_back("`" + name + "`");
    out += "\nRequires ancestor(s): " + text::join(names, ", ") + "\n";
  }
  // Only the end is trimmed for printing, because the leading spaces of the first line belong to
  // the snippet's indentation.
  if (!text::trim(component.snippet).empty())
    out += fmt::format("\n```jsx\n{}\n```\n", text::trim_end(component.snippet));
  if (!component.props.empty()) {
    out += "\nProps:\n";
    for (const DsProp& prop : component.props)
      out += prop_line(prop);
  }
}

void render_components(std::string& out, const std::vector<DsComponent>& components) {
  // Keys and pointers borrow from `components`, which must stay unchanged until the loop below has
  // printed them. Categories sort by byte, so `Zoo` comes before `alpha`.
  std::map<std::string_view, std::vector<const DsComponent*>> categories;
  // The explicit string_view matters: with a plain std::string in that branch the conditional
  // would yield a temporary string, and the map key would dangle. Components without a category
  // join those that name `Uncategorised` themselves.
  for (const DsComponent& component : components)
    categories[component.category.empty() ? "Uncategorised" : std::string_view(component.category)].push_back(
        &component);
  out += "\n### Components\n";
  for (const auto& [category, members] : categories) {
    out += fmt::format("\n#### {}\n", category);
    for (const DsComponent* component : members)
      render_component(out, *component);
  }
}

// ---- Status line ----

std::string status_line(const DsDoc& doc, const DesignSystemStatus* status) {
  // A passed check is refined by what was found: a `scope_empty` warning comes first, then an
  // empty palette, then the plain stamp. For a failed or absent status the stamp stays in front
  // and the empty palette is only added as a note, so that it cannot hide the failure.
  const std::size_t exports = doc.scope.size();
  const bool palette_empty = exports != 0 && doc.components.empty();
  if (status != nullptr && status->ok) {
    const std::string_view label = writer_label(status->source);
    const std::string time = format_iso8601_utc(status->checked_at);
    for (const importer::BuildWarning& warning : status->warnings) {
      if (warning.code == "scope_empty")
        return fmt::format("\nStatus: **WARNING — no components declared** ({}, {}) · [details](./_status.md)\n",
                           label, time);
    }
    if (palette_empty) {
      return fmt::format(
          "\nStatus: **WARNING — palette empty (components still render)** ({}, {}, {} bundle export{}, 0 catalog "
          "entries) · [details](./_status.md)\n",
          label, time, exports, plural(exports));
    }
  } else if (palette_empty) {
    return fmt::format(
        "\nStatus: {} (also: palette empty, {} bundle export{}, 0 catalog entries) · [details](./_status.md)\n",
        short_status_stamp(status), exports, plural(exports));
  }
  return fmt::format("\nStatus: {} · [details](./_status.md)\n", short_status_stamp(status));
}

}  // namespace

std::string_view writer_label(std::string_view source) {
  if (source == "frontend")
    return "editor";
  if (source == "cli-import")
    return "CLI import";
  if (source == "daemon-watcher")
    return "local build";
  return source;
}

// Looks at `ok` but not at warnings, so a status that passed with warnings still reads OK. That is
// why status_line tests for its warnings before it falls back to this stamp.
std::string short_status_stamp(const DesignSystemStatus* status) {
  if (status == nullptr)
    return "_unchecked_";
  const std::string_view label = writer_label(status->source);
  const std::string time = format_iso8601_utc(status->checked_at);
  if (status->ok)
    return fmt::format("**OK** ({}, {})", label, time);
  const std::size_t errors = status->errors.size();
  return fmt::format("**FAIL** — {} error{} via {} at {}", errors, plural(errors), label, time);
}

// Only appends, so the caller writes the separator before it. The slug stands in for a missing
// name and also forms the file path, which therefore stays right when the name differs.
void render_ds(std::string& out, std::string_view slug, const DsDoc& doc, const DesignSystemStatus* status) {
  out += fmt::format("## {}\n", doc.name ? std::string_view(*doc.name) : slug);
  out += fmt::format("\nFile: `_design-systems/{}.yaml`\n", slug);
  if (doc.source) {
    if (std::optional<std::string> from = origin(*doc.source))
      out += fmt::format("\nSource: {}\n", *from);
  }
  out += status_line(doc, status);
  if (doc.docs && !text::trim(*doc.docs).empty())
    out += fmt::format("\n### Design guidelines\n\n{}\n", text::trim(*doc.docs));
  if (doc.scope_namespace) {
    out += fmt::format("\nScope namespace: `{0}` — components render as `<{0}.TagName />`.\n",
                       *doc.scope_namespace);
  }
  if (doc.tokens)
    render_tokens(out, *doc.tokens);
  const std::size_t exports = doc.scope.size();
  // An empty component list has two meanings: with names in `scope` the catalog entries are
  // missing, while without them the design system simply declares nothing. Both cases end the
  // section here, so render_components gets at least one component.
  if (exports != 0 && doc.components.empty()) {
    out += fmt::format(
        "\n⚠ **The editor's component palette is empty for this design system.** The bundle exports {} "
        "component{} but `components:` in the YAML is empty. Open `_design-systems/{}.yaml` and add a "
        "`components:` entry for each bundled name to make them insertable in the canvas. See `_status.md` for the "
        "full list of orphaned entries and the schema.\n",
        exports, plural(exports), slug);
    return;
  }
  if (doc.components.empty()) {
    out += "\n_This design system declares no components._\n";
    return;
  }
  render_components(out, doc.components);
}

std::string ds_reference_md(std::span<const DsEntry> entries) {
  std::string out = std::string(kGeneratedHeader) + std::string(kIntroduction);
  if (entries.empty()) {
    out += "\n_No design systems found in this workspace._\n";
    return out;
  }
  for (const DsEntry& entry : entries) {
    out += "\n---\n\n";
    DsDoc doc;
    // The parse finishes before render_ds writes anything, so a failure leaves no half section
    // behind. The catch prints its own heading from the slug, and the loop goes on with the next
    // entry.
    try {
      doc = read_ds_doc(entry.yaml);
    } catch (const std::exception& e) {
      out += fmt::format("## `{}`\n\n_Could not parse this design system's YAML: {}_\n", entry.slug, e.what());
      continue;
    }
    render_ds(out, entry.slug, doc, entry.status);
  }
  return out;
}

}  // namespace vellumtide::agent_docs
