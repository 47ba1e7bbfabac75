// The system opener: run with the URL as its only argument, and its two
// failures in the words the sign-in shows.

#include <filesystem>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/platform/opener.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::platform {
namespace {

namespace fs = std::filesystem;

TEST(Opener, RunsTheOpenerAndReportsItsFailures) {
  runtime::Runtime rt{1};
  testing::TempDir bin;
  testing::ScopedEnv path("PATH", bin.path().string());
  auto outcome = [&](const std::string& url) {
    try {
      rt.block_on(open_url(url));
      return std::string("opened");
    } catch (const std::exception& e) {
      return format_chain(e);
    }
  };
  const std::string program(opener_program());
  EXPECT_EQ(outcome("https://x.example/"), "spawning " + program + ": No such file or directory (os error 2)");

  const fs::path stub = bin / program;
  testing::write_text(stub, "#!/bin/sh\necho noise; echo noise >&2\nprintf '%s|%s' \"$#\" \"$1\" > \"$0.args\"\n"
                            "[ \"$1\" = ok ] || exit 3\n");
  fs::permissions(stub, fs::perms::owner_all);
  EXPECT_EQ(outcome("ok"), "opened");
  EXPECT_EQ(testing::read_text(bin / (program + ".args")), "1|ok");
  EXPECT_EQ(outcome("https://x.example/?a=1&b=2"), program + " exited with exit status: 3");
  EXPECT_EQ(testing::read_text(bin / (program + ".args")), "1|https://x.example/?a=1&b=2");
}

}  // namespace
}  // namespace vellumtide::platform
