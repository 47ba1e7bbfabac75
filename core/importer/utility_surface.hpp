#pragma once
// Small scanners over free text for the utility-class surface of a bundle.

#include <string>
#include <vector>

namespace vellumtide::importer::utility_surface {

// Icon class tokens ("i-mdi:home", "i-carbon-sun") found in the texts, each
// once, in ascending byte order.
std::vector<std::string> icon_tokens_in(const std::vector<std::string>& texts);

}  // namespace vellumtide::importer::utility_surface
