/*
 * Checks who may use which folder of the sync root, and which names may serve as a folder. A
 * FolderClaims object maps each workspace and project path to the project that took it: claim()
 * grants a free path or answers with the present holder, and record() sets a holder without
 * asking. The name rules are separate and stateless, giving either a reason for refusal or none.
 */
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
  // All steps share this object, so their order matters: p1 takes /sync/acme/site first and the
  // later spellings of that path run into it.
  FolderClaims claims;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.claimer) + " " + s.project);
    auto result = claims.claim(s.root, s.workspace, s.project, s.claimer);
    // Joined as spelled, without tidying: the third step expects /sync/./acme/site in its answer
    // although it clashes with /sync/acme/site.
    fs::path expected = fs::path(s.root) / s.workspace / s.project;
    if (s.holder == nullptr)
      EXPECT_EQ(result, ClaimResult(expected));
    else
      EXPECT_EQ(result, ClaimResult(ClaimConflict{expected, s.holder}));
  }

  // Claims live in the object alone, so a new pass grants p2 the folder it was refused before.
  FolderClaims fresh;
  EXPECT_EQ(fresh.claim("/sync", "acme", "site", "p2"), ClaimResult(fs::path("/sync/acme/site")));

  fresh.record("/sync/acme/app", "p7");
  fresh.record("/sync/acme/app/", "p8");  // replaces
  EXPECT_EQ(fresh.claim("/sync", "acme", "app", "p5"),
            ClaimResult(ClaimConflict{fs::path("/sync/acme/app"), "p8"}));
}

TEST(FolderClaims, SafeFolderNames) {
  // Exactly at the limit, so one byte more is refused; bytes count, not characters.
  const std::string longest(kMaxFolderNameBytes, 'a');
  // The hex escape in the last name needs its split literal, or it would take in the digits 31 as
  // well.
  struct {
    std::string name;
    const char* problem;  // null: safe
  } cases[] = {
      {"acme-site", nullptr},
      {"Design System 2", nullptr},
      {".hidden", nullptr},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x8e\xa8", nullptr},  // UTF-8 beyond ASCII
      {longest, nullptr},
      {"", "is not a single file name"},
      {".", "is not a single file name"},
      {"..", "is not a single file name"},
      {"a/b", "is not a single file name"},
      {std::string("a\0b", 3), "is not a single file name"},
      {"a\\b", "holds a backslash"},
      {"_archived", "is one of the sync folder's own folders"},
      {"_workspace", "is one of the sync folder's own folders"},
      {longest + "a", "is longer than 200 bytes"},
      {"\xff\xfe", "is not UTF-8"},
      {"caf\xc3", "is not UTF-8"},                               // cut inside a character
      {"\x1b]0;owned\x07", "holds control characters"},         // OSC title, ended by BEL
      {"red\x1b[31m", "holds control characters"},               // CSI colour
      {"a\x07", "holds control characters"},                     // BEL
      {"tab\there", "holds control characters"},
      {"line\nbreak", "holds control characters"},
      {"del\x7f", "holds control characters"},
      {"c1\xc2\x9b" "31m", "holds control characters"},         // the one-byte CSI, as UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    std::optional<std::string> problem = folder_name_problem(c.name);
    EXPECT_EQ(problem, c.problem ? std::optional<std::string>(c.problem) : std::nullopt);
    EXPECT_EQ(is_safe_folder_name(c.name), c.problem == nullptr);
  }
}

}  // namespace
}  // namespace vellumtide::folder_claims
