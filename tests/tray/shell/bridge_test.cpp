/*
 * Follows a web page's call from its raw message to the answer envelope. The page's address is
 * classed as local or remote, the message is parsed into token, command and arguments, and a load
 * gate decides which page's token is current. The authority then weighs command, origin and
 * window, after which the bridge either carries out an opener, dialog or event command itself or
 * hands the call to the app's handler. A responder sends the one answer. The earlier tests take
 * these pieces singly; the BridgeRouting tests send whole calls through a Bridge on the fake
 * shell, with an io_context run by hand on the test thread.
 */
#include "tray/shell/bridge.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray/context/inner.hpp"
#include "tray/shell/fake_shell.hpp"

namespace vellumtide::tray::shell {
namespace {

using json::Json;

// Given to the authority as the editor's origin; remote() sends its calls from a page below it.
constexpr std::string_view kEditor = "https://app.vellumtide.test";

// Scheme and authority must match exactly, while path, query and fragment play no part.
// "localhost.evil.test" begins with the right host, so a prefix comparison would take it. Text
// that is no URL at all counts as remote.
TEST(BridgeOrigin, OnlyTheLocalSchemeOnLocalhostIsLocal) {
  struct Case {
    std::string uri;
    bool local;
  };
  const std::vector<Case> cases = {
      {"vtapp://localhost/index.html", true},
      {"vtapp://localhost/assets/index-1.js?x=1#y", true},
      {"vtapp://localhost", true},
      {"vtapp://evil.test/index.html", false},      // another host
      {"vtapp://localhost.evil.test/", false},
      {"vtapp://localhost:80/index.html", false},   // a port
      {"vtapp://user@localhost/index.html", false}, // a user
      {"vtapp:index.html", false},                  // no host at all
      {"vellumtide://localhost/index.html", false},
      {"http://localhost/index.html", false},
      {"https://app.vellumtide.test/p/1", false},
      {"about:blank", false},
      {"not a url", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const CallingPage page = classify_origin(c.uri);
    EXPECT_EQ(page.is_local, c.local) << c.uri;
    // A remote page carries its URL for the authority's patterns.
    if (!c.local) {
      // Kept as it came, even when it is empty or does not parse.
      EXPECT_EQ(page.url, c.uri);
    }
  }
}

// The path loses its query and is percent-decoded, and an empty path becomes "/". Another host or
// scheme gives no path at all, so no asset lookup can follow from it.
TEST(BridgeOrigin, ALocalPageAsksForTheAssetAtItsPath) {
  EXPECT_EQ(local_asset_path("vtapp://localhost/index.html"), "/index.html");
  EXPECT_EQ(local_asset_path("vtapp://localhost/assets/a.js?v=1"), "/assets/a.js");
  EXPECT_EQ(local_asset_path("vtapp://localhost/a%20b.css"), "/a b.css");
  EXPECT_EQ(local_asset_path("vtapp://localhost"), "/");
  EXPECT_EQ(local_asset_path("vtapp://other/index.html"), std::nullopt);
  EXPECT_EQ(local_asset_path("https://localhost/index.html"), std::nullopt);
  // %00 would decode to a NUL byte, at which C-style string code would see the path end; it yields
  // no path.
  EXPECT_EQ(local_asset_path("vtapp://localhost/a%00b"), std::nullopt);
}

TEST(BridgeOrigin, LocalPagesComeFromTheAssetTableWithTheirPolicy) {
  const EmbeddedAssetTable assets = splash_asset_table();
  const LocalResponse page = local_response(assets, "vtapp://localhost/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, assets.read("/index.html"));
  EXPECT_THAT(page.body, ::testing::HasSubstr("<div id=\"root\">"));
  // The policy is worked out for the requested page, and it must name the hash of the global
  // script, or the page's own policy would block that script.
  EXPECT_EQ(page.content_security_policy, local_page_csp(assets, "/index.html"));
  EXPECT_THAT(page.content_security_policy, ::testing::HasSubstr(assets.global_script_hashes().at(0).source));

  for (const auto& [path, asset] : assets.assets()) {
    const LocalResponse file = local_response(assets, "vtapp://localhost" + path);
    EXPECT_EQ(file.status, 200) << path;
    // asset.size is the length after decoding, so a body served in its stored form would differ.
    EXPECT_EQ(file.body.size(), asset.size) << path;  // decoded
    // The generic type would mean that an embedded file has an extension the type lookup does not
    // know.
    EXPECT_NE(file.content_type, "application/octet-stream") << path;
  }
  // Unknown paths, and the scheme on another host, are 404, with the policy.
  for (const char* uri : {"vtapp://localhost/nope.html", "vtapp://localhost/", "vtapp://other/index.html",
                          "vtapp://localhost/index.html/.."}) {
    // "/" is not turned into /index.html, and "/index.html/.." is not resolved to something the
    // table holds: a path is either an entry or a 404.
    const LocalResponse missing = local_response(assets, uri);
    EXPECT_EQ(missing.status, 404) << uri;
    EXPECT_FALSE(missing.content_security_policy.empty()) << uri;
  }
}

TEST(BridgeMessages, AMessageCarriesItsTokenCommandAndArgumentsOrBytes) {
  BridgeMessage json = parse_message(R"({"token":"t1","cmd":"get_status","args":{"a":[1,2]}})");
  EXPECT_EQ(json.token, "t1");
  EXPECT_EQ(json.command, "get_status");
  EXPECT_EQ(std::get<Json>(json.args), Json::parse(R"({"a":[1,2]})"));

  // "bytes" takes the place of "args" and is base64: "AQID" is the three bytes 1, 2, 3. The
  // variant's type tells the two kinds of payload apart.
  BridgeMessage bytes = parse_message(R"({"token":"t1","cmd":"get_status","bytes":"AQID"})");
  EXPECT_EQ(std::get<std::vector<std::uint8_t>>(bytes.args), (std::vector<std::uint8_t>{1, 2, 3}));

  // Missing arguments become an empty object, so code that looks up keys needs no separate null
  // case.
  BridgeMessage bare = parse_message(R"({"token":"t","cmd":"c"})");
  EXPECT_EQ(std::get<Json>(bare.args), Json::object());
}

TEST(BridgeMessages, AnythingElseIsRefusedWithoutQuotingIt) {
  // A marker placed inside several of the refused messages. Arguments can hold what a user typed,
  // so an error about a message must not repeat its text.
  const std::string secret = "hunter2-password";
  const std::vector<std::string> bad = {
      "[]",
      R"({"cmd":"login","args":{"password":")" + secret + R"("}})",               // no token
      R"({"token":"t","args":{"password":")" + secret + R"("}})",                  // no command
      R"({"token":1,"cmd":"login"})",
      R"({"token":"t","cmd":"login","bytes":7})",
      R"({"token":"t","cmd":"login","bytes":"not base64!"})",
      R"({"token":"t","cmd":"login","args":{"password":")" + secret + R"(",})",    // broken JSON
      R"({"token":"t","cmd":"a","cmd":"b"})",                                       // duplicate key
      std::string(kMaxMessageBytes + 1, ' '),
  };
  for (const std::string& text : bad) {
    try {
      parse_message(text);
      // Reached only if parse_message returned. The text is cut to 80 characters because the
      // oversized case would otherwise flood the output.
      ADD_FAILURE() << "accepted " << text.substr(0, 80);
    } catch (const Error& e) {
      // Looks through the whole chain of causes, since a nested parser error could quote the input
      // even where the outer message does not.
      EXPECT_THAT(format_chain(e), ::testing::Not(::testing::HasSubstr(secret)));
    }
  }
}

TEST(BridgeMessages, TheEnvelopeWrapsAValueOrTheRejectionText) {
  // The body is put in as it stands, so it must already be JSON text: the rejection below is
  // passed with its quotes. The flag picks the key, "value" or "error".
  EXPECT_EQ(answer_envelope(true, R"({"a":1})"), R"({"ok":true,"value":{"a":1}})");
  EXPECT_EQ(answer_envelope(true, "null"), R"({"ok":true,"value":null})");
  EXPECT_EQ(answer_envelope(false, R"("Command x not found")"), R"({"ok":false,"error":"Command x not found"})");
  // Through a responder: the value as compact JSON, the rejection as a JSON string.
  struct Capture : Responder::Channel {
    std::string sent;
    void send(bool ok, std::string body) override { sent = answer_envelope(ok, body); }
  };
  auto ok = std::make_shared<Capture>();
  // The inner braces {1, "x"} do not form a key and value pair, so they become an array, while the
  // outer pair with its string key becomes an object.
  Responder(ok).resolve(Json{{"b", {1, "x"}}});
  EXPECT_EQ(ok->sent, R"({"ok":true,"value":{"b":[1,"x"]}})");
  auto no = std::make_shared<Capture>();
  Responder(no).reject("bad \"thing\"\n");
  // In this raw string the backslashes are real characters: the quotes and the newline must arrive
  // escaped, or the envelope would not be valid JSON.
  EXPECT_EQ(no->sent, R"({"ok":false,"error":"bad \"thing\"\n"})");
}

TEST(BridgeMessages, AResponderAnswersExactlyOnceWhicheverThreadsRace) {
  struct Count : Responder::Channel {
    // Atomic because either thread may be the one that sends, and a double answer would come from
    // both.
    std::atomic<int> sends{0};
    void send(bool, std::string) override { ++sends; }
  };
  // One round could easily let the first thread finish before the second starts; many rounds make
  // a real overlap likely.
  for (int round = 0; round < 200; ++round) {
    auto channel = std::make_shared<Count>();
    Responder responder(channel);
    // Both threads spin on this flag until it is set, so that resolve and reject start as close
    // together as possible.
    std::atomic<bool> go{false};
    std::thread a([&, r = responder] {
      while (!go) {
      }
      r.resolve(1);
    });
    std::thread b([&, r = responder] {
      while (!go) {
      }
      r.reject("late");
    });
    go = true;
    a.join();
    b.join();
    // Which answer wins is left open; only the count is fixed. The threads are already joined, so
    // stopping here on a failure is fine.
    ASSERT_EQ(channel->sends.load(), 1) << "round " << round;
    // Each thread answered through its own copy, yet the original reports it: copies share one
    // answered state.
    EXPECT_TRUE(responder.answered());
  }
}

TEST(BridgeLoads, OnlyTheCommittedPagesTokenIsTakenAndNothingWhileALoadIsUnderWay) {
  LoadGate gate;
  // With no page committed there is no token, and an empty one must not pass as equal to "none
  // yet".
  EXPECT_FALSE(gate.admits(""));
  gate.started();
  EXPECT_FALSE(gate.admits(""));  // nothing before the first commit
  const std::string first = gate.committed();
  EXPECT_EQ(first.size(), 32u);
  EXPECT_TRUE(gate.admits(first));
  EXPECT_FALSE(gate.admits(""));
  // A part of the token is not enough; the comparison takes the whole string.
  EXPECT_FALSE(gate.admits(first.substr(1)));

  // The next load is under way: the view already names its address, so
  // not even the current page's token is taken.
  gate.started();
  // started() shuts the gate for all tokens. failed() opens it again for the same token, and
  // committed() opens it for a new one.
  EXPECT_FALSE(gate.admits(first));
  // It never committed (refused, a download): the page stays with its token.
  gate.failed();
  EXPECT_TRUE(gate.admits(first));

  gate.started();
  const std::string second = gate.committed();
  // Every commit makes a new token, which is what lets a late message of the previous page be told
  // from one of the current page.
  EXPECT_NE(second, first);
  EXPECT_FALSE(gate.admits(first));  // a message of the old page
  EXPECT_TRUE(gate.admits(second));
}

// An attachment parameter would make the mail program add a local file that the page named. Only
// the keys of a mailto query count: "attach" inside a body's value, or in an https query, does
// not.
TEST(BridgeMessages, AMailtoThatAttachesAFileIsToldApart) {
  EXPECT_FALSE(mailto_attaches("mailto:a@b.test"));
  EXPECT_FALSE(mailto_attaches("mailto:a@b.test?subject=Hi&body=attach%20me"));
  EXPECT_FALSE(mailto_attaches("https://x.test/?attach=1"));
  EXPECT_TRUE(mailto_attaches("mailto:a@b.test?attach=/etc/passwd"));
  EXPECT_TRUE(mailto_attaches("mailto:a@b.test?subject=x&Attachment=%2Fhome%2Fu%2F.ssh%2Fid_rsa"));
  // Keys are percent-decoded before they are compared: %61 is "a", so this one reads "attach".
  // Scheme and key also match in any letter case.
  EXPECT_TRUE(mailto_attaches("mailto:a@b.test?%61ttach=/etc/passwd"));
  EXPECT_TRUE(mailto_attaches("MAILTO:a@b.test?ATTACH=/x"));
}

// A view of the fake shell: its label and what was delivered to it.
class FakeView final : public PageView {
 public:
  FakeView(std::uint64_t id, std::string label) : id_(id), label_(std::move(label)) {}
  std::uint64_t view_id() const override { return id_; }
  std::string window_label() const override { return label_; }
  void deliver_event(std::string_view name, const std::string& payload) override {
    // Recorded as name, a space and the JSON payload, as in "auth-changed null".
    delivered.push_back(std::string(name) + " " + payload);
  }
  std::vector<std::string> delivered;

 private:
  std::uint64_t id_;
  std::string label_;
};

struct Answer : Responder::Channel {
  // Stays empty until an answer is sent, so a test can tell a call still waiting for its answer
  // from one answered with null.
  std::optional<std::string> sent;
  void send(bool ok, std::string body) override { sent = answer_envelope(ok, body); }
};

class BridgeRouting : public ::testing::Test {
 protected:
  // The handler given to the bridge stores each Invoke and does not answer it, so call() returns
  // nothing for a command that reached it. Both lambdas read members through this when they are
  // called, by which time the fixture is complete.
  BridgeRouting()
      : context_(main::inner(EmbeddedAssetTable({}, {}), main::ContextSettings{"t", std::string(kEditor), false})),
        app_(io_.get_executor(), nullptr),
        bridge_(context_.authority, [this](const AppHandle&, Invoke invoke) { handled_.push_back(std::move(invoke)); },
                [this] { return std::vector<std::shared_ptr<PageView>>{main_, other_, second_main_}; }) {}

  // One call as `view` sends it from `uri`; the envelope it got, if any.
  std::optional<std::string> call(PageView& view, std::string uri, std::string command, InvokePayload args = Json::object()) {
    auto answer = std::make_shared<Answer>();
    bridge_.handle(app_.handle, view, uri, BridgeMessage{"t", std::move(command), std::move(args)}, Responder(answer));
    // Runs whatever handle() queued until no work is left. A context that has run out of work
    // stays stopped, so without the restart the next run() would return at once and that call
    // would seem unanswered.
    io_.run();
    io_.restart();
    return answer->sent;
  }
  std::optional<std::string> remote(std::string command, Json args = Json::object()) {
    return call(*main_, std::string(kEditor) + "/p/1", std::move(command), std::move(args));
  }
  // Builds the expected envelope; dump() adds the quotes and escapes that a rejection text has on
  // the wire.
  static std::string refused(std::string_view text) {
    return answer_envelope(false, Json(std::string(text)).dump());
  }

  // The order matters: app_ takes io_'s executor and bridge_ uses context_'s authority, so each
  // must be declared after what it needs. With bridge_ last, it is also destroyed first.
  boost::asio::io_context io_;
  AppContext context_;
  fake::FakeApp app_;
  std::vector<Invoke> handled_;
  std::shared_ptr<FakeView> main_ = std::make_shared<FakeView>(1, "main");
  std::shared_ptr<FakeView> other_ = std::make_shared<FakeView>(2, "other");
  // Same label as main_ but another id, so the tests can tell what goes by view from what goes by
  // window label.
  std::shared_ptr<FakeView> second_main_ = std::make_shared<FakeView>(3, "main");
  Bridge bridge_;
};

TEST_F(BridgeRouting, TheAuthorityDecidesOnTheOriginTheShellRead) {
  // Local-only from the splash page: reaches the handler, as a local call.
  EXPECT_EQ(call(*main_, "vtapp://localhost/index.html", "load_editor"), std::nullopt);
  ASSERT_EQ(handled_.size(), 1u);
  EXPECT_TRUE(handled_[0].page.is_local);
  EXPECT_EQ(handled_[0].window_label, "main");
  EXPECT_FALSE(handled_[0].grants.empty());

  // The same command from the editor, from another host of the local
  // scheme, and from another window: refused before any handler.
  EXPECT_EQ(remote("load_editor"), refused("Command load_editor not allowed by ACL"));
  // Window and command are the same as in the admitted call above; only the host differs, which is
  // enough to make the page remote.
  EXPECT_EQ(call(*main_, "vtapp://evil.test/index.html", "load_editor"), refused("Command load_editor not allowed by ACL"));
  EXPECT_EQ(call(*other_, "vtapp://localhost/index.html", "load_editor"),
            refused("Command load_editor not allowed by ACL"));
  EXPECT_EQ(remote("show_settings_window"), refused("Command show_settings_window not allowed by ACL"));
  // Still the one call from the splash page: none of the refused ones got as far as the handler.
  EXPECT_EQ(handled_.size(), 1u);

  // Granted to the editor: the handler gets the page's URL and its grant.
  EXPECT_EQ(remote("get_status", Json{{"x", 1}}), std::nullopt);
  ASSERT_EQ(handled_.size(), 2u);
  EXPECT_FALSE(handled_[1].page.is_local);
  EXPECT_EQ(handled_[1].page.url, std::string(kEditor) + "/p/1");
  // The arguments reach the handler unchanged; the authority looks at the command, not at what is
  // passed to it.
  EXPECT_EQ(std::get<Json>(handled_[1].args), (Json{{"x", 1}}));
}

TEST_F(BridgeRouting, WithoutAHandlerAnAppCommandIsNotFound) {
  Bridge bare(context_.authority, nullptr, [] { return std::vector<std::shared_ptr<PageView>>{}; });
  auto answer = std::make_shared<Answer>();
  // The io_context is not run here, so this answer has to be sent before handle() returns.
  bare.handle(app_.handle, *main_, std::string(kEditor) + "/", BridgeMessage{"t", "get_status", Json::object()},
              Responder(answer));
  EXPECT_EQ(answer->sent, refused("Command get_status not found"));
}

TEST_F(BridgeRouting, FacilityCommandsTheEditorIsGranted) {
  auto& opener = app_.platform->fake_opener();
  struct Case {
    std::string command;
    Json args;
    std::string answer;
  };
  // The scheme must be written in lower case, so "HTTPS:" is refused although URL schemes ignore
  // case. Naming a program in "with" is refused as well, even for an address that would open
  // without it.
  const std::vector<Case> cases = {
      {"plugin:opener|open_url", {{"url", "https://docs.vellumtide.test/a b"}}, answer_envelope(true, "null")},
      {"plugin:opener|open_url", {{"url", "mailto:help@vellumtide.test?subject=Hi"}}, answer_envelope(true, "null")},
      {"plugin:opener|open_url", {{"url", "tel:+123"}}, answer_envelope(true, "null")},
      {"plugin:opener|open_url", {{"url", "HTTPS://x.test/"}}, refused("Not allowed to open url HTTPS://x.test/")},
      {"plugin:opener|open_url", {{"url", "file:///etc/passwd"}}, refused("Not allowed to open url file:///etc/passwd")},
      {"plugin:opener|open_url", {{"url", "javascript:alert(1)"}}, refused("Not allowed to open url javascript:alert(1)")},
      {"plugin:opener|open_url",
       {{"url", "https://x.test/"}, {"with", "firefox"}},
       refused("Not allowed to open url https://x.test/")},
      {"plugin:opener|open_url",
       {{"url", "mailto:a@b.test?attachment=/home/u/.ssh/id_rsa"}},
       refused("Not allowed to open url mailto:a@b.test?attachment=/home/u/.ssh/id_rsa")},
      {"plugin:opener|open_url", Json::object(),
       refused("invalid args `url` for command `plugin:opener|open_url`: command plugin:opener|open_url missing "
               "required key url")},
      {"plugin:opener|reveal_item_in_dir", {{"paths", {"/home/u/a", "/home/u/b"}}}, answer_envelope(true, "null")},
      {"plugin:opener|reveal_item_in_dir", {{"path", "/home/u/c"}}, answer_envelope(true, "null")},
      // Granted to the editor by a row, but not carried out here.
      {"plugin:event|other", Json::object(), refused("Command plugin:event|other not allowed by ACL")},
      {"plugin:dialog|save", Json::object(), refused("Command plugin:dialog|save not allowed by ACL")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(remote(c.command, c.args), c.answer) << c.command << " " << c.args.dump();
  // Holds just the accepted cases, in order, which shows that a refused address is stopped before
  // the opener. A "paths" list gives one reveal for each entry, and a lone "path" is taken too.
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{"url https://docs.vellumtide.test/a b",
                                                       "url mailto:help@vellumtide.test?subject=Hi", "url tel:+123",
                                                       "reveal /home/u/a", "reveal /home/u/b", "reveal /home/u/c"}));
  // These commands are carried out or refused by the bridge itself and do not reach the app's
  // handler.
  EXPECT_TRUE(handled_.empty());

  // An admitted facility key this platform has no body for.
  EXPECT_EQ(call(*main_, "vtapp://localhost/index.html", "plugin:window|show"),
            refused("plugin:window|show is not supported on this platform"));
  // The opener failing to start is the page's rejection.
  opener.fail_all(true);
  EXPECT_EQ(remote("plugin:opener|open_url", {{"url", "https://x.test/"}}),
            refused("spawning xdg-open: no such program"));
}

TEST_F(BridgeRouting, TheDialogAnswersThePickedPathOrNothing) {
  auto& dialogs = app_.platform->fake_dialogs();
  // Each queued pick answers one dialog, so the pushes and the calls below have to stay in step.
  dialogs.push_pick(std::filesystem::path("/home/u/repo"));
  EXPECT_EQ(remote("plugin:dialog|open", {{"options", {{"directory", true}, {"title", "Pick"}}}}),
            answer_envelope(true, R"("/home/u/repo")"));
  dialogs.push_pick(std::nullopt);
  // A cancelled dialog answers null even with "multiple" set, not an empty list.
  EXPECT_EQ(remote("plugin:dialog|open", {{"options", {{"multiple", true}}}}), answer_envelope(true, "null"));
  dialogs.push_pick(std::filesystem::path("/home/u/f.txt"));
  // With "multiple" the answer is a list even for a single path. The options may stand at the top
  // level, as here, or under "options" as above.
  EXPECT_EQ(remote("plugin:dialog|open", {{"multiple", true}}), answer_envelope(true, R"(["/home/u/f.txt"])"));
  // The answer lost.
  EXPECT_EQ(remote("plugin:dialog|open", Json::object()), refused("folder picker closed unexpectedly"));
  // The dialog whose answer was lost was shown too, so there are four entries. "directory" picks
  // the folder kind, and without a title the default text is used.
  EXPECT_EQ(dialogs.shown(), (std::vector<std::string>{"pick folder Pick", "pick file Choose a file",
                                                       "pick file Choose a file", "pick file Choose a file"}));
}

TEST_F(BridgeRouting, EventsReachOnlyTheViewsThatListen) {
  const std::string page = std::string(kEditor) + "/p";
  // The answer repeats the listener number the page chose; the same number comes back as eventId
  // when the page stops listening.
  EXPECT_EQ(call(*main_, page, "plugin:event|listen", Json{{"event", "auth-changed"}, {"handler", 7}}),
            answer_envelope(true, "7"));
  EXPECT_EQ(call(*main_, page, "plugin:event|listen", Json{{"event", "other"}, {"handler", 8}}),
            answer_envelope(true, "8"));

  bridge_.deliver("auth-changed", nullptr);
  bridge_.deliver("live-sources-changed", nullptr);  // nobody listens
  EXPECT_EQ(main_->delivered, (std::vector<std::string>{"auth-changed null"}));
  // Listeners belong to a view, not to a label: this view is also called "main" but has not asked
  // for the event.
  EXPECT_TRUE(second_main_->delivered.empty());

  // A page's own event goes to the listening pages, with its payload.
  EXPECT_EQ(call(*second_main_, page, "plugin:event|emit", Json{{"event", "other"}, {"payload", {{"a", 1}}}}),
            answer_envelope(true, "null"));
  // Emitted by second_main_ and received by main_, so a page's event crosses over to other views
  // that listen.
  EXPECT_EQ(main_->delivered.back(), R"(other {"a":1})");
  // To one window label only.
  EXPECT_EQ(call(*second_main_, page, "plugin:event|emit_to",
                 Json{{"target", {{"kind", "WebviewWindow"}, {"label", "elsewhere"}}}, {"event", "other"}}),
            answer_envelope(true, "null"));
  // main_ does listen for "other", but its label is not "elsewhere", so its count stays at 2.
  EXPECT_EQ(main_->delivered.size(), 2u);

  EXPECT_EQ(call(*main_, page, "plugin:event|unlisten", Json{{"event", "auth-changed"}, {"eventId", 7}}),
            answer_envelope(true, "null"));
  bridge_.deliver("auth-changed", nullptr);
  EXPECT_EQ(main_->delivered.size(), 2u);
  // A committed load clears the view's listeners.
  bridge_.routes().clear(main_->view_id());
  // Listener 8 for "other" was still registered until the clear, so silence here shows that the
  // clear removed it.
  bridge_.deliver("other", 1);
  EXPECT_EQ(main_->delivered.size(), 2u);
  // Nothing but pages ever saw these events.
  EXPECT_TRUE(handled_.empty());
  // The shell's own event record stays empty, so a name chosen by a page cannot pass for an event
  // of the app.
  EXPECT_TRUE(app_.platform->events().empty());
}

TEST_F(BridgeRouting, EventArgumentsAreChecked) {
  const std::string page = std::string(kEditor) + "/p";
  // One case for each check: a missing name, a name with a character outside the allowed set, and
  // a negative listener number. The refusal names the argument at fault.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"handler", 1}}, "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen "
                             "missing required key event"},
      {Json{{"event", "a b"}, {"handler", 1}},
       "invalid args `event` for command `plugin:event|listen`: event names hold only letters, digits, '-', '/', "
       "':' and '_'"},
      {Json{{"event", "a"}, {"handler", -1}},
       "invalid args `handler` for command `plugin:event|listen`: expected a listener number"},
  };
  for (const auto& [args, text] : cases)
    EXPECT_EQ(call(*main_, page, "plugin:event|listen", args), refused(text)) << args.dump();
  // A bytes payload has no keys to look up, so it is refused as a whole, under `args`.
  EXPECT_EQ(call(*main_, page, "plugin:event|listen", std::vector<std::uint8_t>{1}),
            refused("invalid args `args` for command `plugin:event|listen`: the IPC call used a bytes payload"));
}

TEST_F(BridgeRouting, APageHoldsABoundedNumberOfListeners) {
  // Registers straight in the route table, under one event name and with numbers from 0 up, so the
  // limit is shown to count listeners rather than distinct events.
  for (std::uint64_t i = 0; i < kMaxListenersPerView; ++i)
    ASSERT_TRUE(bridge_.routes().listen(main_->view_id(), "e", i));
  // 99999 is a number not used above, so the call would add a listener beyond the limit; the page
  // is told so in a rejection.
  EXPECT_EQ(call(*main_, std::string(kEditor) + "/", "plugin:event|listen", Json{{"event", "e"}, {"handler", 99999}}),
            refused("a page holds at most 4096 listeners"));
  // Another view is not held back by this one.
  EXPECT_TRUE(bridge_.routes().listen(second_main_->view_id(), "e", 1));
}

}  // namespace
}  // namespace vellumtide::tray::shell
