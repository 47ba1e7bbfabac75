#pragma once
// One builder for served-folder fixtures: a temporary folder (optionally a
// Git work tree) filled with files, links and ignore files, plus a canary
// outside it.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "core/serve/folder_apply.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide::testing {

class ServedFolder {
 public:
  // The served folder is `<temp>/outer/repo`, so `outer` can hold ignore
  // files of a parent and files that lie outside.
  ServedFolder() {
    std::filesystem::create_directories(temp_ / "outer/repo");
    root_ = std::filesystem::canonical(temp_ / "outer/repo");
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path outer() const { return root_.parent_path(); }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return root_ / rel; }

  ServedFolder& file(const std::string& rel, const std::string& content = "x") {
    write_text(root_ / rel, content);
    return *this;
  }
  ServedFolder& link(const std::string& rel, const std::filesystem::path& target) {
    std::filesystem::create_directories((root_ / rel).parent_path());
    std::filesystem::create_symlink(target, root_ / rel);
    return *this;
  }
  ServedFolder& git_init() {
    std::string command = "git init -q '" + root_.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return *this;
  }

 private:
  TempDir temp_;
  std::filesystem::path root_;
};

// An apply session that may write under src/ and approves every plan.
inline folder_apply::ServeMode approving_apply_mode(const std::filesystem::path& staging) {
  folder_apply::ApplySession session;
  session.staging_dir = staging;
  session.write_scope = std::vector<std::string>{"src"};
  session.approve = std::make_shared<const folder_apply::Approve>(
      [](std::vector<folder_apply::PlannedFile>) -> boost::asio::awaitable<bool> { co_return true; });
  return session;
}

}  // namespace vellumtide::testing
