// The command table and its argument reading, and the commands whose
// bodies only reach the shell and the disk, on the headless shell.

#include "tray/commands/dispatcher.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "core/live_source/init_live.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/temp.hpp"
#include "tests/tray/commands/command_call.hpp"
#include "tray/context/access_authority.hpp"
#include "tray/shell/fake_shell.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::commands {
namespace {

namespace fs = std::filesystem;
using testing::invoke;
using testing::rejection_text;
using Json = json::Json;

// Members are built in declaration order and destroyed in reverse, so the runtime is up before the
// app takes its executor and is still there while the app is torn down. The app and the test share
// one state object.
struct DispatcherTest : ::testing::Test {
  runtime::Runtime rt{2};
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  shell::fake::FakeApp app{rt.executor(), state};

  // Blocks until the command answers, so it also suits commands that finish on the executor. A
  // missing or successful answer records a failure without ending the test; with no answer the
  // returned text is empty, so a caller comparing it to a message fails as well.
  std::string rejected(std::string command, shell::InvokePayload args) {
    auto answer = invoke(app.handle, std::move(command), std::move(args))->wait();
    EXPECT_TRUE(answer && !answer->ok);
    return answer ? rejection_text(*answer) : "";
  }
  // Does not wait: it looks at what the channel holds the moment invoke returns. A command that
  // answers later therefore gives nullopt, which callers treat as a failure. More than one answer
  // is a failure too, and the first one is returned.
  std::optional<testing::Answer> answered_at_once(std::string command, shell::InvokePayload args) {
    auto channel = invoke(app.handle, std::move(command), std::move(args));
    auto answers = channel->answers();
    EXPECT_LE(answers.size(), 1u);
    if (answers.empty())
      return std::nullopt;
    return answers.front();
  }
};

// Checks the table from both sides: the rows against a hand-written list, then lookups of near
// misses that must find nothing.
TEST_F(DispatcherTest, TheTableHoldsEachCommandOnceAndNamesMatchByteForByte) {
  const std::set<std::string_view> expected{"uninstall_cli",
                                            "install_cli",
                                            "cli_install_status",
                                            "restart_tray",
                                            "reveal_in_finder",
                                            "open_external_url",
                                            "trigger_live_build",
                                            "unregister_live_source",
                                            "list_live_design_systems",
                                            "register_live_manifest",
                                            "init_live",
                                            "list_workspaces",
                                            "start_component_apply",
                                            "serve_folder_for_design_system",
                                            "resolve_design_system_folder",
                                            "bind_design_system_folder",
                                            "resume_folder_import_serve",
                                            "start_folder_import_serve",
                                            "pick_import_folder",
                                            "open_folder",
                                            "suggest_panda_config_paths",
                                            "suggest_tailwind_paths",
                                            "sync_now",
                                            "choose_folder",
                                            "open_update_download",
                                            "check_for_updates",
                                            "logout",
                                            "complete_daemon_provision",
                                            "begin_daemon_provision",
                                            "open_oauth_handoff",
                                            "begin_browser_auth",
                                            "verify_email_code",
                                            "login",
                                            "load_editor",
                                            "get_status"};
  // A set silently drops a repeated entry, so a name typed twice above would shrink the list
  // unnoticed. The count catches that before the list is used, and it has to be changed together
  // with the list when a command is added or removed.
  ASSERT_EQ(expected.size(), 35u);
  std::set<std::string_view> names;
  for (const auto& row : command_table()) {
    // The second part of the insert result is false when the name was already there, which is how
    // two rows with one name are found.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    // Compares addresses, so the lookup must hand back the table's own row and not an equal copy.
    // The loop has to bind by reference for this to hold.
    EXPECT_EQ(find_command(row.name), &row);
  }
  // Set equality fails on a row the list lacks as well as on a listed name without a row.
  EXPECT_EQ(names, expected);

  // Each name is close to a real one but differs in case, in a leading or trailing blank, in
  // spelling style or by being a mere prefix, or else belongs to no row. Lookup that trimmed,
  // folded case or matched prefixes would let one through.
  for (const char* name : {"Get_status", "get_status ", "getStatus", " get_status", "get", "show_settings_window",
                           "plugin:dialog|open", ""}) {
    EXPECT_EQ(find_command(name), nullptr) << name;
    // The same names go through the shell, whose message repeats the name unchanged. For the empty
    // name that gives two blanks in a row, between "Command" and "not".
    EXPECT_EQ(rejected(name, Json::object()), fmt::format("Command {} not found", name));
  }
}

// The access table and the command table name the same commands: each row
// is granted to the local page or the editor, and the one command the
// tables name without a row is refused to both.
TEST(CommandTable, AgreesWithTheAccessTable) {
  // The access table is built from the manifests before they are moved into the authority.
  // Swapping these steps would build it from a moved-from map.
  ManifestMap manifests = build_manifests();
  AccessTable table = build_access_table(manifests, {"https://editor.test", false});
  const AccessAuthority authority(std::move(manifests), std::move(table));
  // True when either caller gets in: the local page, or a remote page whose origin is the editor
  // origin the access table was built with. A row granted to just one of them passes, so this does
  // not tell which one holds the grant.
  auto admitted = [&](std::string_view command) {
    return authority.decide(command, "main", "main", CallingPage::local()).admitted() ||
           authority.decide(command, "main", "main", CallingPage::remote("https://editor.test/p/1")).admitted();
  };
  for (const auto& row : command_table())
    EXPECT_TRUE(admitted(row.name)) << row.name;
  // Refused for both callers. The next check then pins the wording for the local page.
  EXPECT_FALSE(admitted("show_settings_window"));
  EXPECT_EQ(authority.decide("show_settings_window", "main", "main", CallingPage::local()).refusal,
            "Command show_settings_window not allowed by ACL");
}

// Calls the argument reader directly with table rows, so no command body runs and no session,
// dialog or disk is involved. Each case is one payload and either the exact rejection or none.
TEST_F(DispatcherTest, ArgumentsAreReadInTableOrderWithExactReasons) {
  const std::vector<std::uint8_t> bytes{1, 2, 3};
  const Json alias_object = {{"name", "@ui"}, {"path", "src/ui"}};
  // The smallest init_live arguments these cases use: with these five keys and null aliases the
  // reading succeeds. Cases add, break or erase one thing on a copy, so a rejection can be traced
  // to that change.
  const Json base_init = {
      {"repoRoot", "/r"}, {"workspaceId", "w"}, {"slug", "s"}, {"entry", "e"}, {"framework", "react"}};
  // Copies the base arguments on each call, so cases do not affect one another.
  auto init_with = [&](Json aliases) {
    Json args = base_init;
    args["aliases"] = std::move(aliases);
    return args;
  };
  struct Case {
    std::string command;
    shell::InvokePayload args;
    // The call's raw JSON text, empty where it does not matter. A parsed object holds each key
    // once, so a repeated alias field can be seen only here; in those cases the parsed payload is
    // valid and the text alone causes the rejection.
    std::string args_text;
    std::optional<std::string> rejection;  // none: the arguments are read
  };
  const std::vector<Case> cases{
      {"login", Json{{"deploymentUrl", "https://d"}, {"email", "a@b"}}, "",
       "invalid args `password` for command `login`: command login missing required key password"},
      {"login", Json{{"deploymentUrl", "https://d"}, {"email", "a@b"}, {"password", nullptr}}, "",
       "invalid args `password` for command `login`: invalid type: null, expected a string"},
      {"login", Json{{"deploymentUrl", "https://d"}, {"email", "a@b"}, {"password", 123456789}}, "",
       "invalid args `password` for command `login`: invalid type: a number, expected a string"},
      {"login", Json{{"deploymentUrl", "https://d"}}, "",
       "invalid args `email` for command `login`: command login missing required key email"},
      {"login", Json{{"deploymentUrl", "https://d"}, {"email", "a@b"}, {"password", "pw"}, {"extra", 1}}, "",
       std::nullopt},
      {"verify_email_code", Json{{"deploymentUrl", "https://d"}, {"email", "a@b"}, {"code", Json::array({"9"})}}, "",
       "invalid args `code` for command `verify_email_code`: invalid type: an array, expected a string"},
      {"complete_daemon_provision", Json{{"ticket", false}}, "",
       "invalid args `ticket` for command `complete_daemon_provision`: invalid type: a boolean, expected a string"},
      // Arguments that are not an object hold no key at all.
      {"login", Json::array({"https://d", "a@b", "pw"}), "",
       "invalid args `deploymentUrl` for command `login`: command login missing required key deploymentUrl"},
      {"reveal_in_finder", Json("/tmp"), "",
       "invalid args `path` for command `reveal_in_finder`: command reveal_in_finder missing required key path"},
      {"unregister_live_source", Json("x"), "",
       "invalid args `workspaceId` for command `unregister_live_source`: command unregister_live_source missing "
       "required key workspaceId"},
      {"resume_folder_import_serve", Json{{"runId", "r"}}, "", std::nullopt},
      // Raw bytes fail the first argument, optional or not.
      {"login", bytes, "",
       "invalid args `deploymentUrl` for command `login`: command login expected a value for key deploymentUrl but "
       "the IPC call used a bytes payload"},
      {"bind_design_system_folder", bytes, "",
       "invalid args `workspaceId` for command `bind_design_system_folder`: command bind_design_system_folder "
       "expected a value for key workspaceId but the IPC call used a bytes payload"},
      {"get_status", bytes, "", std::nullopt},
      {"get_status", Json{{"unread", 1}}, "", std::nullopt},
      // Optional booleans.
      {"unregister_live_source", Json{{"workspaceId", "w"}, {"slug", "s"}}, "", std::nullopt},
      {"unregister_live_source", Json{{"workspaceId", "w"}, {"slug", "s"}, {"keepSidecar", nullptr}}, "", std::nullopt},
      {"unregister_live_source", Json{{"workspaceId", "w"}, {"slug", "s"}, {"keepSidecar", false}}, "", std::nullopt},
      {"unregister_live_source", Json{{"workspaceId", "w"}, {"slug", "s"}, {"keepSidecar", "yes"}}, "",
       "invalid args `keepSidecar` for command `unregister_live_source`: invalid type: string \"yes\", expected a "
       "boolean"},
      // Lists of texts.
      {"init_live",
       [&] {
         // The lambda runs at once and yields the finished payload. Two strings under scssShared
         // are a well-formed list and are read.
         Json a = base_init;
         a["scssShared"] = Json::array({"a.scss", "b.scss"});
         return a;
       }(),
       "", std::nullopt},
      {"init_live",
       [&] {
         // A lone string is not taken as a list of one element.
         Json a = base_init;
         a["scssLoadPaths"] = "src";
         return a;
       }(),
       "", "invalid args `scssLoadPaths` for command `init_live`: invalid type: string \"src\", expected a sequence"},
      {"init_live",
       [&] {
         // The first element is fine and the second is a number. The message names the argument
         // and the offending value, but not the element's index.
         Json a = base_init;
         a["tailwindGlobalsCss"] = Json::array({"a", 2});
         return a;
       }(),
       "", "invalid args `tailwindGlobalsCss` for command `init_live`: invalid type: number 2, expected a string"},
      // The first argument that fails is the one named.
      {"init_live",
       [&] {
         // Two faults at once: framework is missing and skipInstall has the wrong type. The
         // rejection names framework, so it is read before skipInstall; reordering the arguments
         // of init_live would change this message.
         Json a = base_init;
         a.erase("framework");
         a["skipInstall"] = "no";
         return a;
       }(),
       "", "invalid args `framework` for command `init_live`: command init_live missing required key framework"},
      // Aliases: objects and two-element arrays.
      {"init_live", init_with(Json::array({alias_object, Json::array({"@ui", "src/ui"})})), "", std::nullopt},
      {"init_live", init_with(Json::array({Json{{"name", "@ui"}}})), "",
       "invalid args `aliases` for command `init_live`: missing field `path`"},
      {"init_live", init_with(Json::array({Json{{"path", "p"}}})), "",
       "invalid args `aliases` for command `init_live`: missing field `name`"},
      {"init_live", init_with(Json::array({Json{{"name", 1}, {"path", "p"}}})), "",
       "invalid args `aliases` for command `init_live`: invalid type: number 1, expected a string"},
      {"init_live", init_with(Json::array({alias_object})),
       R"({"aliases":[{"name":"@ui","path":"src/ui","name":"@x"}]})",
       "invalid args `aliases` for command `init_live`: duplicate field `name`"},
      // A repeat in an ignored key or outside the aliases is no fault.
      {"init_live", init_with(Json::array({alias_object})),
       R"({"aliases":[{"name":"@ui","path":"src/ui","x":1,"x":2}],"slug":"s"})", std::nullopt},
      {"init_live", init_with(Json::array({Json::array({"@ui"})})), "",
       "invalid args `aliases` for command `init_live`: invalid length 1, expected struct WireAliasEntry with 2 "
       "elements"},
      {"init_live", init_with(Json::array({Json::array()})), "",
       "invalid args `aliases` for command `init_live`: invalid length 0, expected struct WireAliasEntry with 2 "
       "elements"},
      {"init_live", init_with(Json::array({Json::array({"@ui", "src", "x"})})), "",
       "invalid args `aliases` for command `init_live`: invalid length 3, expected fewer elements in array"},
      {"init_live", init_with(Json::array({alias_object, 5})), "",
       "invalid args `aliases` for command `init_live`: invalid type: number 5, expected struct WireAliasEntry"},
      {"init_live", init_with(Json{{"name", "@ui"}}), "",
       "invalid args `aliases` for command `init_live`: invalid type: an object, expected a sequence"},
      {"init_live", init_with(nullptr), "", std::nullopt},
  };
  for (const auto& c : cases) {
    const CommandRow* row = find_command(c.command);
    // Stops the test here on an unknown name, because the next line dereferences the row.
    ASSERT_NE(row, nullptr) << c.command;
    // Two optionals are compared, so an unexpected rejection and a missing one both fail. The
    // failure text asks which kind of payload is held first, since std::get throws on a payload of
    // raw bytes.
    EXPECT_EQ(read_args(*row, c.args, c.args_text), c.rejection)
        << c.command << " " << (std::holds_alternative<Json>(c.args) ? std::get<Json>(c.args).dump() : "bytes");
  }
}

// The cases above check what is refused; here the values that come out of a successful reading are
// checked, and what stands in for an absent one.
TEST(CommandArgs, ReadersGiveTheValuesAndDefaults) {
  // One alias is written as an object and one as a two-element array, where position decides: the
  // first element is the name and the second the path. Both must give the same kind of entry.
  const Json args = {{"aliases", Json::array({Json{{"name", "a"}, {"path", "b"}}, Json::array({"c", "d"})})},
                     {"keepSidecar", true},
                     {"runKind", nullptr}};
  EXPECT_EQ(optional_aliases(args, "aliases"), (std::vector<WireAliasEntry>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(optional_bool(args, "keepSidecar"), true);
  // An explicit null counts as absent, so the caller's default is used. The default is passed in
  // per call because commands differ in it, as the next line shows.
  EXPECT_EQ(run_kind(args, "journey"), "journey");
  EXPECT_EQ(run_kind(Json::object(), "designSystem"), "designSystem");
  // A given text wins over the default and is not checked against known kinds here.
  EXPECT_EQ(run_kind(Json{{"runKind", "x"}}, "journey"), "x");
  // A payload that is no object yields the default instead of an error.
  EXPECT_EQ(run_kind(Json::array(), "journey"), "journey");

  // Each element's first repeated field, by index; other keys do not count.
  const auto repeats =
      alias_repeats(R"({"aliases":[{"path":"p","path":"q","name":"n","name":"m"},["a","b"],{"a":1,"a":2,"name":"x"}],)"
                    R"("x":{"aliases":[{"name":1,"name":2}]}})");
  // One slot per element of the top-level list. The aliases nested under "x" add none, although
  // their name is repeated too.
  ASSERT_EQ(repeats.size(), 3u);
  // The first element repeats both fields. The second path comes before the second name in the
  // text, so path is the one reported.
  EXPECT_EQ(repeats[0], "path");
  // The array form has no field names, so nothing can repeat.
  EXPECT_EQ(repeats[1], std::nullopt);
  // The repeated key is "a", which is neither name nor path.
  EXPECT_EQ(repeats[2], std::nullopt);
  // Text that does not parse gives an empty list, not an exception, so callers must not expect a
  // slot for every alias.
  EXPECT_TRUE(alias_repeats("{not json").empty());
}

// Compares dumped text because the order of keys is the point, and comparing values alone would
// not pin how the record is written out.
TEST(CommandArgs, RecordsKeepTheirKeyOrder) {
  // The absent source path is written as null and its key stays in the record.
  EXPECT_EQ(to_json(CliInstallStatus{"/usr/local/bin/vellumtide", std::nullopt, false, "/x"}).dump(),
            R"({"targetPath":"/usr/local/bin/vellumtide","sourcePath":null,"installed":false,"otherTarget":"/x"})");
  // The output order differs from the initialiser's: "m.json" is given before true, yet
  // alreadyInitialised is written before manifestPath. Reordering the struct's fields must not
  // change the text.
  EXPECT_EQ(live_source::init::live_init_result_json({"ds1", "s", "m.json", true, false}).dump(),
            R"({"designSystemId":"ds1","slug":"s","alreadyInitialised":true,"manifestPath":"m.json",)"
            R"("generatedManifest":false})");
  EXPECT_EQ(verification_required_outcome("a@b").dump(), R"({"kind":"verificationRequired","email":"a@b"})");
  // The status record is nested whole under its own key beside the kind.
  EXPECT_EQ(signed_in_outcome(json::OrderedJson{{"signed_in", true}}).dump(),
            R"({"kind":"signedIn","status":{"signed_in":true}})");
  EXPECT_EQ(daemon_provision_challenge("c").dump(), R"({"challenge":"c"})");
}

// The scheme is whatever stands before the first colon, compared without regard to case. Text with
// no colon has an empty scheme, and a leading blank stays part of it, so " https" is refused.
TEST_F(DispatcherTest, OpenExternalUrlChecksTheSchemeBeforeTheOpener) {
  struct Case {
    std::string url;
    std::optional<std::string> rejection;
  };
  const std::vector<Case> cases{
      {"HTTPS://x", std::nullopt},
      {"http://example.com/a?b=C", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"Tel:+1", std::nullopt},
      {"javascript:alert(1)", R"(refusing to open unsupported url scheme: "javascript")"},
      {"no colon", R"(refusing to open unsupported url scheme: "")"},
      {"file:///etc/passwd", R"(refusing to open unsupported url scheme: "file")"},
      {"vellumtide://open", R"(refusing to open unsupported url scheme: "vellumtide")"},
      {" https://x", R"(refusing to open unsupported url scheme: " https")"},
      {"a\"b\\\n\x01:x", R"(refusing to open unsupported url scheme: "a\"b\\\n\u{1}")"},
  };
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    auto answer = answered_at_once("open_external_url", Json{{"url", c.url}});
    ASSERT_TRUE(answer) << c.url;
    if (c.rejection) {
      EXPECT_FALSE(answer->ok) << c.url;
      EXPECT_EQ(rejection_text(*answer), *c.rejection);
    } else {
      EXPECT_EQ(*answer, (testing::Answer{true, "null"})) << c.url;
      expected_opened.push_back("url " + c.url);
    }
  }
  // Compares the whole log in order, so a refused address that still reached the opener would show
  // up as an extra entry.
  EXPECT_EQ(app.platform->fake_opener().opened(), expected_opened);

  // With the opener failing, an address that passes the scheme check must be rejected, not
  // answered with null.
  app.platform->fake_opener().fail_all(true);
  auto failed = answered_at_once("open_external_url", Json{{"url", "https://x"}});
  ASSERT_TRUE(failed);
  EXPECT_FALSE(failed->ok);
}

TEST_F(DispatcherTest, RevealShowsAnExistingItemAndAnswersNullForAMissingOne) {
  vellumtide::testing::TempDir dir;
  const fs::path file = dir.path() / "a.txt";
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // command looks for it.
  std::ofstream(file) << "x";

  EXPECT_EQ(answered_at_once("reveal_in_finder", Json{{"path", file.string()}}), (testing::Answer{true, "null"}));
  // The page gets the same null as for an existing item. The two differ only in the opener's log,
  // checked at the end.
  EXPECT_EQ(answered_at_once("reveal_in_finder", Json{{"path", (dir.path() / "gone").string()}}),
            (testing::Answer{true, "null"}));
  // A relative path is an error, unlike an absolute path to something that is gone.
  auto relative = answered_at_once("reveal_in_finder", Json{{"path", "a.txt"}});
  ASSERT_TRUE(relative);
  EXPECT_EQ(rejection_text(*relative), "Not an absolute path: a.txt");
  // A single entry: neither the missing item nor the relative path got as far as the opener.
  EXPECT_EQ(app.platform->fake_opener().opened(), std::vector<std::string>{"reveal " + file.string()});
}

TEST_F(DispatcherTest, PandaSuggestionsListRegularFilesInConventionOrder) {
  vellumtide::testing::TempDir dir;
  // Opening the stream is what creates the empty file. The mjs file is made first and also sorts
  // first by name, so the expected order, ts before mjs, can come only from the convention list.
  std::ofstream(dir.path() / "panda.config.mjs") << "";
  std::ofstream(dir.path() / "panda.config.ts") << "";
  // Has a conventional name but is a directory, so it must be missing from the found list.
  fs::create_directory(dir.path() / "panda.config.js");
  const std::string conventions =
      R"("conventions":["panda.config.ts","panda.config.js","panda.config.mjs","panda.config.cjs"])";

  EXPECT_EQ(answered_at_once("suggest_panda_config_paths", Json{{"repoRoot", dir.path().string()}}),
            (testing::Answer{true, R"({"found":["panda.config.ts","panda.config.mjs"],)" + conventions + "}"}));
  // A root that does not exist is no error: nothing is found, and the conventions are still listed
  // for the page.
  EXPECT_EQ(answered_at_once("suggest_panda_config_paths", Json{{"repoRoot", (dir.path() / "none").string()}}),
            (testing::Answer{true, R"({"found":[],)" + conventions + "}"}));
}

TEST_F(DispatcherTest, RestartIsNeverAnswered) {
  // The test reads the channel directly and does not wait on it, since no answer is to come. The
  // restart has already been counted when invoke returns.
  auto channel = invoke(app.handle, "restart_tray", Json::object());
  EXPECT_EQ(app.platform->restarts(), 1);
  EXPECT_TRUE(channel->answers().empty());
}

}  // namespace
}  // namespace vellumtide::tray::commands
