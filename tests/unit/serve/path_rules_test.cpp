// The path rules every served path passes, and the search globs.

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/serve/folder_serve.hpp"
#include "core/serve/glob.hpp"
#include "core/serve/path_rules.hpp"

namespace vellumtide::folder_serve {
namespace {

// A refusal is an empty optional. Blanks around the path are trimmed, backslashes count as
// slashes, and empty and "." segments drop out, so " ./a//b/./c " becomes "a/b/c". A ".." segment
// is refused even where it would stay inside the folder, as in "a/../b", while "..hidden" is an
// ordinary name. A path with no segment left, such as "./", is refused too.
TEST(PathRules, NormalizeRel) {
  struct {
    std::string_view in;
    std::optional<std::string> want;
  } cases[] = {
      {" ./a//b/./c ", "a/b/c"},
      {"a\\b", "a/b"},
      {"././src//app.ts", "src/app.ts"},
      {"\t src/x.ts\n", "src/x.ts"},
      {"a/b/", "a/b"},
      {"..hidden/x", "..hidden/x"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"/etc/x", std::nullopt},
      {"\\etc\\x", std::nullopt},
      {"../x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_rel(c.in), c.want);
  }
}

TEST(PathRules, NormalizeRelRefusesLongPathsBeforeAnyWork) {
  // The three bytes of ".ts" bring this to exactly kMaxRelBytes, which still passes; one byte more
  // is refused.
  const std::string longest = std::string(kMaxRelBytes - 3, 'a') + ".ts";
  EXPECT_EQ(normalize_rel(longest), longest);
  EXPECT_EQ(normalize_rel(longest + "x"), std::nullopt);
  // Slashes collapse in the one pass: nothing is kept per empty segment.
  EXPECT_EQ(normalize_rel("a" + std::string(kMaxRelBytes - 2, '/') + "b"), "a/b");
  // The length is within the limit here, so the refusal comes from the content: a leading slash
  // and no segment at all.
  EXPECT_EQ(normalize_rel(std::string(kMaxRelBytes, '/')), std::nullopt);
  // A path the size of a whole frame costs nothing.
  EXPECT_EQ(normalize_rel(std::string(std::size_t{8} << 20, '/')), std::nullopt);
}

// A listed directory name prunes the path at any depth. Under ".yarn" and ".nx" the next segment
// decides instead: ".yarn/cache" is pruned and ".yarn/releases" is not. The last case shows that
// the check takes paths that were not normalized and looks past "." and ".." segments.
TEST(PathRules, IsPrunedRel) {
  struct {
    std::string_view rel;
    bool pruned;
  } cases[] = {
      {"node_modules/x/index.js", true},
      {"a/dist/b.js", true},
      {".vellumtide/settings.json", true},
      {"packages/ui/.next/cache", true},
      {".yarn/releases/yarn-4.cjs", false},
      {".yarn/plugins/p.cjs", false},
      {".yarn", false},
      {".yarn/cache/pkg.zip", true},
      {".nx/cache/x", true},
      {".nx/workspace-data/x", true},
      {".nx/other/node_modules/y", false},  // ".nx" decides first
      {".nx", false},
      {"src/Dist/a.ts", false},  // names compare exactly
      {"src/app.ts", false},
      {"", false},
      {"./../node_modules", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(is_pruned_rel(c.rel), c.pruned);
  }
}

// Unlike pruning, these rules ignore case, as "server.PEM" and "Prod.TFVARS.JSON" show. Some names
// count through their directory: "config.json" is sensitive under ".docker" but not under "src". A
// telling word inside a source file name is not enough, so "password-field.tsx" is served while
// "passwords.md" is not. Backslashes separate segments here as well.
TEST(PathRules, IsSensitiveRel) {
  struct {
    std::string_view rel;
    bool sensitive;
  } cases[] = {
      {".env", true},
      {".env.local", true},
      {".env.example", true},
      {"config/.npmrc", true},
      {"certs/server.PEM", true},
      {"infra/terraform.tfstate.backup", true},
      {"home/.ssh/id_ed25519", true},
      {"keys/id_rsa.pub", true},
      {"docs/passwords.md", true},
      {"src/password-field.tsx", false},
      {"src/SecretBadge.tsx", false},
      {"deploy/service-account.json", true},
      {"config\\.htpasswd", true},
      // Added secrets: direnv, netrc, PyPI, Terraform variables, Docker and kube configs.
      {".envrc", true},
      {"sub/.netrc", true},
      {".pypirc", true},
      {"infra/prod.tfvars", true},
      {"infra/prod.auto.tfvars.json", true},
      {"infra/Prod.TFVARS.JSON", true},
      {".docker/config.json", true},
      {"home/.kube/config", true},
      {"src/config.json", false},
      {".yarnrc.yml", false},  // a key file, served
      {"src/app.ts", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(is_sensitive_rel(c.rel), c.sensitive);
  }
}

TEST(SearchGlob, Matches) {
  struct {
    std::string_view glob, path;
    bool matches;
  } cases[] = {
      {kDefaultGrepGlob, "app.ts", true},  // "**/" matches no directory
      {kDefaultGrepGlob, "src/deep/x.json", true},
      {kDefaultGrepGlob, "src/x.md", false},
      {kDefaultGrepGlob, "src/x.TS", false},  // case-sensitive
      {"*.ts", "src/a/b.ts", true},           // "*" crosses "/"
      {"src/*", "src/a/b", true},
      {"src/**", "src/a/b", true},
      {"src/**/b.ts", "src/b.ts", true},
      {"src/**/b.ts", "src/x/y/b.ts", true},
      {"?.ts", "a.ts", true},
      {"[a-c].ts", "b.ts", true},
      {"[!a-c].ts", "b.ts", false},
      {"[!a-c].ts", "d.ts", true},
      {"{src,lib}/*.ts", "lib/a.ts", true},
      {"{src,lib}/*.ts", "test/a.ts", false},
      {"a\\*b", "a*b", true},
      {"a\\*b", "axb", false},
      {"(x)+.ts", "(x)+.ts", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ~ {}", c.glob, c.path));
    EXPECT_EQ(build_globset(c.glob).matches(c.path), c.matches);
  }
}

// Names and "*" plus a suffix are matched without the regex: each answers
// as the regex of the same pattern does, bytes that are not UTF-8 included.
TEST(SearchGlob, SimplePatternsMatchAsTheirRegex) {
  using glob::Dialect;
  // "(x)+.ts" holds regex operators but no glob ones, so it shows whether they are escaped. The
  // last pattern ends in one two-byte UTF-8 character, which the lone second byte "\xa9" among the
  // paths must not be taken for.
  const std::string_view patterns[] = {"*.log", "node_modules", "*", "", "(x)+.ts", "*.d.ts", "a b", "*\xc3\xa9"};
  // "\xff", the encoded surrogate "\xed\xa0\x80" and a "\xc3" without its second byte are all
  // invalid UTF-8. The explicit length 8 keeps the part after the NUL; without it the view would
  // end at "nul".
  const std::string_view paths[] = {
      "x.log", ".log", "a/x.log", "log", "x.LOG", "node_modules", "a/node_modules", "node_modules/", "",
      "(x)+.ts", "(x)x.ts", "src/a.d.ts", "a b", "\xff.log", "a\xff/x.log", "\xed\xa0\x80.log", "\xc3.log",
      "\xc3\xa9", "x\xc3\xa9", "\xa9", "line\nbreak.log", std::string_view("nul\0.log", 8)};
  for (Dialect dialect : {Dialect::Search, Dialect::IgnoreFile}) {
    for (std::string_view pattern : patterns) {
      const glob::Matcher fast(pattern, dialect);
      const glob::Matcher regex = glob::Matcher::from_regex(glob::to_regex(pattern, dialect));
      for (std::string_view path : paths) {
        // The debug format prints control and invalid bytes as escapes, so a failing case stays
        // readable.
        SCOPED_TRACE(fmt::format("{} {:?} ~ {:?}", dialect == Dialect::Search ? "search" : "ignore", pattern, path));
        // The two matchers are compared with each other and not with a fixed answer, so a change
        // to what a pattern means has to reach both.
        EXPECT_EQ(fast.matches(path), regex.matches(path));
      }
    }
  }
}

TEST(SearchGlob, BadGlobsNameThemselves) {
  // In order: an open class, an open brace group, a closing brace with no opener, a nested group,
  // a reversed range, and a backslash with nothing to escape.
  for (std::string_view glob : {"[abc", "{a,b", "a}b", "{a,{b}}", "[z-a]", "x\\"}) {
    SCOPED_TRACE(glob);
    try {
      build_globset(glob);
      // This records the failure without leaving the loop, so the remaining globs are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("bad glob: {}", glob));
      EXPECT_NE(format_chain(e), e.what());  // the parse problem follows
    }
  }
}

}  // namespace
}  // namespace vellumtide::folder_serve
