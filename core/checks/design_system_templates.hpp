#pragma once
// The starter YAML of a design system made from scratch on the command line:
// no module (native tags only), an npm package loaded through the public
// ESM module CDN, or a plain CSS stylesheet with a small wrapper per listed
// component. Each has a React and a Vue variant (the Vue one exactly for the
// framework "vue"). Pure functions; user values go in through
// `yaml_string`, so none can add keys or break the file.

#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::design_system_templates {

// The text as a YAML scalar: plain when it is made of ASCII letters, digits,
// "-", ".", "/", "_" and "@" (not first) and a YAML 1.2 core-schema reader
// would read it back as this string; otherwise a JSON string literal. So
// "2024", "true", "null", "0x1F" and ".inf" are quoted and stay strings.
std::string yaml_string(std::string_view text);

std::string none_template(std::string_view name, std::string_view framework);
std::string npm_template(std::string_view package, std::string_view version, std::string_view name,
                         std::string_view framework);
// Components are kept when they start with an ASCII capital and hold only
// ASCII letters and digits, in the given order; the others are dropped.
std::string css_template(std::string_view stylesheet, const std::vector<std::string>& components, std::string_view name,
                         std::string_view framework);

}  // namespace vellumtide::design_system_templates
