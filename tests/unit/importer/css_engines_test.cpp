/*
 * Pins the list of CSS engine ids and how a typed name is trimmed, lowercased and matched against
 * it.
 */
#include "core/importer/css_engines.hpp"

#include <gtest/gtest.h>

#include "core/base/error.hpp"

namespace vellumtide::importer::css_engines {
namespace {

TEST(CssEngines, NormaliseId) {
  ASSERT_EQ(engine_ids().size(), 17u);
  EXPECT_EQ(engine_ids().front(), "vanilla-extract");
  EXPECT_EQ(engine_ids().back(), "aphrodite");
  EXPECT_EQ(normalise_id(" Panda "), "panda");
  EXPECT_EQ(normalise_id("Styled-Components"), "styled-components");
  // Empty input and `none` both mean no engine, which is a valid answer and not an error.
  EXPECT_EQ(normalise_id(""), std::nullopt);
  EXPECT_EQ(normalise_id("NONE"), std::nullopt);
  try {
    normalise_id(" Tailwind");
    FAIL() << "accepted";
  } catch (const Error& e) {
    // The message quotes the cleaned-up id and lists the ids in table order with `none` last, so a
    // new engine changes this text as well as the count above.
    EXPECT_EQ(std::string(e.what()),
              "css engine `tailwind` is not supported — pick one of vanilla-extract | linaria | pigment-css | stylex | "
              "compiled | macaron | windi-css | panda | kuma-ui | emotion | styled-components | stitches | goober | "
              "jss | theme-ui | fela | aphrodite | none");
  }
}

}  // namespace
}  // namespace vellumtide::importer::css_engines
