// A design system's local folder: looking it up, binding one the user
// picked, and lending it to remote runs, read-only or with writes the user
// confirms plan by plan, end to end through the local backend's grants and
// relay.

#include "tray/commands/ds_folder_commands.hpp"

#include <gtest/gtest.h>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/logging.hpp"
#include "core/state/folder_sources.hpp"
#include "tests/support/errors.hpp"
#include "tests/tray/commands/command_fixture.hpp"
#include "tray/commands/import_commands.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using folder_apply::PlannedFile;
using json::Json;

// The one design system these tests work with. It is the default id for recorded entries, so a
// call that names it meets the entry the test wrote.
constexpr const char* kDs = "ds_1";

// Adds a small repository on disk, and handles on the relay, to the command fixture. The scratch
// directory must stay declared before the repository, whose initialiser writes into it.
struct DsFolderTest : CommandTest {
  vellumtide::testing::TempDir scratch;
  fs::path repo = make_repo("work/acme-ui");

  // Writes a manifest, the entry file it names and one component. Returns the canonical path
  // because tests compare roots exactly, and a temporary directory may be reached through a
  // symlink.
  fs::path make_repo(const std::string& rel) {
    vellumtide::testing::write_text(scratch / rel / "vellumtide.yaml", "name: Acme\nbuild:\n  framework: react\n  entry: src/index.ts\n");
    vellumtide::testing::write_text(scratch / rel / "src/index.ts", "export * from './Button';\n");
    vellumtide::testing::write_text(scratch / rel / "src/Button.tsx", "export const Button = () => null;\n");
    return fs::canonical(scratch / rel);
  }
  // Writes the entry straight to the store, past the bind command and its check that the folder
  // was picked. A recorded folder is therefore not yet an authorised one, which several tests rely
  // on.
  void record(const fs::path& root, std::string manifest = "vellumtide.yaml", std::string ds = kDs) {
    folder_sources::upsert({"ws_1", std::move(ds), root, std::move(manifest), root.filename().string(), 5});
  }
  std::vector<folder_sources::FolderSourceEntry> recorded() { return folder_sources::read(); }
  Json relay() { return local_backend().control("GET", "/_control/relay"); }
  // The relay's own agent pairs with the next serving and sends `requests`
  // once the folder's listing arrives.
  void script_agent(Json requests, int expect) {
    // Has to run before the command that starts the serving, or there is no script for the agent
    // to pair with.
    local_backend().control("POST", "/_control/relay/agent", {{"requests", std::move(requests)}, {"expect", expect}});
  }
  // Gives null until the relay knows an agent for the run, so it can be called before the pairing
  // has happened.
  Json agent_of(const std::string& run) {
    Json agents = relay().at("agents");
    return agents.contains(run) ? agents.at(run) : Json(nullptr);
  }
  // Made for polling: an agent that has not appeared yet counts as not done and does not throw.
  bool agent_done(const std::string& run) {
    Json agent = agent_of(run);
    return agent.is_object() && agent.at("done").get<bool>();
  }
};

// Numbers are padded to two digits, so three files are src/f00.ts, src/f01.ts and src/f02.ts. The
// expected text in the message test builds the same names.
std::vector<PlannedFile> plan_of(std::size_t n) {
  std::vector<PlannedFile> plan;
  for (std::size_t i = 0; i < n; ++i)
    plan.push_back({.rel = fmt::format("src/f{:02}.ts", i)});
  return plan;
}

