// The single-instance channel: claiming, handing links over in process and
// between two real processes, the message bounds, peers of another user, a
// socket left by a killed primary, and the folder's permissions.

#include "tray/single_instance.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include <gtest/gtest.h>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/child.hpp"
#include "tests/support/temp.hpp"
#include "tests/support/wait.hpp"
#include "tests/tray/tray_test_support.hpp"

// Claims of one folder play out here, mostly inside a single process: the first claim yields the
// primary instance, and later claims on the same folder connect to its socket, pass on their links
// and come back as HandedOver. The fixture supplies the folder, the options and a log of what the
// primary's listeners received, and the tests compare that log, the captured log messages and the
// files left on disk. Raw sockets stand in for misbehaving peers, and the last test spawns helper
// processes that inherit this process's environ.
extern char** environ;

namespace vellumtide::tray::single_instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds the wire form by hand, independently of encode_message: a four-byte length, high byte
// first, then the body. The five bytes of ["a"] go out as 00 00 00 05 followed by the text.
std::string frame(std::string_view body) {
  std::string out;
  const auto n = static_cast<std::uint32_t>(body.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((n >> shift) & 0xFF));
  return out + std::string(body);
}

// decode_message takes the body without its length prefix, which is why the cases are bare JSON.
// The limits are tiny so that each can be passed by one: three links against two, and a 21-byte
// link against 20.
TEST(SingleInstanceMessage, ReadsOnlyABoundedListOfLinks) {
  const Limits limits{.max_message_bytes = 1024, .max_urls = 2, .max_url_bytes = 20};
  struct {
    std::string body;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"([])", ""},
      {R"(["vellumtide://a","b"])", ""},
      {R"(["a","b","c"])", "3 links (at most 2)"},
      {R"(["vellumtide://open?p=/"])", "a link of 21 bytes (at most 20)"},
      {R"({"urls":[]})", "the message is not a list of links"},
      {R"(["a",1])", "the message is not a list of links"},
      {R"(["a",)", "syntax error"},
      {R"(["a"] trailing)", "syntax error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (c.error.empty()) {
      // Both sides are compared as JSON values, so an accepted body must come back with the same
      // links in the same order, and [] must give an empty list.
      EXPECT_EQ(json::Json(decode_message(c.body, limits)), json::Json::parse(c.body));
      continue;
    }
    try {
      decode_message(c.body, limits);
      // Reached when decode_message returns for a body it had to reject; without this line a
      // missing exception would pass unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(testing::has(format_chain(e), c.error)) << format_chain(e);
    }
  }
  EXPECT_EQ(encode_message({"a"}), frame(R"(["a"])"));
}

// The scheme matches regardless of case, yet the link keeps its original spelling and position.
// Options, links of other schemes and plain words are dropped.
TEST(SingleInstanceMessage, ALaunchCarriesOnlyLinksOfItsSchemes) {
  const std::vector<std::string> args = {"--verbose", "VellumTide://open?path=/a", "https://example.com/",
                                         "not a url", "vellumtide://auth-callback?x"};
  EXPECT_EQ(launch_urls(args, {"vellumtide"}),
            (std::vector<std::string>{"VellumTide://open?path=/a", "vellumtide://auth-callback?x"}));
}

// Members are destroyed in reverse order, so dir outlives the runtime. The folder itself does not
// exist at the start: claiming has to create it, parents included.
struct SingleInstanceTest : ::testing::Test {
  testing::TempDir dir;
  fs::path folder = dir / "run" / "vellumtide-tray";
  runtime::Runtime rt{2};
  test_support::CallLog received;  // what the primary's listeners received, in order

  Options options() {
    Options o;
    o.folder = folder;
    // The slow-writer case expects this same 300 ms in its log line. Limits not set here keep
    // their defaults, which the tests expect to be 16 links and 65536 bytes.
    o.limits.read_timeout = 300ms;
    o.patience = 2s;
    return o;
  }
  std::shared_ptr<SingleInstance> primary(const std::vector<std::string>& args = {}, Options o = {}) {
    // Options without a folder mean the caller wants the fixture's own; a test that passes its own
    // options must start from options() to keep them.
    if (o.folder.empty())
      o = options();
    auto claimed = claim(args, o);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<SingleInstance>>(claimed));
    // If the claim was handed over instead, the check above records the failure and std::get then
    // throws, which ends the test rather than letting it go on without a primary.
    return std::get<std::shared_ptr<SingleInstance>>(claimed);
  }
  // Registers both listeners before attaching, and attaches with an empty post function. Tests
  // about held links or posting do these steps themselves, in another order or with other
  // arguments.
  void listen(SingleInstance& instance) {
    instance.on_open_url([this](std::vector<std::string> urls) { received.note(json::Json(urls).dump()); });
    instance.on_reopen([this] { received.note("reopen"); });
    instance.attach(rt.executor(), {});
  }
  // A raw connection to the primary's socket.
  int connect_raw() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / "instance.sock").string();
    // The copied length includes the terminating zero, so the whole path has to be shorter than
    // sun_path.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << std::strerror(errno);
    return fd;
  }
  // What the primary answers before it closes: its byte, or nothing.
  static std::string answer_of(int fd) {
    // Far longer than the 300 ms read timeout, so a primary that drops a silent peer is seen
    // closing the connection before this wait runs out.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    char buffer[16];
    ssize_t n = 0;
    // Reads until end of stream or an error. The descriptor is closed below, so the caller must
    // not use it again.
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0)
      out.append(buffer, static_cast<std::size_t>(n));
    // Only a timeout marks the connection as still open. A reset, which a Unix socket reports when
    // the other end closes with unread data, counts as closed, as can happen with the oversized
    // message.
    if (n < 0 && errno == EAGAIN)
      out += "(still open)";
    ::close(fd);
    return out;
  }
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsLinksToThePrimaryInOrder) {
  auto instance = primary({"vellumtide-tray", "vellumtide://open?path=/mine"});
  // The primary's own launch links are kept in current() and do not go through the listeners, so
  // the log compared below starts with the second launch.
  EXPECT_EQ(instance->current(), std::vector<std::string>{"vellumtide://open?path=/mine"});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  listen(*instance);

  // A claim from the same process acts as a second launch, since the socket is already held. One
  // claim makes one listener call however many links it has, and a claim without links arrives as
  // a reopen.
  auto second = claim({"vellumtide://open?path=/p/abc", "vellumtide://auth-callback?ticket=t&state=s"}, options());
  EXPECT_TRUE(std::holds_alternative<HandedOver>(second));
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim({}, options())));
  EXPECT_TRUE(std::holds_alternative<HandedOver>(claim({"vellumtide://open?path=/x"}, options())));
  ASSERT_TRUE(testing::eventually([&] { return received.seen().size() == 3; }));
  EXPECT_EQ(received.seen(),
            (std::vector<std::string>{R"(["vellumtide://open?path=/p/abc","vellumtide://auth-callback?ticket=t&state=s"])",
                                      "reopen", R"(["vellumtide://open?path=/x"])"}));
}

// The launch succeeds although nobody listens yet. Registering the listener then delivers the held
// links before on_open_url returns, which is why the last check does not wait.
TEST_F(SingleInstanceTest, LinksBeforeAnyListenerAreHeldForIt) {
  auto instance = primary();
  // A launch without links leaves current() empty, as opposed to holding an empty list.
  EXPECT_EQ(instance->current(), std::nullopt);
  instance->attach(rt.executor(), {});
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim({"vellumtide://open?path=/early"}, options())));
  instance->on_open_url([this](std::vector<std::string> urls) { received.note(json::Json(urls).dump()); });
  EXPECT_EQ(received.seen(), std::vector<std::string>{R"(["vellumtide://open?path=/early"])"});
}

TEST_F(SingleInstanceTest, ListenersRunWhereTheShellPostsThem) {
  auto instance = primary();
  // Per thread, so the flag is true only inside a call run by the post function below. A listener
  // run on any other thread would read false and be noted as direct.
  static thread_local bool in_post = false;
  std::atomic<int> posted{0};
  instance->on_open_url([this](std::vector<std::string> urls) {
    received.note(std::string(in_post ? "posted " : "direct ") + json::Json(urls).dump());
  });
  instance->on_reopen([this] { received.note(in_post ? "posted reopen" : "direct reopen"); });
  instance->attach(rt.executor(), [&posted](std::function<void()> call) {
    ++posted;
    in_post = true;
    call();
    in_post = false;
  });
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim({"vellumtide://open?path=/p"}, options())));
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim({}, options())));
  // Checked without waiting: a claim that returns HandedOver is expected to mean the listener has
  // already run when the post function runs its call at once.
  EXPECT_EQ(received.seen(), (std::vector<std::string>{R"(posted ["vellumtide://open?path=/p"])", "posted reopen"}));
  EXPECT_EQ(posted, 2);
}

// Each case is one connection that must be closed without an answer, logged and forgotten, leaving
// the listener able to serve the next one.
TEST_F(SingleInstanceTest, BadPeersAreDroppedAndTheListenerGoesOn) {
  logging::ScopedCapture capture;
  auto instance = primary();
  listen(*instance);
  struct {
    std::string_view why;
    // Sent as they stand, so a case needing a length prefix calls frame itself. The slow writer
    // sends two of the four prefix bytes, with an explicit size because a literal would end at its
    // first zero. An empty string means hanging up without sending.
    std::string bytes;
    std::string logged;
  } cases[] = {
      {"garbage", frame("\x01\x02not json"), "dropping a launch's message: parse error at line 1"},
      {"an object", frame(R"({"a":1})"), "the message is not a list of links"},
      {"an oversized message", frame(std::string(64 * 1024 + 1, ' ')), "a message of 65537 bytes (at most 65536)"},
      {"a slow writer", std::string("\x00\x00", 2), "sent no whole message within 300 ms"},
      {"a peer that hangs up early", "", "dropping a launch's message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Earlier lines must go, because the last case looks for text that also begins the first
    // case's message and would otherwise match at once.
    capture.sink().clear();
    const int fd = connect_raw();
    if (!c.bytes.empty())
      ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.bytes.size()));
    else
      ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(answer_of(fd), "");  // closed without taking anything
    ASSERT_TRUE(testing::eventually([&] {
      for (const auto& line : capture.messages())
        if (testing::has(line, c.logged))
          return true;
      return false;
    })) << ::testing::PrintToString(capture.messages());
  }
  // Checked before the good launch below, so a link delivered from any of the five bad connections
  // would show here.
  EXPECT_TRUE(received.seen().empty());
  // Still listening.
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim({"vellumtide://open?path=/after"}, options())));
  ASSERT_TRUE(testing::eventually([&] { return received.seen().size() == 1; }));
}

