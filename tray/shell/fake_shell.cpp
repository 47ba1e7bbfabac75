/*
 * Records what the app asks of the shell and plays back results that a test has scripted, so
 * behaviour can be checked without a display. The platform hands out the window, icon, dialog,
 * opener and link fakes, each of which guards its own state with its own mutex and returns copies
 * to the test. App callbacks run on the caller's thread after the lock is released, so they may
 * call back into the same fake. Dialog answers and failures have to be queued before the app
 * action that consumes them.
 */
#include "tray/shell/fake_shell.hpp"

#include <algorithm>

#include "core/base/crypto.hpp"
#include "core/base/error.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::shell::fake {

namespace {

// Only the `rgba` bytes enter the hash, so images that differ in anything else hash alike.
std::string image_hash(const IconImage& image) {
  return crypto::sha256_hex(
      std::string_view(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()));
}

}  // namespace

// ---- FakeWindow ----

FakeWindow::FakeWindow(std::string label, std::string url) : label_(std::move(label)), url_(std::move(url)) {}

// `op` is the bare name matched against scripted failures, while `call` may carry arguments, as in
// "navigate <url>". A failing call is not recorded, and callers change their state only after this
// returns, so a failed `show` leaves the window as it was.
void FakeWindow::note(std::string call, std::string_view op) {
  // Called with the mutex held.
  if (auto it = std::find(failing_.begin(), failing_.end(), op); it != failing_.end()) {
    // Each entry is used up by one failure: after a single `fail_next("show")` the first `show`
    // throws and the second succeeds.
    failing_.erase(it);
    throw Error(fmt::format("window {}: {} failed", label_, op));
  }
  calls_.push_back(std::move(call));
}

void FakeWindow::show() {
  std::lock_guard lock(mutex_);
  note("show", "show");
  visible_ = true;
}

void FakeWindow::hide() {
  std::lock_guard lock(mutex_);
  note("hide", "hide");
  visible_ = false;
}

void FakeWindow::set_focus() {
  std::lock_guard lock(mutex_);
  note("focus", "focus");
}

void FakeWindow::maximize() {
  std::lock_guard lock(mutex_);
  note("maximize", "maximize");
}

bool FakeWindow::is_visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}

std::string FakeWindow::url() const {
  std::lock_guard lock(mutex_);
  // A window created without a URL throws here until `navigate` gives it one.
  if (url_.empty())
    throw Error(fmt::format("window {} has no URL", label_));
  return url_;
}

void FakeWindow::navigate(std::string url) {
  std::lock_guard lock(mutex_);
  // The log entry copies the URL before the next line moves it away.
  note("navigate " + url, "navigate");
  url_ = std::move(url);
}

void FakeWindow::eval(std::string script) {
  std::lock_guard lock(mutex_);
  note("eval " + script, "eval");
}

void FakeWindow::on_close_requested(std::function<void(CloseRequest&)> listener) {
  std::lock_guard lock(mutex_);
  close_listeners_.push_back(std::move(listener));
}

bool FakeWindow::request_close() {
  std::vector<std::function<void(CloseRequest&)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // The listeners are copied so that they run unlocked; one that calls `hide` would otherwise
    // deadlock on this non-recursive mutex.
    listeners = close_listeners_;
  }
  CloseRequest request;
  // All listeners see the same request, and the later ones still run after one has prevented the
  // close.
  for (auto& listener : listeners)
    listener(request);
  if (!request.prevented()) {
    std::lock_guard lock(mutex_);
    // An accepted close only hides the window: it adds nothing to `calls()`, and the window stays
    // registered and usable.
    visible_ = false;
  }
  return !request.prevented();
}

std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// The name must match the one passed to `note`, so `set_focus` fails on "focus". A name that never
// matches simply stays in the list.
void FakeWindow::fail_next(std::string op) {
  std::lock_guard lock(mutex_);
  failing_.push_back(std::move(op));
}

// ---- FakeTrayIcon ----

