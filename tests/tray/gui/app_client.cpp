#include "tests/tray/gui/app_client.hpp"

#include "tests/support/temp.hpp"

namespace vellumtide::testing {

std::vector<std::string> app_environment(const std::filesystem::path& home, const std::vector<std::string>& extra) {
  std::vector<std::string> env = child_environment(home, {"VELLUMTIDE", "UBSAN_OPTIONS="});
  env.push_back("NO_COLOR=1");
  env.push_back("VELLUMTIDE_TRAY_TEST_CONTROL=1");
  // No update check leaves the machine.
  env.push_back("VELLUMTIDE_TEST_PRODUCT_SITE=http://127.0.0.1:9");
  // JavaScriptCore, built without the sanitizers, releases its shared
  // pointers through our instrumented copy of libstdc++'s inline code, whose
  // vptr check then misreads JavaScriptCore's type information.
  write_text(home / "ubsan.supp", "vptr:shared_ptr_base.h\n");
  env.push_back("UBSAN_OPTIONS=print_stacktrace=1:suppressions=" + (home / "ubsan.supp").string());
  set_entries(env, extra);
  return env;
}

}  // namespace vellumtide::testing