TEST(ApplyConfirmationMessage, ListsAtMostFifteenFilesThenACount) {
  const std::string tail = "\n\nYour existing files are backed up first, and nothing is committed — review with `git diff`.";
  // Covers the half-open range from `from` up to but excluding `to`. The first line has no newline
  // before it, so the result fits right after the heading's blank line.
  auto listed = [](std::size_t from, std::size_t to) {
    std::string lines;
    for (std::size_t i = from; i < to; ++i)
      lines += fmt::format("{}  src/f{:02}.ts", i == from ? "" : "\n", i);
    return lines;
  };
  // Goes through the edges: one file takes the singular, 15 still fit in full, and 16 is the first
  // plan to be cut. For 64 files the count is 64 - 15 = 49.
  struct {
    std::size_t n;
    std::string message;
  } cases[] = {
      {1, "Vellumtide wants to write 1 file into acme-ui:\n\n" + listed(0, 1) + tail},
      {2, "Vellumtide wants to write 2 files into acme-ui:\n\n" + listed(0, 2) + tail},
      {15, "Vellumtide wants to write 15 files into acme-ui:\n\n" + listed(0, 15) + tail},
      {16, "Vellumtide wants to write 16 files into acme-ui:\n\n" + listed(0, 15) + "\n  …and 1 more" + tail},
      {64, "Vellumtide wants to write 64 files into acme-ui:\n\n" + listed(0, 15) + "\n  …and 49 more" + tail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(apply_confirmation_message("acme-ui", plan_of(c.n)), c.message);
  }
}

// The names come from a remote agent and are what the user decides on:
// nothing in them may hide, reorder or break the text around it.
TEST(ApplyConfirmationMessage, NamesAreShownAsPlainText) {
  struct {
    std::string rel;
    std::string shown;
  } cases[] = {
      {"src/evil\xE2\x80\xAEst.ts", "src/evil\\u{202e}st.ts"},   // right-to-left override
      {"src/a\xE2\x80\x8B.ts", "src/a\\u{200b}.ts"},             // zero-width space
      {"src/\xE2\x81\xA6x\xE2\x81\xA9.ts", "src/\\u{2066}x\\u{2069}.ts"},  // isolates
      {"src/a\nsrc/b.ts", "src/a\\nsrc/b.ts"},                   // a forged second line
      {"src/\x1b[2Jx.ts", "src/\\u{1b}[2Jx.ts"},
      {"src/%s%n.ts", "src/%s%n.ts"},                            // no format string
      {"src/<b>x</b>.ts", "src/<b>x</b>.ts"},                    // no markup either: the dialog shows it as text
      {"src/\xff.ts", "src/\\x{ff}.ts"},
      {"src/Ünïcode.ts", "src/Ünïcode.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const std::string message = apply_confirmation_message("repo", {{.rel = c.rel}});
    // The search includes the blank lines on both sides, so the shown name must fill exactly one
    // line between the heading and the closing text, with nothing before or after it.
    EXPECT_NE(message.find("\n\n  " + c.shown + "\n\n"), std::string::npos) << message;
  }
}

// Sends each command through the command table with just enough arguments to reach its body's
// first refusal or empty answer.
TEST_F(DsFolderTest, TheTableRunsTheseBodies) {
  struct {
    const char* command;
    Json args;
    std::string answer;
  } cases[] = {
      {"resolve_design_system_folder", {{"designSystemId", kDs}}, "null"},
      {"bind_design_system_folder", {{"workspaceId", "w"}, {"designSystemId", kDs}}, std::string(kNeedsRepick)},
      {"serve_folder_for_design_system", {{"designSystemId", kDs}, {"runId", "r"}, {"runKind", "designSystem"}},
       "Not signed in"},
      {"start_component_apply", {{"designSystemId", kDs}, {"runId", "r"}}, "Not signed in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Answers and rejections both come back as plain text here: "null" is the successful answer of
    // a lookup with nothing recorded, and the other texts are rejections.
    EXPECT_EQ(through_table(c.command, c.args), c.answer);
  }
}

TEST_F(DsFolderTest, OnlyApplyApproves) {
  auto approve = make_apply_confirmation(app.handle, "acme-ui");
  // Two answers are queued for three plans. The third dialog finds the queue empty, which plays
  // the part of an answer that gets lost, and must count as a no.
  dialogs().push_message(true);
  dialogs().push_message(false);
  EXPECT_TRUE(run_task((*approve)(plan_of(1))));
  EXPECT_FALSE(run_task((*approve)(plan_of(2)))) << "Cancel or closed";
  EXPECT_FALSE(run_task((*approve)(plan_of(1)))) << "the answer was lost";
  const std::vector<std::string> shown = dialogs().shown();
  // Approving the first plan does not carry over to the next one.
  ASSERT_EQ(shown.size(), 3u) << "one dialog per plan";
  EXPECT_EQ(shown[0], "message Apply changes to your repository?: " + apply_confirmation_message("acme-ui", plan_of(1)));
}

TEST_F(DsFolderTest, ResolvingTheRecordedFolder) {
  EXPECT_EQ(call(resolve_design_system_folder, {{"designSystemId", kDs}}), nullptr) << "none recorded";
  record(repo);
  // Signed out: no backend is needed.
  EXPECT_EQ(call(resolve_design_system_folder, {{"designSystemId", kDs}}).dump(),
            fmt::format(R"({{"root":"{}","label":"acme-ui","manifestPath":"vellumtide.yaml"}})", repo.string()));
  fs::remove(repo / "vellumtide.yaml");
  EXPECT_EQ(call(resolve_design_system_folder, {{"designSystemId", kDs}}), nullptr) << "the manifest is gone";
  // Replaces the entry by one with an empty manifest path. The manifest file is still deleted at
  // this point, so the answer shows that the folder alone is now enough.
  record(repo, "");
  EXPECT_NE(call(resolve_design_system_folder, {{"designSystemId", kDs}}), nullptr) << "no manifest recorded";
  fs::remove_all(repo);
  EXPECT_EQ(call(resolve_design_system_folder, {{"designSystemId", kDs}}), nullptr) << "the folder is gone";
  // Truncated JSON. An unreadable store must be reported as an error and must not look like a
  // design system without a folder.
  vellumtide::testing::write_text(home.path() / ".vellumtide/folder-sources.json", "{");
  EXPECT_NE(rejection(resolve_design_system_folder, {{"designSystemId", kDs}}), "");
}

// Walks through the sources a binding accepts, a run's recorded folder or a picked path, and the
// ways each is refused. The cases share one store and run in order.
TEST_F(DsFolderTest, BindingAFolder) {
  const fs::path other = make_repo("work/other-ui");
  // Of the two folders this one alone counts as picked. The other can be bound solely through the
  // run it is recorded for on the next line, which is why its bare path is refused.
  authorise(repo);
  run_task(state->record_folder_import_path("run-9", other));
  // An empty error means the binding succeeds and root and manifest are checked; refusals leave
  // those two at their defaults. The case with a NUL appends it as a string of length one, because
  // a NUL inside a literal would end the text there.
  struct {
    const char* why;
    Json args;
    std::string error;
    fs::path root = {};
    std::string manifest = {};
  } cases[] = {
      {"neither a run folder nor a path", {}, std::string(kNeedsRepick)},
      {"a path that does not resolve", {{"path", (scratch / "missing").string()}}, std::string(kNeedsRepick)},
      {"a NUL in the path", {{"path", repo.string() + std::string(1, '\0')}}, std::string(kNeedsRepick)},
      {"a folder never picked", {{"path", other.string()}}, std::string(kNotPicked)},
      {"a folder inside a picked one", {{"path", (repo / "src").string()}}, std::string(kNotPicked)},
      {"a picked folder, manifest trimmed",
       {{"path", repo.string()}, {"manifestPath", " \tvellumtide.yaml\u00a0\n"}}, "", repo, "vellumtide.yaml"},
      {"blanks only: no manifest", {{"path", repo.string()}, {"manifestPath", "  "}}, "", repo, ""},
      {"a manifest that is not there",
       {{"path", repo.string()}, {"manifestPath", " nope.yaml "}},
       "Couldn't find nope.yaml in that folder — is it the right repository?"},
      {"an absolute manifest",
       {{"path", repo.string()}, {"manifestPath", (repo / "vellumtide.yaml").string()}},
       "Couldn't find " + (repo / "vellumtide.yaml").string() + " in that folder — is it the right repository?"},
      {"a manifest above the folder",
       {{"path", repo.string()}, {"manifestPath", "../acme-ui/vellumtide.yaml"}},
       "Couldn't find ../acme-ui/vellumtide.yaml in that folder — is it the right repository?"},
      {"the run's folder wins over the path", {{"runId", "run-9"}, {"path", repo.string()}}, "", other, ""},
      {"an unknown run falls back to the path", {{"runId", "run-0"}, {"path", repo.string()}}, "", repo, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.why);
    // A copy, because the two ids are added for each case. The first case has no arguments at all;
    // assigning a key turns its null value into an object.
    Json args = c.args;
    args["workspaceId"] = "ws_1";
    args["designSystemId"] = kDs;
    // The helper gives an empty text for a call that succeeds, so one comparison serves both
    // outcomes.
    EXPECT_EQ(rejection(bind_design_system_folder, args), c.error);
    if (!c.error.empty())
      continue;
    const auto entries = recorded();
    // Every successful case binds the same design system, so each replaces the entry before it and
    // the count stays at one.
    ASSERT_EQ(entries.size(), 1u) << "one entry per design system";
    EXPECT_EQ(entries[0].root, c.root);
    // Trimming takes off blanks, tabs, newlines and the no-break space, and a path of blanks alone
    // is stored as empty.
    EXPECT_EQ(entries[0].manifest_path, c.manifest);
    EXPECT_EQ(entries[0].label, c.root.filename().string());
  }
  // This folder was bound through its run in the loop above, yet it must not become one that may
  // be picked by path later.
  EXPECT_FALSE(authorised(other)) << "binding authorises nothing";
}

// The design system alone decides which entry is replaced. The workspace is just a value in it, so
// ws_2 takes over the entry of ws_1.
TEST_F(DsFolderTest, ABindingFromAnotherWorkspaceReplacesTheEntry) {
  authorise(repo);
  call(bind_design_system_folder, {{"workspaceId", "ws_1"}, {"designSystemId", kDs}, {"path", repo.string()}});
  call(bind_design_system_folder, {{"workspaceId", "ws_2"}, {"designSystemId", kDs}, {"path", repo.string()}});
  const auto entries = recorded();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].workspace_id, "ws_2");
}

TEST_F(DsFolderTest, TheRootFolderIsLabelledFolder) {
  // The root has no last path component, so there is no name to use as a label. Going through a
  // run avoids having to authorise "/".
  run_task(state->record_folder_import_path("run-root", "/"));
  call(bind_design_system_folder, {{"workspaceId", "ws_1"}, {"designSystemId", kDs}, {"runId", "run-root"}});
  EXPECT_EQ(recorded().at(0).label, "folder");
}

// Fixes the order of the checks shared by both serving commands: first the session, then the
// record, then the folder and its manifest on disk.
TEST_F(DsFolderTest, ServingNeedsASessionThenAUsableRecord) {
  using BodyCase = struct {
    const char* name;
    BodyFn body;
    Json args;
  };
  const BodyCase bodies[] = {
      {"serve", serve_folder_for_design_system, {{"designSystemId", kDs}, {"runId", "run-1"}, {"runKind", "designSystem"}}},
      {"apply", start_component_apply, {{"designSystemId", kDs}, {"runId", "run-1"}}},
  };
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    // Nothing is recorded yet, so a body that looked up the folder first would ask for a new pick
    // instead.
    EXPECT_EQ(rejection(b.body, b.args), "Not signed in") << "even with no folder recorded";
  }
  sign_in();
  for (const auto& b : bodies) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(rejection(b.body, b.args), kNeedsRepick) << "none recorded";
    record(repo);
    // Renaming leaves the contents intact; the recorded path simply leads nowhere any more. It is
    // renamed back so that the next check fails for its own reason.
    fs::rename(repo, scratch / "work/moved");
    EXPECT_EQ(rejection(b.body, b.args), kNeedsRepick) << "the folder moved";
    fs::rename(scratch / "work/moved", repo);
    fs::remove(repo / "vellumtide.yaml");
    EXPECT_EQ(rejection(b.body, b.args), kNeedsRepick) << "the manifest is gone";
    vellumtide::testing::write_text(repo / "vellumtide.yaml", "name: Acme\nbuild:\n  framework: react\n  entry: src/index.ts\n");
    // Empties the store, and the manifest was restored above, so the second body starts from the
    // same state as the first.
    folder_sources::write({});
  }
  // A serving refused for an unusable record must not leave the folder authorised, not even after
  // several tries.
  EXPECT_FALSE(authorised(repo));
}

