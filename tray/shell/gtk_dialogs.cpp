#include "tray/shell/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <deque>
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/error.hpp"
#include "core/base/fs_util.hpp"
#include "core/base/json.hpp"
#include "core/runtime/channel.hpp"
#include "tray/shell/main_thread.hpp"
#include "tray/state.hpp"

namespace vellumtide::tray::shell {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

enum class Kind { Folder, File, Message };

// A picker's path (none: cancelled) or a message's choice.
using Answer = std::variant<std::optional<fs::path>, bool>;
using OneShot = runtime::Channel<Answer>;

// The asking task's end of the one-shot: sends at most once, and closes it
// when dropped unsent, which the task reads as a lost answer.
class Reply {
 public:
  explicit Reply(std::shared_ptr<OneShot> channel) : channel_(std::move(channel)) {}
  ~Reply() {
    if (!sent_)
      channel_->close();
  }
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  void send(Answer answer) {
    if (std::exchange(sent_, true))
      return;
    // Room for one: never blocks, and a task that stopped waiting just
    // leaves the answer unread.
    channel_->try_send(boost::system::error_code{}, std::move(answer));
  }

 private:
  std::shared_ptr<OneShot> channel_;
  bool sent_ = false;
};

struct Request {
  Kind kind = Kind::Message;
  std::string title;
  std::string text;
  std::string ok_label;
  std::string cancel_label;
  std::shared_ptr<Reply> reply;
};

// Runs `task` on a later turn of the main loop, never inside the callback
// at hand.
void defer_on_main(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Main thread. Called once with the answer (none: lost); dropped uncalled,
// as when a dialog goes without answering, it answers "lost" from a fresh
// turn of the loop rather than from inside the dialog's teardown.
class Done {
 public:
  explicit Done(std::function<void(std::optional<Answer>)> finish) : finish_(std::move(finish)) {}
  ~Done() {
    if (finish_)
      defer_on_main([finish = std::move(finish_)] { finish(std::nullopt); });
  }
  Done(const Done&) = delete;
  Done& operator=(const Done&) = delete;
  void operator()(std::optional<Answer> answer) {
    if (auto finish = std::exchange(finish_, nullptr))
      finish(std::move(answer));
  }

 private:
  std::function<void(std::optional<Answer>)> finish_;
};

void delete_done(gpointer data, GClosure*) { delete static_cast<Done*>(data); }

void show_picker(const Request& request, std::unique_ptr<Done> done) {
  const GtkFileChooserAction action =
      request.kind == Kind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(request.title.c_str(), nullptr, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), FALSE);
  g_signal_connect_data(
      chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
        std::optional<Answer> answer;
        if (response == GTK_RESPONSE_ACCEPT) {
          // None for a pick outside the local file system: not an answer
          // this app can use.
          if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); file != nullptr) {
            answer = Answer(std::optional<fs::path>(fs::path(file)));
            g_free(file);
          }
        } else {
          answer = Answer(std::optional<fs::path>());
        }
        (*static_cast<Done*>(data))(std::move(answer));
        gtk_native_dialog_destroy(dialog);
        // Our reference goes once the signal is over.
        g_idle_add(
            +[](gpointer object) -> gboolean {
              g_object_unref(object);
              return G_SOURCE_REMOVE;
            },
            dialog);
      }),
      done.release(), delete_done, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void show_message(const Request& request, std::unique_ptr<Done> done) {
  // No parent: the app may have no window open. Plain text, never markup.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags{}, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                             request.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", request.text.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), request.ok_label.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // Escape and the window's close button answer GTK_RESPONSE_DELETE_EVENT:
  // not the ok button.
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer data) {
        (*static_cast<Done*>(data))(Answer(response == GTK_RESPONSE_ACCEPT));
        gtk_widget_destroy(GTK_WIDGET(shown));
      }),
      done.release(), delete_done, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

#if VELLUMTIDE_TRAY_TEST_HOOKS
// The first entry of the answers file, which keeps the rest.
std::optional<Answer> scripted_answer(const fs::path& file, Kind kind) {
  const char* wanted = kind == Kind::Message ? "message" : "picker";
  try {
    json::Json answers = json::parse_strict(fs_util::read_file(file, std::size_t{64} << 10));
    if (!answers.is_array() || answers.empty()) {
      spdlog::warn("scripted dialog answers: none left for a {}", wanted);
      return std::nullopt;
    }
    json::Json first = answers.front();
    answers.erase(answers.begin());
    atomic_file::write_file_atomic(file, answers.dump(), {.sync_directory = false});
    if (kind == Kind::Message && first.is_boolean())
      return Answer(first.get<bool>());
    if (kind != Kind::Message && first.is_null())
      return Answer(std::optional<fs::path>());
    if (kind != Kind::Message && first.is_string())
      return Answer(std::optional<fs::path>(fs::path(first.get<std::string>())));
    spdlog::warn("scripted dialog answer {} is not one for a {}", first.dump(), wanted);
  } catch (...) {
    spdlog::warn("scripted dialog answers: {}", format_chain(std::current_exception()));
  }
  return std::nullopt;
}
#endif

}  // namespace

