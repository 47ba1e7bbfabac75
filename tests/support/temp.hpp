#pragma once
// Test fixtures that clean up after themselves even when an assertion fails.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellumtide::testing {

// Whether `part` occurs in `text`.
inline bool has(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A fresh directory under the system temporary directory, removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) one environment variable and restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// HOME pointed at a fresh temporary directory.
class TempHome {
 public:
  TempHome() : env_("HOME", dir_.path().string()) {}
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// Creates the file's folders first.
void write_text(const std::filesystem::path& path, const std::string& text);
std::string read_text(const std::filesystem::path& path);

// `git -C <repo> <args>` with its output discarded; true when it exits 0.
bool git_in(const std::filesystem::path& repo, const std::vector<std::string>& args);

// Path of a helper program built next to the tests.
std::filesystem::path helper_program(const std::string& name);

}  // namespace vellumtide::testing