TEST_F(DsFolderTest, ServingADesignSystemsFolderAnswersTheAgent) {
  sign_in();
  record(repo);
  // One read request, and the agent is done after one reply. The script goes in before the call
  // because the serving may pair as soon as it starts.
  script_agent(Json::array({{{"type", "read"}, {"id", 1}, {"rel", "src/Button.tsx"}}}), 1);
  // The command answers null once the serving is under way, while the exchange with the agent goes
  // on in the background. That is why the test then polls for the agent.
  EXPECT_EQ(call(serve_folder_for_design_system,
                 {{"designSystemId", kDs}, {"runId", "run-1"}, {"runKind", "designSystem"}}),
            nullptr);
  // The test never authorised this folder itself, so this comes from the serving.
  EXPECT_TRUE(authorised(repo)) << "the recorded folder may now be bound and served again";
  ASSERT_TRUE(within(20s, [&] { return agent_done("run-1"); }));
  const Json received = agent_of("run-1").at("received");
  // The folder's listing comes first and the reply to the read request second, so replies start at
  // index 1.
  EXPECT_EQ(received.at(0).at("type"), "manifest");
  EXPECT_EQ(received.at(1).at("status"), "ok") << received.dump();
  // Comparing the whole list shows that one grant was asked for, under the read-only function and
  // for this run.
  EXPECT_EQ(grants(), Json::parse(R"([{"path":"designSystemImports:authorizeFolderServe","runId":"run-1"}])"));
}

