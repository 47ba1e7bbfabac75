/*
 * Gives tests temporary folders, environment variables that are put back, text file helpers and
 * ways to run git or locate a helper program. The scoped types change things in the constructor
 * and undo them in the destructor, so overlapping ScopedEnv objects for one name must end in
 * reverse order to bring back the first value.
 */
#include "tests/support/temp.hpp"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "core/platform/dirs.hpp"
#include "core/platform/process.hpp"

namespace vellumtide::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::path("/tmp") / "vellumtide-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and pattern
  // holds the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them removable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Symlinks are skipped because changing permissions follows them, possibly to a target outside
    // this folder.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change below, which may invalidate the pointer. A variable set to an empty
  // string comes back as empty, not as unset.
  if (const char* old = std::getenv(name_.c_str()))
    previous_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (previous_)
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void write_text(const std::filesystem::path& path, const std::string& text) {
  // A bare name such as notes.txt has no parent, hence no folder to create.
  if (path.has_parent_path())
    std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out)
    throw std::runtime_error("writing " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("reading " + path.string());
  std::ostringstream buffer;
  // For an empty file this sets the failbit of buffer, but str() still returns an empty string.
  buffer << in.rdbuf();
  return buffer.str();
}

bool git_in(const std::filesystem::path& repo, const std::vector<std::string>& args) {
  platform::Command command("git");
  command.arg("-C").arg(repo.string()).append_args(args);
  command.stdout_mode = platform::Stdio::Null;
  command.stderr_mode = platform::Stdio::Null;
  return platform::run_sync(command).status.success();
}

std::filesystem::path helper_program(const std::string& name) {
  return std::filesystem::path(VELLUMTIDE_BINARY_DIR) / "tests" / name;
}

}  // namespace vellumtide::testing
