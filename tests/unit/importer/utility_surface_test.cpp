/*
 * Checks how icon class names of the `i-` form are picked out of raw text, sorted and stripped of
 * duplicates.
 */
#include "core/importer/utility_surface.hpp"

#include <gtest/gtest.h>

namespace vellumtide::importer::utility_surface {
namespace {

using List = std::vector<std::string>;

TEST(UtilitySurface, IconTokens) {
  // A token must start its run of characters, so `hover:i-mdi-home` gives nothing, and it needs
  // text on both sides of a second separator: `i-ab` fails, `i-a-b` passes.
  struct {
    std::string text;
    List want;
  } cases[] = {
      {"i-mdi:home text-red-500", {"i-mdi:home"}},
      {"<i class=\"i-carbon-sun,\" />", {"i-carbon-sun"}},
      {"i-mdi-home-", {"i-mdi-home"}},
      {"i-mdi:home?mask", {"i-mdi:home?mask"}},
      {"i-mdi: i-abc i-ab i-a-b", {"i-a-b"}},
      {"hover:i-mdi-home xi-mdi-home", {}},
      {"i-mdi:home\u00e9i-x-y", {"i-mdi:home", "i-x-y"}},  // a non-ASCII letter separates runs
      {"i-b-c i-a-b i-b-c", {"i-a-b", "i-b-c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(icon_tokens_in({c.text}), c.want);
  }
  EXPECT_EQ(icon_tokens_in({"i-z-z", "i-a-a i-z-z"}), (List{"i-a-a", "i-z-z"}));
}

}  // namespace
}  // namespace vellumtide::importer::utility_surface
