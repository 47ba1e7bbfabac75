// `vellumtide live register` (and the hidden `import`) run as a user runs it:
// a temporary HOME with a session, the fake backend on loopback answering
// the workspace listing and the design-system calls, fixture repositories,
// and the files and backend calls a registration leaves behind.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "core/base/json.hpp"
#include "core/platform/process.hpp"
#include "core/state/auth.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/temp.hpp"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;
using json::Json;
using Args = std::vector<std::string>;

// These two paths are used on both sides of a test: reply() scripts an answer for one, and
// calls_to() or args_of() looks up what the program sent to it.
constexpr const char* kList = "designSystems:listForWorkspace";
constexpr const char* kCreate = "designSystems:create";

// The -1 is also what run() stores when the process reports no exit code, so a run that ended
// abnormally matches neither the 0 nor the 1 the tests expect.
struct RegisterResult {
  int code = -1;
  std::string out;
  std::string err;
};

// GoogleTest builds a new fixture object for each TEST_F, so files, recorded calls and scripted
// replies do not pass from one test to the next. `home` has to stay declared ahead of the three
// paths, because members are initialised in declaration order and the paths are built from it.
struct LiveRegisterTest : ::testing::Test {
  testing::TempDir home;
  fs::path state = home / ".vellumtide";
  fs::path repo = home / "acme-ui";
  fs::path other = home / "other-ui";
  testing::FakeBackend backend;

  void SetUp() override {
    Json session = backend.session();
    // The program finds this file because HOME is set to `home` when it is started. The session
    // comes from the fake backend and deployment_url points back to it, which is what keeps the
    // program's calls on loopback.
    testing::write_text(state / "cli-auth.json",
                        auth::serialize({.deployment_url = backend.url(),
                                         .token = session["token"],
                                         .refresh_token = session["refreshToken"].get<std::string>(),
                                         .user_id = "user_1"}));
    // Both repositories get the same contents, so when one slug is registered from `other` after
    // `repo`, the path is the one thing that differs.
    for (const fs::path& root : {repo, other}) {
      testing::write_text(root / "package.json", "{}\n");
      testing::write_text(root / "src/index.tsx", "export const Button = 1;\n");
      testing::write_text(root / "vellumtide.yaml", "name: Acme\nbuild:\n  framework: react\n  entry: src/index.tsx\n");
    }
    // With a single workspace the command picks it without asking. Tests that need several post a
    // new directory, which replaces this one: the first case of ErrorsBeforeRegistration posts an
    // empty list and expects no workspace to be found.
    workspaces({{{"_id", "ws_1"}, {"name", "Acme Team"}, {"slug", "acme"}, {"role", "owner"}}});
  }

  void workspaces(const Json& rows) { backend.control("POST", "/_control/directory", {{"workspaces", rows}}); }
  // Wraps the value in the success envelope the program expects from a backend call. Script the
  // answer before starting the run that should receive it.
  void reply(const char* path, const Json& value) {
    backend.script({{"match", path}, {"json", {{"status", "success"}, {"value", value}}}});
  }
  // A listing row for a design system that was registered earlier. The `kind: live` source in its
  // yaml marks it as local; ExistingManifestReRunAndOtherRepo swaps that yaml out to get the
  // refusal for a non-local one. The id `ds_old` differs from the `ds_new` of the create replies,
  // so the printed id tells which path the command took.
  static Json live_row(const std::string& slug) {
    return {{"_id", "ds_old"}, {"workspaceId", "ws_1"}, {"name", "Acme"}, {"slug", slug},
            {"yaml", "source:\n  kind: live\n"}, {"updatedAt", 1}};
  }

