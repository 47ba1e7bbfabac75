// vellumtide-tray: the desktop app. Start-up sets up the process (token
// store, log, panic hook, open-file limit, the "starting" status record,
// PATH for Node tools), then hands the main thread to the shell, whose set-up
// hook shows the window and the icon and spawns the loops. A panic during
// start-up ends the process with status 101.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/base/build_settings.hpp"
#include "core/base/error.hpp"
#include "core/base/fd_limit.hpp"
#include "core/base/logging.hpp"
#include "core/base/panic_log.hpp"
#include "core/base/text.hpp"
#include "core/node/macos_env.hpp"
#include "core/platform/dirs.hpp"
#include "core/state/auth.hpp"
#include "core/state/daemon_status.hpp"
#include "core/state/settings.hpp"
#include "core/state/state_dir.hpp"
#include "tray/context/context_thread.hpp"
#include "tray/context/inner.hpp"
#include "tray/setup.hpp"
#include "tray/shell/shell.hpp"
#include "tray/shell/test_hooks.hpp"
#include "tray/state.hpp"
#include "tray/state_ops.hpp"

namespace vellumtide::tray {
namespace {

constexpr int kPanicExitCode = 101;
constexpr const char* kDefaultLevels = "info,vellumtide_sync_core=info,vellumtide_tray=info";

// What a test build lets the environment change; a release build reads none
// of these variables.
struct TestHooks {
  std::optional<std::string> product_site;
  std::string fail;  // "context", "build" or "setup": a start-up step that fails
  bool control = false;  // the control channel on standard input and output

  static TestHooks from_environment() {
    TestHooks hooks;
#if VELLUMTIDE_TRAY_TEST_HOOKS
    if (const char* site = std::getenv("VELLUMTIDE_TRAY_TEST_PRODUCT_SITE"); site != nullptr && *site != '\0')
      hooks.product_site = site;
    if (const char* fail = std::getenv("VELLUMTIDE_TRAY_TEST_FAIL"); fail != nullptr)
      hooks.fail = fail;
    hooks.control = std::getenv("VELLUMTIDE_TRAY_TEST_CONTROL") != nullptr;
#endif
    return hooks;
  }
};

#if VELLUMTIDE_TRAY_TEST_HOOKS
// A test build's control channel (VELLUMTIDE_TRAY_TEST_CONTROL set): lines on
// standard input ask, lines starting "@@ " on standard output answer.
//   "window"           -> "@@ window visible=<0|1>"
//   "tray"             -> "@@ tray <the icon's model as JSON>"
//   "close"            -> "@@ closed <error or empty>", as the window manager asks
//   "snapshot <png>"   -> "@@ snapshot <error or empty>"
// and every finished page load -> "@@ loaded <label> <uri>".
class TestControl {
 public:
  static void say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string text = "@@ " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

  // Called by the set-up hook; the reader starts once there is an app.
  static void start(const shell::AppHandle& app) {
    std::thread([weak = shell::WeakAppHandle(app)] { serve(weak); }).detach();
  }

  static void watch_loads() {
    shell::test_hooks::on_load_finished(
        [](const std::string& label, const std::string& uri) { say(fmt::format("loaded {} {}", label, uri)); });
  }

 private:
  static json::Json model_json(const shell::TrayModel& model) {
    json::Json menu = json::Json::array();
    for (const shell::MenuEntry& entry : model.menu) {
      if (const auto* item = std::get_if<shell::MenuItem>(&entry))
        menu.push_back({{"id", item->id}, {"text", item->text}, {"enabled", item->enabled}});
      else
        menu.push_back("separator");
    }
    return {{"menu", menu},
            {"image", model.image_sha256},
            {"template", model.is_template},
            {"title", model.title ? json::Json(*model.title) : json::Json(nullptr)}};
  }