TEST_F(DsFolderTest, AServingThatFailsIsLoggedNotAnswered) {
  sign_in();
  record(repo);
  // Must be in place before the call, since the warning is logged from the background while the
  // test is already polling.
  logging::ScopedCapture capture;
  // The page gets the same null as for a good run kind; the failure can be seen in the log alone.
  EXPECT_EQ(call(serve_folder_for_design_system, {{"designSystemId", kDs}, {"runId", "run-1"}, {"runKind", "bogus"}}),
            nullptr);
  // Matches the level and the start of the line up to "error=". What follows is the error's own
  // text, which this test leaves open.
  auto warned = [&] {
    for (const auto& line : capture.sink().lines()) {
      if (line.level == spdlog::level::warn &&
          line.message.rfind("folder-serve (design system) ended with error run_id=run-1 error=", 0) == 0)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(within(20s, warned));
}

// A component edit: the agent's write plan shows the confirmation; Cancel
// leaves the repository as it was, Apply writes through the core's apply
// with a backup of the file it replaced.
TEST_F(DsFolderTest, AComponentEditWritesOnlyWhatTheUserApproves) {
  sign_in();
  record(repo);
  const std::string before = vellumtide::testing::read_text(repo / "src/Button.tsx");
  const std::string after = "export const Button = () => <button>New</button>;\n";
  // The plan names the content it expects to replace and the content it will write, by hash, with
  // the new size in bytes. All are computed from the two texts, so changing a text keeps the plan
  // consistent.
  Json file{{"rel", "src/Button.tsx"},
            {"sha256Before", crypto::sha256_hex(before)},
            {"sha256After", crypto::sha256_hex(after)},
            {"bytes", after.size()}};
  Json plan{{"type", "apply_plan"}, {"id", "plan-1"}, {"files", Json::array({file})}};
  // The whole new content travels as a single chunk, numbered 0.
  Json chunk{{"type", "apply_chunk"}, {"rel", "src/Button.tsx"}, {"seq", 0}, {"contentBase64", encoding::base64_encode(after)}};
  Json commit{{"type", "apply_commit"}, {"id", "commit-1"}};

  logging::ScopedCapture capture;
  // A snapshot of the repository taken before the first run, to compare against after the refusal.
  const std::map<std::string, std::string> untouched = tree_of(repo);
  // The answer is queued before the agent is scripted, because the dialog may open as soon as the
  // plan arrives. Here the user cancels.
  dialogs().push_message(false);
  script_agent(Json::array({plan}), 1);
  EXPECT_EQ(call(start_component_apply, {{"designSystemId", kDs}, {"runId", "run-cancel"}}), nullptr);
  ASSERT_TRUE(within(20s, [&] { return agent_done("run-cancel"); }));
  // Index 0 is the listing, so the plan's result stands at 1. The agent is told that the user
  // declined, under the id of its own plan.
  EXPECT_EQ(agent_of("run-cancel").at("received").at(1),
            Json({{"type", "apply_plan_result"}, {"id", "plan-1"}, {"status", "rejected"}, {"reason", "you declined the change"}}));
  EXPECT_EQ(tree_of(repo), untouched) << "byte for byte";
  ASSERT_EQ(dialogs().shown().size(), 1u);
  EXPECT_EQ(dialogs().shown()[0], "message Apply changes to your repository?: " +
                                      apply_confirmation_message("acme-ui", {{.rel = "src/Button.tsx"}}));
  const std::vector<std::string> messages = capture.messages();
  // The apply logs which part of the repository it may write to. The planned src/Button.tsx lies
  // inside it, so the refusal above is the user's and not one of scope.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "folder-apply: write scope for " + repo.string() + " resolved to [src]"),
            messages.end());

  dialogs().push_message(true);
  // Three messages but two replies: results come back for the plan and for the commit, while the
  // chunk gets none of its own. Expecting three would leave the agent waiting.
  script_agent(Json::array({plan, chunk, commit}), 2);
  // A fresh run id keeps this exchange, its journal and its grant apart from the cancelled one.
  EXPECT_EQ(call(start_component_apply, {{"designSystemId", kDs}, {"runId", "run-apply"}}), nullptr);
  ASSERT_TRUE(within(20s, [&] { return agent_done("run-apply"); }));
  const Json received = agent_of("run-apply").at("received");
  EXPECT_EQ(received.at(1).at("status"), "accepted");
  EXPECT_EQ(received.at(2).at("status"), "applied") << received.dump();
  EXPECT_EQ(vellumtide::testing::read_text(repo / "src/Button.tsx"), after);
  // The journal is found by run id and says where the backup lies, so the test does not assume a
  // backup path. The backup must hold the text from before the apply.
  const Json journal = json::parse_strict(vellumtide::testing::read_text(folder_apply::journal_path("run-apply")));
  EXPECT_EQ(vellumtide::testing::read_text(journal.at("entries").at(0).at("backupPath").get<std::string>()), before);
  // The cancelled run has a grant too: permission is obtained before the user sees a plan, and is
  // no sign that anything was written.
  EXPECT_EQ(grants(), Json::parse(R"([{"path":"componentEdits:authorizeFolderApply","runId":"run-cancel"},
                                      {"path":"componentEdits:authorizeFolderApply","runId":"run-apply"}])"));
}

TEST_F(DsFolderTest, ARefusedGrantStartsNothing) {
  sign_in();
  // The folder is authorised and the user signed in, so the run kind is the one thing left for the
  // grant to be refused over.
  authorise(repo);
  auto client = run_task(state->build_client());
  // Calls the spawning function directly to see the error it throws. The relay and the commands
  // are not involved.
  const std::string error = vellumtide::testing::error_of([&] {
    run_task(spawn_folder_serve_authorized(app.handle, *client, "run-1", "noSuchKind", repo));
  });
  EXPECT_EQ(error.rfind("Could not start serving the folder: ", 0), 0u) << error;
  // The call returns how many servings it ended. Zero means that the refused one was never
  // registered.
  EXPECT_EQ(run_task(state->abort_folder_serves()), 0u);
}

// Signing out ends the lending: the relay sees the serving side go.
TEST_F(DsFolderTest, EndingTheLendingClosesTheRelaySessionAtOnce) {
  sign_in();
  record(repo);
  // An agent with no requests leaves the session open, so it can end only because the test ends
  // it.
  script_agent(Json::array(), 0);
  call(serve_folder_for_design_system, {{"designSystemId", kDs}, {"runId", "run-1"}, {"runKind", "designSystem"}});
  // Waits for the open session and the paired agent both. Aborting earlier could hit a serving
  // that has not reached the relay, and the later check for zero open sessions would prove
  // nothing.
  ASSERT_TRUE(within(20s, [&] { return relay().at("open") == 1 && agent_of("run-1").is_object(); }));
  EXPECT_EQ(run_task(state->abort_folder_serves()), 1u);
  // Two seconds instead of twenty: the session has to close because of the abort and not through
  // some slower timeout.
  EXPECT_TRUE(within(2s, [&] { return relay().at("open") == 0; })) << relay().dump();
}

// The page's sign-out ends the lending, as the relay sees it: the serving
// side goes within two seconds, for a read-only and an applying run alike.
TEST_F(DsFolderTest, SigningOutEndsEveryLending) {
  sign_in();
  record(repo);
  script_agent(Json::array(), 0);
  call(serve_folder_for_design_system, {{"designSystemId", kDs}, {"runId", "run-1"}, {"runKind", "designSystem"}});
  // Waits until the first serving is open before scripting again, so that each script goes to the
  // serving meant for it.
  ASSERT_TRUE(within(20s, [&] { return relay().at("open") == 1; }));
  // A script serves one pairing, so the second run needs its own.
  script_agent(Json::array(), 0);
  call(start_component_apply, {{"designSystemId", kDs}, {"runId", "run-2"}});
  ASSERT_TRUE(within(20s, [&] { return relay().at("open") == 2; }));

  const std::string answer = through_table("logout");
  // The prefix is compared because signed_in comes first in the status record; whatever follows it
  // is not checked here.
  ASSERT_EQ(answer.rfind("{\"signed_in\":false", 0), 0u) << answer;
  EXPECT_TRUE(within(2s, [&] { return relay().at("open") == 0; })) << relay().dump();
  // Both servings were already removed by the logout itself, so this abort has nothing to count.
  EXPECT_EQ(run_task(state->abort_folder_serves()), 0u) << "nothing left to end";
}

}  // namespace
}  // namespace vellumtide::tray::commands