TEST_F(SingleInstanceTest, ALinkOfTheWrongSizeIsRefusedByTheSecondLaunchItself) {
  auto instance = primary();
  listen(*instance);
  // One more than the default limit of 16. The parentheses matter: they select the constructor
  // that repeats one value.
  std::vector<std::string> many(17, "vellumtide://open?path=/a");
  try {
    claim(many, options());
    ADD_FAILURE() << "handed over";
  } catch (const Error& e) {
    // The whole chain is just the limit message, without the "handing the links to the running
    // app" context that a refused hand-over carries in the next test.
    EXPECT_EQ(format_chain(e), "17 links (at most 16)");
  }
}

TEST_F(SingleInstanceTest, APeerOfAnotherUidIsRefused) {
  logging::ScopedCapture capture;
  Options o = options();
  // The primary is told to expect a different user, so this process's ordinary connection counts
  // as foreign and no second account or root is needed. The launching side keeps the plain
  // options.
  o.peer_uid = ::geteuid() + 1;
  auto instance = primary({}, o);
  listen(*instance);
  try {
    claim({"vellumtide://open?path=/x"}, options());
    ADD_FAILURE() << "handed over";
  } catch (const Error& e) {
    // The launch sees only that its links were not taken; the reason, with the uid, appears in the
    // primary's log.
    EXPECT_EQ(format_chain(e), "handing the links to the running app: the running app did not take the links");
  }
  EXPECT_TRUE(received.seen().empty());
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& line : capture.messages())
      if (line == fmt::format("single-instance: refusing a connection from uid {}", ::geteuid()))
        return true;
    return false;
  }));
}