FakeTrayIcon::FakeTrayIcon(TrayIconSpec spec) : id_(std::move(spec.id)), handler_(std::move(spec.on_menu_event)) {
  model_.menu = std::move(spec.menu);
  // The hash has to be taken before the image is moved into `image_` below.
  model_.image_sha256 = image_hash(spec.image);
  model_.is_template = spec.is_template;
  image_ = std::move(spec.image);
}

void FakeTrayIcon::set_menu(Menu menu) {
  std::lock_guard lock(mutex_);
  model_.menu = std::move(menu);
}

void FakeTrayIcon::set_icon(IconImage image) {
  std::lock_guard lock(mutex_);
  model_.image_sha256 = image_hash(image);
  image_ = std::move(image);
}

void FakeTrayIcon::set_icon_as_template(bool is_template) {
  std::lock_guard lock(mutex_);
  model_.is_template = is_template;
}

void FakeTrayIcon::set_title(std::optional<std::string> title) {
  std::lock_guard lock(mutex_);
  model_.title = std::move(title);
}

TrayModel FakeTrayIcon::model() const {
  std::lock_guard lock(mutex_);
  return model_;
}

IconImage FakeTrayIcon::image() const {
  std::lock_guard lock(mutex_);
  return image_;
}

// Only enabled `MenuItem` entries directly in the menu count. Several entries with the same id
// still cause one handler call, and a match returns true even when no handler was given.
bool FakeTrayIcon::activate(const AppHandle& app, std::string_view item_id) {
  bool found = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : model_.menu) {
      const auto* item = std::get_if<MenuItem>(&entry);
      if (item != nullptr && item->id == item_id && item->enabled)
        found = true;
    }
  }
  // The handler runs after the lock is released because it may well change this icon's menu or
  // title.
  if (found && handler_)
    handler_(app, item_id);
  return found;
}

// ---- FakeDialogs ----

FakeDialogs::FakeDialogs(std::shared_ptr<AppState> state) : state_(std::move(state)) {}

boost::asio::awaitable<std::optional<std::filesystem::path>> FakeDialogs::pick(PickKind kind, std::string title) {
  // The outer optional tells whether an answer was scripted, the inner one whether a path was
  // chosen. `push_pick(std::nullopt)` therefore plays a cancelled dialog, while an empty queue
  // throws.
  std::optional<std::optional<std::filesystem::path>> answer;
  {
    // The lock ends with this block, so it is not held across the `co_await` below, where the
    // coroutine may suspend.
    std::lock_guard lock(mutex_);
    shown_.push_back(fmt::format("pick {} {}", kind == PickKind::Folder ? "folder" : "file", title));
    if (!picks_.empty()) {
      answer = std::move(picks_.front());
      picks_.pop_front();
    }
  }
  if (!answer)
    throw Error("folder picker closed unexpectedly");
  // Only a chosen folder is recorded as an import root; files, cancelled picks and a null state
  // skip this step.
  if (*answer && kind == PickKind::Folder && state_)
    co_await state_->record_import_root(**answer);
  co_return std::move(*answer);
}

boost::asio::awaitable<bool> FakeDialogs::message(std::string title, std::string text, std::string ok_label,
                                                  std::string cancel_label) {
  (void)ok_label;
  (void)cancel_label;
  // Nothing in this body suspends, so one lock can cover all of it, unlike in `pick`.
  std::lock_guard lock(mutex_);
  shown_.push_back(fmt::format("message {}: {}", title, text));
  if (messages_.empty())
    co_return false;
  const bool apply = messages_.front();
  messages_.pop_front();
  co_return apply;
}

void FakeDialogs::push_pick(std::optional<std::filesystem::path> answer) {
  std::lock_guard lock(mutex_);
  picks_.push_back(std::move(answer));
}

void FakeDialogs::push_message(bool apply) {
  std::lock_guard lock(mutex_);
  messages_.push_back(apply);
}

std::vector<std::string> FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// ---- FakeOpener ----