  static void serve(shell::WeakAppHandle weak) {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::optional<shell::AppHandle> app = weak.lock();
      if (!app)
        return;
      if (line == "window") {
        std::shared_ptr<shell::Window> window = app->get_window(kMainWindow);
        say(fmt::format("window visible={}", window && window->is_visible() ? 1 : 0));
      } else if (line == "tray") {
        std::shared_ptr<shell::TrayIcon> icon = app->tray_by_id("main");
        say("tray " + (icon ? model_json(icon->model()).dump() : std::string("null")));
      } else if (line == "close") {
        shell::test_hooks::request_close(std::string(kMainWindow), [](std::string error) { say("closed " + error); });
      } else if (line.starts_with("snapshot ")) {
        shell::test_hooks::snapshot_png(std::string(kMainWindow), line.substr(9),
                                        [](std::string error) { say("snapshot " + error); });
      }
    }
  }
};
#endif

// The command line's variable; anything that does not parse is the default,
// without a word (nothing is logged before the logger exists).
std::string log_levels() {
  const char* levels = std::getenv(logging::kLevelVariable);
  if (levels == nullptr || !logging::is_valid_level_list(levels))
    return kDefaultLevels;
  return levels;
}

bool colours_wanted() {
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

// The daily file when the log folder exists or can be made; none, silently,
// when it cannot. A folder that exists but takes no file is a panic.
spdlog::sink_ptr log_file_sink() {
  std::optional<std::filesystem::path> folder = platform::log_dir();
  if (!folder)
    return nullptr;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  if (!std::filesystem::is_directory(*folder, ec))
    return nullptr;
  try {
    return std::make_shared<logging::UtcDailyFileSink>(logging::UtcDailyFileSink::Options{.folder = *folder});
  } catch (const std::exception& e) {
    panic_log::panic(fmt::format("creating the daily log file: {}", format_chain(e)));
  }
}

void set_up_process() {
  auth::select_store(auth::Store::Tray);  // an earlier selection stays
  const std::string levels = log_levels();
  spdlog::sink_ptr file = log_file_sink();
  logging::init({.console = true,
                 .console_colours = colours_wanted(),
                 .console_colours_always = true,
                 .targets = true,
                 .file_sink = std::move(file),
                 .levels = levels});
  panic_log::install("tray");
  try {
    fd_limit::raise_open_file_limit();
  } catch (const std::exception&) {
    // The current limit stays; the call logged what it could.
  }
  std::optional<std::string> folder;
  if (std::optional<std::filesystem::path> settings_folder = settings::load_sync_folder())
    folder = text::from_utf8_lossy(settings_folder->string());
  daemon_status::write_starting(folder);
  macos_env::ensure_path_for_tooling();
  logging::get("vellumtide_tray")
      ->info("vellumtide-tray build: {} (convex={}, state={})", build_settings::kBuildVariant,
             build_settings::kDefaultDeploymentUrl, auth::kStateDirName);
}

// Until the page's commands are registered, every call is one the app does
// not know.
void unknown_command(const shell::AppHandle&, shell::Invoke call) {
  call.responder.reject(shell::not_found_text(call.command));
}

[[noreturn]] void run(const TestHooks& hooks) {
  const std::string product_site = hooks.product_site.value_or(std::string(build_settings::kProductSiteUrl));
  AppStateOptions state_options;
  state_options.updater.product_site = product_site;
  auto state = std::make_shared<AppState>(state_options);
  const std::shared_ptr<const StateOps> ops = state_ops();

  SetupOptions setup_options{.ops = ops, .product_site = product_site};
  shell::AppSetup setup{
      .deep_links = nullptr,
      .navigation_plugins = {},
      .state = state,
      .commands = unknown_command,
      .setup =
          [setup_options, hooks](const shell::AppHandle& app) {
            if (hooks.fail == "setup")
              throw Error("the set-up failed as the test asked");
            run_setup(app, setup_options);
#if VELLUMTIDE_TRAY_TEST_HOOKS
            if (hooks.control)
              TestControl::start(app);
#endif
          },
  };

  AppContext context = main::run_context_builder([fail = hooks.fail] {
    if (fail == "context")
      throw Error("the context builder failed as the test asked");
    return main::inner(splash_asset_table());
  });
#if VELLUMTIDE_TRAY_TEST_HOOKS
  if (hooks.control)
    TestControl::watch_loads();
#endif
  try {
    if (hooks.fail == "build")
      throw Error("the shell failed as the test asked");
    shell::run_gtk_app(std::move(context), std::move(setup), make_run_callback({.ops = ops}));
  } catch (const panic_log::Panic&) {
    throw;
  } catch (const std::exception& e) {
    panic_log::panic(fmt::format("error building Vellumtide tray: {}", format_chain(e)));
  }
}

}  // namespace
}  // namespace vellumtide::tray

int main() {
  using namespace vellumtide;
  try {
    tray::set_up_process();
    tray::run(tray::TestHooks::from_environment());
  } catch (const panic_log::Panic&) {
    // The hook has reported it (on standard output and in the file).
  } catch (const std::exception& e) {
    try {
      panic_log::panic(format_chain(e));  // the report
    } catch (const panic_log::Panic&) {
    }
  }
  logging::drain_file_sink(std::chrono::seconds(1));
  std::_Exit(tray::kPanicExitCode);
}
