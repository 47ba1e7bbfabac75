/*
 * Turns a link into a page navigation or a finished sign-in. `handle_deep_link_url` parses and
 * then logs or spawns a coroutine. An open link navigates at once if the editor is showing;
 * otherwise its path is queued in AppState and `wait_for_editor` polls for the page. An auth
 * callback is matched by its state token against the pending hand-off there: a fresh match is
 * redeemed natively, anything else is relayed to the page as an event. The coroutines take the app
 * handle and settings by value because they outlive the call that spawns them.
 */
#include "tray/deep_links.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "core/base/error.hpp"
#include "core/base/logging.hpp"
#include "core/base/shown.hpp"
#include "core/base/text.hpp"
#include "core/runtime/sleep.hpp"
#include "tray/commands/command_ops.hpp"
#include "tray/commands/origins.hpp"
#include "tray/commands/sign_in.hpp"
#include "tray/setup.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::deep_links {
namespace {

namespace asio = boost::asio;

auto link_log() { return logging::get("vellumtide_tray::deep_link"); }

IgnoredLink debug_line(std::string line) { return {false, std::move(line)}; }
IgnoredLink warning_line(std::string line) { return {true, std::move(line)}; }

// The link up to its query: what a log line may show of an auth callback.
std::string_view without_query(std::string_view link) { return link.substr(0, link.find('?')); }

// The next code point of valid UTF-8 at `i`, advancing `i`.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // Goes through unsigned char so that bytes from 0x80 up do not turn negative in the comparisons
  // and shifts below.
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the view.
  if (i + length > text.size())
    length = 1;
  char32_t cp = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  // Each continuation byte adds six bits: E2 80 A8 starts as 0x2, becomes 0x80, then 0x2028, the
  // line separator.
  for (std::size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  i += length;
  return cp;
}

bool is_refused_character(char32_t cp) {
  if (cp <= 0x20 || (cp >= 0x7F && cp <= 0x9F))
    return true;  // controls and the plain space (U+0085 among the controls)
  switch (cp) {
    case 0x00A0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of typographic spaces from U+2000 to U+200A; the cases above are the separators
      // and spaces outside it.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Errors of a step whose failure the link's outcome does not depend on.
template <class Step>
void ignoring_failure(Step&& step) {
  try {
    step();
  } catch (const std::exception&) {
  }
}

void show_main_window(const shell::AppHandle& app, const Settings& settings) {
  if (settings.services.show_main_window)
    ignoring_failure([&] { settings.services.show_main_window(app); });
}

}  // namespace

asio::awaitable<void> wait_for_editor(shell::AppHandle app, Settings settings) {
  for (int attempt = 0; attempt < settings.timings.editor_wait_attempts; ++attempt) {
    // Sleeps before looking, since `open_editor_path` has just found the editor not loaded. With
    // the default timings the task gives up after 30 × 500 ms, 15 seconds.
    co_await runtime::sleep_for(settings.timings.editor_wait_interval);
    if (!editor_loaded(app, settings.editor_origin))
      continue;
    // Empty when `load_editor` took the path first. Taking it removes it from the queue, so the
    // page is not navigated twice; the task ends either way.
    if (auto path = co_await app.state()->take_pending_open_path()) {
      link_log()->info("deep-link: splash had already handed off; navigating to {}", *path);
      navigate_main(app, settings.editor_origin, *path);
    }
    co_return;
  }
  // The path stays queued for the next `load_editor`.
}

namespace {

// The verifier of the pending hand-off when `state` is its state and it is
// young enough; a matching hand-off is used up either way.
asio::awaitable<std::optional<std::string>> take_matching_handoff(AppState& state, std::string_view link_state) {
  // The lock is held from the comparison to the reset, so two callbacks with the same state cannot
  // both get the verifier.
  auto inner = co_await state.inner.lock();
  auto& pending = inner->pending_handoff;
  // A callback with another state leaves the pending hand-off alone, so a stray link does not use
  // up the sign-in still under way.
  if (!pending || pending->state != link_state)
    co_return std::nullopt;
  std::optional<std::string> verifier;
  // A hand-off that is too old yields no verifier but is still cleared below.
  // `complete_auth_callback` then treats the link like one the app did not start and relays the
  // ticket.
  if (commands::handoff_is_fresh(*pending, state.clock()))
    verifier = std::move(pending->verifier);
  pending.reset();
  co_return verifier;
}

}  // namespace

Settings app_settings() {
  Settings settings;
  settings.editor_origin = origins::editor_origin();
  settings.services.show_main_window = commands::show_main_window_inner;
  // The lambda captures nothing, so its coroutine does not depend on the function object staying
  // alive. `app` is a reference, which holds because `complete_auth_callback` awaits the result
  // with its own handle in its frame.
  settings.services.redeem_ticket = [](const shell::AppHandle& app, std::string ticket,
                                       std::string verifier) -> asio::awaitable<void> {
    co_await commands::redeem_ticket_and_finish(app, app.state(), std::move(ticket), std::move(verifier));
  };
  settings.services.rebuild_menu = commands::rebuild_menu_quietly;
  return settings;
}

json::Json to_json(const OauthTicketRelay& relay) { return {{"ticket", relay.ticket}, {"state", relay.state}}; }

ParsedLink parse_deep_link(std::string_view link) {
  if (link.size() > kMaxLinkBytes)
    return warning_line(fmt::format("deep-link: ignoring a link of {} bytes (more than 8 KiB)", link.size()));
  auto parsed = boost::urls::parse_uri(link);
  if (!parsed)
    return debug_line(fmt::format("deep-link: ignoring unparsable link {}", text::shown(without_query(link))));
  const std::string scheme = text::ascii_lower(parsed->scheme());
  if (scheme != kScheme)
    return debug_line(fmt::format("deep-link: ignoring unexpected scheme {}", text::shown(scheme)));
  // "vellumtide:open" has no authority, so its host counts as empty and the link is ignored.
  const std::string_view host = parsed->has_authority() ? std::string_view(parsed->encoded_host()) : "";
  if (host != "open" && host != "auth-callback") {
    const std::string shown_host = parsed->has_authority() ? text::shown(host) : "(no host)";
    return debug_line(fmt::format("deep-link: ignoring unexpected host {}", shown_host));
  }

  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  std::optional<std::string> path, ticket, state;
  // "open?path=%2Fa&path=%2Fb" gives "/a": once a path is set, a second one falls through the
  // chain. A repeated ticket or state overwrites the earlier value instead.
  for (const auto& param : parsed->params(form)) {
    if (param.key == "path" && !path)
      path = text::from_utf8_lossy(param.value);
    else if (param.key == "ticket")
      ticket = text::from_utf8_lossy(param.value);
    else if (param.key == "state")
      state = text::from_utf8_lossy(param.value);
  }
  if (host == "open") {
    if (!path)
      return warning_line(fmt::format("deep-link: open link without a path: {}", text::shown(link)));
    return OpenLink{std::move(*path)};
  }
  if (!ticket || !state)
    return warning_line(fmt::format("deep-link: missing ticket/state in {}", text::shown(without_query(link))));
  return AuthCallbackLink{std::move(*ticket), std::move(*state)};
}

bool is_acceptable_open_path(std::string_view path) {
  if (path.empty() || path.front() != '/')
    return false;
  if (path.size() > 1 && path[1] == '/')
    return false;  // "//host/…" would leave the editor's origin
  if (text::contains(path, "\\") || text::contains(path, "://"))
    return false;
  // `next_code_point` advances `i`. It expects valid UTF-8, which the lossy conversion in
  // `parse_deep_link` provides.
  for (std::size_t i = 0; i < path.size();)
    if (is_refused_character(next_code_point(path, i)))
      return false;
  return true;
}

void handle_deep_link_url(const shell::AppHandle& app, const Settings& settings, std::string_view link) {
  ParsedLink parsed = parse_deep_link(link);
  if (auto* ignored = std::get_if<IgnoredLink>(&parsed)) {
    if (ignored->warning)
      link_log()->warn("{}", ignored->log_line);
    else
      link_log()->debug("{}", ignored->log_line);
    return;
  }
  if (auto* open = std::get_if<OpenLink>(&parsed)) {
    // The path is moved out of `parsed` into the coroutine, so nothing in the task points back
    // into this call or into `link`.
    app.spawn(open_editor_path(app, settings, std::move(open->path)), "deep-link: opening a path");
    return;
  }
  auto& callback = std::get<AuthCallbackLink>(parsed);
  app.spawn(complete_auth_callback(app, settings, std::move(callback.ticket), std::move(callback.state)),
            "deep-link: auth callback");
}

asio::awaitable<void> open_editor_path(shell::AppHandle app, Settings settings, std::string path) {
  if (!is_acceptable_open_path(path)) {
    link_log()->warn("deep-link: refusing open path {:?}", path);
    co_return;
  }
  // Comes after validation, so a refused path does not bring the window up, but before the load
  // check, so the user sees the splash while the editor is loading.
  show_main_window(app, settings);
  if (editor_loaded(app, settings.editor_origin)) {
    link_log()->info("deep-link: navigating the editor to {}", path);
    navigate_main(app, settings.editor_origin, path);
    co_return;
  }
  link_log()->info("deep-link: editor not loaded yet; {} will open after the splash", path);
  // The path is queued before the wait task starts; otherwise the task could find the editor
  // loaded and nothing to take, and end.
  co_await app.state()->set_pending_open_path(path);
  app.spawn(wait_for_editor(app, settings), "deep-link: waiting for the editor");
}

std::string navigation_script(std::string_view target) {
  // ASCII only, so no line or paragraph separator can end the literal, and
  // "<" escaped too: the literal reads the same wherever it is pasted.
  std::string literal = json::Json(std::string(target)).dump(-1, ' ', true, json::Json::error_handler_t::replace);
  std::string escaped;
  escaped.reserve(literal.size());
  for (char c : literal) {
    if (c == '<')
      escaped += "\\u003c";
    else
      escaped += c;
  }
  return "window.location.assign(" + escaped + ")";
}

void navigate_main(const shell::AppHandle& app, std::string_view editor_origin, std::string_view path) {
  auto window = app.get_window("main");
  if (!window)
    return;
  const std::string target = std::string(editor_origin) + std::string(path);
  try {
    window->eval(navigation_script(target));
  } catch (const std::exception& e) {
    link_log()->warn("deep-link: could not navigate to {}: {}", target, format_chain(e));
  }
}

bool editor_loaded(const shell::AppHandle& app, std::string_view editor_origin) {
  auto window = app.get_window("main");
  if (!window)
    return false;
  try {
    return window->url().starts_with(editor_origin);
  } catch (const std::exception&) {
    return false;  // no URL yet
  }
}

asio::awaitable<void> complete_auth_callback(shell::AppHandle app, Settings settings, std::string ticket,
                                             std::string state) {
  show_main_window(app, settings);
  // Decides who redeems the ticket: with a verifier the app does, without one the page does.
  auto verifier = co_await take_matching_handoff(*app.state(), state);
  if (!verifier) {
    link_log()->info("deep-link: relaying oauth ticket to webview");
    app.emit("oauth-ticket", to_json(OauthTicketRelay{std::move(ticket), std::move(state)}));
    co_return;
  }
  std::optional<std::string> failure;
  try {
    // Thrown inside the try so that an unset service takes the same path as a failed redemption: a
    // warning and "auth-handoff-failed".
    if (!settings.services.redeem_ticket)
      throw Error("no ticket redemption configured");
    co_await settings.services.redeem_ticket(app, std::move(ticket), std::move(*verifier));
  } catch (const std::exception& e) {
    failure = format_chain(e);
  }
  if (failure) {
    link_log()->warn("deep-link: native browser auth failed: {}", *failure);
    app.emit("auth-handoff-failed", json::Json(*failure));
    co_return;
  }
  link_log()->info("deep-link: native browser auth complete");
  if (settings.services.rebuild_menu) {
    try {
      co_await settings.services.rebuild_menu(app);
    } catch (const std::exception&) {
      // The sign-in stands; the next rebuild catches the menu up.
    }
  }
  // Sent after the menu rebuild has finished or failed, so a failed rebuild does not keep the page
  // from learning of the sign-in.
  app.emit("auth-changed", nullptr);
}

}  // namespace vellumtide::tray::deep_links
