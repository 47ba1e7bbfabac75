#pragma once
// Runs one of the built programs as a user in a temporary home would, for
// the tests of a whole program.

#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace vellumtide::testing {

// What the program wrote and how it ended (-1: not by an exit).
struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

// `program` with `args`, HOME and the working folder `home`, SHELL
// /bin/sh, without the variables `removed`, then with `env` set (a later
// entry wins); both outputs captured, 60 s at most.
ProgramRun run_in_home(const std::filesystem::path& program, const std::vector<std::string>& args,
                       const std::filesystem::path& home, std::initializer_list<const char*> removed,
                       const std::vector<std::pair<std::string, std::string>>& env);

}  // namespace vellumtide::testing
