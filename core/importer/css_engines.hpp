#pragma once
// The CSS engines a design-system bundle can be built with, by id. Pure.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellumtide::importer::css_engines {

// The 17 engine ids in table order: "vanilla-extract", "linaria", ...
std::span<const std::string_view> engine_ids();

// The canonical id of an engine name: trimmed and lower-cased, none for the
// empty text and "none". Throws Error naming the supported ids otherwise.
std::optional<std::string> normalise_id(std::string_view name);

}  // namespace vellumtide::importer::css_engines