  // Output goes to pipes, so these runs see the off-terminal behaviour; run_on_terminal covers the
  // other one. The working directory is `home`, which is why a test can pass a relative `acme-ui`
  // as the repository root.
  RegisterResult run(Args args) const {
    platform::Command command(VELLUMTIDE_PROGRAM);
    command.append_args(args);
    command.set_env("HOME", home.path().string());
    command.set_env("SHELL", "/bin/sh");
    command.current_dir(home.path());
    // Values inherited from the shell that starts the tests could change prompting, logging or
    // colour, and with them the text that is compared exactly.
    for (const char* name : {"VELLUMTIDE_NON_INTERACTIVE", "VELLUMTIDE_LOG", "NO_COLOR"})
      command.remove_env(name);
    command.stdout_mode = platform::Stdio::Pipe;
    command.stderr_mode = platform::Stdio::Pipe;
    platform::Output output = platform::run_sync(command, {.timeout = std::chrono::seconds(60)});
    return {output.status.code.value_or(-1), output.stdout_bytes, output.stderr_bytes};
  }

  // A recorded body is JSON text whose `args` array holds the argument object as its first
  // element. at() throws when a part is absent, so a malformed request fails the test at once
  // instead of comparing as empty.
  std::vector<Json> args_of(const char* path) {
    std::vector<Json> out;
    for (const Json& entry : backend.calls_to(path))
      out.push_back(json::parse_strict(entry.at("body").get<std::string>()).at("args").at(0));
    return out;
  }
};

// The space after the last argument separates the command from the stderr text that follows it in
// the failure message.
std::string command_line(const Args& args) {
  std::string out;
  for (const auto& arg : args)
    out += arg + " ";
  return out;
}

