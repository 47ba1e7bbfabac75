/*
 * Turns a page's JSON message into a command call and answers it, routes events between page
 * views, and serves the app's embedded assets to local URLs. A call's origin is classified from
 * its URI and the access authority decides on it; an admitted call then goes either to the
 * built-in "plugin:" commands or to the app's handler. Listeners registered through the event
 * commands live in one mutex-guarded table, which delivery consults for each view. Argument
 * readers throw on bad input, and the built-in dispatcher turns what they throw into a rejection
 * of the page's call.
 */
#include "tray/shell/bridge.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/crypto.hpp"
#include "core/base/encoding.hpp"
#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"

namespace vellumtide::tray::shell {
namespace {

// Commands with this prefix are answered by the bridge itself and never reach the app's command
// handler.
constexpr std::string_view kFacilityPrefix = "plugin:";

// The reader's reason for a facility argument, in the dispatcher's form.
[[noreturn]] void bad_argument(std::string_view command, std::string_view key, std::string_view reason) {
  // Callers rely on this never returning: right after a failed check they dereference the iterator
  // or pointer they tested. The text reaches the page through the catch in facility.
  throw Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

// The result refers into invoke.args or to the static empty object, so the invoke must stay alive
// and unmoved while it is used.
const json::Json& object_args(const Invoke& invoke) {
  static const json::Json kEmpty = json::Json::object();
  const auto* value = std::get_if<json::Json>(&invoke.args);
  if (value == nullptr)
    bad_argument(invoke.command, "args", "the IPC call used a bytes payload");
  // Arguments that are JSON but not an object, such as null or an array, count as empty. A
  // required key is then reported as missing, and optional ones take their defaults.
  return value->is_object() ? *value : kEmpty;
}

std::string required_text(const Invoke& invoke, const json::Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end())
    bad_argument(invoke.command, key, fmt::format("command {} missing required key {}", invoke.command, key));
  // A key that is present with null is a type error here, not a missing key.
  if (!it->is_string())
    bad_argument(invoke.command, key, fmt::format("invalid type: {}, expected a string", json::describe_type(*it)));
  return it->get<std::string>();
}

// Event names as the app and pages use them ("auth-changed",
// "live-sources-changed"): letters, digits, '-', '/', ':' and '_'.
std::string event_name(const Invoke& invoke, const json::Json& args) {
  std::string name = required_text(invoke, args, "event");
  const bool valid = !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: isalnum is undefined for a negative char, which a UTF-8 byte above 127 can
    // be.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
  if (!valid)
    bad_argument(invoke.command, "event", "event names hold only letters, digits, '-', '/', ':' and '_'");
  return name;
}

std::uint64_t handler_id(const Invoke& invoke, const json::Json& args, std::string_view key) {
  auto it = args.find(key);
  // is_number_integer holds for signed and unsigned values alike but not for floats, so 7 passes
  // and 7.0 is refused. The next test then drops negatives, since -1 read as uint64_t would wrap
  // to a huge number.
  const bool whole = it != args.end() && it->is_number_integer();
  if (!whole || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
    bad_argument(invoke.command, key, "expected a listener number");
  return it->get<std::uint64_t>();
}

// "main", {"label":"main"} or {"kind":…,"label":"main"}.
std::string target_label(const Invoke& invoke, const json::Json& args) {
  auto it = args.find("target");
  if (it != args.end() && it->is_string())
    return it->get<std::string>();
  // Only "label" is read from an object; a "kind" beside it has no effect. An object without a
  // text label ends in the error below.
  if (it != args.end() && it->is_object()) {
    if (auto label = it->find("label"); label != it->end() && label->is_string())
      return label->get<std::string>();
  }
  bad_argument(invoke.command, "target", "expected a window label");
}

// A path may hold bytes that are not UTF-8, which a JSON string cannot carry; the lossy conversion
// keeps the reply serialisable, though such a path no longer names the same file.
json::Json display_path(const std::filesystem::path& path) { return text::from_utf8_lossy(path.string()); }

}  // namespace

CallingPage classify_origin(std::string_view uri) {
  auto parsed = boost::urls::parse_uri(uri);
  if (parsed && parsed->scheme() == kLocalScheme && parsed->has_authority() && !parsed->has_userinfo() &&
      !parsed->has_port() && parsed->encoded_host() == kLocalHost)
    return CallingPage::local();
  return CallingPage::remote(std::string(uri));
}

std::optional<std::string> local_asset_path(std::string_view uri) {
  if (!classify_origin(uri).is_local)
    return std::nullopt;
  // Parsing again cannot fail here: classify_origin reports a page as local only after the same
  // parse succeeded, so the result is dereferenced unchecked.
  auto parsed = boost::urls::parse_uri(uri);
  std::string path = parsed->path();
  // The check runs on the decoded path, because "%00" becomes a NUL byte only after decoding.
  // "/a%20b.js" comes out as "/a b.js".
  if (path.find('\0') != std::string::npos)
    return std::nullopt;
  return path.empty() ? std::string("/") : path;
}

namespace {

std::string content_type(std::string_view path) {
  constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".json", "application/json"},
  };
  for (const auto& [ext, type] : kTypes) {
    // The order of the table does not matter, as no entry is a suffix of another: "/x.mjs" does
    // not end in ".js", nor does "/x.json". The match is case-sensitive.
    if (path.ends_with(ext))
      return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace

LocalResponse local_response(const EmbeddedAssetTable& assets, std::string_view uri) {
  const std::optional<std::string> path = local_asset_path(uri);
  std::optional<std::string> body = path ? assets.read(*path) : std::nullopt;
  // A URL without a usable path gets the policy of "/", so the 404 answer carries one too.
  const std::string page = path.value_or("/");
  LocalResponse response;
  response.content_security_policy = local_page_csp(assets, page);
  if (!body) {
    response.status = 404;
    response.content_type = "text/plain; charset=utf-8";
    response.body = "not found";
    return response;
  }
  response.content_type = content_type(page);
  response.body = std::move(*body);
  return response;
}

BridgeMessage parse_message(std::string_view text) {
  // The size is tested before parsing, so an oversized message costs no parse and no copy.
  if (text.size() > kMaxMessageBytes)
    throw Error(fmt::format("bridge message of {} bytes is over {}", text.size(), kMaxMessageBytes));
  json::StrictOptions options;
  // Keeps the message's text out of parse errors, as it may hold a password.
  options.quote_input = false;
  const json::Json value = json::parse_strict(text, options);
  if (!value.is_object())
    throw Error("bridge message is not an object");
  auto text_field = [&](std::string_view key) {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string())
      throw Error(fmt::format("bridge message has no text \"{}\"", key));
    return it->get<std::string>();
  };
  BridgeMessage message;
  message.token = text_field("token");
  message.command = text_field("cmd");
  // "bytes" wins when a message has both it and "args". With neither, the arguments are an empty
  // object, so commands without parameters may leave them out.
  if (auto bytes = value.find("bytes"); bytes != value.end()) {
    if (!bytes->is_string())
      throw Error("bridge message's \"bytes\" is not base64 text");
    const std::string raw = encoding::base64_decode(bytes->get<std::string>());
    message.args = std::vector<std::uint8_t>(raw.begin(), raw.end());
  } else if (auto args = value.find("args"); args != value.end()) {
    message.args = *args;
  } else {
    message.args = json::Json::object();
  }
  return message;
}

std::string answer_envelope(bool ok, std::string_view compact_json) {
  // The JSON is pasted in unchanged, so the caller must pass complete, valid JSON: true with 7
  // gives {"ok":true,"value":7}. An error text has to arrive already quoted and escaped.
  return ok ? fmt::format("{{\"ok\":true,\"value\":{}}}", compact_json)
            : fmt::format("{{\"ok\":false,\"error\":{}}}", compact_json);
}

bool mailto_attaches(std::string_view url) {
  if (text::ascii_lower(url.substr(0, 7)) != "mailto:")
    return false;
  auto parsed = boost::urls::parse_uri(url);
  // What we cannot read, we do not hand to a mail client.
  if (!parsed)
    return true;
  // params() yields percent-decoded keys, so "mailto:?%41ttach=x" gives "Attach", is lowered to
  // "attach" and counts.
  for (const auto& param : parsed->params()) {
    const std::string key = text::ascii_lower(param.key);
    if (key == "attach" || key == "attachment")
      return true;
  }
  return false;
}

// ---- LoadGate ----

const std::string& LoadGate::committed() {
  // Sixteen random bytes give a token of 32 hex digits. Overwriting the old one is what shuts out
  // late messages from the previous document. The returned reference shows the new value after the
  // next commit, so a caller that needs this one for longer must copy it.
  token_ = encoding::hex_encode(crypto::random_bytes(16));
  in_transit_ = false;
  return token_;
}

// ---- EventRoutes ----

bool EventRoutes::listen(std::uint64_t view, std::string event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  Listeners& listeners = views_[view];
  // The limit is tested before the insert, so a view that is full gets false even for a listener
  // it already holds.
  if (listeners.count >= kMaxListenersPerView)
    return false;
  // count must equal the summed sizes of the view's handler sets, so a repeated registration
  // succeeds without raising it.
  if (listeners.by_event[std::move(event)].insert(handler).second)
    ++listeners.count;
  return true;
}

void EventRoutes::unlisten(std::uint64_t view, std::string_view event, std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  if (it == views_.end())
    return;
  auto handlers = it->second.by_event.find(event);
  // Unknown events and handlers leave here, before the decrement; otherwise count, being unsigned,
  // could wrap below zero and block every later listen.
  if (handlers == it->second.by_event.end() || handlers->second.erase(handler) == 0)
    return;
  --it->second.count;
  // An event with no handlers left must lose its entry, because listening() tests only whether the
  // key exists.
  if (handlers->second.empty())
    it->second.by_event.erase(handlers);
}

void EventRoutes::clear(std::uint64_t view) {
  std::lock_guard lock(mutex_);
  views_.erase(view);
}

bool EventRoutes::listening(std::uint64_t view, std::string_view event) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(view);
  return it != views_.end() && it->second.by_event.contains(event);
}

// ---- Bridge ----

Bridge::Bridge(const AccessAuthority& authority, CommandHandler commands, ViewList views)
    : authority_(authority), commands_(std::move(commands)), views_(std::move(views)) {}

void Bridge::handle(const AppHandle& app, PageView& view, std::string_view uri, BridgeMessage message,
                    Responder responder) {
  const std::string label = view.window_label();
  CallingPage page = classify_origin(uri);
  // One webview per window: the webview carries the window's label.
  AccessDecision decision = authority_.decide(message.command, label, label, page);
  if (!decision.admitted()) {
    responder.reject(std::move(decision.refusal));
    return;
  }
  // From here on the responder belongs to the invoke, and every answer must go through
  // invoke.responder.
  Invoke invoke{std::move(message.command), std::move(message.args), label, std::move(page),
                std::move(decision.grants), std::move(responder)};
  if (invoke.command.starts_with(kFacilityPrefix)) {
    facility(app, view, std::move(invoke));
    return;
  }
  if (!commands_) {
    invoke.responder.reject(not_found_text(invoke.command));
    return;
  }
  commands_(app, std::move(invoke));
}

void Bridge::deliver(std::string_view name, const json::Json& payload, std::optional<std::string_view> target) {
  // The payload is serialised once for all views. The replace handler puts U+FFFD in place of
  // invalid UTF-8, where the default would throw and the event would reach nobody.
  const std::string body = payload.dump(-1, ' ', false, json::Json::error_handler_t::replace);
  for (const auto& view : views_()) {
    if (target && view->window_label() != *target)
      continue;
    // The routes lock is released again before the event is handed over, so a view is never called
    // while it is held.
    if (routes_.listening(view->view_id(), name))
      view->deliver_event(name, body);
  }
}

void Bridge::facility(const AppHandle& app, PageView& view, Invoke invoke) {
  // This views the invoke's own string, so invoke.command must not be moved or changed while key
  // is in use.
  const std::string_view key = invoke.command;
  try {
    if (key.starts_with("plugin:event|")) {
      event_command(view, key.substr(std::string_view("plugin:event|").size()), invoke);
      return;
    }
    if (key == "plugin:opener|open_url") {
      open_url(app, invoke);
      return;
    }
    if (key == "plugin:opener|reveal_item_in_dir") {
      const json::Json& args = object_args(invoke);
      std::vector<std::string> paths;
      // A "paths" array takes precedence; without one, a single "path" is required. All entries
      // are checked before the first reveal, so a bad element means nothing is opened.
      if (auto many = args.find("paths"); many != args.end() && many->is_array()) {
        for (const auto& p : *many) {
          if (!p.is_string())
            bad_argument(key, "paths", "expected a sequence of strings");
          paths.push_back(p.get<std::string>());
        }
      } else {
        paths.push_back(required_text(invoke, args, "path"));
      }
      for (const auto& path : paths)
        app.opener().reveal(path);
      invoke.responder.resolve(nullptr);
      return;
    }
    if (key == "plugin:dialog|open") {
      const json::Json& args = object_args(invoke);
      // The settings may sit under "options" or directly in the arguments. A "directory" or
      // "multiple" that is not a boolean makes value() throw, which rejects the call.
      const json::Json& options = args.contains("options") && args["options"].is_object() ? args["options"] : args;
      const PickKind kind = options.value("directory", false) ? PickKind::Folder : PickKind::File;
      const bool multiple = options.value("multiple", false);
      std::string title = options.contains("title") && options["title"].is_string()
                              ? options["title"].get<std::string>()
                              : std::string(kind == PickKind::Folder ? "Choose a folder" : "Choose a file");
      // The lambda captures nothing and takes its values as parameters, because those are copied
      // into the coroutine's frame. Captures would die with the temporary lambda, and the invoke
      // is gone once this function returns.
      app.spawn(
          [](AppHandle app, PickKind kind, std::string title, bool multiple,
             Responder responder) -> boost::asio::awaitable<void> {
            try {
              auto picked = co_await app.dialogs().pick(kind, std::move(title));
              // No choice answers null. With "multiple" the page still gets an array, though it
              // holds just the one picked path.
              if (!picked)
                responder.resolve(nullptr);
              else if (multiple)
                responder.resolve(json::Json::array({display_path(*picked)}));
              else
                responder.resolve(display_path(*picked));
            } catch (const std::exception& e) {
              // The surrounding catch does not cover the spawned task, so the coroutine must
              // reject its own failures or the page would wait for an answer.
              responder.reject(format_chain(e));
            }
          }(app, kind, std::move(title), multiple, invoke.responder),
          "plugin:dialog|open");
      return;
    }
    invoke.responder.reject(fmt::format("{} is not supported on this platform", key));
  } catch (const std::exception& e) {
    invoke.responder.reject(format_chain(e));
  }
}

void Bridge::event_command(PageView& view, std::string_view command, const Invoke& invoke) {
  const json::Json& args = object_args(invoke);
  if (command == "listen") {
    const std::string event = event_name(invoke, args);
    const std::uint64_t handler = handler_id(invoke, args, "handler");
    if (!routes_.listen(view.view_id(), event, handler))
      throw Error(fmt::format("a page holds at most {} listeners", kMaxListenersPerView));
    // The handler number doubles as the listener's id: the page sends the same number back as
    // "eventId" to unlisten.
    invoke.responder.resolve(handler);
  } else if (command == "unlisten") {
    const std::string event = event_name(invoke, args);
    routes_.unlisten(view.view_id(), event, handler_id(invoke, args, "eventId"));
    invoke.responder.resolve(nullptr);
  } else if (command == "emit") {
    const std::string event = event_name(invoke, args);
    const json::Json payload = args.value("payload", json::Json(nullptr));
    // With no target, each view listening for the event gets it, the sender's own included. A
    // missing payload is sent as null.
    deliver(event, payload);
    invoke.responder.resolve(nullptr);
  } else if (command == "emit_to") {
    const std::string event = event_name(invoke, args);
    const std::string target = target_label(invoke, args);
    deliver(event, args.value("payload", json::Json(nullptr)), target);
    invoke.responder.resolve(nullptr);
  } else {
    invoke.responder.reject(fmt::format("{} is not supported on this platform", invoke.command));
  }
}

void Bridge::open_url(const AppHandle& app, const Invoke& invoke) {
  const json::Json& args = object_args(invoke);
  const std::string url = required_text(invoke, args, "url");
  // An explicit null for "with" counts as no application named.
  const bool with_app = args.contains("with") && !args["with"].is_null();
  OpenerVerdict verdict = authority_.opener_url_allowed(url, with_app, invoke.grants);
  // This test can only turn an approval into a refusal; a URL the authority refused keeps the
  // authority's own text.
  if (verdict.allowed && mailto_attaches(url))
    verdict = {false, fmt::format("Not allowed to open url {}", url)};
  if (!verdict.allowed) {
    invoke.responder.reject(std::move(verdict.refusal));
    return;
  }
  app.opener().open_url(url);
  invoke.responder.resolve(nullptr);
}

}  // namespace vellumtide::tray::shell
