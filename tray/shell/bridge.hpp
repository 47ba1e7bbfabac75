#pragma once
// The platform-neutral half of the page bridge: what a page's message is,
// who sent it (the origin, read natively from the view when the message is
// handled), whether the access authority admits it, and where it goes: the
// shell's own facility commands ("plugin:event|…", "plugin:dialog|open",
// "plugin:opener|…") or the app's command handler. No GTK here, so unit tests
// run it over the headless shell.
//
// Threads: `Bridge::handle` and `Bridge::deliver` run on the main thread;
// `EventRoutes` may be read and changed from any thread.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tray/shell/shell.hpp"
#include "tray/splash/embedded_asset_table.hpp"

namespace vellumtide::tray::shell {

// The app's own pages: `vtapp://localhost/<asset path>`.
inline constexpr std::string_view kLocalScheme = "vtapp";
inline constexpr std::string_view kLocalHost = "localhost";
// The script world the bridge lives in, and its message handler's name.
inline constexpr std::string_view kBridgeWorld = "vellumtide-bridge";
inline constexpr std::string_view kBridgeHandler = "vellumtide";
// A message larger than this is dropped unread.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
// Listeners one page may hold at once.
inline constexpr std::size_t kMaxListenersPerView = 4096;

// Local only for `vtapp://localhost` (no user, no port); every other URL is
// remote, with its text.
CallingPage classify_origin(std::string_view uri);

// The asset path a local page's URL asks for (its decoded path, "/" when
// empty); nothing for a URL that is not `vtapp://localhost/…`.
std::optional<std::string> local_asset_path(std::string_view uri);

// What the shell answers a request of the local scheme: the asset,
// brotli-decoded, or 404; every answer carries the pages' security policy.
struct LocalResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string content_security_policy;
};
// Throws Error when a stored asset is broken (the build is).
LocalResponse local_response(const EmbeddedAssetTable& assets, std::string_view uri);

// One call as the page's isolated world sends it:
// {"token":T,"cmd":C,"args":JSON} or {"token":T,"cmd":C,"bytes":"<base64>"}.
struct BridgeMessage {
  std::string token;
  std::string command;
  InvokePayload args;
};
// Throws Error when the text is no such message (it may hold a password:
// the error never quotes it).
BridgeMessage parse_message(std::string_view text);

// The answer the isolated world settles the page's promise with:
// {"ok":true,"value":V} or {"ok":false,"error":"text"}. `compact_json` is
// the value, or the rejection's text as a JSON string.
std::string answer_envelope(bool ok, std::string_view compact_json);

// Whether `url` is a mailto: URL that asks the mail client to attach a file.
bool mailto_attaches(std::string_view url);

// Which messages of a view belong to the page it shows: those carrying the
// token of the load that committed last, while no other load is under way
// (the view then already names the next address, which must not be read as
// the sender's). Main thread.
class LoadGate {
 public:
  // A main-frame load began, or the shell asked the view for one.
  void started() { in_transit_ = true; }
  // A new document: its token, which the shell hands the bridge's world.
  const std::string& committed();
  // The load never committed: the old page and its token stay.
  void failed() { in_transit_ = false; }
  bool admits(std::string_view token) const { return !in_transit_ && !token_.empty() && token == token_; }

 private:
  std::string token_;
  bool in_transit_ = false;
};

// A page view as the bridge reaches it; main thread only.
class PageView {
 public:
  virtual ~PageView() = default;
  // Unique for the life of the process.
  virtual std::uint64_t view_id() const = 0;
  virtual std::string window_label() const = 0;
  // Hands an event to the page's listeners; failures are ignored.
  virtual void deliver_event(std::string_view name, const std::string& payload_json) = 0;
};

// Which views listen for which events: a page's listeners, registered
// through "plugin:event|listen", until it unlistens or its view commits
// another load. Thread-safe.
class EventRoutes {
 public:
  // False when the view already holds kMaxListenersPerView listeners.
  bool listen(std::uint64_t view, std::string event, std::uint64_t handler);
  void unlisten(std::uint64_t view, std::string_view event, std::uint64_t handler);
  void clear(std::uint64_t view);
  bool listening(std::uint64_t view, std::string_view event) const;

 private:
  struct Listeners {
    std::map<std::string, std::set<std::uint64_t>, std::less<>> by_event;
    std::size_t count = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::uint64_t, Listeners> views_;
};

class Bridge {
 public:
  // Every view of the app, for event delivery; main thread.
  using ViewList = std::function<std::vector<std::shared_ptr<PageView>>()>;

  // The authority outlives the bridge (both live as long as the process).
  Bridge(const AccessAuthority& authority, CommandHandler commands, ViewList views);

  // One call from `view`, whose URI the shell read natively just now.
  // Answers through `responder` (now, or later from a task).
  void handle(const AppHandle& app, PageView& view, std::string_view uri, BridgeMessage message,
              Responder responder);

  // An event to every listening view, or only to those of the window
  // labelled `target`. No native code listens: an event a page emits reaches
  // pages alone.
  void deliver(std::string_view name, const json::Json& payload, std::optional<std::string_view> target = {});

  EventRoutes& routes() { return routes_; }

 private:
  void facility(const AppHandle& app, PageView& view, Invoke invoke);
  void event_command(PageView& view, std::string_view command, const Invoke& invoke);
  void open_url(const AppHandle& app, const Invoke& invoke);

  const AccessAuthority& authority_;
  CommandHandler commands_;
  ViewList views_;
  EventRoutes routes_;
};

}  // namespace vellumtide::tray::shell