// Each later case supplies what an earlier one lacked (workspace, then repository root, then
// entry, then framework), so a run gets past the earlier checks and stops at the one it names. A
// refusal means exit code 1, an empty stdout and no design-system call.
TEST_F(LiveRegisterTest, ErrorsBeforeRegistration) {
  // Names and slugs differ here on purpose: `Beta` is refused although a workspace has that name,
  // while `beta` (slug) and `ws_2` (id) get the later cases past the workspace check.
  const Json two = {{{"_id", "ws_1"}, {"name", "Acme Team"}, {"slug", "acme"}, {"role", "owner"}},
                    {{"_id", "ws_2"}, {"name", "Beta"}, {"slug", "beta"}, {"role", "owner"}}};
  struct Case {
    const char* name;
    Json workspaces;
    Args args;
    std::string err;
  };
  const std::string root = "--repo-root=" + repo.string();
  // The last column is a fragment to find in stderr, not the whole text. The newline in the
  // `nowhere` case is part of the check: it requires the line to end right after the path.
  const Case cases[] = {
      {"no workspaces, even with --workspace", Json::array(), {"--workspace", "acme", root},
       "No workspaces found. Create one in the browser first, then rerun this command."},
      {"a name is not an id or slug", two, {"--workspace", "Beta", root}, "Workspace 'Beta' not found. Available: acme, beta"},
      {"several workspaces off a terminal", two, {root},
       "--workspace is required when you belong to multiple workspaces (off-TTY or --non-interactive). Available: "
       "acme, beta"},
      {"no repo root off a terminal", two, {"--workspace", "ws_2"},
       "--repo-root is required (off-TTY or --non-interactive). Pass `--repo-root <path>` — for the current directory "
       "use `--repo-root .`."},
      {"repo root missing", two, {"--workspace", "beta", "--repo-root", "nowhere"}, "resolving --repo-root `nowhere`\n"},
      {"repo root is a file", two, {"--workspace", "beta", "--repo-root", "acme-ui/package.json"},
       "--repo-root `" + fs::canonical(repo / "package.json").string() + "` is not a directory"},
      {"manifest with a build flag", two, {"--workspace", "beta", root, "--manifest", "vellumtide.yaml", "--skip-install"},
       "--manifest is mutually exclusive with the build flags"},
      {"no entry", two, {"--workspace", "beta", root},
       "--entry is required (or pass --manifest <path> to register an existing vellumtide.yaml)"},
      {"no framework off a terminal", two, {"--workspace", "beta", root, "--entry", "src/index.tsx"},
       "--framework is required (off-TTY or --non-interactive)."},
      {"vue version with react", two,
       {"--workspace", "beta", root, "--entry", "src/index.tsx", "--framework", "react", "--vue-version", "3.5.13"},
       "--vue-version only applies to --framework vue (resolved framework: react)"},
      {"bad slug", two, {"--workspace", "beta", root, "--manifest", "vellumtide.yaml", "--slug", "A"}, "slug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    workspaces(c.workspaces);
    Args args = {"live", "register"};
    // A valid slug is added unless the case brings its own, so that an absent slug cannot be the
    // cause of the error. The search knows the two-argument form alone; a case written as
    // `--slug=x` would get a second slug.
    bool has_slug = false;
    for (const std::string& arg : c.args)
      has_slug |= arg == "--slug";
    if (!has_slug)
      args.insert(args.end(), {"--slug", "acme-ui"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    RegisterResult r = run(args);
    EXPECT_EQ(r.code, 1) << command_line(args) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // Calls pile up in the backend over the whole loop, so checking once at the end covers the runs
  // of all cases.
  EXPECT_TRUE(backend.calls_to(kList).empty());
  EXPECT_TRUE(backend.calls_to(kCreate).empty());
}

TEST_F(LiveRegisterTest, GeneratedManifestRegistersAVueDesignSystem) {
  // SetUp wrote a manifest. It is removed so that the one read below must come from this run.
  fs::remove(repo / "vellumtide.yaml");
  testing::write_text(repo / "src/frame.vue", "<template><slot/></template>\n");
  testing::write_text(repo / ".gitignore", "node_modules");
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme-ui"}});
  RegisterResult r = run({"live", "register", "--slug", "acme-ui", "--repo-root", "acme-ui", "--entry", "src/index.tsx",
                  "--frame", "src/frame.vue", "--framework", "vue", "--package-manager", "pnpm", "--tailwind-css",
                  "ignored.css", "--json", "--timeout", "5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "→ using workspace `acme` (only one)\n");
  // The text is cut just before the newline that precedes `Next:`. The expected part ends in a
  // newline itself, so a blank line must separate the two. Should `Next:` be absent, find() gives
  // npos, the whole output is compared and the check fails.
  EXPECT_EQ(r.out.substr(0, r.out.find("\nNext:")),
            "✓ Wrote ./vellumtide.yaml and registered `acme-ui` (id=ds_new).\n"
            "  Edit that file and save — the daemon rebuilds; commit it + `vellumtide publish` reads the same file "
            "from CI.\n");
  EXPECT_NE(r.out.find("  <sync-folder>/acme/_design-systems/_status.md\n"), std::string::npos);
  EXPECT_NE(r.out.find("`vellumtide live build --slug acme-ui`"), std::string::npos);
  EXPECT_EQ(r.out.find("Heads up"), std::string::npos);  // --frame was given

  // --tailwind-css came without --tailwind and off a terminal, which resolves to no Tailwind at
  // all, so its path must not reach the manifest.
  const std::string manifest = testing::read_text(repo / "vellumtide.yaml");
  EXPECT_NE(manifest.find("src/frame.vue"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("pnpm"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("ignored.css"), std::string::npos) << manifest;
  auto created = args_of(kCreate);
  // The size has to be asserted first, since indexing an empty vector is undefined behaviour.
  // ASSERT leaves the test here, where EXPECT would go on to created[0].
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].value("framework", ""), "vue");
  EXPECT_EQ(created[0].at("workspaceId"), "ws_1");
  // A registration leaves two records: one inside the repository and one in the state folder under
  // HOME.
  EXPECT_TRUE(fs::exists(repo / ".vellumtide/live.json"));
  EXPECT_NE(testing::read_text(state / "live-sources.json").find("acme-ui"), std::string::npos);
  // No terminal could show the question: the file stays as it was.
  EXPECT_EQ(testing::read_text(repo / ".gitignore"), "node_modules");
}

// Four runs share one home, and the order matters: the first registers the slug for `repo`, and
// the later ones meet that record. They cover a new registration, a repeat from the same
// repository, the same slug from another repository, and a slug taken by a non-local design
// system.
TEST_F(LiveRegisterTest, ExistingManifestReRunAndOtherRepo) {
  const std::string root = "--repo-root=" + repo.string();
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme-ui"}});
  // Options that are no build flags are accepted next to --manifest.
  RegisterResult first = run({"import", "--slug", "acme-ui", root, "--manifest", "vellumtide.yaml", "--name", "X", "--force",
                      "--vue-version", "3.5.13", "--css-engine-imports-replace-defaults", "--manifest-out", "o.yaml"});
  ASSERT_EQ(first.code, 0) << first.err;
  // Keeps the first line with its newline. If there were none, npos + 1 wraps to 0, the result is
  // empty and the comparison fails.
  EXPECT_EQ(first.out.substr(0, first.out.find('\n') + 1), "✓ Registered `acme-ui` from ./vellumtide.yaml (id=ds_new).\n");
  EXPECT_EQ(first.out.find("Heads up"), std::string::npos);
  EXPECT_FALSE(fs::exists(repo / "o.yaml"));
  auto created = args_of(kCreate);
  ASSERT_EQ(created.size(), 1u);
  // With an existing manifest the framework is not sent as a field of its own, unlike the
  // generated case, which sends `vue`.
  EXPECT_FALSE(created[0].contains("framework"));

  reply(kList, Json::array({live_row("acme-ui")}));
  RegisterResult again = run({"live", "register", "--slug", "acme-ui", root, "--manifest", "vellumtide.yaml"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out.substr(0, again.out.find('\n') + 1),
            "✓ `acme-ui` is already initialised in this workspace (ds_old). Sidecar refreshed → ./vellumtide.yaml.\n");
  // The count covers the whole test, so 1 means that the second run refreshed the sidecar without
  // another create call.
  EXPECT_EQ(args_of(kCreate).size(), 1u);

  reply(kList, Json::array({live_row("acme-ui")}));
  RegisterResult elsewhere =
      run({"live", "register", "--slug", "acme-ui", "--repo-root", other.string(), "--manifest", "vellumtide.yaml"});
  EXPECT_EQ(elsewhere.code, 1);
  EXPECT_NE(elsewhere.err.find("Slug `acme-ui` is already registered to a different repo at " +
                               fs::canonical(repo).string()),
            std::string::npos)
      << elsewhere.err;

  // The same row with a yaml that has no live source: the slug is taken, but not by a local design
  // system, so registering must fail and create nothing.
  Json not_live = live_row("hosted");
  not_live["yaml"] = "name: Hosted\n";
  reply(kList, Json::array({not_live}));
  RegisterResult hosted = run({"live", "register", "--slug", "hosted", root, "--manifest", "vellumtide.yaml"});
  EXPECT_EQ(hosted.code, 1);
  EXPECT_NE(hosted.err.find("Slug `hosted` already exists in this workspace as a non-local design system."),
            std::string::npos)
      << hosted.err;
  EXPECT_EQ(args_of(kCreate).size(), 1u);
}

TEST_F(LiveRegisterTest, RootHeuristicsAndHeadsUp) {
  // Neither folder has .git or package.json. Cargo.toml is enough to keep the warning away
  // although its text does not mention that file, so `bare` alone is warned about.
  fs::path cargo = home / "crate";
  testing::write_text(cargo / "Cargo.toml", "");
  testing::write_text(cargo / "src/index.tsx", "export const A = 1;\n");
  fs::path bare = home / "bare";
  testing::write_text(bare / "src/index.tsx", "export const A = 1;\n");
  for (const fs::path& root : {cargo, bare}) {
    SCOPED_TRACE(root.string());
    reply(kList, Json::array());
    reply(kCreate, {{"_id", "ds_" + root.filename().string()}, {"slug", root.filename().string()}});
    RegisterResult r = run({"live", "register", "--slug", root.filename().string() + "-ds", "--repo-root", root.string(),
                    "--entry", root.string() + "/src/index.tsx", "--framework", "react", "--skip-install"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string warning = "⚠  " + fs::canonical(root).string() +
                                " doesn't look like a repo root (no .git or package.json). Continuing anyway.\n";
    // Comparing two booleans checks both directions: the warning must show for `bare` and must be
    // absent for `crate`.
    EXPECT_EQ(r.err.find(warning) != std::string::npos, root == bare) << r.err;
    EXPECT_NE(r.out.find("\nHeads up: if your components need a ThemeProvider"), std::string::npos);
  }
}

// The program on a pseudo-terminal: each step waits for a text to show, then
// types its answer; the rest of the output is read until the program ends.
struct Step {
  // `shown` is searched as plain text and `typed` is sent byte for byte. An empty `typed` only
  // waits, and an answer that needs Enter has to carry its own carriage return.
  std::string shown;
  std::string typed;
};
struct PtyResult {
  int code = -1;
  std::string seen;
};

// The child gets the pseudo-terminal as stdin, stdout and stderr, so `seen` mixes both output
// streams with whatever the terminal echoes. `env` is added to the inherited environment and
// overrides it.
PtyResult run_on_terminal(const Args& args, const fs::path& cwd, const std::vector<std::pair<std::string, std::string>>& env,
                          const std::vector<Step>& steps) {
  std::vector<std::string> argv_text = {VELLUMTIDE_PROGRAM};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_text, which must not change or go away until
  // execv has run. execv also needs the closing null pointer.
  std::vector<char*> argv;
  for (std::string& arg : argv_text)
    argv.push_back(arg.data());
  argv.push_back(nullptr);

  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0)
    return {};
  // Only the child runs this branch, and it ends in execv or _exit, so it cannot fall through into
  // the test code. _exit skips the exit handlers and stream buffers copied from the parent. An
  // ignored SIGHUP stays ignored across execv, so closing the terminal does not kill the program.
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    for (const char* name : {"VELLUMTIDE_NON_INTERACTIVE", "VELLUMTIDE_LOG", "NO_COLOR"})
      ::unsetenv(name);
    // This comes after the unsetting, so that a test can turn VELLUMTIDE_NON_INTERACTIVE back on
    // for its own run.
    for (const auto& [name, value] : env)
      ::setenv(name.c_str(), value.c_str(), 1);
    if (::chdir(cwd.c_str()) != 0)
      ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  PtyResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // True means keep going: either text arrived, or 200 ms passed quietly before the deadline.
  // False means the end. On Linux, reading the master fails once the program's side is closed, so
  // a failed read is the normal way to finish here.
  auto read_some = [&]() -> bool {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 200) <= 0)
      return std::chrono::steady_clock::now() < deadline;
    char buffer[512];
    ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    result.seen.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  // Each search starts behind the previous match, so text that already answered one step cannot
  // satisfy the next.
  std::size_t from = 0;
  for (const Step& step : steps) {
    while (result.seen.find(step.shown, from) == std::string::npos) {
      if (!read_some())
        break;
    }
    std::size_t at = result.seen.find(step.shown, from);
    if (at == std::string::npos) {
      ADD_FAILURE() << "never shown: " << step.shown << "\n" << result.seen;
      break;
    }
    from = at + step.shown.size();
    if (::write(master, step.typed.data(), step.typed.size()) != static_cast<ssize_t>(step.typed.size()))
      break;
  }
  // Reading on collects what follows the last answer and also keeps the program from blocking on a
  // full terminal buffer, which would leave waitpid waiting.
  while (read_some()) {
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

TEST_F(LiveRegisterTest, OnATerminalPicksWorkspaceTakesTheCurrentFolderAndOffersTheIgnoreEntry) {
  workspaces({{{"_id", "ws_1"}, {"name", "Acme Team"}, {"slug", "acme"}, {"role", "owner"}},
              {{"_id", "ws_2"}, {"name", "Beta"}, {"slug", "beta"}, {"role", "owner"}}});
  testing::write_text(repo / ".gitignore", "node_modules");
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme-ui"}});
  // `2` and `y` are sent without Enter because one key press answers those questions. The carriage
  // return at the repository question accepts the folder in brackets, which is the working
  // directory passed in.
  PtyResult r = run_on_terminal({"live", "register", "--slug", "acme-ui", "--manifest", "vellumtide.yaml"}, repo,
                                {{"HOME", home.path().string()}},
                                {{"Pick a workspace", ""}, {"then Enter: ", "2"},
                                 {"Repo root [" + fs::canonical(repo).string() + "]: ", "\r"},
                                 {"Add `.vellumtide/` to .gitignore?", "y"}});
  EXPECT_EQ(r.code, 0) << r.seen;
  EXPECT_NE(r.seen.find("2. Beta (beta)"), std::string::npos) << r.seen;
  EXPECT_NE(r.seen.find("  ✓ Added `.vellumtide/` to .gitignore"), std::string::npos) << r.seen;
  // The file had no final newline, so one must be added before the entry; otherwise the two would
  // run together as `node_modules.vellumtide/`.
  EXPECT_EQ(testing::read_text(repo / ".gitignore"), "node_modules\n.vellumtide/\n");
  auto created = args_of(kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].at("workspaceId"), "ws_2");
}

// A .gitignore the command cannot read whole is never rewritten from
// nothing: the entry is not offered and the file keeps every byte.
TEST_F(LiveRegisterTest, AGitignoreItCannotReadWholeIsLeftAlone) {
  workspaces({{{"_id", "ws_1"}, {"name", "Acme Team"}, {"slug", "acme"}, {"role", "owner"}}});
  // The size is 13 + 5,242,880 + 1 = 5,242,894 bytes. The entry does not occur in it, so a
  // question that stays away cannot be explained by an entry already there.
  const std::string huge = "node_modules\n" + std::string(5 * 1024 * 1024, '#') + "\n";
  testing::write_text(repo / ".gitignore", huge);
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme-ui"}});
  PtyResult r = run_on_terminal({"live", "register", "--slug", "acme-ui", "--manifest", "vellumtide.yaml"}, repo,
                                {{"HOME", home.path().string()}},
                                {{"Repo root [" + fs::canonical(repo).string() + "]: ", "\r"}});
  EXPECT_EQ(r.code, 0) << r.seen;
  EXPECT_EQ(r.seen.find("Add `.vellumtide/`"), std::string::npos) << r.seen;
  EXPECT_EQ(testing::read_text(repo / ".gitignore"), huge);
}

// VELLUMTIDE_NON_INTERACTIVE=1 silences the other questions, yet those about installing still
// appear as long as stdin is a terminal and --non-interactive was not passed.
TEST_F(LiveRegisterTest, TheVariableAloneLeavesOnlyTheInstallQuestions) {
  reply(kList, Json::array());
  reply(kCreate, {{"_id", "ds_new"}, {"slug", "acme-ui"}});
  testing::write_text(repo / ".gitignore", "  .vellumtide/  \n");
  fs::remove(repo / "vellumtide.yaml");
  // A lone carriage return takes the default. The package manager is the exception: `yarn`
  // replaces the offered npm, so finding it in the manifest proves that the typed answer was used.
  PtyResult r = run_on_terminal(
      {"live", "register", "--slug", "acme-ui", "--repo-root", ".", "--entry", "src/index.tsx", "--framework", "vue"},
      repo, {{"HOME", home.path().string()}, {"VELLUMTIDE_NON_INTERACTIVE", "1"}},
      {{"Where to run install from", "\r"},
       {"Custom install command", "\r"},
       {"Package manager (no lockfile found; defaulting to npm) [npm]: ", "yarn\r"},
       {"Skip install", "n"},
       {"Workspace build command", "\r"}});
  EXPECT_EQ(r.code, 0) << r.seen;
  EXPECT_NE(r.seen.find("Vellumtide will run dependency install in your repo before bundling."), std::string::npos);
  for (const char* silent : {"Tailwind setup", "CSS-in-JS engine", "Add `.vellumtide/`", "Authoring framework"})
    EXPECT_EQ(r.seen.find(silent), std::string::npos) << silent;
  EXPECT_NE(testing::read_text(repo / "vellumtide.yaml").find("yarn"), std::string::npos);
}

}  // namespace
}  // namespace vellumtide
