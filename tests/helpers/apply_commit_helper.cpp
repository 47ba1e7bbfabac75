// Started by the apply kill test: commits a staged plan and exits, unless it
// is killed first. Arguments: FOLDER RUN_ID STAGING_DIR PLAN_JSON_FILE (an
// array of planned files); HOME comes from the environment.

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>

#include "core/base/error.hpp"
#include "core/serve/folder_apply.hpp"

int main(int argc, char** argv) {
  using namespace vellumtide;
  if (argc != 5) {
    std::fprintf(stderr, "usage: apply_commit_helper FOLDER RUN_ID STAGING PLAN\n");
    return 2;
  }
  try {
    std::ifstream in(argv[4]);
    std::stringstream text;
    text << in.rdbuf();
    auto plan = folder_apply::read_plan(json::parse_strict(text.str()));
    bool journal_written = false;
    folder_apply::commit_staged(argv[1], argv[2], plan, argv[3], 0, journal_written);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", format_chain(e).c_str());
    return 1;
  }
}