// The same refusal with a real foreign uid taken from the kernel's view of the peer, instead of an
// altered expectation.
TEST_F(SingleInstanceTest, AConnectionFromTheNobodyUserIsRefused) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as nobody";
  logging::ScopedCapture capture;
  auto instance = primary();
  listen(*instance);
  // Let nobody reach the socket: only the peer check stands in the way.
  for (fs::path p = folder; p != dir.path().parent_path(); p = p.parent_path())
    ::chmod(p.c_str(), 0711);
  const fs::path socket = folder / "instance.sock";
  ::chmod(socket.c_str(), 0666);
  const std::string message = encode_message({"vellumtide://open?path=/x"});
  const int failures = testing::failures_in_child([&] {
    // The group goes first, because once the uid is dropped the process may no longer change its
    // group. The codes 50 and 60 keep a failed setup from passing as a refusal.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      return 50;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.c_str(), socket.native().size() + 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
      return 60;
    ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char answer = 0;
    const ssize_t got = ::recv(fd, &answer, 1, 0);
    // The condition is the whole "or" expression: end of stream or a reset gives 0. An answer byte
    // or the five-second timeout gives 1.
    return got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 1;  // closed, nothing taken
  });
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(received.seen().empty());
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& line : capture.messages())
      if (line == "single-instance: refusing a connection from uid 65534")
        return true;
    return false;
  }));
}

// The released instance is still alive when the next one claims, so it is release() and not
// destruction that frees the folder. Both write to the same log, and one entry is expected from
// the single hand-over.
TEST_F(SingleInstanceTest, ReleaseLetsTheNextLaunchBecomeThePrimary) {
  auto instance = primary();
  listen(*instance);
  instance->release();
  EXPECT_FALSE(fs::exists(folder / "instance.sock"));
  auto next = primary();
  listen(*next);
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim({"vellumtide://open?path=/n"}, options())));
  ASSERT_TRUE(testing::eventually([&] { return received.seen().size() == 1; }));
}

