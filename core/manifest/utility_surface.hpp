#pragma once
// The utility classes a state may use, and what each CSS engine needs to
// emit them. States live on the backend, so the engine that scans the
// repository never sees their classes; the build hands them over from one
// embedded document (the editor's inspector shares its content). Also two
// small scanners over free text. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::importer::utility_surface {

// The document expanded with the theme colour names: each class once, in
// ascending byte order. Empty, with a warning log, if the document is broken.
std::vector<std::string> expanded_classes(const std::vector<std::string>& theme_colors);

// The same for a given document text (the embedded one is fixed; tests give
// broken ones).
std::vector<std::string> expanded_classes_from(std::string_view document, const std::vector<std::string>& theme_colors);

// Tailwind v4: a comment header and one `@source inline("…");` line per
// class; empty text when there are no classes.
std::string source_inline_directives(const std::vector<std::string>& theme_colors);

// Tailwind v3 safelist entries: `    "p-4",` lines joined by line feeds,
// no line feed after the last.
std::string v3_safelist_entries(const std::vector<std::string>& theme_colors);

// UnoCSS safelist entries: the classes and `extra` merged in byte order,
// each once, rendered as the v3 entries.
std::string unocss_safelist_entries(const std::vector<std::string>& theme_colors,
                                    const std::vector<std::string>& extra);

// Names after "--color-" in a stylesheet ("--color-brand: …", "var(--color-red-500)"),
// each once, in ascending byte order.
std::vector<std::string> theme_color_names(std::string_view css);

// Icon class tokens ("i-mdi:home", "i-carbon-sun") found in the texts, each
// once, in ascending byte order.
std::vector<std::string> icon_tokens_in(const std::vector<std::string>& texts);

}  // namespace vellumtide::importer::utility_surface
