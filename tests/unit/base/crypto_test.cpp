#include "core/base/crypto.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/base/panic_log.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::crypto {
namespace {

TEST(Crypto, Sha256AndUuids) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// A random source that always fails, as OpenSSL reports a dead entropy source.
int failing_bytes(unsigned char*, int) {
  ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_RETRIEVING_ENTROPY);
  return 0;
}

// The legacy method hook is the one way left to make RAND_bytes fail on
// demand; only this test uses it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void break_the_random_source() {
  static const RAND_METHOD failing = {
      .seed = nullptr,
      .bytes = failing_bytes,
      .cleanup = nullptr,
      .add = nullptr,
      .pseudorand = failing_bytes,
      .status = nullptr,
  };
  RAND_set_rand_method(&failing);
}
#pragma GCC diagnostic pop

TEST(Crypto, FailingRandomSourceEndsTheProcessWhateverCatches) {
  testing::TempDir dir;
  auto err = dir / "err.log";
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    panic_log::set_hook(nullptr);  // the default report, on standard error
    break_the_random_source();
    try {
      uuid_v4();
    } catch (...) {
      ::_exit(0);  // a catch-all must not get to carry on
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string report = testing::read_text(err);
  EXPECT_NE(report.find("\nOS RNG unavailable: error:"), std::string::npos) << report;
  EXPECT_NE(report.find("random number generator::error retrieving entropy"), std::string::npos) << report;
}

}  // namespace
}  // namespace vellumtide::crypto