// The dialogs waiting to be shown, and whether one is open: main thread only.
struct GtkDialogs::Queue : std::enable_shared_from_this<Queue> {
  std::optional<fs::path> answers_file;
  std::deque<Request> pending;
  bool showing = false;

  // Puts the request in the queue and waits for its answer; none when it
  // was lost. Cancelling the task ends the wait (operation_aborted); the
  // dialog stays until answered.
  static asio::awaitable<std::optional<Answer>> ask(std::shared_ptr<Queue> queue, Request request) {
    auto channel = std::make_shared<OneShot>(co_await asio::this_coro::executor, 1);
    request.reply = std::make_shared<Reply>(channel);
    queue->submit(std::move(request));
    auto [ec, answer] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::experimental::error::channel_closed)
      co_return std::nullopt;
    if (ec == asio::experimental::error::channel_cancelled)
      throw boost::system::system_error(asio::error::operation_aborted);
    if (ec)
      throw boost::system::system_error(ec);
    co_return std::move(answer);
  }

  // Any thread.
  void submit(Request request) {
    run_on_main([self = shared_from_this(), request = std::move(request)]() mutable {
      self->pending.push_back(std::move(request));
      self->show_next();
    });
  }

  void show_next() {
    if (showing || pending.empty())
      return;
    showing = true;
    auto request = std::make_shared<Request>(std::move(pending.front()));
    pending.pop_front();
    auto done = std::make_unique<Done>([self = shared_from_this(), request](std::optional<Answer> answer) {
      if (answer)
        request->reply->send(std::move(*answer));
      request->reply.reset();
      self->showing = false;
      self->show_next();
    });
#if VELLUMTIDE_TRAY_TEST_HOOKS
    if (answers_file) {
      // Answered from a later turn of the loop, as a person would.
      defer_on_main([file = *answers_file, kind = request->kind, done = std::shared_ptr(
                                                                                             std::move(done))] {
        (*done)(scripted_answer(file, kind));
      });
      return;
    }
#endif
    if (request->kind == Kind::Message)
      show_message(*request, std::move(done));
    else
      show_picker(*request, std::move(done));
  }
};

GtkDialogs::GtkDialogs(std::shared_ptr<AppState> state)
    : state_(std::move(state)), queue_(std::make_shared<Queue>()) {
#if VELLUMTIDE_TRAY_TEST_HOOKS
  if (const char* file = std::getenv("VELLUMTIDE_TEST_DIALOG_ANSWERS"); file != nullptr && *file != '\0')
    queue_->answers_file = fs::path(file);
#endif
}

// A dialog still open keeps the queue until it answers.
GtkDialogs::~GtkDialogs() = default;

asio::awaitable<std::optional<fs::path>> GtkDialogs::pick(PickKind kind, std::string title) {
  Request request;
  request.kind = kind == PickKind::Folder ? Kind::Folder : Kind::File;
  request.title = std::move(title);
  std::optional<Answer> answer = co_await Queue::ask(queue_, std::move(request));
  if (!answer)
    throw Error("folder picker closed unexpectedly");
  std::optional<fs::path> path = std::get<std::optional<fs::path>>(std::move(*answer));
  // Recorded before the caller hears of it: the folder is the user's own
  // pick from here on.
  if (path && kind == PickKind::Folder && state_)
    co_await state_->record_import_root(*path);
  co_return path;
}

asio::awaitable<bool> GtkDialogs::message(std::string title, std::string text, std::string ok_label,
                                          std::string cancel_label) {
  Request request;
  request.kind = Kind::Message;
  request.title = std::move(title);
  request.text = std::move(text);
  request.ok_label = std::move(ok_label);
  request.cancel_label = std::move(cancel_label);
  std::optional<Answer> answer = co_await Queue::ask(queue_, std::move(request));
  co_return answer && std::get<bool>(*answer);
}

}  // namespace vellumtide::tray::shell
