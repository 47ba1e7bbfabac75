#pragma once
// Rules of registering a component repository as a live design system,
// shared with the manifest loader, which applies them to manifest files.

#include <string_view>

namespace vellumtide::live_source::init {

// Throw Error with a plain message (no context) when the value is refused;
// the messages name the command line's options, whoever calls them.

// Refuses the empty name and names with a space, a tab, a line feed or "=".
void validate_alias_name(std::string_view name);

// A JS identifier or dotted path: a-z, A-Z, 0-9, "_", "$", "."; not
// starting with a digit or ".".
void validate_define_key(std::string_view key);

}  // namespace vellumtide::live_source::init