TEST_F(SingleInstanceTest, TheFolderMustBeThisUsersOwn) {
  fs::create_directories(folder);
  ::chmod(folder.c_str(), 0755);
  // An existing folder with looser permissions is accepted but tightened to 0700. The instance is
  // dropped at once, as only the folder's mode matters here.
  primary().reset();
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const fs::path elsewhere = dir / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, dir / "link");
  Options linked = options();
  linked.folder = dir / "link";
  // A symbolic link is refused even though its target belongs to this user, and the next check
  // shows that no socket was created through it.
  EXPECT_THROW(claim({}, linked), Error);
  EXPECT_FALSE(fs::exists(elsewhere / "instance.sock"));

  // Giving a directory to another user needs root, so this part is left out in an ordinary run
  // while the checks above still count.
  if (::geteuid() == 0) {
    const fs::path foreign = dir / "foreign";
    fs::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    Options o = options();
    o.folder = foreign;
    try {
      claim({}, o);
      ADD_FAILURE() << "claimed";
    } catch (const Error& e) {
      EXPECT_EQ(format_chain(e), foreign.string() + " belongs to another user");
    }
  }
}

// ---- Two processes ----

struct Helper {
  pid_t pid = -1;
  // A failed ASSERT returns from the test early; the destructor then still kills and reaps the
  // child, so no helper outlives its test.
  ~Helper() { stop(SIGKILL); }
  void stop(int signal) {
    // Also protects against the special values of kill: 0 would signal the whole process group and
    // -1 every process this one may signal.
    if (pid <= 0)
      return;
    ::kill(pid, signal);
    ::waitpid(pid, nullptr, 0);
    // After waitpid the number may be reused by another process, so it is forgotten, and a later
    // stop or the destructor does nothing.
    pid = -1;
  }
};

pid_t spawn_helper(const std::vector<std::string>& args) {
  const std::string program = testing::helper_program("single_instance_helper").string();
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  // Holds pointers into the strings of all, so it is filled only after that vector has stopped
  // growing. The list ends with the null pointer posix_spawn requires.
  std::vector<char*> argv;
  for (auto& a : all)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The exit code of a helper that is to end by itself.
int wait_exit(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid)
    return -1;
  // A helper killed by a signal gives 128 plus its number, 137 for SIGKILL, so it cannot be
  // mistaken for a clean exit with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(SingleInstanceTest, TwoProcessesHandOverAndAKilledPrimarysSocketIsTakenOver) {
  const fs::path log = dir / "primary.log";
  // The helpers share one log, which may not exist yet. Requiring the newline keeps a half-written
  // line from counting.
  auto has_line = [&](const std::string& line) {
    return fs::exists(log) && testing::has(testing::read_text(log), line + "\n");
  };

  Helper first;
  first.pid = spawn_helper({folder.string(), log.string(), "vellumtide://open?path=/launch"});
  // The second helper must not start before this line appears, or it could win the claim and
  // become the primary itself.
  ASSERT_TRUE(testing::eventually([&] { return has_line(R"(primary ["vellumtide://open?path=/launch"])"); }));

  const pid_t second = spawn_helper({folder.string(), log.string(), "vellumtide://open?path=/p/abc"});
  EXPECT_EQ(wait_exit(second), 0);
  // Read without waiting: the primary is expected to have logged the links by the time the second
  // process exits with success.
  EXPECT_TRUE(has_line(R"(urls ["vellumtide://open?path=/p/abc"])"));
  EXPECT_EQ(wait_exit(spawn_helper({folder.string(), log.string()})), 0);
  ASSERT_TRUE(testing::eventually([&] { return has_line("reopen"); }));

  // Killed, the primary leaves its socket file behind.
  first.stop(SIGKILL);
  // stop has already reaped the process, so a file found here is truly left over, and the next
  // helper must replace it to become primary.
  ASSERT_TRUE(fs::exists(folder / "instance.sock"));
  Helper next;
  next.pid = spawn_helper({folder.string(), log.string()});
  ASSERT_TRUE(testing::eventually([&] { return has_line("primary none"); }));
  // This process acts as the launch now, showing that the new primary accepts connections on the
  // path it took over.
  ASSERT_TRUE(std::holds_alternative<HandedOver>(claim({"vellumtide://open?path=/again"}, options())));
  ASSERT_TRUE(testing::eventually([&] { return has_line(R"(urls ["vellumtide://open?path=/again"])"); }));
}

}  // namespace
}  // namespace vellumtide::tray::single_instance
