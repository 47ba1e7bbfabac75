#include "core/state/folder_claims.hpp"

#include <gtest/gtest.h>

namespace vellumtide::folder_claims {
namespace {

namespace fs = std::filesystem;

TEST(FolderClaims, ClaimsWithinOnePass) {
  struct {
    const char* root;
    const char* workspace;
    const char* project;
    const char* claimer;
    const char* holder;  // null: granted
  } steps[] = {
      {"/sync", "acme", "site", "p1", nullptr},
      {"/sync//", "acme", "site/", "p2", "p1"},  // doubled and trailing separators
      {"/sync/.", "acme", "site", "p3", "p1"},
      {"/sync", "acme", "site", "p1", "p1"},  // the holder itself
      {"/sync", "acme", "Site", "p4", nullptr},  // case matters
      {"/sync", "acme", "app", "p5", nullptr},
  };
  FolderClaims claims;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.claimer) + " " + s.project);
    auto result = claims.claim(s.root, s.workspace, s.project, s.claimer);
    fs::path expected = fs::path(s.root) / s.workspace / s.project;
    if (s.holder == nullptr)
      EXPECT_EQ(result, ClaimResult(expected));
    else
      EXPECT_EQ(result, ClaimResult(ClaimConflict{expected, s.holder}));
  }

  FolderClaims fresh;
  EXPECT_EQ(fresh.claim("/sync", "acme", "site", "p2"), ClaimResult(fs::path("/sync/acme/site")));

  fresh.record("/sync/acme/app", "p7");
  fresh.record("/sync/acme/app/", "p8");  // replaces
  EXPECT_EQ(fresh.claim("/sync", "acme", "app", "p5"),
            ClaimResult(ClaimConflict{fs::path("/sync/acme/app"), "p8"}));
}

TEST(FolderClaims, SafeFolderNames) {
  struct {
    std::string_view name;
    bool safe;
  } cases[] = {
      {"acme-site", true}, {"Design System 2", true}, {".hidden", true}, {"", false},
      {".", false},        {"..", false},             {"a/b", false},   {"a\\b", false},
      {std::string_view("a\0b", 3), false},            {"_archived", false}, {"_workspace", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(is_safe_folder_name(c.name), c.safe);
  }
}

}  // namespace
}  // namespace vellumtide::folder_claims