void FakeOpener::note(std::string entry) {
  // The failure flag stays in force until `fail_all(false)`, and refused requests leave no entry
  // in `opened()`.
  std::lock_guard lock(mutex_);
  if (fail_)
    throw Error(fmt::format("spawning xdg-open: no such program"));
  opened_.push_back(std::move(entry));
}

void FakeOpener::open_url(const std::string& url) { note("url " + url); }
void FakeOpener::open_path(const std::filesystem::path& path) { note("path " + path.string()); }
void FakeOpener::reveal(const std::filesystem::path& path) { note("reveal " + path.string()); }

std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeOpener::fail_all(bool fail) {
  std::lock_guard lock(mutex_);
  fail_ = fail;
}

// ---- FakeDeepLinks ----

FakeDeepLinks::FakeDeepLinks(std::optional<std::vector<std::string>> launch) : launch_(std::move(launch)) {}

// Returns the launch links on every call; `deliver` does not alter them.
std::optional<std::vector<std::string>> FakeDeepLinks::current() {
  std::lock_guard lock(mutex_);
  return launch_;
}

void FakeDeepLinks::on_open_url(std::function<void(std::vector<std::string>)> listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void FakeDeepLinks::deliver(std::vector<std::string> urls) {
  std::vector<std::function<void(std::vector<std::string>)>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Listeners added during delivery miss this batch, and links delivered before anyone listens
    // are not kept.
    listeners = listeners_;
  }
  for (auto& listener : listeners)
    listener(urls);
}

// ---- FakePlatform ----

FakePlatform::FakePlatform(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state)
    : executor_(std::move(executor)), dialogs_(std::move(state)) {}

std::shared_ptr<FakeWindow> FakePlatform::add_window(std::string label, std::string url) {
  // The label is copied here because it is moved into the map key below.
  auto window = std::make_shared<FakeWindow>(label, std::move(url));
  std::lock_guard lock(mutex_);
  // Reusing a label replaces the map entry, though holders of the earlier window keep it alive.
  windows_[std::move(label)] = window;
  return window;
}

void FakePlatform::set_deep_links(std::shared_ptr<DeepLinks> links) {
  std::lock_guard lock(mutex_);
  deep_links_ = std::move(links);
}

void FakePlatform::set_resource_dir(std::filesystem::path dir) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(dir);
}

std::shared_ptr<Window> FakePlatform::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<TrayIcon> FakePlatform::tray_new(TrayIconSpec spec) {
  auto icon = std::make_shared<FakeTrayIcon>(std::move(spec));
  std::lock_guard lock(mutex_);
  trays_[icon->id()] = icon;
  return icon;
}

std::shared_ptr<TrayIcon> FakePlatform::tray_by_id(std::string_view id) { return fake_tray(id); }

std::shared_ptr<FakeTrayIcon> FakePlatform::fake_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = trays_.find(id);
  return it == trays_.end() ? nullptr : it->second;
}

// The pointer is borrowed: it is null when no links were set and valid only while `deep_links_` or
// another owner keeps the object.
DeepLinks* FakePlatform::deep_links() {
  std::lock_guard lock(mutex_);
  return deep_links_.get();
}

void FakePlatform::emit(std::string_view name, const json::Json& payload) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(name), payload});
}

// Only records the code and returns, so the test carries on, whereas `restart` leaves by throwing.
void FakePlatform::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}

void FakePlatform::restart() {
  {
    std::lock_guard lock(mutex_);
    ++restarts_;
  }
  // This type does not derive from `std::exception`, so a handler for that class lets it through
  // to the test.
  throw RestartRequested{};
}

std::filesystem::path FakePlatform::resource_dir() const {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

std::vector<EmittedEvent> FakePlatform::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<int> FakePlatform::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

int FakePlatform::restarts() const {
  std::lock_guard lock(mutex_);
  return restarts_;
}

// `platform` is declared before `handle`, so it already exists when the handle is built from it.
FakeApp::FakeApp(boost::asio::any_io_executor executor, std::shared_ptr<AppState> state)
    : platform(std::make_shared<FakePlatform>(executor, state)), handle(platform, state) {}

}  // namespace vellumtide::tray::shell::fake
