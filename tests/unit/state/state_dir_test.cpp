// Every user of the state directory when there is no home directory at all.

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/state/auth.hpp"
#include "core/state/auth_lock.hpp"
#include "core/state/daemon_status.hpp"
#include "core/base/error.hpp"
#include "core/state/folder_sources.hpp"
#include "core/state/session.hpp"
#include "core/state/settings.hpp"
#include "tests/support/child.hpp"

namespace vellumtide {
namespace {

// Gives a failed call and a successful one the same type, a string. "no error" matches none of the
// expected messages below, so a call that does not throw counts as a failure.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    return format_chain(e);
  }
  return "no error";
}

// HOME unset and a uid without an account entry: needs root to switch.
TEST(StateDirectory, NoHomeDirectory) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to run as a user without an account entry";
  // Dropping root and unsetting HOME affect the whole process and setuid cannot be undone, so the
  // checks run in a child and only their failure count comes back.
  int failures = testing::failures_in_child([] {
    ::unsetenv("HOME");
    // 100 stays apart from a count of failed checks, which is at most 11 here: seven table cases
    // and four optionals.
    if (::setuid(54321) != 0)
      return 100;
    struct {
      std::function<void()> call;
      std::string error;
    } cases[] = {
        {[] { auth::state_dir(); }, "no home directory"},
        {[] { auth::load_from(auth::Store::Cli); }, "no home directory"},
        {[] { settings::save_sync_folder("/x"); }, "no settings path"},
        {[] { settings::clear_sync_folder(); }, "no settings path"},
        {[] { session::load_or_create(); }, "no home directory"},
        {[] { daemon_status::write({}); }, "no state dir for daemon status"},
        {[] { folder_sources::read(); }, "no home directory"},
    };
    int failures = 0;
    for (const auto& c : cases)
      failures += error_of(c.call) != c.error;
    // These four report the missing directory by an empty optional instead of an exception.
    failures += settings::load_sync_folder().has_value();
    failures += daemon_status::read().has_value();
    failures += auth_lock::acquire(auth::Store::Tray).has_value();
    failures += auth::load_callback_for(auth::Store::Tray, "https://d")().has_value();
    // Has no result to check; it only has to return without throwing.
    daemon_status::clear();
    return failures;
  });
  EXPECT_EQ(failures, 0) << "checks that failed in the child";
}

}  // namespace
}  // namespace vellumtide
